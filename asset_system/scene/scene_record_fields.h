// The field descriptions (record_fields.h) of the scene records: the SDK's property names and doc
// texts, and the JSON keys of the scene format, each written once here.
#pragma once

#include <cstddef>

#include "asset_system/scene/record_fields.h"
#include "asset_system/scene/scene_records.h"

namespace qel {

// ---- Enumerations in files ------------------------------------------------------------------
// A text that names no value is reported by the reader, naming the element, the key and the text;
// the instance's type and shape and the light's type decide whether an element is a record at all
// (scene_json.cpp), the others fall back as unknownIsFirst says.

inline constexpr EnumTexts kAntiAliasingFileTexts =
    enum_texts(kAntiAliasingTexts, "anti-aliasing type", /* unknownIsFirst= */ true, EUnknownWrite::Report,
               "anti_aliasing_type_to_string", "anti aliasing type");
// An unknown text leaves the layout as it was: the default in a new record, the old value in one
// that is read over. A value outside the table is written by leaving the key out, so the file
// never holds a text that the reader would not know.
inline constexpr EnumTexts kEnvMapLayoutFileTexts =
    enum_texts(kEnvMapLayoutTexts, "environment map layout", /* unknownIsFirst= */ false, EUnknownWrite::Omit);
// Falls back to the table's first text in both directions: an unknown text is read as it, and a
// value outside the table is written as it. The fallback also decides whether the box vectors
// count, as they belong to the record only while the mode is Box.
inline constexpr EnumTexts kEnvMapParallaxFileTexts =
    enum_texts(kEnvMapParallaxTexts, "parallax mode", /* unknownIsFirst= */ true, EUnknownWrite::First);
// Treated like the environment map's layout: an unknown text changes nothing and an unlisted value
// is written without its key. Neither removes the light field, whose type does not decide whether
// it is a record.
inline constexpr EnumTexts kLightFieldTypeFileTexts =
    enum_texts(kLightFieldTypeTexts, "light field type", /* unknownIsFirst= */ false, EUnknownWrite::Omit);
// An animation with an unknown type text is still a record and keeps its target and its frames;
// only the type stays at what the record held before.
inline constexpr EnumTexts kAnimationTypeFileTexts =
    enum_texts(kAnimationTypeTexts, "animation type", /* unknownIsFirst= */ false, EUnknownWrite::Omit);

// A light of none of the four kinds is written without a type, as a reader drops it either way.
inline constexpr EnumTexts kLightTypeFileTexts =
    enum_texts(kLightTypeTexts, "light type", /* unknownIsFirst= */ false, EUnknownWrite::Omit);
// An unknown unit is ignored and does not become the first unit in the table, so "candella" leaves
// the unit the record already had. The two texts at the end are given just for the tables whose
// unlisted values are reported on writing.
inline constexpr EnumTexts kLightUnitFileTexts =
    enum_texts(kLightUnitTexts, "light unit", /* unknownIsFirst= */ false, EUnknownWrite::Report,
               "light_units_type_to_string", "light units type");
// The scene reader looks this table up by hand before a record exists, so an unknown text skips
// the element and no fallback takes place. The index found is cast to EInstanceType, which ties
// the order of the texts to the values of the enum.
inline constexpr EnumTexts kInstanceTypeFileTexts =
    enum_texts(kInstanceTypeTexts, "instance type", /* unknownIsFirst= */ false, EUnknownWrite::Report,
               "instance_type_to_string", "instance type");
// Looked up by hand as well, but only for elements whose type is Primitive, and its index is cast
// to EPrimitiveType. The kind given here ends the message for a bad text: "shpere" names no
// primitive type.
inline constexpr EnumTexts kPrimitiveTypeFileTexts =
    enum_texts(kPrimitiveTypeTexts, "primitive type", /* unknownIsFirst= */ false, EUnknownWrite::Report,
               "primitive_type_to_string", "primitive type");

// This is about the mode under "opacity_type", not about the number under "opacity", which belongs
// to the albedo color. An unknown mode is ignored and not replaced by the first one.
inline constexpr EnumTexts kOpacityFileTexts =
    enum_texts(kOpacityTexts, "opacity type", /* unknownIsFirst= */ false, EUnknownWrite::Report,
               "opacity_type_to_string", "opacity type");
// Differs from the opacity table in its fallback: an unknown text is read as the first mode
// listed, even over a mode that the record already holds.
inline constexpr EnumTexts kNormalModeFileTexts =
    enum_texts(kNormalModeTexts, "normal mode", /* unknownIsFirst= */ true, EUnknownWrite::Report,
               "normal_mode_to_string", "normal mode");

// The doc text of a type-specific accessor: its own sentence, then the note on the guard.
#define QEL_GUARDED_DOC(sentence) sentence " Raises RuntimeError if the object's 'type' does not match this property."

// ---- Records --------------------------------------------------------------------------------

template <>
struct RecordFields<CameraAsset> {
    using C = CameraAsset;
    // An entry gives the SDK's property name, the member, its doc text and the JSON key, in that
    // order. The property name and the key often differ, as in nearPlane and "near_plane", and
    // changing a key breaks the files already written with it. An empty camera profile is left out
    // of the file, because of kOmitEmpty.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &C::uuid, "Unique identifier of the camera asset.", "uuid"),
        value_field("position", &C::position, "World-space position of the camera.", "position"),
        value_field("rotation", &C::rotation, "World-space rotation of the camera.", "rotation"),
        value_field("resolution", &C::resolution, "Output image resolution in pixels (width, height).", "resolution"),
        value_field("nearPlane", &C::nearPlane,
                    "Near clipping plane distance, in meters along the view. The renderer packs it as a half float: "
                    "values below 2^-14 (6.1035e-05, the smallest normal half), 0 and negative ones included, are "
                    "drawn at 2^-14 with a warning naming the camera and both values. The raster modes tell two "
                    "surfaces at view depth z apart when they are at least about 1e-7 x z^2 / nearPlane apart: keep "
                    "it as large as the scene allows (docs/python.md, Clip planes and depth resolution).",
                    "near_plane"),
        value_field("farPlane", &C::farPlane,
                    "Far clipping plane distance, in meters along the view. The renderer packs it as a half float: "
                    "values above 65504 (the largest finite half) are drawn at 65504, and a far plane not above the "
                    "near plane (as halves) leaves the camera drawing only the background, each with a warning "
                    "naming the camera and the values.",
                    "far_plane"),
        value_field("spp", &C::spp, "Samples per pixel for path-traced rendering.", "spp"),
        value_field("denoise", &C::denoise, "If True, run the denoiser on the rendered output.", "denoise"),
        enum_field("antiAliasing", &C::antiAliasing, "Post-process anti-aliasing technique.", "anti_aliasing",
                   &kAntiAliasingFileTexts),
        text_field("cameraProfileURI", &C::cameraProfileURI,
                   "URI of the camera profile asset file referenced by this camera.", "camera_profile", kOmitEmpty));
    // The numbers are positions in kFields, here ten fields in the order of their declaration. A
    // field added to the tuple also needs its number here to be written to files.
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
};

// The box vectors sit in a nested struct, but files hold them flat beside the other members, under
// keys that begin with "parallax_box". There is a single variant, so the fields below give no
// variant number, unlike those of the lights.
template <>
struct RecordFields<EnvironmentMapAsset> {
    using E = EnvironmentMapAsset;
    // The parallax box: its three vectors are reached, read and written only while `parallax` is Box.
    static constexpr RecordVariant<E, EEnvMapParallax> kVariants[] = {
        {&E::parallax, EEnvMapParallax::Box, "EnvironmentMapAsset is not of type EEnvMapParallax::Box"}};
    // Property name and key part ways for the capture point: the SDK says
    // parallax_box_capture_origin where the file says "parallax_box_capture_position". Positions
    // in this tuple are what kFileOrder counts by, so moving an entry means renumbering there.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &E::uuid, "Unique identifier of the environment map asset.", "uuid"),
        enum_field("layout", &E::layout, "Pixel layout of the source texture.", "layout", &kEnvMapLayoutFileTexts),
        value_field("multiplier", &E::multiplier, "Scalar multiplier applied to the environment radiance.",
                    "multiplier"),
        value_field("tint", &E::tint, "RGB tint multiplied with the environment radiance.", "tint"),
        value_field("rotation", &E::rotation, "Rotation around the world up axis, in degrees.", "rotation"),
        enum_field("parallax", &E::parallax, "Parallax mode of the environment map.", "parallax",
                   &kEnvMapParallaxFileTexts),
        variant_field("parallax_box_extent", field_path<&E::parallaxBox, &ParallaxBoxData::extent>,
                      "Extent of the parallax correction box, in world units.", "parallax_box_extent", kVariantOnly),
        variant_field("parallax_box_capture_origin", field_path<&E::parallaxBox, &ParallaxBoxData::captureOrigin>,
                      "Local-space position from which the environment map was captured.",
                      "parallax_box_capture_position", kVariantOnly),
        variant_field("parallax_box_world_position", field_path<&E::parallaxBox, &ParallaxBoxData::worldPosition>,
                      "World-space center of the parallax correction box.", "parallax_box_world_position",
                      kVariantOnly),
        text_field("texture", &E::texture, "Path to the environment map texture file.", "texture"));
    // Gives uuid, rotation, multiplier, tint, parallax, the three box vectors, texture and finally
    // layout. The parallax mode (5) stands before the vectors (6, 7, 8), whose use depends on it;
    // keep it ahead of them when changing the order.
    static constexpr size_t kFileOrder[] = {0, 4, 2, 3, 5, 6, 7, 8, 9, 1};
};

// The one record here with a required field. A light field without its uri is reported but still
// kept, so code that uses these records has to expect an empty or older uri.
template <>
struct RecordFields<LightFieldAsset> {
    using L = LightFieldAsset;
    // kRequired on the uri makes read_record_fields return false when the key is absent, and
    // parse_scene_light_field turns that into its warning. The other fields have no such flag: if
    // they are missing, the record keeps its values.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &L::uuid, "Unique identifier of the light field asset.", "uuid"),
        enum_field("type", &L::type, "Underlying representation of the light field.", "type",
                   &kLightFieldTypeFileTexts),
        value_field("position", &L::position, "World-space position of the light field.", "position"),
        value_field("rotation", &L::rotation, "World-space rotation of the light field.", "rotation"),
        value_field("scale", &L::scale, "World-space scale of the light field.", "scale"),
        value_field("tint", &L::tint, "RGB tint multiplied with the light field radiance.", "tint"),
        // A light field without its data file is reported by the reader.
        text_field("uri", &L::uri, "Path to the light field data file.", "uri", kRequired));
    // Position 6, the uri, is moved up behind the type, so a file reads uuid, type, uri, position,
    // rotation, scale, tint.
    static constexpr size_t kFileOrder[] = {0, 1, 6, 2, 3, 4, 5};
    // Reading follows the declaration instead, which puts the required uri last, after the six
    // members that may be missing.
    static constexpr size_t kReadOrder[] = {0, 1, 2, 3, 4, 5, 6};
};

// Describes the transform for the SDK's properties alone. It has no file order, and its fields
// have no keys.
template <>
struct RecordFields<TransformFrameData> {
    using T = TransformFrameData;
    // The null in the place of the key marks a field that files do not hold under this record.
    // FrameAsset reaches the same two members through its own paths and gives them their keys
    // there.
    static constexpr auto kFields = std::make_tuple(
        value_field("position", &T::position, "World-space position at this frame.", nullptr),
        value_field("rotation", &T::rotation, "World-space rotation at this frame.", nullptr));
    // Kept in files through FrameAsset's fields.
};

// Flattens the nested transform: a frame in a file is one object with "time_stamp", "position" and
// "rotation" side by side, while in memory the last two are members of `transform`.
template <>
struct RecordFields<FrameAsset> {
    using F = FrameAsset;
    // A keyframe does not know its animation: the transform accessors check nothing (no kVariants).
    static constexpr auto kFields = std::make_tuple(
        value_field("timeStamp", &F::timeStamp, "Frame timestamp in seconds.", "time_stamp"),
        variant_field("transform_position", field_path<&F::transform, &TransformFrameData::position>,
                      "Position component of a transform keyframe. Valid only when the parent animation's type is "
                      "Transform.",
                      "position"),
        variant_field("transform_rotation", field_path<&F::transform, &TransformFrameData::rotation>,
                      "Rotation component of a transform keyframe. Valid only when the parent animation's type is "
                      "Transform.",
                      "rotation"));
    // Time stamp, position, rotation. The last two are not marked kVariantOnly and have no type to
    // be checked against, so they take part whatever kind of animation the frame belongs to.
    static constexpr size_t kFileOrder[] = {0, 1, 2};
};

// Covers the plain members of an animation. As the frame list is no described field, the reader
// has to name "frame_array" as an extra key, or it would be reported as unknown.
template <>
struct RecordFields<AnimationAsset> {
    using A = AnimationAsset;
    // The frame list ("frame_array" in files) is read, written and bound by hand after these.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &A::uuid, "Unique identifier of the animation asset.", "uuid"),
        value_field("targetUUID", &A::targetUUID, "UUID of the asset driven by this animation.", "target_uuid"),
        enum_field("type", &A::type, "Kind of property this animation drives.", "type", &kAnimationTypeFileTexts));
    // Written in the order of declaration: uuid, target, type. The writer then adds the frames to
    // the same object, so the frame list ends it.
    static constexpr size_t kFileOrder[] = {0, 1, 2};
};

// The property mask works both ways. Reading a field that is wrapped in with_presence sets its
// bit, and writing leaves out a field whose bit is clear. So a member changed in code without its
// bit does not reach the file. Two pairs of keys are easy to confuse: "cutoff" is the clipping
// flag while "cutoff_value" is the threshold, and "opacity_type" is the mode while "opacity" is
// the alpha of the albedo color.
template <>
struct RecordFields<MaterialAsset> {
    using M = MaterialAsset;
    using P = EMaterialProperty;
    // Only the fields whose bit is set are in files (an instance's override applies only those).
    static constexpr uint32_t M::*kPresence = &M::properties;
    // The SDK lists armTexture before normalTexture; files and the mask keep the record's order.
    static constexpr auto kFields = std::make_tuple(
        with_presence(enum_field("opacity", &M::opacity, "Opacity mode (opaque or transparent).", "opacity_type",
                                 &kOpacityFileTexts),
                      P::Opacity),
        with_presence(flag_field("clipping", &M::clipping, "Alpha clipping mode.", "cutoff"), P::Clipping),
        with_presence(flag_field("sidedness", &M::sidedness, "Face culling mode.", "double_sided"), P::Sidedness),
        with_presence(enum_field("normalMode", &M::normalMode, "Back-face normal handling mode.", "normal_mode",
                                 &kNormalModeFileTexts),
                      P::NormalMode),
        // Not in files: reading an anisotropy selects the Anisotropy feature (scene_json.cpp).
        value_field("features", &M::features, "Optional shading feature set (e.g. anisotropy).", nullptr),
        with_presence(color_alpha_field("albedoColor", &M::albedoColor, "Linear RGBA base color factor.",
                                        "albedo_color", "opacity"),
                      P::AlbedoColor),
        with_presence(ones_field("emission", &M::emission, "Linear RGB emissive radiance factor.", "emission"),
                      P::Emission),
        with_presence(value_field("perceptualRoughness", &M::perceptualRoughness, "Perceptual roughness in [0, 1].",
                                  "perceptual_roughness"),
                      P::PerceptualRoughness),
        with_presence(value_field("metalness", &M::metalness, "Metalness in [0, 1].", "metalness"), P::Metalness),
        with_presence(value_field("cutOff", &M::cutOff, "Alpha cutoff threshold used when clipping is enabled.",
                                  "cutoff_value"),
                      P::CutOffValue),
        with_presence(value_field("anisotropy", &M::anisotropy,
                                  "Anisotropy factor in [-1, 1] when the Anisotropy feature is enabled.", "anisotropy"),
                      P::Anisotropy),
        with_presence(value_field("uvScale", &M::uvScale, "Per-channel UV scale applied to textures.", "uv_scale"),
                      P::UVScale),
        with_presence(text_field("albedoTexture", &M::albedoTexture, "Path to the albedo (base color) texture.",
                                 "albedo_texture"),
                      P::AlbedoTexture),
        with_presence(text_field("armTexture", &M::armTexture, "Path to the packed AO/roughness/metalness texture.",
                                 "arm_texture"),
                      P::ArmTexture),
        with_presence(text_field("normalTexture", &M::normalTexture, "Path to the tangent-space normal texture.",
                                 "normal_texture"),
                      P::NormalTexture),
        with_presence(text_field("emissionTexture", &M::emissionTexture, "Path to the emission texture.",
                                 "emission_texture"),
                      P::EmissionTexture),
        with_presence(
            text_field("sampler", &M::sampler,
                       "String describing the sampler state. The string is using this format: '<filter>_<mode>', "
                       "where <filter> is one of ['linear', 'point'/'nearest', 'aniso4', 'aniso8', 'aniso16'] and "
                       "<mode> is one of ['clamp', 'wrap'/'repeat', 'mirror', 'mirror-once', 'border']. For "
                       "example, 'linear_wrap' or 'aniso16_mirror'. The special value 'default_sampler' can be used "
                       "to request the default sampler state (linear_wrap).",
                       "sampler"),
            P::Sampler));
    // Sixteen of the seventeen fields: position 4, the features, is left out, as it has no key.
    // Positions 14 and 13 are swapped on purpose, which puts the normal texture before the packed
    // one in files, although the SDK lists them the other way round.
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 14, 13, 15, 16};
};

// One instance record serves four kinds, and `type` tells which part of `data` is in use. The rows
// of kVariants pair a type with the message for an accessor used on another type.
template <>
struct RecordFields<InstanceAsset> {
    using I = InstanceAsset;
    // `data` is read under the variant that `type` names, and a new `type` gives it its default.
    static constexpr RecordVariant<I, EInstanceType> kVariants[] = {
        {&I::type, EInstanceType::Primitive, "InstanceAsset is not of type EInstanceType::Primitive"},
        {&I::type, EInstanceType::DynamicMesh, "InstanceAsset is not of type EInstanceType::DynamicMesh"},
        {&I::type, EInstanceType::Mesh, "InstanceAsset is not of type EInstanceType::Mesh"},
        {&I::type, EInstanceType::SubScene, "InstanceAsset is not of type EInstanceType::SubScene"},
    };
    // Names the member that the variants share. The paths of the variant fields below start at
    // this same member, so the two have to be changed together.
    static constexpr InstanceData I::*kVariantData = &I::data;
    // Row numbers in kVariants, not values of EInstanceType. They must follow the order of the
    // rows: if the Mesh row moved to the front, kMesh would have to become 0, or mesh fields would
    // be checked against the wrong type.
    static constexpr uint8_t kPrimitive = 0, kDynamicMesh = 1, kMesh = 2, kSubScene = 3;
    // The scene reader fetches the type, the shape and the mesh uri as positions 5, 6 and 7, and
    // the two order tables below count by position as well, so new fields are easiest to add at
    // the end. Positions 7 and 8 share the key "uri"; the type tells whose it is. Positions 12 and
    // 13, the override and the enabled flag, have no key and are in neither order table. Positions
    // 5 to 8 are written but missing from the read order, as the reader has handled them by then.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &I::uuid, "Unique identifier of the instance.", "uuid"),
        text_field("name", &I::name, "Human-readable name of the instance.", "name"),
        value_field("position", &I::position, "World-space position of the instance.", "position"),
        value_field("rotation", &I::rotation, "World-space rotation of the instance.", "rotation"),
        value_field("scale", &I::scale, "World-space scale of the instance.", "scale"),
        // The type, the primitive's shape and the uris are read by hand first: they decide
        // whether the element is an instance at all.
        enum_field("type", &I::type, "Kind of instance; selects which type-specific fields are valid.",
                   "instance_type", &kInstanceTypeFileTexts),
        in_variant(enum_field("primitive_type", field_path<&I::data, &InstanceData::primitive, &PrimitiveData::type>,
                              QEL_GUARDED_DOC("Shape of the 3D primitive."), "primitive_type",
                              &kPrimitiveTypeFileTexts),
                   kPrimitive),
        in_variant(text_field("mesh_uri", field_path<&I::data, &InstanceData::mesh, &MeshData::uri>,
                              QEL_GUARDED_DOC("Path to the mesh file."), "uri"),
                   kMesh),
        in_variant(text_field("subscene_uri", field_path<&I::data, &InstanceData::subscene, &SubSceneData::uri>,
                              QEL_GUARDED_DOC("Path to the referenced scene file."), "uri"),
                   kSubScene),
        in_variant(value_field("dynamicMesh_numVertices",
                               field_path<&I::data, &InstanceData::dynamicMesh, &DynamicMeshData::numVertices>,
                               QEL_GUARDED_DOC("Number of vertices in the dynamic mesh buffer."), "num_vertices"),
                   kDynamicMesh),
        in_variant(value_field("dynamicMesh_numTriangles",
                               field_path<&I::data, &InstanceData::dynamicMesh, &DynamicMeshData::numTriangles>,
                               QEL_GUARDED_DOC("Number of triangles in the dynamic mesh buffer."), "num_triangles"),
                   kDynamicMesh),
        in_variant(value_field("dynamicMesh_dynamicConnectivity",
                               field_path<&I::data, &InstanceData::dynamicMesh, &DynamicMeshData::dynamicConnectivity>,
                               QEL_GUARDED_DOC("If True, the dynamic mesh connectivity (triangle indices) can change "
                                               "at runtime, it's used for surfaces that are remeshed every frame. if "
                                               "False, it is fixed and only vertex data can change."),
                               "dynamic_connectivity"),
                   kDynamicMesh, EPropertyForm::Variant, kOmitEmpty),
        // In files as "material_override", read and written by scene_json.cpp with its property mask.
        value_field("matOverride", &I::matOverride,
                    "Per-instance material override. Only fields whose 'properties' bit is set replace the asset's "
                    "defaults.",
                    nullptr),
        // Not in files: the exporter warns when it writes a disabled instance (scene_json.cpp).
        value_field("enabled", &I::enabled,
                    "If False, the instance is meant to be left out of rendering. Scene files neither write nor read "
                    "this flag: an instance read from a file is enabled, and the renderer loads scenes from files "
                    "only, so it draws a disabled instance all the same; export_scene_file warns when it writes one.",
                    nullptr),
        value_field("smooth", &I::smooth, "If True, generate smooth shading normals on import.", "smooth"),
        value_field("convertAxis", &I::convertAxis,
                    "If True, convert from Z-up source data to the engine's Y-up convention on import.",
                    "convert_axis"));
    // Written: the common members, the type and the selected variant's members; the material
    // override follows.
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3, 4, 14, 15, 5, 6, 9, 10, 11, 7, 8};
    // Read once the type, shape and uri have made the record: the dynamic mesh's counts, then the
    // common members.
    static constexpr size_t kReadOrder[] = {9, 10, 11, 0, 1, 2, 3, 4, 14, 15};
};

// The lights follow the pattern of the instances, with the type read first and the rest
// afterwards. The names of the SDK properties carry the kind, as in spot_range and point_range,
// while the keys in files do not: both are "range", and the light's type says which is meant.
template <>
struct RecordFields<LightAsset> {
    using L = LightAsset;
    // The four kinds of light share one storage area (LightData); `type` selects the names in use,
    // and a new `type` gives the area its default.
    static constexpr RecordVariant<L, ELightType> kVariants[] = {
        {&L::type, ELightType::Directional, "LightAsset is not of type ELightType::Directional"},
        {&L::type, ELightType::Point, "LightAsset is not of type ELightType::Point"},
        {&L::type, ELightType::Spot, "LightAsset is not of type ELightType::Spot"},
        {&L::type, ELightType::Area, "LightAsset is not of type ELightType::Area"},
    };
    // The storage behind the four kinds. Its contents mean something only together with `type`, so
    // code that sets the type directly must do so before it fills in members of that kind.
    static constexpr LightData L::*kVariantData = &L::data;
    // Row numbers in kVariants, in the order directional, point, spot, area. The fields below list
    // the spot light before the point light, so take the number from the rows and not from the
    // order of the fields.
    static constexpr uint8_t kDirectional = 0, kPoint = 1, kSpot = 2, kArea = 3;
    // Three keys occur more than once: "direction" for directional and spot lights, "position" and
    // "range" for spot, point and area lights. This works because just the fields of the selected
    // kind take part. A spot light is written as uuid, color, intensity, shadow, unit, type,
    // position, direction, range, inner angle and outer angle, which are positions 0, 2, 3, 5, 4,
    // 1, 7, 9, 8, 11 and 10. The area light's shape, position 17, has no key and is in neither
    // order table, so it does not survive a trip through a file.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &L::uuid, "Unique identifier of the light asset.", "uuid"),
        // Read by hand first: a light without a type is no light.
        enum_field("type", &L::type, "Kind of light; determines which type-specific accessors are valid.", "type",
                   &kLightTypeFileTexts),
        ones_field("color", &L::color, "Linear RGB color of the light.", "color"),
        value_field("intensity", &L::intensity,
                    "Intensity of the light. The renderer lights with color x intensity as given, whatever 'unit' "
                    "says: irradiance color x intensity for a directional light, color x intensity / d^2 at "
                    "distance d for a point or spot light.",
                    "intensity"),
        enum_field("unit", &L::unit,
                   "Photometric unit the intensity is stated in, kept with the scene for its authors. The renderer "
                   "converts nothing: every unit gives the same image (a 1,000 lm point light lights as a 1,000 cd "
                   "one).",
                   "unit", &kLightUnitFileTexts),
        value_field("shadow", &L::shadow, "If True, this light casts shadows.", "shadow"),
        variant_field("directional_direction",
                      field_path<&L::data, &LightData::directional, &DirectionalLightData::direction>,
                      QEL_GUARDED_DOC("World-space direction the directional light points along."), "direction",
                      kVariantOnly, kDirectional),
        variant_field("spot_position", field_path<&L::data, &LightData::spot, &SpotLightData::position>,
                      QEL_GUARDED_DOC("World-space position of the spot light."), "position", kVariantOnly, kSpot),
        variant_field("spot_range", field_path<&L::data, &LightData::spot, &SpotLightData::range>,
                      QEL_GUARDED_DOC("Maximum distance over which the spot light affects geometry."), "range",
                      kVariantOnly, kSpot),
        variant_field("spot_direction", field_path<&L::data, &LightData::spot, &SpotLightData::direction>,
                      QEL_GUARDED_DOC("World-space direction the spot light points along."), "direction",
                      kVariantOnly, kSpot),
        variant_field("spot_outerAngle", field_path<&L::data, &LightData::spot, &SpotLightData::outerAngle>,
                      QEL_GUARDED_DOC("Outer cone half-angle, in degrees."), "outer_cone_angle", kVariantOnly, kSpot),
        variant_field("spot_innerAngle", field_path<&L::data, &LightData::spot, &SpotLightData::innerAngle>,
                      QEL_GUARDED_DOC("Inner cone half-angle, in degrees, where the light is at full intensity."),
                      "inner_cone_angle", kVariantOnly, kSpot),
        variant_field("point_position", field_path<&L::data, &LightData::point, &PointLightData::position>,
                      QEL_GUARDED_DOC("World-space position of the point light."), "position", kVariantOnly, kPoint),
        variant_field("point_range", field_path<&L::data, &LightData::point, &PointLightData::range>,
                      QEL_GUARDED_DOC("Maximum distance over which the point light affects geometry."), "range",
                      kVariantOnly, kPoint),
        variant_field("area_position", field_path<&L::data, &LightData::area, &AreaLightData::position>,
                      QEL_GUARDED_DOC("World-space position of the area light."), "position", kVariantOnly, kArea),
        variant_field("area_rotation", field_path<&L::data, &LightData::area, &AreaLightData::rotation>,
                      QEL_GUARDED_DOC("World-space rotation of the area light."), "rotation", kVariantOnly, kArea),
        variant_field("area_range", field_path<&L::data, &LightData::area, &AreaLightData::range>,
                      QEL_GUARDED_DOC("Maximum distance over which the area light affects geometry."), "range",
                      kVariantOnly, kArea),
        variant_field("area_shape", field_path<&L::data, &LightData::area, &AreaLightData::shape>,
                      QEL_GUARDED_DOC("Shape of the area light emitter."), nullptr, 0, kArea));
    // Written: the common members, the type, then the selected kind's members.
    static constexpr size_t kFileOrder[] = {0, 2, 3, 5, 4, 1, 6, 12, 13, 7, 9, 8, 11, 10, 14, 15, 16};
    // Read after the type: the selected kind's members, then the common ones.
    static constexpr size_t kReadOrder[] = {6, 12, 13, 7, 9, 8, 11, 10, 14, 15, 16, 0, 2, 3, 5, 4};
};

#undef QEL_GUARDED_DOC

}  // namespace qel
