// glTF 2.0 files, text (".gltf") and binary (".glb"), read with tinygltf (no image decoding).
//
// The load stage parses the file into a GltfLoadPayload; images inside a binary file are copied
// into the payload and registered as in-memory texture assets named
// "<path>_embed_image_<index>[_<name>].<ext>". The import stage bakes every mesh instance of
// the node hierarchy into world space in one MeshAsset (vertices shared per primitive and
// instance, one submesh per glTF material) and makes each material a material asset
// "gltf:<file>#<material>:<directory>" (an unnamed one "unnamed_<index>") filled by
// import_material. Embedded textures that no material loaded are released after the import.
//
// Hardening: documents nested deeper than kJsonMaxDepth are refused before the JSON reader runs;
// accessors without a buffer view or reaching past their view or buffer skip their primitive
// with a warning; node loops are cut; normal matrices are inverted in double precision.
#pragma once

#include <cstdint>

#include "asset_system/scene/scene_records.h"
#include "core/file.h"

namespace qel::gltf_importer {

// A ".glb" anywhere in the path (case-sensitive) reads the file as binary glTF. Reader errors are
// logged as "TinyGLTF: %s", warnings of a successful parse as "TinyGLTF Warning: %s" (Warning,
// "ASSETDB").
bool load(const char* path, const char* directory, DataBuffer* payload);
// Replaces the GltfLoadPayload by the MeshAsset: positions and normals mapped from glTF's y-up
// axes, or converted Z-up to Y-up with forceConvertAxis. False (the payload freed) when no
// triangle results.
bool import(const char* directory, bool forceConvertAxis, DataBuffer* payload);
// The "gltf:" material handler: `data` holds {material, document} pointers into the document the
// import stage is reading.
bool import_material(MaterialAsset* out, DataBuffer* data, const char* assetName, const char* directory);

}  // namespace qel::gltf_importer
