// AccelerationStructureSet: the rendering scene's ray-tracing acceleration structures. A list of
// bottom-level structures (one per mesh geometry and one per dynamic-mesh entity), a list of
// top-level structures (the scene uses one) and the BLASes that are rebuilt every frame because
// their vertices move on the GPU. Structures are addressed by their position in these lists;
// the GPU objects are made and built through the GraphicsAPI table. Beside them, sets of copies
// of the dynamic BLASes, kept as they were when copied while the scene's are rebuilt: several
// states of the scene recorded at once each trace a set of their own.
//
// Indices past the end of a list are reported ("Assertion failed: i < mSize") and ignored.
// Creation that fails (a device without ray tracing, reported by the backend) adds nothing and
// returns kNoStructure.
#pragma once

#include <cstdint>

#include "core/hash_map.h"
#include "core/math_types.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

inline constexpr uint32_t kNoStructure = 0xFFFFFFFFu;

// Build flags of AccelerationStructureSet::build.
inline constexpr uint32_t kBuildAllBlases = 1;      // every BLAS
inline constexpr uint32_t kBuildDynamicBlases = 2;  // the dynamic BLASes, when kBuildAllBlases is not given
inline constexpr uint32_t kBuildTlases = 4;         // every TLAS, after copying staged instances
// Once after a scene's structures were made, and every frame.
inline constexpr uint32_t kBuildSceneOnce = kBuildAllBlases | kBuildTlases;
inline constexpr uint32_t kBuildEveryFrame = kBuildDynamicBlases | kBuildTlases;

class AccelerationStructureSet {
public:
    explicit AccelerationStructureSet(Allocator& allocator);
    // Frees the lists; the structures must have been destroyed (clear or release) before.
    ~AccelerationStructureSet();
    AccelerationStructureSet(const AccelerationStructureSet&) = delete;
    AccelerationStructureSet& operator=(const AccelerationStructureSet&) = delete;

    void set_device(GraphicsDevice* device) { mDevice = device; }
    GraphicsDevice* device() const { return mDevice; }

    // A BLAS over `triangleCount` triangles of `indices` from byte `indexByteOffset` (uint32
    // indices), addressing vertices below `vertexBound` of `vertices` (positions are the first
    // float3 of each 48-byte vertex). Returns its index.
    uint32_t add_blas(GraphicsBuffer* vertices, uint32_t vertexBound, GraphicsBuffer* indices, uint32_t triangleCount,
                      uint32_t indexByteOffset);
    // A TLAS of `instanceCount` instances (all inactive until given a BLAS). Returns its index.
    uint32_t add_tlas(uint32_t instanceCount);
    // Adds the BLAS to the ones rebuilt every frame, once: marking it again changes nothing.
    void mark_dynamic(uint32_t blas);
    void set_instance_blas(uint32_t tlas, uint32_t instance, uint32_t blas);
    // `transform`: the row-major object-to-world matrix (row-vector convention).
    void set_instance_transform(uint32_t tlas, uint32_t instance, const float4x4& transform);
    // Stages every instance record of the TLAS; the next build of it copies them to the GPU.
    void upload_instances(uint32_t tlas);
    // Records the builds the flags ask for: one batched build of every BLAS (flag 1) or of the
    // dynamic ones (flag 2), then one batched build of every TLAS (flag 4). An empty list records
    // nothing.
    void build(CommandBuffer* cmdb, uint32_t flags);

    // Copy sets: set k holds one BLAS for each dynamic BLAS, of its description, in the order of
    // dynamic_blas. Makes sets until there are `count` (a new dynamic mark drops them all); false
    // when one cannot be made (reported by the backend; the sets made before stay).
    bool reserve_dynamic_copies(uint32_t count);
    uint32_t dynamic_copy_sets() const {
        return mDynamicBlases.empty() ? 0 : mDynamicCopies.size() / mDynamicBlases.size();
    }
    // Set `set`'s copy of the dynamic BLAS at `position`; null past the sets made.
    BLAS* dynamic_copy(uint32_t set, uint32_t position) const {
        const uint64_t at = uint64_t(set) * mDynamicBlases.size() + position;
        return position < mDynamicBlases.size() && at < mDynamicCopies.size() ? mDynamicCopies[uint32_t(at)] : nullptr;
    }
    // The bytes of device memory one copy set holds: those the dynamic BLASes hold.
    uint64_t dynamic_blas_bytes() const;
    // The bytes of device memory every BLAS of the set holds (the copy sets' too).
    uint64_t blas_bytes() const;
    // Records a copy of every dynamic BLAS, as its last recorded build left it, into copy set
    // `set`, and the BLAS reference of every instance of TLAS 0 that names a dynamic BLAS into
    // `tlas`'s GPU instance records at the same instance, naming the set's copy (so that a TLAS
    // built from a copy of TLAS 0's instance records traces the copies). A set not made is
    // reported and nothing is recorded.
    void copy_dynamic(CommandBuffer* cmdb, uint32_t set, TLAS* tlas);

    // Destroys every structure and empties the lists, the dynamic marks and the copy sets; the
    // device stays.
    void clear();
    // clear, and the device is forgotten.
    void release();

    uint32_t blas_count() const { return mBlases.size(); }
    uint32_t tlas_count() const { return mTlases.size(); }
    uint32_t dynamic_blas_count() const { return mDynamicBlases.size(); }
    // Null past the end (no report: a scene without instances has no TLAS, and callers check).
    BLAS* blas(uint32_t index) const { return index < mBlases.size() ? mBlases[index] : nullptr; }
    TLAS* tlas(uint32_t index) const { return index < mTlases.size() ? mTlases[index] : nullptr; }
    BLAS* dynamic_blas(uint32_t position) const {
        return position < mDynamicBlases.size() ? mDynamicBlases[position] : nullptr;
    }

private:
    // What add_blas made a BLAS of: a copy set's BLAS is made of its dynamic BLAS's.
    struct BlasDescription {
        GraphicsBuffer* vertices;
        GraphicsBuffer* indices;
        uint32_t vertexBound;
        uint32_t triangleCount;
        uint32_t indexByteOffset;
    };
    TLAS* tlas_checked(uint32_t index) const;
    void destroy_dynamic_copies();

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    Vector<BlasDescription> mDescriptions;         // one per BLAS of mBlases
    Vector<BlasDescription> mDynamicDescriptions;  // one per BLAS of mDynamicBlases
    // The BLAS each instance of TLAS 0 names (kNoStructure for none).
    Vector<uint32_t> mInstanceBlases;
    // Set-major: set k's copy of dynamic BLAS p at k * dynamic_blas_count() + p.
    Vector<BLAS*> mDynamicCopies;
    // Keyed by the BLAS's handle: a clear empties the map, so a new BLAS that lands at the
    // address of a destroyed one is marked afresh.
    HashMap<uint64_t, uint32_t> mDynamicPositions;
    Vector<BLAS*> mDynamicBlases;
    Vector<BLAS*> mBlases;
    Vector<TLAS*> mTlases;
};

}  // namespace qel
