// The SparseGrid stages of the test grids: a file named "grid_<nodes>_<voxels>_<tag>" (any
// folder; the file is not read) loads an octree of that
// many nodes and voxels with byte patterns seeded by the tag, origin (1, -2, 0.5), grid size 4,
// densities 0.25 tag to 0.25 tag + 51 and renderer parameter 7 + tag; any other name fails.
#include <cstdio>
#include <cstring>
#include <vector>

#include "asset_system/db/asset_db.h"
#include "core/singleton.h"
#include "gpu/gpu_test.h"
#include "importers/splats/vlf_octree.h"

namespace qel::test {

std::vector<uint8_t> test_grid_node_bytes(uint32_t nodes, uint32_t tag) {
    return pattern(uint64_t(nodes) * sizeof(VlfOctreeNode), tag);
}
std::vector<uint8_t> test_grid_voxel_bytes(uint32_t voxels, uint32_t tag) {
    return pattern(uint64_t(voxels) * sizeof(VlfVoxelData), tag + 1);
}

namespace {

EAssetResult load_test_grid(const char* name, AssetEntry* entry, uint32_t) {
    unsigned nodes = 0, voxels = 0, tag = 0;
    const char* slash = std::strrchr(name, '/');
    const char* file = slash != nullptr ? slash + 1 : name;
    if (std::sscanf(file, "grid_%u_%u_%u", &nodes, &voxels, &tag) != 3) return EAssetResult::InvalidData;
    Allocator& allocator = Singleton<AssetDB>::get()->allocator();
    auto* octree = allocator_new<VoxelLightFieldOctree>(allocator, allocator);
    octree->mNodes.resize(nodes);
    octree->mVoxels.resize(voxels);
    const std::vector<uint8_t> nodeBytes = test_grid_node_bytes(nodes, tag);
    const std::vector<uint8_t> voxelBytes = test_grid_voxel_bytes(voxels, tag);
    if (nodes > 0) std::memcpy(static_cast<void*>(octree->mNodes.data()), nodeBytes.data(), nodeBytes.size());
    if (voxels > 0) std::memcpy(static_cast<void*>(octree->mVoxels.data()), voxelBytes.data(), voxelBytes.size());
    octree->mDensityMin = 0.25f * float(tag);
    octree->mDensityMax = 0.25f * float(tag) + 51.0f;
    octree->mGridSize = 4.0f;
    octree->mRendererParameter = 7 + tag;
    octree->mOrigin = float3(1.0f, -2.0f, 0.5f);
    entry->data = DataBuffer{uint32_t(sizeof(VoxelLightFieldOctree)), octree};
    return EAssetResult::Success;
}

EAssetResult unload_test_grid(const char*, AssetEntry* entry) {
    if (entry->status == EAssetStatus::Ready && entry->data.data != nullptr) {
        Allocator& allocator = Singleton<AssetDB>::get()->allocator();
        allocator_delete(allocator, static_cast<VoxelLightFieldOctree*>(entry->data.data));
    }
    entry->data = DataBuffer{};
    return EAssetResult::Success;
}

}  // namespace

void register_test_grids() {
    // In place of whatever the type had (a running system's pending stage, for one).
    Singleton<AssetDB>::get()->get_type_handler(EAssetType::SparseGrid)->stages.clear();
    Singleton<AssetDB>::get()->add_load_stage(EAssetType::SparseGrid, load_test_grid);
    Singleton<AssetDB>::get()->set_unload(EAssetType::SparseGrid, unload_test_grid);
}

}  // namespace qel::test
