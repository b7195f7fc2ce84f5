/*
 * Owns the bottom-level and top-level ray tracing structures and hands them out as indices into
 * its arrays, which stay valid until clear. BLASes marked dynamic can also have sets of copies, so
 * that a TLAS can be pointed at a copy while the original is rebuilt. The usual order is to add
 * structures, mark the dynamic ones, reserve copy sets, record a build, and then record
 * copy_dynamic for one set.
 */
#include "renderer/acceleration_structures.h"

#include "core/log.h"
#include "gpu/graphics_api.h"

namespace qel {

namespace {

// Positions are the first float3 of each MeshVertex.
constexpr uint32_t kVertexStride = 48;

}  // namespace

AccelerationStructureSet::AccelerationStructureSet(Allocator& allocator)
    : mAllocator(&allocator),
      mDescriptions(allocator),
      mDynamicDescriptions(allocator),
      mInstanceBlases(allocator),
      mDynamicCopies(allocator),
      mDynamicPositions(allocator),
      mDynamicBlases(allocator),
      mBlases(allocator),
      mTlases(allocator) {}

AccelerationStructureSet::~AccelerationStructureSet() {
    QEL_ASSERT_MSG(mBlases.empty() && mTlases.empty(),
                   "AccelerationStructureSet: destroyed with live structures; clear it first.");
}

// mBlases and mDescriptions grow together, so one index serves both; a failed creation adds to
// neither. The description keeps the buffer pointers for later copies, so the buffers must outlive
// the last reserve_dynamic_copies call.
uint32_t AccelerationStructureSet::add_blas(GraphicsBuffer* vertices, uint32_t vertexBound, GraphicsBuffer* indices,
                                            uint32_t triangleCount, uint32_t indexByteOffset) {
    BLAS* blas = GraphicsAPI::create_blas(mDevice, vertices, vertexBound, /* firstVertex= */ 0, indices, triangleCount,
                                          indexByteOffset, kVertexStride);
    if (blas == nullptr) return kNoStructure;
    mBlases.push_back(blas);
    mDescriptions.push_back({vertices, indices, vertexBound, triangleCount, indexByteOffset});
    return mBlases.size() - 1;
}

uint32_t AccelerationStructureSet::add_tlas(uint32_t instanceCount) {
    TLAS* tlas = GraphicsAPI::create_tlas(mDevice, instanceCount);
    if (tlas == nullptr) return kNoStructure;
    mTlases.push_back(tlas);
    // Instance assignments are tracked for the first TLAS alone; copy_dynamic reads them from this
    // table.
    if (mTlases.size() == 1) {
        mInstanceBlases.resize(instanceCount);
        for (uint32_t& blas : mInstanceBlases) blas = kNoStructure;
    }
    return mTlases.size() - 1;
}

void AccelerationStructureSet::mark_dynamic(uint32_t blas) {
    if (blas >= mBlases.size()) {
        report_index_out_of_range();
        return;
    }
    // The BLAS pointer is the key, so marking one twice changes nothing. The value is its position
    // among the dynamic ones: marking BLAS 5 and then BLAS 2 gives positions 0 and 1.
    const uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(mBlases[blas]));
    if (mDynamicPositions.find_index(handle) != mDynamicPositions.kNoSlot) return;
    // The copy sets hold one BLAS per dynamic BLAS: made again with the new one.
    destroy_dynamic_copies();
    mDynamicPositions[handle] = mDynamicBlases.size();
    mDynamicBlases.push_back(mBlases[blas]);
    mDynamicDescriptions.push_back(mDescriptions[blas]);
}

// Copies are stored set after set: with 2 dynamic BLASes, set 1 takes entries 2 and 3. Existing
// sets are kept, and a smaller count does not shrink them.
bool AccelerationStructureSet::reserve_dynamic_copies(uint32_t count) {
    while (dynamic_copy_sets() < count) {
        for (uint32_t p = 0; p < mDynamicBlases.size(); ++p) {
            const BlasDescription& d = mDynamicDescriptions[p];
            BLAS* copy = GraphicsAPI::create_blas(mDevice, d.vertices, d.vertexBound, /* firstVertex= */ 0, d.indices,
                                                  d.triangleCount, d.indexByteOffset, kVertexStride);
            if (copy == nullptr) {
                // A set is whole or not there: drop the part of this one already made.
                while (mDynamicCopies.size() % mDynamicBlases.size() != 0) {
                    GraphicsAPI::destroy_blas(mDynamicCopies[mDynamicCopies.size() - 1]);
                    mDynamicCopies.resize(mDynamicCopies.size() - 1);
                }
                return false;
            }
            mDynamicCopies.push_back(copy);
        }
    }
    return true;
}

uint64_t AccelerationStructureSet::dynamic_blas_bytes() const {
    uint64_t bytes = 0;
    for (BLAS* dynamic : mDynamicBlases) bytes += GraphicsAPI::get_blas_size(dynamic);
    return bytes;
}

uint64_t AccelerationStructureSet::blas_bytes() const {
    uint64_t bytes = 0;
    for (BLAS* blas : mBlases) bytes += GraphicsAPI::get_blas_size(blas);
    for (BLAS* copy : mDynamicCopies) bytes += GraphicsAPI::get_blas_size(copy);
    return bytes;
}

// Records the copies first, then points the instances of tlas at them. The assignments come from
// the first TLAS, so tlas must use the same instance order.
void AccelerationStructureSet::copy_dynamic(CommandBuffer* cmdb, uint32_t set, TLAS* tlas) {
    if (set >= dynamic_copy_sets() || tlas == nullptr) {
        report_index_out_of_range();
        return;
    }
    for (uint32_t p = 0; p < mDynamicBlases.size(); ++p)
        GraphicsAPI::cmdb_copy_blas(cmdb, mDynamicBlases[p], dynamic_copy(set, p));
    for (uint32_t j = 0; j < mInstanceBlases.size(); ++j) {
        if (mInstanceBlases[j] == kNoStructure) continue;
        // The stored index is in range: set_instance_blas checked it, and clear empties both
        // arrays together. Instances of BLASes that are not dynamic keep their reference.
        const uint64_t handle = uint64_t(reinterpret_cast<uintptr_t>(mBlases[mInstanceBlases[j]]));
        const uint32_t slot = mDynamicPositions.find_index(handle);
        if (slot != mDynamicPositions.kNoSlot)
            GraphicsAPI::cmdb_set_tlas_instance_blas(cmdb, tlas, j, dynamic_copy(set, mDynamicPositions.entry_at(slot).value));
    }
}

void AccelerationStructureSet::destroy_dynamic_copies() {
    for (BLAS* copy : mDynamicCopies) GraphicsAPI::destroy_blas(copy);
    mDynamicCopies.clear();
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
    if (tlas == 0 && instance < mInstanceBlases.size()) mInstanceBlases[instance] = blas;
}

void AccelerationStructureSet::set_instance_transform(uint32_t tlas, uint32_t instance, const float4x4& transform) {
    if (TLAS* top = tlas_checked(tlas)) GraphicsAPI::set_tlas_instance_transform(top, instance, &transform);
}

void AccelerationStructureSet::upload_instances(uint32_t tlas) {
    if (TLAS* top = tlas_checked(tlas)) GraphicsAPI::upload_tlas_instances(top);
}

// kBuildAllBlases takes precedence over kBuildDynamicBlases, as it already covers the dynamic
// ones. BLAS builds are recorded before TLAS builds because a TLAS is built over its BLASes.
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

// TLASes go before the BLASes they refer to. mDynamicBlases repeats pointers owned by mBlases, so
// it is emptied without destroying anything. The position map must be emptied too: a later BLAS at
// a reused address would otherwise pass for already marked.
void AccelerationStructureSet::clear() {
    destroy_dynamic_copies();
    for (TLAS* tlas : mTlases) GraphicsAPI::destroy_tlas(tlas);
    for (BLAS* blas : mBlases) GraphicsAPI::destroy_blas(blas);
    mTlases.clear();
    mBlases.clear();
    mDescriptions.clear();
    mDynamicDescriptions.clear();
    mInstanceBlases.clear();
    mDynamicBlases.clear();
    mDynamicPositions.clear();
}

void AccelerationStructureSet::release() {
    clear();
    mDevice = nullptr;
}

}  // namespace qel
