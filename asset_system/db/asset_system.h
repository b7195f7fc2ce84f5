// The asset system of a module: the AssetDB and AssetCache singletons with the load stages of
// thirteen asset types, brought up and taken down in a fixed order, plus the entry points the
// importers use to make texture and material assets.
//
// Start-up registers, in this order: Binary, Primitive, Texture, Sampler, IBL, Material, Mesh,
// Scene, GaussianField, SparseGrid, CapturedDataset, LUT, CameraProfile, and starts the
// TextureProcessor singleton with the device. Types whose stages are not built yet (scene, voxel
// light field without its registration, captured dataset, camera profile) get one stage that fails with InvalidData and
// an Error naming the missing operation, so that no asset of theirs reaches Ready without a
// payload. Unknown, Animation and VoxelLightField get no stage at all.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_cache.h"
#include "asset_system/db/asset_db.h"
#include "asset_system/db/asset_import_ops.h"

namespace qel {

struct GraphicsDevice;

// Creates the AssetDB (rooted at resourcesDir) and the AssetCache from `allocator`, copies
// `importOps` into the module's table (null leaves every slot empty) and registers the types.
// A missing ShaderLibrary is reported ("AssetDB: Shader library not started.") and start-up
// goes on. With a non-empty cacheRoot the cache takes that root and the database uses it;
// otherwise caching stays off. The device (may be null) starts the TextureProcessor, which the
// environment-map stages need: without one they fail.
void startup_asset_system(Allocator& allocator, const char* resourcesDir, GraphicsDevice* device, const char* cacheRoot,
                          const AssetImportOps* importOps = nullptr);
// Destroys the TextureProcessor (before the device goes), the cache, then shuts the database down (every remaining asset destroyed with a
// warning) and destroys it; empties the import table.
void shutdown_asset_system();

// The id of a Ready texture of name (joined onto baseDir unless an importer registered the name
// as in-memory bytes), or 0. Takes no reference on an in-memory texture.
AssetId load_texture_file(const char* name, const char* baseDir, bool srgb);
// The Ready texture combining occlusion, roughness and metalness ("arm_m" or "arm__" followed by
// the three ids in hexadecimal), or 0 (the failed asset is destroyed).
AssetId create_arm_texture(AssetId ao, AssetId roughness, AssetId metalness, bool defaultMetallic);
// Creates and loads the material asset "prefix:source:name" with `data` as its initial data
// (the material stage hands it to the prefix's handler, with the text after the second ':' as
// `rest`). The id when it is Ready, else 0.
AssetId create_material_asset(const char* prefix, const char* source, const char* name, const DataBuffer* data);

// The `source` an importer passes to create_material_asset for a material of a model file:
// "<model file name>#<material name>", every ':' replaced by '_' so that the name given with it
// (the model's directory) stays the text after the second ':'. Two models of one directory
// with a same-named material then get two material assets.
void material_source_name(String& out, const char* modelPath, const char* materialName);

}  // namespace qel
