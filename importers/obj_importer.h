// Wavefront OBJ files with their MTL libraries (read with tinyobjloader), and a plain OBJ writer.
//
// The load stage parses the file (faces triangulated as fans, vertex colours read, MTL libraries
// looked up in the file's directory) into an ObjLoadPayload; the import stage turns it into one
// MeshAsset: corners with the same (shape, position, normal, uv) references become one vertex,
// triangles are grouped into one submesh per MTL material, and each material becomes a material
// asset "mtl:<file>#<material>:<directory>" (material_source_name), filled by import_material.
// MTL materials that give no "Pr" or "Pm" report them as -1.
#pragma once

#include <string>
#include <vector>

#include <tiny_obj_loader.h>

#include "asset_system/db/mesh_asset.h"
#include "asset_system/scene/scene_records.h"
#include "core/file.h"

namespace qel {

// The load stage's payload: what the reader parsed, and the file it came from.
struct ObjLoadPayload {
    std::string path;
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
};

namespace obj_importer {
// Reader warnings and errors are logged as "TinyObjReader: %s" (Warning, "ASSETDB").
bool load(const char* path, const char* directory, DataBuffer* payload);
// Replaces the ObjLoadPayload by the MeshAsset (Z-up to Y-up with convertAxis, else the glTF
// Y-up mapping; uvs stored as (u, 1 - v)). Corners naming a normal or uv that does not exist
// read as having none; a face naming a missing position is skipped with a warning. False (the
// payload freed) when no triangle remains.
bool import(const char* directory, bool convertAxis, DataBuffer* payload);
// The "mtl:" material handler: `data` holds one tinyobj::material_t, `directory` is where its
// textures are looked up.
bool import_material(MaterialAsset* out, DataBuffer* data, const char* assetName, const char* directory);
// The ARM texture: the metalness map itself when the occlusion, roughness and metalness maps are
// one file (or none), else their composite.
void assign_textures(const tinyobj::material_t& material, const char* directory, MaterialAsset* out);
}  // namespace obj_importer

namespace obj_writer {
// Writes "v x y z r g b" per vertex and "f a b c" per triangle (1-based) to directory + name
// (no separator added). Logs "Unable to write to. <path>" (Error, "ASSETDB") and returns false
// when the file cannot be opened.
bool write(const char* name, const char* directory, const MeshAsset& mesh);
}  // namespace obj_writer

}  // namespace qel
