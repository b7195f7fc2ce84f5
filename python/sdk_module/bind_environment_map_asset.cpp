// EnvironmentMapAsset with EEnvMapLayout and EEnvMapParallax.
//
// The parallax box is the record's one variant: its three vectors are reached only while
// `parallax` is Box. Switching the mode stores the mode alone, so box values written under Box
// come back when the mode returns to Box.
#include "asset_system/scene/scene_record_fields.h"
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

    RecordClass<EnvironmentMapAsset>(m, "EnvironmentMapAsset",
                                     "Image-based environment map providing infinite-distance lighting.")
        .init("Construct a default-initialized environment map asset.")
        .fields();
}

}  // namespace qel::sdk
