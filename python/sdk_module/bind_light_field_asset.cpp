// LightFieldAsset and ELightFieldType.
#include "asset_system/scene/scene_record_fields.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

// Registers the light field record with Python as a default-constructible class with properties
// for its fields. The enumeration comes first, so that nanobind already knows its Python name when
// it composes the signatures of functions that use it.
void bind_light_field_asset(nb::module_& m) {
    // Listed SparseGrid first, whatever the values.
    bind_enum<ELightFieldType>(
        m, "ELightFieldType", "Representation used by a LightFieldAsset.", EEnumKind::Plain, EModuleExport::None,
        {
            {"SparseGrid", ELightFieldType::SparseGrid, "Volumetric sparse-grid radiance field."},
            {"GaussianField", ELightFieldType::GaussianField, "Gaussian splat / 3DGS radiance field."},
        });

    RecordClass<LightFieldAsset>(m, "LightFieldAsset", "A captured radiance field placed in the scene.")
        .init("Construct a default-initialized light field asset.")
        .fields();
}

}  // namespace qel::sdk
