// Sample scenes of the scene tests. golden_scene holds one of each record variant; its pretty
// JSON text is pinned in data/golden_scene.json.
#pragma once

#include "asset_system/scene/scene_records.h"
#include "core/string_cache.h"

namespace qel::test {

// The records hold texts as StringId rather than as characters, so each name, path and sampler
// below goes through the string table first.
inline StringId text_id(const char* text) { return intern_string(text); }

// Each array is resized once to its final length before references to its elements are taken,
// because a later resize could move the elements and leave the references dangling. Fields that
// are not assigned keep the defaults of a new record, so the scene passed in should be empty. The
// values and their order are pinned by the golden file, and changing one here means changing the
// other.
inline void fill_golden_scene(SceneAsset& scene) {
    scene.rootFolder = text_id("assets/robots");

    // Instances: one of each type; the mesh carries an override with every property bit.
    scene.instanceArray.resize(5);
    InstanceAsset& floor = scene.instanceArray[0];
    floor.uuid = 1;
    floor.name = text_id("floor");
    floor.position = float3{0.0f, -0.5f, 0.0f};
    floor.scale = float3{10.0f, 1.0f, 10.0f};
    // The type says which member of data counts, here data.primitive; the two have to be changed
    // together.
    floor.type = EInstanceType::Primitive;
    floor.data.primitive.type = EPrimitiveType::Box;

    InstanceAsset& cloth = scene.instanceArray[1];
    cloth.uuid = 2;
    // The name mixes what a JSON writer must escape (quotes, a backslash, a newline and a tab)
    // with letters outside ASCII, so that a text damaged on the way out or back shows up.
    cloth.name = text_id("cloth \"B\"\\side\n\tété");
    cloth.type = EInstanceType::DynamicMesh;
    // The counts fit a grid of 32 by 32 vertices: 32 * 32 = 1024, and 31 * 31 quads of two
    // triangles each make 1922.
    cloth.data.dynamicMesh.numVertices = 1024;
    cloth.data.dynamicMesh.numTriangles = 1922;
    cloth.data.dynamicMesh.dynamicConnectivity = true;
    cloth.enabled = false;  // not stored in files: reads back as true
    cloth.smooth = true;

    InstanceAsset& robot = scene.instanceArray[2];
    robot.uuid = 3;
    robot.name = text_id("robot");
    robot.position = float3{1.25f, 0.0f, -2.5f};
    // Components run x, y, z, w. 0.70710677 is the sine and cosine of 45 degrees, half the angle,
    // so this is a turn of 90 degrees about y.
    robot.rotation = quaternion{0.0f, 0.70710677f, 0.0f, 0.70710677f};
    robot.type = EInstanceType::Mesh;
    robot.data.mesh.uri = text_id("meshes/robot.glb");
    robot.convertAxis = true;
    MaterialAsset& m = robot.matOverride;
    // The mask sets bits 0 to 16, which is 17 bits, and the 17 assignments below give each
    // property a value of its own. A property added to the material needs both a wider mask and an
    // assignment to be covered.
    m.set_properties(0x1FFFFu);
    m.opacity = EMaterialOpacity::Transparent;
    m.clipping = EMaterialClipping::On;
    m.sidedness = EMaterialSidedness::Double;
    m.normalMode = ENormalMode::Mirror;
    m.features = EMaterialFeatures::Anisotropy;
    m.albedoColor = float4{0.8f, 0.1f, 0.1f, 0.5f};
    m.emission = float3{0.1f, 0.2f, 0.3f};
    m.perceptualRoughness = 0.25f;
    m.metalness = 0.75f;
    m.cutOff = 0.3f;
    m.anisotropy = -0.5f;
    m.uvScale = float2{2.0f, 3.0f};
    m.albedoTexture = text_id("textures/albedo.png");
    m.normalTexture = text_id("textures/normal.png");
    m.armTexture = text_id("textures/arm.png");
    m.emissionTexture = text_id("textures/emission.png");
    m.sampler = text_id("linear clamp");

    InstanceAsset& table = scene.instanceArray[3];
    // No name is set, so the sample also holds an instance whose name is the default one.
    table.uuid = 4;
    table.type = EInstanceType::SubScene;
    table.data.subscene.uri = text_id("scenes/table.json");

    InstanceAsset& patch = scene.instanceArray[4];  // default uuid: all ones
    patch.name = text_id("patch");
    patch.type = EInstanceType::DynamicMesh;
    // Eight vertices and twelve triangles are the counts of a closed box: six faces of two
    // triangles.
    patch.data.dynamicMesh.numVertices = 8;
    patch.data.dynamicMesh.numTriangles = 12;

    // Cameras: with and without a profile; uuid 0 is an id like any other.
    scene.cameraArray.resize(2);
    CameraAsset& main = scene.cameraArray[0];
    main.uuid = 10;
    main.position = float3{0.0f, 1.5f, 4.0f};
    // The sine of 7.5 degrees is 0.1305262, so this turns the camera by -15 degrees about x.
    main.rotation = quaternion{-0.1305262f, 0.0f, 0.0f, 0.9914449f};
    main.resolution = uint2{640, 480};
    main.nearPlane = 0.05f;
    main.farPlane = 500.0f;
    main.spp = 16;
    main.denoise = true;
    main.antiAliasing = EAntiAliasing::MSAA_4X;
    main.cameraProfileURI = text_id("profiles/wide.json");
    // Apart from the id this camera stays at its defaults, which puts the default camera values
    // into the golden text.
    scene.cameraArray[1].uuid = 0;

    // Lights: each type.
    scene.lightArray.resize(4);
    LightAsset& sun = scene.lightArray[0];
    sun.uuid = 11;
    sun.type = ELightType::Directional;
    sun.color = float3{1.0f, 0.9f, 0.8f};
    sun.intensity = 3.0f;
    sun.data.directional.direction = float3{0.0f, -1.0f, 0.0f};
    LightAsset& bulb = scene.lightArray[1];
    bulb.uuid = 12;
    bulb.type = ELightType::Point;
    bulb.unit = ELightUnit::Lumen;
    bulb.shadow = false;
    bulb.data.point.position = float3{1.0f, 2.0f, 3.0f};
    bulb.data.point.range = 10.0f;
    LightAsset& spot = scene.lightArray[2];
    spot.uuid = 13;
    spot.type = ELightType::Spot;
    spot.unit = ELightUnit::Candela;
    spot.intensity = 800.0f;
    spot.data.spot.position = float3{0.0f, 3.0f, 0.0f};
    spot.data.spot.direction = float3{0.0f, -1.0f, 0.0f};
    spot.data.spot.range = 12.5f;
    // The inner angle stays below the outer one, and the two differ so that swapping them would be
    // noticed.
    spot.data.spot.innerAngle = 20.0f;
    spot.data.spot.outerAngle = 35.0f;
    LightAsset& panel = scene.lightArray[3];
    panel.uuid = 14;
    panel.type = ELightType::Area;
    panel.unit = ELightUnit::EV100;
    panel.data.area.position = float3{0.0f, 2.9f, 0.0f};
    panel.data.area.rotation = quaternion{0.70710677f, 0.0f, 0.0f, 0.70710677f};
    panel.data.area.range = 6.0f;

    // Environment maps: without and with parallax.
    scene.envMapArray.resize(2);
    EnvironmentMapAsset& sky = scene.envMapArray[0];
    sky.uuid = 15;
    sky.rotation = 90.0f;
    sky.multiplier = 1.5f;
    sky.tint = float3{1.0f, 0.95f, 0.9f};
    sky.texture = text_id("hdri/sky.hdr");
    EnvironmentMapAsset& room = scene.envMapArray[1];
    room.uuid = 16;
    room.layout = EEnvMapLayout::VerticalCross;
    room.texture = text_id("hdri/room.exr");
    room.parallax = EEnvMapParallax::Box;
    // Extent, capture origin and world position all differ; the last two are apart only in z (0
    // against -1), enough to reveal a mix-up.
    room.parallaxBox.extent = float3{4.0f, 3.0f, 5.0f};
    room.parallaxBox.captureOrigin = float3{0.0f, 1.5f, 0.0f};
    room.parallaxBox.worldPosition = float3{0.0f, 1.5f, -1.0f};

    // One transform track of three keyframes.
    scene.animationArray.resize(1);
    AnimationAsset& track = scene.animationArray[0];
    track.uuid = 17;
    // This is the uuid of the robot instance above, so the track refers to a record that exists in
    // the same scene.
    track.targetUUID = 3;
    track.type = EAnimationType::Transform;
    track.frameArray.resize(3);
    for (uint32_t i = 0; i < 3; ++i) {
        FrameAsset& frame = track.frameArray[i];
        // The frames lie at 0, 0.5 and 1 in rising order, with x at 0, 1 and 2 and z at 0, 0.1 and
        // 0.2.
        frame.timeStamp = 0.5f * float(i);
        frame.transform.position = float3{float(i), 0.0f, 0.1f * float(i)};
    }
    // Only the last frame turns, by 45 degrees about y (0.38268343 is the sine of 22.5 degrees);
    // the first two keep the default rotation.
    track.frameArray[2].transform.rotation = quaternion{0.0f, 0.38268343f, 0.0f, 0.9238795f};

    // Light fields: both types.
    scene.lightFieldArray.resize(2);
    LightFieldAsset& garden = scene.lightFieldArray[0];
    garden.uuid = 18;
    garden.uri = text_id("splats/garden.ply");
    LightFieldAsset& grid = scene.lightFieldArray[1];
    grid.uuid = 19;
    grid.type = ELightFieldType::SparseGrid;
    grid.uri = text_id("grids/room.vlf");
    grid.position = float3{2.0f, 0.0f, 0.0f};
    grid.rotation = quaternion{0.0f, 0.0f, 0.38268343f, 0.9238795f};
    grid.scale = float3{0.5f, 0.5f, 0.5f};
    // The blue part lies above 1, so clamping a tint to the range 0 to 1 would change the stored
    // value.
    grid.tint = float3{0.9f, 1.0f, 1.1f};
}

}  // namespace qel::test
