// What the mesh-file importers share: the mesh record made from the asset database's allocator,
// the "default" material, submesh ranges from per-triangle material numbers, and names read from
// files.
#pragma once

#include <cstdint>
#include <string>

#include "asset_system/db/mesh_asset.h"
#include "asset_system/scene/asset_types.h"
#include "core/file.h"
#include "core/vector.h"
#include "importers/primitives.h"

namespace qel {

// The Material asset "default" (empty initial data, flags 0, loaded at once) through the asset
// database; not Ready when the database is not running or the material failed.
primitives::DefaultMaterial create_default_material();

// An empty MeshAsset from the asset database's allocator (null when out of memory).
MeshAsset* new_import_mesh();
// Frees a mesh made by new_import_mesh, with its lists.
void free_import_mesh(MeshAsset* mesh);
// The payload of an import stage: the mesh, recorded with the size of its record.
inline DataBuffer mesh_payload_buffer(MeshAsset* mesh) { return DataBuffer{uint32_t(sizeof(MeshAsset)), mesh}; }

// The material asset of one material of a model file: create_material_asset(prefix,
// material_source_name(modelPath, materialName), directory, handle). A material that does not
// become Ready gives the "default" material's id, so later materials stay on their submeshes.
AssetId create_importer_material(const char* prefix, const char* modelPath, const char* materialName,
                                 const char* directory, const DataBuffer& handle);

// The end of a mesh-file import: without a triangle, logs "Mesh file has no triangles: <path>"
// (Warning, "ASSETDB"), frees the mesh and returns false; otherwise sets the submesh ranges and
// the triangle order (finish_submeshes) and stores the mesh as the payload.
bool finish_import(MeshAsset* mesh, const Vector<uint32_t>& triangles, const Vector<uint32_t>& triangleSubmeshes,
                   const char* path, DataBuffer* payload);

// Turns per-submesh triangle counts (mesh.mSubmeshes[i].count, already summed) into back-to-back
// ranges and puts the triangles (three indices each, in source order) into submesh order.
void finish_submeshes(MeshAsset& mesh, const Vector<uint32_t>& triangles, const Vector<uint32_t>& triangleSubmeshes);

// A file name read from a model or robot file: '\' becomes '/' (files written on Windows).
std::string file_name_from_model(const char* text);

}  // namespace qel
