// EnvironmentMapAsset with EEnvMapLayout and EEnvMapParallax.
//
// The parallax box is the record's one variant: its three vectors are reached only while
// `parallax` is Box. Switching the mode stores the mode alone, so box values written under Box
// come back when the mode returns to Box.
#include "asset_system/scene/scene_records.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

void bind_environment_map_asset(nb::module_& m) {
    bind_enum<EEnvMapLayout>(m, "EEnvMapLayout", "Pixel layout used by an environment map texture.", EEnumKind::Plain,
                             EModuleExport::None,
                             {
                                 {"LongLat", EEnvMapLayout::LongLat, "Equirectangular (longitude/latitude) panorama."},
                                 {"Column", EEnvMapLayout::Column, "Vertical strip of cube faces."},
                                 {"Row", EEnvMapLayout::Row, "Horizontal strip of cube faces."},
                                 {"HorizontalCross", EEnvMapLayout::HorizontalCross, "Horizontal cube cross layout."},
                                 {"VerticalCross", EEnvMapLayout::VerticalCross, "Vertical cube cross layout."},
                             });
    bind_enum<EEnvMapParallax>(m, "EEnvMapParallax", "Parallax correction model applied when sampling an environment map.",
                               EEnumKind::Plain, EModuleExport::None,
                               {
                                   {"Off", EEnvMapParallax::Off,
                                    "Sample the environment at infinite distance, no parallax correction."},
                                   {"Box", EEnvMapParallax::Box,
                                    "Reproject the sample onto a box proxy, which makes the 'parallax_box_*' "
                                    "properties available."},
                               });

    using E = EnvironmentMapAsset;
    const VariantGuard<E, EEnvMapParallax> box{&E::parallax, EEnvMapParallax::Box,
                                               "EnvironmentMapAsset is not of type EEnvMapParallax::Box"};

    RecordClass<E>(m, "EnvironmentMapAsset", "Image-based environment map providing infinite-distance lighting.")
        .init("Construct a default-initialized environment map asset.")
        .field("uuid", &E::uuid, "Unique identifier of the environment map asset.")
        .field("layout", &E::layout, "Pixel layout of the source texture.")
        .field("multiplier", &E::multiplier, "Scalar multiplier applied to the environment radiance.")
        .field("tint", &E::tint, "RGB tint multiplied with the environment radiance.")
        .field("rotation", &E::rotation, "Rotation around the world up axis, in degrees.")
        .field("parallax", &E::parallax, "Parallax mode of the environment map.")
        .variant("parallax_box_extent", box, field_path<&E::parallaxBox, &ParallaxBoxData::extent>,
                 "Extent of the parallax correction box, in world units.")
        .variant("parallax_box_capture_origin", box, field_path<&E::parallaxBox, &ParallaxBoxData::captureOrigin>,
                 "Local-space position from which the environment map was captured.")
        .variant("parallax_box_world_position", box, field_path<&E::parallaxBox, &ParallaxBoxData::worldPosition>,
                 "World-space center of the parallax correction box.")
        .text("texture", &E::texture, "Path to the environment map texture file.");
}

}  // namespace qel::sdk
