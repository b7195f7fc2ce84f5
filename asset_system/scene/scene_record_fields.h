// The field descriptions (record_fields.h) of the scene records: the SDK's property names and doc
// texts, and the JSON keys of the scene format, each written once here.
#pragma once

#include <cstddef>

#include "asset_system/scene/record_fields.h"
#include "asset_system/scene/scene_records.h"

namespace qel {

// ---- Enumerations in files ------------------------------------------------------------------

inline constexpr EnumTexts kAntiAliasingFileTexts =
    enum_texts(kAntiAliasingTexts, /* unknownIsFirst= */ true, nullptr, EUnknownWrite::Report,
               "anti_aliasing_type_to_string", "anti aliasing type");
inline constexpr EnumTexts kEnvMapLayoutFileTexts =
    enum_texts(kEnvMapLayoutTexts, /* unknownIsFirst= */ false, "parse_env_maps: Unkown environment map layout %s",
               EUnknownWrite::Omit);
inline constexpr EnumTexts kEnvMapParallaxFileTexts =
    enum_texts(kEnvMapParallaxTexts, /* unknownIsFirst= */ true, "parse_env_maps: Unkown environment map type %s",
               EUnknownWrite::First);
inline constexpr EnumTexts kLightFieldTypeFileTexts =
    enum_texts(kLightFieldTypeTexts, /* unknownIsFirst= */ false,
               "parse_scene_light_field: Unkown light field type %s", EUnknownWrite::Omit);

inline constexpr EnumTexts kAnimationTypeFileTexts =
    enum_texts(kAnimationTypeTexts, /* unknownIsFirst= */ false, "parse_scene_animation: Unkown animation type %s",
               EUnknownWrite::Omit);

// ---- Records --------------------------------------------------------------------------------

template <>
struct RecordFields<CameraAsset> {
    using C = CameraAsset;
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &C::uuid, "Unique identifier of the camera asset.", "uuid"),
        value_field("position", &C::position, "World-space position of the camera.", "position"),
        value_field("rotation", &C::rotation, "World-space rotation of the camera.", "rotation"),
        value_field("resolution", &C::resolution, "Output image resolution in pixels (width, height).", "resolution"),
        value_field("nearPlane", &C::nearPlane, "Near clipping plane distance.", "near_plane"),
        value_field("farPlane", &C::farPlane, "Far clipping plane distance.", "far_plane"),
        value_field("spp", &C::spp, "Samples per pixel for path-traced rendering.", "spp"),
        value_field("denoise", &C::denoise, "If True, run the denoiser on the rendered output.", "denoise"),
        enum_field("antiAliasing", &C::antiAliasing, "Post-process anti-aliasing technique.", "anti_aliasing",
                   &kAntiAliasingFileTexts),
        text_field("cameraProfileURI", &C::cameraProfileURI,
                   "URI of the camera profile asset file referenced by this camera.", "camera_profile", kOmitEmpty));
    static constexpr size_t kFileOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
};

template <>
struct RecordFields<EnvironmentMapAsset> {
    using E = EnvironmentMapAsset;
    // The parallax box: its three vectors are reached, read and written only while `parallax` is Box.
    static constexpr RecordVariant<E, EEnvMapParallax> kVariants[] = {
        {&E::parallax, EEnvMapParallax::Box, "EnvironmentMapAsset is not of type EEnvMapParallax::Box"}};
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
    static constexpr size_t kFileOrder[] = {0, 4, 2, 3, 5, 6, 7, 8, 9, 1};
};

template <>
struct RecordFields<LightFieldAsset> {
    using L = LightFieldAsset;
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
    static constexpr size_t kFileOrder[] = {0, 1, 6, 2, 3, 4, 5};
    static constexpr size_t kReadOrder[] = {0, 1, 2, 3, 4, 5, 6};
};

template <>
struct RecordFields<TransformFrameData> {
    using T = TransformFrameData;
    static constexpr auto kFields = std::make_tuple(
        value_field("position", &T::position, "World-space position at this frame.", nullptr),
        value_field("rotation", &T::rotation, "World-space rotation at this frame.", nullptr));
    // Kept in files through FrameAsset's fields.
};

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
    static constexpr size_t kFileOrder[] = {0, 1, 2};
};

template <>
struct RecordFields<AnimationAsset> {
    using A = AnimationAsset;
    // The frame list ("frame_array" in files) is read, written and bound by hand after these.
    static constexpr auto kFields = std::make_tuple(
        value_field("uuid", &A::uuid, "Unique identifier of the animation asset.", "uuid"),
        value_field("targetUUID", &A::targetUUID, "UUID of the asset driven by this animation.", "target_uuid"),
        enum_field("type", &A::type, "Kind of property this animation drives.", "type", &kAnimationTypeFileTexts));
    static constexpr size_t kFileOrder[] = {0, 1, 2};
};

}  // namespace qel
