// InstanceAsset, EInstanceType and EPrimitiveType.
//
// `data` is one storage area read under the variant that `type` names; writing `type` stores the
// discriminant only, so the same bytes are then read under the new variant. The primitive and
// dynamic-mesh accessors check `type`; the two uri accessors check nothing and both read and
// write all 64 bits at the start of `data` (the primitive number, or both mesh counts, in the
// low and high halves), never the connectivity flag behind them.
#include "asset_system/scene/scene_records.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

using I = InstanceAsset;

constexpr VariantGuard<I, EInstanceType> kPrimitiveOnly{&I::type, EInstanceType::Primitive,
                                                        "InstanceAsset is not of type EInstanceType::Primitive"};
constexpr VariantGuard<I, EInstanceType> kDynamicMeshOnly{&I::type, EInstanceType::DynamicMesh,
                                                          "InstanceAsset is not of type EInstanceType::DynamicMesh"};

// ", data=MeshData(uri=StringCache(<text>))", or "...(uri=Invalid)" for the id 0.
void append_uri(ReprText& out, const char* variant, StringId uri) {
    out << ", data=" << variant << "(uri=";
    if (uri == 0) {
        out << "Invalid)";
    } else {
        out << "StringCache(" << text_of(uri) << "))";
    }
}

std::string instance_repr(const I& r) {
    ReprText out;
    out << "InstanceAsset = {uuid=" << r.uuid;
    out << ", position=float3(";
    out.components(r.position) << "), rotation=quaternion(";
    out.components(r.rotation) << "), scale=float3(";
    out.components(r.scale) << "), type=" << instance_type_to_string(r.type);
    switch (r.type) {
        case EInstanceType::Primitive:
            out << ", data=PrimitiveData(type=" << primitive_type_to_string(r.data.primitive.type) << ")";
            break;
        case EInstanceType::DynamicMesh:
            out << ", data=DynamicMeshData(numVertices=" << r.data.dynamicMesh.numVertices
                << ", numTriangles=" << r.data.dynamicMesh.numTriangles << ")";
            break;
        case EInstanceType::Mesh: append_uri(out, "MeshData", r.data.mesh.uri); break;
        case EInstanceType::SubScene: append_uri(out, "SubSceneData", r.data.subscene.uri); break;
    }
    out << ", matOverride=MaterialAsset(...), enabled=" << r.enabled << ", smooth=" << r.smooth
        << ", convertAxis=" << r.convertAxis << "}";
    return out.text;
}

}  // namespace

void bind_instance_asset(nb::module_& m) {
    bind_enum<EInstanceType>(
        m, "EInstanceType", "Kind of instance, which selects the active type-specific fields on InstanceAsset.",
        EEnumKind::Plain, EModuleExport::Members,
        {
            {"Primitive", EInstanceType::Primitive, "Built-in analytic primitive (sphere, box, ...)."},
            {"DynamicMesh", EInstanceType::DynamicMesh, "Mesh whose vertex/index buffers are streamed in at runtime."},
            {"Mesh", EInstanceType::Mesh, "Mesh loaded from a file referenced by 'mesh_uri'."},
            {"SubScene", EInstanceType::SubScene, "Reference to another scene file via 'subscene_uri'."},
        });
    bind_enum<EPrimitiveType>(m, "EPrimitiveType", "Built-in analytic primitive type.", EEnumKind::Plain,
                              EModuleExport::None,
                              {
                                  {"Plane", EPrimitiveType::Plane, "Unit plane primitive."},
                                  {"Sphere", EPrimitiveType::Sphere, "Unit sphere primitive."},
                                  {"Cylinder", EPrimitiveType::Cylinder, "Unit cylinder primitive."},
                                  {"Capsule", EPrimitiveType::Capsule, "Unit capsule primitive."},
                                  {"Box", EPrimitiveType::Box, "Unit box primitive."},
                              });

    RecordClass<I> instance(m, "InstanceAsset",
                            "An instance placed in the scene. The active fields depend on 'type'; type-specific "
                            "accessors raise RuntimeError when used on the wrong type.");
    instance.init("Construct a default-initialized instance asset.")
        .field("uuid", &I::uuid, "Unique identifier of the instance.")
        .text("name", &I::name, "Human-readable name of the instance.")
        .field("position", &I::position, "World-space position of the instance.")
        .field("rotation", &I::rotation, "World-space rotation of the instance.")
        .field("scale", &I::scale, "World-space scale of the instance.")
        .field("type", &I::type, "Kind of instance; selects which type-specific fields are valid.")
        .variant("primitive_type", kPrimitiveOnly, field_path<&I::data, &InstanceData::primitive, &PrimitiveData::type>,
                 "Shape of the 3D primitive. Raises RuntimeError if the object's 'type' does not match this "
                 "property.")
        .text("mesh_uri", field_path<&I::data, &InstanceData::mesh, &MeshData::uri>,
              "Path to the mesh file. Valid only when type == EInstanceType.Mesh.")
        .text("subscene_uri", field_path<&I::data, &InstanceData::subscene, &SubSceneData::uri>,
              "Path to the referenced scene file. Valid only when type == EInstanceType.SubScene.")
        .variant("dynamicMesh_numVertices", kDynamicMeshOnly,
                 field_path<&I::data, &InstanceData::dynamicMesh, &DynamicMeshData::numVertices>,
                 "Number of vertices in the dynamic mesh buffer. Raises RuntimeError if the object's 'type' does "
                 "not match this property.")
        .variant("dynamicMesh_numTriangles", kDynamicMeshOnly,
                 field_path<&I::data, &InstanceData::dynamicMesh, &DynamicMeshData::numTriangles>,
                 "Number of triangles in the dynamic mesh buffer. Raises RuntimeError if the object's 'type' "
                 "does not match this property.")
        .variant("dynamicMesh_dynamicConnectivity", kDynamicMeshOnly,
                 field_path<&I::data, &InstanceData::dynamicMesh, &DynamicMeshData::dynamicConnectivity>,
                 "If True, the dynamic mesh connectivity (triangle indices) can change at runtime, it's used for "
                 "surfaces that are remeshed every frame. if False, it is fixed and only vertex data can change. "
                 "Raises RuntimeError if the object's 'type' does not match this property.")
        .field("matOverride", &I::matOverride,
               "Per-instance material override. Only fields whose 'properties' bit is set replace the asset's "
               "defaults.")
        .field("enabled", &I::enabled, "If False, the instance is excluded from rendering.")
        .field("smooth", &I::smooth, "If True, generate smooth shading normals on import.")
        .field("convertAxis", &I::convertAxis,
               "If True, convert from Z-up source data to the engine's Y-up convention on import.");
    instance.cls().def("__repr__", &instance_repr);
}

}  // namespace qel::sdk
