// LightFieldAsset and ELightFieldType.
#include "asset_system/scene/scene_records.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

void bind_light_field_asset(nb::module_& m) {
    // Listed SparseGrid first, whatever the values.
    bind_enum<ELightFieldType>(
        m, "ELightFieldType", "Representation used by a LightFieldAsset.", EEnumKind::Plain, EModuleExport::None,
        {
            {"SparseGrid", ELightFieldType::SparseGrid, "Volumetric sparse-grid radiance field."},
            {"GaussianField", ELightFieldType::GaussianField, "Gaussian splat / 3DGS radiance field."},
        });

    using L = LightFieldAsset;
    RecordClass<L>(m, "LightFieldAsset", "A captured radiance field placed in the scene.")
        .init("Construct a default-initialized light field asset.")
        .field("uuid", &L::uuid, "Unique identifier of the light field asset.")
        .field("type", &L::type, "Underlying representation of the light field.")
        .field("position", &L::position, "World-space position of the light field.")
        .field("rotation", &L::rotation, "World-space rotation of the light field.")
        .field("scale", &L::scale, "World-space scale of the light field.")
        .field("tint", &L::tint, "RGB tint multiplied with the light field radiance.")
        .text("uri", &L::uri, "Path to the light field data file.");
}

}  // namespace qel::sdk
