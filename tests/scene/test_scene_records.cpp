/*
 * Checks scene records both as values and as raw memory. It covers default field values, zeroed
 * padding and union bytes, the overlap of union variants, and which allocator nested arrays use
 * when they grow, shrink or are copied. Many comparisons go through bytes_of, which sees every
 * byte of a record, where a field comparison would skip padding. Records that own arrays are built
 * on the fixture's heap(), and the array test adds a second allocator to see where an assigned
 * copy puts its storage. The last tests cover material property bits and the translation between
 * enumerators and text, including the line logged for a value without a name.
 */
#include <gtest/gtest.h>

#include <new>
#include <typeinfo>
#include <string>
#include <vector>

#include "asset_system/scene/scene_records.h"
#include "scene/scene_test_env.h"
#include "support/capture_logger.h"
#include "support/flag_checks.h"

using namespace qel;
using namespace qel::test;

namespace {

using SceneRecords = SceneTest;

// Constructs a T in memory filled with 0xCD, so that bytes the constructor leaves alone show up.
template <typename T>
std::vector<unsigned char> constructed_over_garbage() {
    // A plain byte array has an alignment of 1, while placement new needs storage aligned for T.
    alignas(T) unsigned char storage[sizeof(T)];
    // The fill has to come before the construction: any byte the constructor skips then stays
    // 0xCD.
    std::memset(storage, 0xCD, sizeof storage);
    T* record = new (storage) T();
    // The bytes are handed back by value, so they outlive the local storage.
    return bytes_of(*record);
}

}  // namespace

TEST_F(SceneRecords, defaults) {
    InstanceAsset instance;
    EXPECT_EQ(instance.uuid, kNoUuid);
    EXPECT_EQ(instance.type, EInstanceType::Mesh);
    EXPECT_EQ(instance.data.mesh.uri, 0u);
    EXPECT_TRUE(instance.enabled);
    EXPECT_FALSE(instance.smooth);
    EXPECT_FALSE(instance.convertAxis);
    // Vectors and quaternions are compared by bytes, which is exact: 0.0f and -0.0f compare equal
    // as floats but differ here.
    EXPECT_EQ(bytes_of(instance.rotation), bytes_of(quaternion{0.0f, 0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(bytes_of(instance.scale), bytes_of(float3{1.0f, 1.0f, 1.0f}));
    const MaterialAsset& m = instance.matOverride;
    EXPECT_EQ(m.properties, 0u);
    EXPECT_EQ(bytes_of(m.albedoColor), bytes_of(float4{1.0f, 1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(m.perceptualRoughness, 1.0f);
    EXPECT_EQ(m.metalness, 0.0f);
    EXPECT_EQ(m.cutOff, 0.5f);
    EXPECT_EQ(bytes_of(m.uvScale), bytes_of(float2{1.0f, 1.0f}));

    LightAsset light;
    EXPECT_EQ(light.type, kNoLightType);
    // The number behind the constant is pinned as well, so changing it fails here even though the
    // comparison by name would still pass.
    EXPECT_EQ(uint32_t(light.type), 4u);
    EXPECT_TRUE(light.shadow);
    EXPECT_EQ(light.intensity, 1.0f);
    // The three variants read here share one union, so the nonzero default direction must not
    // reach into the bytes of the point range or the spot inner angle.
    EXPECT_EQ(bytes_of(light.data.directional.direction), bytes_of(float3{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(light.data.point.range, 0.0f);
    EXPECT_EQ(light.data.spot.innerAngle, 0.0f);

    CameraAsset camera;
    EXPECT_EQ(camera.resolution.x, 256u);
    EXPECT_EQ(camera.resolution.y, 256u);
    EXPECT_EQ(camera.nearPlane, 0.1f);
    EXPECT_EQ(camera.farPlane, 100.0f);
    EXPECT_EQ(camera.spp, 1u);
    EXPECT_FALSE(camera.denoise);
    EXPECT_EQ(camera.antiAliasing, EAntiAliasing::Off);

    EnvironmentMapAsset map;
    EXPECT_EQ(map.multiplier, 1.0f);
    EXPECT_EQ(map.layout, EEnvMapLayout::LongLat);
    EXPECT_EQ(map.parallax, EEnvMapParallax::Off);

    AnimationAsset animation(heap());
    EXPECT_EQ(animation.type, kNoAnimationType);
    EXPECT_EQ(uint32_t(animation.type), 1u);
    EXPECT_EQ(animation.uuid, kNoUuid);
    EXPECT_EQ(animation.targetUUID, kNoUuid);
    // A capacity of zero shows that a new animation reserves no frame storage until frames are
    // added.
    EXPECT_EQ(animation.frameArray.capacity(), 0u);

    SceneAsset scene(heap());
    EXPECT_EQ(scene.version, 0xFFFFFFFFu);
    EXPECT_EQ(scene.rootFolder, 0u);
    // Addresses are compared: the array must refer to the very allocator given to the scene, not
    // to an equal one.
    EXPECT_EQ(&scene.lightFieldArray.allocator(), &heap());
}

TEST_F(SceneRecords, padding_and_union_bytes_are_zero) {
    // Records are compared byte for byte: a default record must not depend on the memory it was
    // built in. Compare each against a reference built over zeroed memory.
    auto check = [](auto tag) {
        using T = decltype(tag);
        // Bytes the constructor skips stay 0 here but 0xCD in the other buffer, so a single
        // unwritten padding byte makes the two differ.
        alignas(T) unsigned char zeroed[sizeof(T)] = {};
        T* reference = new (zeroed) T();
        EXPECT_EQ(constructed_over_garbage<T>(), bytes_of(*reference)) << typeid(T).name();
    };
    // The argument only carries its type: the lambda takes it by value, so decltype gives the
    // plain record type, and its contents are not looked at.
    check(MaterialAsset());
    check(InstanceAsset());
    check(CameraAsset());
    check(LightAsset());
    check(EnvironmentMapAsset());
    check(FrameAsset());
    check(LightFieldAsset());
    // The bytes after the dynamic-mesh flag, inside the union, are zero too.
    InstanceAsset instance;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(&instance.data);
    // The union is read byte by byte, so bytes beyond the variant set by default are covered too;
    // the index is printed to locate a failure.
    for (size_t i = 0; i < sizeof(InstanceData); ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST_F(SceneRecords, union_variants_share_their_bytes) {
    InstanceAsset instance;
    // On a little-endian machine the low half comes first in memory: bytes 0 to 3 hold 1 and bytes
    // 4 to 7 hold 2, which the other variants read as vertex count, triangle count and primitive
    // type.
    instance.data.mesh.uri = 0x0000000200000001ull;
    EXPECT_EQ(instance.data.dynamicMesh.numVertices, 1u);
    EXPECT_EQ(instance.data.dynamicMesh.numTriangles, 2u);
    EXPECT_EQ(uint32_t(instance.data.primitive.type), 1u);
    LightAsset light;
    // The four floats fill bytes 0 to 15 and the shape follows at 16. Seen as a spot light, z of
    // the direction is the third float, 3, the outer angle the fourth, 4, and the inner angle
    // covers the shape.
    light.data.area.rotation = quaternion{1.0f, 2.0f, 3.0f, 4.0f};
    light.data.area.shape = EAreaShape::Disc;
    EXPECT_EQ(light.data.spot.direction.z, 3.0f);
    EXPECT_EQ(light.data.spot.outerAngle, 4.0f);
    // Disc is stored as the integer 3, which is not the float 3.0f, so the bytes are compared
    // instead of the value.
    EXPECT_EQ(bytes_of(light.data.spot.innerAngle), bytes_of(uint32_t(3)));
}

TEST_F(SceneRecords, arrays_construct_and_release_their_elements) {
    SceneAsset scene(heap());
    scene.lightFieldArray.resize(2);
    for (const LightFieldAsset& field : scene.lightFieldArray) {
        EXPECT_EQ(field.type, ELightFieldType::GaussianField);
        EXPECT_EQ(bytes_of(field), bytes_of(LightFieldAsset()));
    }
    scene.animationArray.resize(3);
    for (AnimationAsset& animation : scene.animationArray) {
        // An animation needs an allocator to be constructed, so the array has to pass its own on
        // to each new element.
        EXPECT_EQ(animation.allocator, &heap());
        animation.frameArray.resize(5);
    }
    EXPECT_EQ(bytes_of(scene.animationArray[2].frameArray[4]), bytes_of(FrameAsset()));
    // Taken while three animations hold five frames each. Dropping two of them must release their
    // frame lists, so the total has to fall strictly below this.
    uint64_t bytesWithFrames = memory_globals::allocated_bytes();
    // Shrinking removes animations, and their frame lists with them.
    scene.animationArray.resize(1);
    EXPECT_LT(memory_globals::allocated_bytes(), bytesWithFrames);

    // Copies are deep: changing the copy leaves the source alone.
    SceneAsset copy(scene);
    copy.animationArray[0].frameArray[0].timeStamp = 3.0f;
    EXPECT_EQ(scene.animationArray[0].frameArray[0].timeStamp, 0.0f);
    // Declared outside the block so that it outlives the target and can be asked for leftover
    // blocks once the target is destroyed.
    TrackAllocator other;
    {
        SceneAsset target(other);
        // Assignment copies the contents but not the allocator: the target stays on its own, down
        // to the frame lists of its animations.
        target = scene;
        EXPECT_EQ(target.allocator, &other);
        EXPECT_EQ(target.animationArray[0].allocator, &other);
        EXPECT_EQ(&target.animationArray[0].frameArray.allocator(), &other);
        EXPECT_EQ(target.animationArray[0].frameArray.size(), 5u);
        EXPECT_EQ(target.lightFieldArray.size(), 2u);
    }
    EXPECT_EQ(other.live_blocks(), 0u);
}

TEST_F(SceneRecords, material_property_bits) {
    MaterialAsset m;
    m.set_properties(4096);
    // Properties accumulate: the second call adds its bit to the first, 4096 | 8192 = 12288,
    // instead of replacing it.
    m.set_properties(8192);
    EXPECT_EQ(m.properties, 12288u);
    EXPECT_TRUE(m.has(EMaterialProperty::NormalTexture));
    EXPECT_FALSE(m.has(EMaterialProperty::Sampler));
    EMaterialProperty mask = EMaterialProperty::Opacity | EMaterialProperty::Sampler;
    mask |= EMaterialProperty::UVScale;
    EXPECT_EQ(uint32_t(mask), 1u | 65536u | 2048u);
    EXPECT_EQ(mask & EMaterialProperty::UVScale, EMaterialProperty::UVScale);
    // Masking with a flag that is not set gives Off, while a set flag gives back the flag itself.
    EXPECT_EQ(mask & EMaterialProperty::Emission, EMaterialProperty::Off);
    test::expect_flag_operators({EMaterialProperty::Opacity, EMaterialProperty::Features, EMaterialProperty::UVScale,
                                 EMaterialProperty::Sampler});
}

TEST_F(SceneRecords, enumeration_texts) {
    struct Case {
        // Lambdas without captures convert to this pointer type. Each casts the number to its own
        // enumeration, so one table can hold functions of different enumerations.
        const char* (*text)(uint32_t);
        uint32_t value;
        const char* want;
        const char* report;  // null when the value is named
    };
    // Values without a name must give "unknown" and one report with the number in it. It is
    // printed as signed for the primitive type, where 0xFFFFFFFF reads -1, while 65535 stays
    // positive for the normal mode.
    const Case cases[] = {
        {[](uint32_t v) { return instance_type_to_string(EInstanceType(v)); }, 1, "dynamic_mesh", nullptr},
        {[](uint32_t v) { return instance_type_to_string(EInstanceType(v)); }, 7, "unknown",
         "instance_type_to_string: Unkown instance type 7"},
        {[](uint32_t v) { return primitive_type_to_string(EPrimitiveType(v)); }, 4, "box", nullptr},
        {[](uint32_t v) { return primitive_type_to_string(EPrimitiveType(v)); }, 0xFFFFFFFFu, "unknown",
         "primitive_type_to_string: Unkown primitive type -1"},
        {[](uint32_t v) { return anti_aliasing_type_to_string(EAntiAliasing(v)); }, 0, "none", nullptr},
        {[](uint32_t v) { return anti_aliasing_type_to_string(EAntiAliasing(v)); }, 5, "msaa_8x", nullptr},
        {[](uint32_t v) { return anti_aliasing_type_to_string(EAntiAliasing(v)); }, 6, "unknown",
         "anti_aliasing_type_to_string: Unkown anti aliasing type 6"},
        {[](uint32_t v) { return light_field_type_to_string(ELightFieldType(v)); }, 1, "sparse_grid", nullptr},
        {[](uint32_t v) { return light_field_type_to_string(ELightFieldType(v)); }, 2, "unknown",
         "light_field_type_to_string: Unkown light field type 2"},
        {[](uint32_t v) { return light_units_type_to_string(ELightUnit(v)); }, 4, "ev100", nullptr},
        {[](uint32_t v) { return light_units_type_to_string(ELightUnit(v)); }, 5, "unknown",
         "light_units_type_to_string: Unkown light units type 5"},
        {[](uint32_t v) { return normal_mode_to_string(ENormalMode(v)); }, 2, "none", nullptr},
        {[](uint32_t v) { return normal_mode_to_string(ENormalMode(v)); }, 65535, "unknown",
         "normal_mode_to_string: Unkown normal mode 65535"},
        {[](uint32_t v) { return opacity_type_to_string(EMaterialOpacity(v)); }, 1, "transparent", nullptr},
        {[](uint32_t v) { return opacity_type_to_string(EMaterialOpacity(v)); }, 2, "unknown",
         "opacity_type_to_string: Unkown opacity type 2"},
    };
    CaptureLogger log;
    for (const Case& c : cases) {
        EXPECT_STREQ(c.text(c.value), c.want) << c.value;
        // Stays empty for a named value, so such a case also fails if anything is logged.
        std::vector<std::string> want;
        if (c.report != nullptr) want.push_back(assert_line(c.report));
        // Taking the lines also clears them, so each case sees only its own report.
        EXPECT_EQ(log.take(), want) << c.want;
    }
    EXPECT_EQ(enum_from_text(kEnvMapLayoutTexts, text_span("vertical_cross")), 4);
    // Matching is case-sensitive, and -1 stands for no match.
    EXPECT_EQ(enum_from_text(kEnvMapLayoutTexts, text_span("Vertical_Cross")), -1);
    // Only the first three characters count, so this matches "row": the length ends the text, not
    // a terminator.
    EXPECT_EQ(enum_from_text(kEnvMapLayoutTexts, TextSpan{"row_", 3}), 2);
}
