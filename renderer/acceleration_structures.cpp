#include "renderer/acceleration_structures.h"

#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

// Positions are the first float3 of each MeshVertex.
constexpr uint32_t kVertexStride = 48;

}  // namespace

AccelerationStructureSet::AccelerationStructureSet(Allocator& allocator)
    : mAllocator(&allocator), mDynamicPositions(allocator), mDynamicBlases(allocator), mBlases(allocator),
      mTlases(allocator) {}

AccelerationStructureSet::~AccelerationStructureSet() {
    QEL_ASSERT_MSG(mBlases.empty() && mTlases.empty(),
                   "AccelerationStructureSet: destroyed with live structures; clear it first.");
}

uint32_t AccelerationStructureSet::add_blas(GraphicsBuffer* vertices, uint32_t vertexBound, GraphicsBuffer* indices,
                                            uint32_t triangleCount, uint32_t indexByteOffset) {
    BLAS* blas = GraphicsAPI::create_blas(mDevice, vertices, vertexBound, /* firstVertex= */ 0, indices, triangleCount,
                                          indexByteOffset, kVertexStride);
    if (blas == nullptr) return kNoStructure;
    mBlases.push_back(blas);
    return mBlases.size() - 1;
}

uint32_t AccelerationStructureSet::add_tlas(uint32_t instanceCount) {
    TLAS* tlas = GraphicsAPI::create_tlas(mDevice, instanceCount);
    if (tlas == nullptr) return kNoStructure;
    mTlases.push_back(tlas);
    return mTlases.size() - 1;
}

void AccelerationStructureSet::mark_dynamic(uint32_t blas) {
    if (blas >= mBlases.size()) {
        report_index_out_of_range();
        return;
    }
    const uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(mBlases[blas]));
    if (mDynamicPositions.find_index(handle) != mDynamicPositions.kNoSlot) return;
    mDynamicPositions[handle] = mDynamicBlases.size();
    mDynamicBlases.push_back(mBlases[blas]);
}

TLAS* AccelerationStructureSet::tlas_checked(uint32_t index) const {
    if (index < mTlases.size()) return mTlases[index];
    report_index_out_of_range();
    return nullptr;
}

void AccelerationStructureSet::set_instance_blas(uint32_t tlas, uint32_t instance, uint32_t blas) {
    TLAS* top = tlas_checked(tlas);
    if (top == nullptr) return;
    if (blas >= mBlases.size()) {
        report_index_out_of_range();
        return;
    }
    GraphicsAPI::set_tlas_instance_blas(top, instance, mBlases[blas]);
}

void AccelerationStructureSet::set_instance_transform(uint32_t tlas, uint32_t instance, const float4x4& transform) {
    if (TLAS* top = tlas_checked(tlas)) GraphicsAPI::set_tlas_instance_transform(top, instance, &transform);
}

void AccelerationStructureSet::upload_instances(uint32_t tlas) {
    if (TLAS* top = tlas_checked(tlas)) GraphicsAPI::upload_tlas_instances(top);
}

void AccelerationStructureSet::build(CommandBuffer* cmdb, uint32_t flags) {
    if ((flags & kBuildAllBlases) != 0) {
        if (!mBlases.empty()) GraphicsAPI::cmdb_build_blases(cmdb, mBlases.data(), mBlases.size());
    } else if ((flags & kBuildDynamicBlases) != 0 && !mDynamicBlases.empty()) {
        GraphicsAPI::cmdb_build_blases(cmdb, mDynamicBlases.data(), mDynamicBlases.size());
    }
    if ((flags & kBuildTlases) != 0 && !mTlases.empty()) {
        GraphicsAPI::cmdb_build_tlases(cmdb, mTlases.data(), mTlases.size());
    }
}

void AccelerationStructureSet::clear() {
    for (TLAS* tlas : mTlases) GraphicsAPI::destroy_tlas(tlas);
    for (BLAS* blas : mBlases) GraphicsAPI::destroy_blas(blas);
    mTlases.clear();
    mBlases.clear();
    mDynamicBlases.clear();
    mDynamicPositions.clear();
}

void AccelerationStructureSet::release() {
    clear();
    mDevice = nullptr;
}

}  // namespace qel
