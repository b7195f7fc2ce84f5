// InstanceAsset, EInstanceType and EPrimitiveType.
//
// `data` is one storage area read under the variant that `type` names. Every type-specific
// accessor checks `type`, and writing a new `type` gives `data` its default (all zero), so no
// variant ever reads the bytes another wrote (RecordFields<InstanceAsset>::kVariantData).
#include "asset_system/scene/scene_record_fields.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

namespace {

using I = InstanceAsset;

// ", data=MeshData(uri=StringCache(<text>))", or "...(uri=Invalid)" for the id 0.
void append_uri(ReprText& out, const char* variant, StringId uri) {
    // The leading comma continues the text that instance_repr has already put in the buffer. Both
    // branches below close the variant's bracket, so the caller adds nothing after the call.
    out << ", data=" << variant << "(uri=";
    // Zero is tested before the lookup, so text_of is asked only about nonzero ids.
    if (uri == 0) {
        out << "Invalid)";
    } else {
        // Two brackets close here, StringCache's and the variant's: the text rock.obj under
        // MeshData gives ", data=MeshData(uri=StringCache(rock.obj))".
        out << "StringCache(" << text_of(uri) << "))";
    }
}

// Reads r.data directly and so bypasses the type check that the Python accessors make; the switch
// below takes its place.
std::string instance_repr(const I& r) {
    ReprText out;
    out << "InstanceAsset = {uuid=" << r.uuid;
    out << ", position=float3(";
    out.components(r.position) << "), rotation=quaternion(";
    out.components(r.rotation) << "), scale=float3(";
    out.components(r.scale) << "), type=" << instance_type_to_string(r.type);
    // Only the member that type names may be read, as the variants share their bytes. There is no
    // default label: a value outside these four would add no data part, and the text would go on
    // with matOverride. A new kind of instance needs its own case here.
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
    // The override material is a fixed placeholder, so two instances that differ only in
    // matOverride print alike.
    out << ", matOverride=MaterialAsset(...), enabled=" << r.enabled << ", smooth=" << r.smooth
        << ", convertAxis=" << r.convertAxis << "}";
    return out.text;
}

}  // namespace

// Both enumerations are registered ahead of the class, because nanobind composes a signature when
// a function is defined and shows a type it does not know yet under its C++ name.
void bind_instance_asset(nb::module_& m) {
    // These members also become names of the module itself. Those of EPrimitiveType below do not,
    // so Python code has to write EPrimitiveType.Box or EPrimitiveType.Sphere in full.
    bind_enum<EInstanceType>(
        m, "EInstanceType", "Kind of instance, which selects the active type-specific fields on InstanceAsset.",
        EEnumKind::Plain, EModuleExport::Members,
        {
            {"Primitive", EInstanceType::Primitive, "Built-in analytic primitive (sphere, box, ...)."},
            {"DynamicMesh", EInstanceType::DynamicMesh, "Mesh whose vertex/index buffers are streamed in at runtime."},
            {"Mesh", EInstanceType::Mesh, "Mesh loaded from a file referenced by 'mesh_uri'."},
            {"SubScene", EInstanceType::SubScene, "Reference to another scene file via 'subscene_uri'."},
        });
    // The sizes are those the primitive load stage builds (asset_system/db/geometry_loaders.cpp).
    bind_enum<EPrimitiveType>(
        m, "EPrimitiveType",
        "Built-in analytic primitive type. Every shape is centred on the instance's origin with y up; the sizes "
        "below are before the instance's scale, which multiplies them axis by axis.",
        EEnumKind::Plain, EModuleExport::None,
        {
            {"Plane", EPrimitiveType::Plane, "Square of side 1 in the xz plane (y = 0), facing +y."},
            {"Sphere", EPrimitiveType::Sphere, "Sphere of radius 1."},
            {"Cylinder", EPrimitiveType::Cylinder, "Capped cylinder of radius 1 along y, 2 tall (y from -1 to 1)."},
            {"Capsule", EPrimitiveType::Capsule,
             "Capsule of radius 1 along y: a straight part 2 tall between two half-spheres, 4 tall in all (y from "
             "-2 to 2)."},
            {"Box", EPrimitiveType::Box, "Cube of side 1 (-0.5 to 0.5 on each axis)."},
        });

    RecordClass<I> instance(m, "InstanceAsset",
                            "An instance placed in the scene. The active fields depend on 'type'; type-specific "
                            "accessors raise RuntimeError when used on the wrong type.");
    instance.init("Construct a default-initialized instance asset.").fields();
    instance.cls().def("__repr__", &instance_repr);
}

}  // namespace qel::sdk
