/*
 * Packs the meshes of a scene into shared vertex, index, instance and entity arrays, and manages
 * the GPU buffers, acceleration structures and compute pipelines that go with them. After init,
 * build fills the CPU arrays, create_buffers sizes the GPU buffers from them, and
 * build_acceleration_structures needs those buffers to hold their data. The arrays are tied
 * together by position: meshlet m owns the m-th run of indices and the m-th bound, and entity j is
 * instance j of the TLAS. Space is granted only while the running totals in mNeeds stay within the
 * device's storage buffer limit, and refused geometry becomes an empty range. clear ends a scene
 * but keeps the device and pipelines, while release gives those up too.
 */
#include "renderer/scene_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/math.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "gpu/shader_library.h"
#include "gpu/transient_pool.h"
#include "renderer/passes/classification.h"
#include "renderer/scene_resources.h"

namespace qel {

using scene_gpu::EntityData;
using scene_gpu::kMeshletBytes;
using scene_gpu::kMeshletIndices;
using scene_gpu::kMeshletTriangles;
using scene_gpu::kVertexBlockSize;

namespace {

// Rounds up, so a single vertex takes a whole block and no vertices take none. The 64-bit type
// keeps the addition from wrapping for large 32-bit counts.
uint64_t blocks_of(uint64_t vertices) { return (vertices + kVertexBlockSize - 1) / kVertexBlockSize; }
// Rounds up in the same way: with 64 triangles to a meshlet, 64 triangles need one meshlet and 65
// need two.
uint64_t meshlets_of(uint64_t triangles) { return (triangles + kMeshletTriangles - 1) / kMeshletTriangles; }

// The instance flags of a material record's flags word (opacity bit 0, clipping bit 1,
// sidedness bit 2 there; double-sided bit 0, clipping bit 1, transparent bit 2 here).
uint32_t instance_flags(uint32_t materialFlags) {
    // The word cannot be copied as it is, because bits 0 and 2 trade places: a material word of 3
    // (opacity and clipping) becomes 6 here.
    uint32_t flags = 0;
    if ((materialFlags & 4u) != 0) flags |= scene_gpu::kInstanceDoubleSided;
    if ((materialFlags & 2u) != 0) flags |= scene_gpu::kInstanceClip;
    if ((materialFlags & 1u) != 0) flags |= scene_gpu::kInstanceTransparent;
    return flags;
}

// Gives null without a library, a program or a device, so a pipeline member may be null after
// init.
ComputeShader* library_compute_shader(GraphicsDevice* device, uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    const CompiledShader* shader = library != nullptr ? library->get_shader(index) : nullptr;
    if (shader == nullptr || device == nullptr) return nullptr;
    return GraphicsAPI::create_compute_shader(device, shader);
}

}  // namespace

SceneGeometry::SceneGeometry(Allocator& allocator, SceneResources& resources)
    : mAllocator(&allocator),
      mResources(&resources),
      mAccelerationStructures(allocator),
      mMeshGeometries(allocator),
      mEntityIndices(allocator),
      mVertices(allocator),
      mIndices(allocator),
      mMeshletBounds(allocator),
      mEntityBounds(allocator),
      mInstances(allocator),
      mEntities(allocator) {}

// The vertex buffer stands for the whole set, which is created and destroyed together.
SceneGeometry::~SceneGeometry() {
    QEL_ASSERT_MSG(mVertexBuffer == nullptr, "SceneGeometry: destroyed with GPU data; release it first.");
}

// May be called again: pipelines from an earlier call are released before new ones are made. A
// null device is accepted and leaves the limit at 0, which switches the size checks off, and the
// pipelines null.
void SceneGeometry::init(GraphicsDevice* device) {
    mDevice = device;
    mStorageBufferLimit = device != nullptr ? GraphicsAPI::get_compute_limits(device).mMaxStorageRange : 0;
    mAccelerationStructures.set_device(device);

    release_compute_pipeline(mConnectivityClearPipeline);
    release_compute_pipeline(mConnectivityBuildPipeline);
    for (ComputeShader*& pipeline : mSchedulePipelines) release_compute_pipeline(pipeline);
    mConnectivityClearPipeline = library_compute_shader(device, kConnectivityClearShader);
    mConnectivityBuildPipeline = library_compute_shader(device, kConnectivityBuildShader);
    for (uint32_t i = 0; i < 4; ++i) mSchedulePipelines[i] = library_compute_shader(device, kScheduleShaders[i]);
}

// ---- CPU build ----

void SceneGeometry::build(const SceneInstance& scene) {
    const uint32_t count = scene.mesh_instance_count();
    // Sized in full before the first mesh is added, because over_limit counts the entity records
    // by the size of this array. Starting from cleared arrays, mesh instance i then becomes entity
    // i, the order that update_transforms relies on.
    mEntities.resize(count);
    for (uint32_t i = 0; i < count; ++i) add_mesh_instance(*scene.meshInstances[i]);
}

// Gives the entity its index, obtains its geometry, fills its record and appends one instance
// record per meshlet. An entity that was added before keeps its index and has its record written
// anew. An entity whose geometry was refused still gets a record, with a meshlet count of 0, so
// the indices of the others do not shift.
uint32_t SceneGeometry::add_mesh_instance(const MeshInstanceEntity& entity) {
    // Read before the insertion below, so a new entity gets the next free index.
    uint32_t index = mEntityIndices.size();
    const uint32_t slot = mEntityIndices.find_index(&entity);
    if (slot != HashMap<const MeshInstanceEntity*, uint32_t>::kNoSlot) {
        index = mEntityIndices.entry_at(slot).value;
    } else {
        mEntityIndices[&entity] = index;
    }
    if (index >= mEntities.size()) mEntities.resize(index + 1);

    // Geometry: its own space for a dynamic mesh, the shared geometry of a mesh asset.
    const bool dynamic = entity.kind == 1;
    // A dynamic mesh keeps its geometry in this local and not in the shared map, so two entities
    // with equal counts still get separate vertices to deform. What is needed later is copied into
    // the entity record.
    MeshGeometry local(*mAllocator);
    MeshGeometry* geometry = &local;
    if (dynamic) {
        reserve_dynamic_geometry(entity, local);
    } else if (MeshGeometry* shared = add_mesh_geometry(entity.mesh)) {
        geometry = shared;
    }

    // Every entity's meshlets count towards "Instances", also those of refused geometry.
    mNeeds.instances += dynamic ? meshlets_of(entity.numTriangles) : geometry->meshletCount;

    EntityData& record = mEntities[index];
    // Clears what is not set below, such as the active triangle count of a static mesh, also when
    // an old record is reused.
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.dynamicMesh = dynamic ? 1u : 0u;
    if (dynamic) {
        // For a dynamic mesh the words hold its vertex and triangle counts. Word 0 later bounds
        // the vertices of its BLAS, and word 1 is the ceiling for its active triangle count.
        record.meshWords[0] = entity.numVertices;
        record.meshWords[1] = entity.numTriangles;
        record.activeTriangleCount = entity.numTriangles;
    } else {
        record.set_mesh_id(entity.mesh);
    }
    fill_entity_transform(record, entity);
    record.meshletCount = geometry->meshletCount;
    // The instance records of an entity are consecutive from here, so this start and the meshlet
    // count describe them fully.
    record.firstInstance = mInstances.size();
    record.vertexBlockCount = geometry->vertexBlockCount;
    record.firstVertexBlock = geometry->firstVertexBlock;

    // One instance record per meshlet. A dynamic mesh takes its override as its material.
    const MeshAsset* mesh = nullptr;
    if (!dynamic && geometry->meshletCount > 0) {
        AssetDB* db = Singleton<AssetDB>::get();
        // A shared geometry has meshlets only if its asset was found ready when it was added,
        // hence the entry is read without another check.
        mesh = db != nullptr ? static_cast<const MeshAsset*>(db->get_ready_buffer(entity.mesh)->data) : nullptr;
    }
    const uint32_t first = mInstances.size();
    mInstances.resize(first + geometry->meshletCount);
    // A resize that fell short leaves the entity without meshlets, so that later loops do not run
    // past the end of the array.
    if (mInstances.size() != first + geometry->meshletCount) {
        record.meshletCount = 0;
        return index;
    }
    // The meshlets of one submesh are consecutive: its material is looked up once.
    uint32_t submesh = 0xFFFFFFFFu;
    uint32_t material = scene_gpu::kNoMaterial;
    uint32_t flags = 0;
    for (uint32_t i = 0; i < geometry->meshletCount; ++i) {
        // A dynamic mesh counts as one submesh, so its material is looked up only on the first
        // pass.
        const uint32_t current = dynamic ? 0u : geometry->meshletSubmesh[i];
        if (current != submesh) {
            submesh = current;
            if (dynamic) {
                material = mResources->add_material(entity.materialOverride, 0);
            } else {
                // A submesh beyond the mesh's material list gets id 0. The entity's override goes
                // along as the second argument.
                const AssetId id = mesh != nullptr && submesh < mesh->mMaterials.size() ? mesh->mMaterials[submesh] : 0;
                material = mResources->add_material(id, entity.materialOverride);
            }
            // Without a material there is no record to read, and the flags stay 0.
            flags = material == scene_gpu::kNoMaterial ? 0u : instance_flags(mResources->materials().record(material).flags);
        }
        scene_gpu::InstanceData& instance = mInstances[first + i];
        instance.entityIndex = index;
        // Consecutive within an entity. dynamic_window and the BLAS of a dynamic mesh depend on
        // this, since they read only the first record and count on from there.
        instance.meshletIndex = geometry->firstMeshlet + i;
        instance.materialIndex = material;
        instance.flags = flags;
        instance.reserved = 0;
    }
    return index;
}

// Used both when an entity is added and on each transform update, so the matrix, its inverse and
// the scale are always derived from the same pose.
void SceneGeometry::fill_entity_transform(EntityData& record, const MeshInstanceEntity& entity) {
    record.objectToWorld = float4x4_from_trs(entity.position, entity.rotation, entity.scale);
    record.worldToObject = float4x4_inverse(record.objectToWorld);
    record.scale = entity.scale;
}

// Null means the mesh was never added. A mesh that was added but refused is found, with no
// meshlets.
const MeshGeometry* SceneGeometry::mesh_geometry(AssetId mesh) const {
    const uint32_t slot = mMeshGeometries.find_index(mesh);
    return slot == HashMap<AssetId, MeshGeometry, AssetIdKey>::kNoSlot ? nullptr : &mMeshGeometries.entry_at(slot).value;
}

// Each mesh asset is packed once and shared by the entities that use it. A mesh that was not ready
// is entered in the map as well, so further entities find the empty geometry and the failure is
// not reported again.
MeshGeometry* SceneGeometry::add_mesh_geometry(AssetId meshId) {
    const uint32_t slot = mMeshGeometries.find_index(meshId);
    if (slot != HashMap<AssetId, MeshGeometry, AssetIdKey>::kNoSlot) return &mMeshGeometries.entry_at(slot).value;

    AssetDB* db = Singleton<AssetDB>::get();
    const AssetEntry* entry = db != nullptr ? db->get_entry(meshId) : nullptr;
    const bool ready = entry != nullptr && entry->status == EAssetStatus::Ready && entry->data.data != nullptr;
    if (!ready) QEL_REPORT("Rendering Scene: Failed to fetch mesh.");
    const MeshAsset* mesh = ready ? static_cast<const MeshAsset*>(entry->data.data) : nullptr;

    MeshGeometry& geometry = mMeshGeometries[meshId];
    geometry.mesh = meshId;
    // A mesh that is not ready gets no geometry: empty ranges at the current ends, so that the
    // entities after it keep their places.
    geometry.firstVertexBlock = mVertices.size() / kVertexBlockSize;
    geometry.firstMeshlet = mIndices.size() / kMeshletIndices;
    // The result is not needed: after a refusal the geometry keeps its empty range and a meshlet
    // count of 0, which the callers handle like a mesh that is not ready.
    if (mesh != nullptr) append_mesh(*mesh, geometry);
    return &geometry;
}

// Grants whole vertex blocks and meshlets at the ends of the arrays, or nothing. The request is
// added to mNeeds before the check and stays there when refused. Once the vertices or indices have
// passed the limit, each later request is therefore refused too, until clear resets the totals.
bool SceneGeometry::reserve_space(uint64_t vertexSlots, uint64_t meshlets, bool dynamic, MeshGeometry& geometry) {
    // Empty ranges at the current ends until the space is granted.
    geometry.firstVertexBlock = mVertices.size() / kVertexBlockSize;
    geometry.firstMeshlet = mIndices.size() / kMeshletIndices;
    mNeeds.vertices += vertexSlots;
    mNeeds.indices += meshlets * kMeshletIndices;
    mNeeds.dynamic = mNeeds.dynamic || dynamic;
    const char* name = nullptr;
    uint64_t bytes = 0;
    // A copy, because add_mesh_instance adds the entity's instance records itself afterwards. With
    // 100 records counted and 20 meshlets asked for, the check runs on 120 while mNeeds stays at
    // 100, so nothing is counted twice.
    Needs withInstances = mNeeds;
    withInstances.instances += meshlets;  // at least the entity that asks
    if (over_limit(withInstances, name, bytes)) return false;

    // New records are zero: the padding vertices, and the indices of a dynamic mesh.
    const uint32_t base = mVertices.size();
    const uint32_t firstIndex = mIndices.size();
    const uint32_t firstMeshlet = mMeshletBounds.size();
    mVertices.resize(uint32_t(base + vertexSlots));
    mIndices.resize(uint32_t(firstIndex + meshlets * kMeshletIndices));
    // Until their triangles are known, meshlets are never culled (those of dynamic meshes stay so).
    mMeshletBounds.resize(uint32_t(firstMeshlet + meshlets));
    // The sums are 64-bit while the sizes passed to resize were cut to 32 bits. A total of
    // 4294967360 slots would be cut to 64, fail this comparison and be refused. It catches a
    // resize that fell short as well.
    if (mVertices.size() != base + vertexSlots || mIndices.size() != firstIndex + meshlets * kMeshletIndices ||
        mMeshletBounds.size() != firstMeshlet + meshlets) {
        // All three arrays go back together; otherwise a meshlet's number would no longer lead to
        // both its indices and its bound.
        mVertices.resize(base);
        mIndices.resize(firstIndex);
        mMeshletBounds.resize(firstMeshlet);
        return false;
    }
    // Divides evenly, as both callers ask for a multiple of the block size.
    geometry.vertexBlockCount = uint32_t(vertexSlots / kVertexBlockSize);
    geometry.meshletCount = uint32_t(meshlets);
    return true;
}

// Copies a ready mesh into the space it is granted. On refusal the arrays keep their old sizes and
// the geometry stays empty.
bool SceneGeometry::append_mesh(const MeshAsset& mesh, MeshGeometry& geometry) {
    // Whole meshlets per submesh: a count that is not a multiple of 64 is reported and padded.
    uint64_t meshlets = 0;
    // Rounded for each submesh and not for the sum, since a meshlet has a single material:
    // submeshes of 65 and 10 triangles need 2 + 1 = 3 meshlets, although 75 triangles would fit
    // into 2.
    for (const SubmeshRange& submesh : mesh.mSubmeshes) meshlets += meshlets_of(submesh.count);
    const uint32_t vertexCount = mesh.mVertices.size();
    if (!reserve_space(blocks_of(vertexCount) * kVertexBlockSize, meshlets, /* dynamic= */ false, geometry)) return false;
    const uint32_t base = geometry.firstVertexBlock * kVertexBlockSize;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (vertexCount > 0) std::memcpy(mVertices.data() + base, mesh.mVertices.data(), vertexCount * sizeof(MeshVertex));
    // The true count without the padding of the last block; the BLAS uses it as its vertex bound.
    geometry.vertexCount = vertexCount;

    // Indices are taken submesh after submesh and moved onto the mesh's first vertex, so the
    // zero triangles of a partial meshlet become degenerate triangles on that vertex.
    uint32_t* out = mIndices.data() + uint64_t(geometry.firstMeshlet) * kMeshletIndices;
    uint32_t source = 0;
    const uint32_t available = mesh.mIndices.size();
    for (uint32_t j = 0; j < mesh.mSubmeshes.size(); ++j) {
        const uint32_t t = mesh.mSubmeshes[j].count;
        if (t % kMeshletTriangles != 0) QEL_REPORT("Rendering scene: Meshlet packing expected.");
        const uint64_t padded = meshlets_of(t) * kMeshletIndices;
        const uint64_t wanted = uint64_t(t) * 3;
        // Never more than the mesh still has, so source cannot pass the end and the subtraction
        // cannot wrap. With 192 indices wanted and 100 left, 100 are copied and the other 92 are
        // filled with the base vertex.
        const uint64_t take = wanted < uint64_t(available - source) ? wanted : uint64_t(available - source);
        // Adding the base makes the indices absolute within the shared vertex array, so nothing
        // downstream needs an offset per mesh.
        for (uint64_t k = 0; k < take; ++k) out[k] = mesh.mIndices[source + uint32_t(k)] + base;
        for (uint64_t k = take; k < padded; ++k) out[k] = base;
        source += uint32_t(take);
        out += padded;
        // One entry per meshlet, in meshlet order; add_mesh_instance indexes this list up to the
        // meshlet count.
        for (uint64_t m = 0; m < meshlets_of(t); ++m) geometry.meshletSubmesh.push_back(j);
    }
    // Runs after the index loop, because a bound is computed from the finished indices. The
    // vertices are not transformed, so entities sharing the mesh share its bounds.
    for (uint32_t m = 0; m < geometry.meshletCount; ++m) {
        const uint32_t meshlet = geometry.firstMeshlet + m;
        mMeshletBounds[meshlet] = qel::meshlet_bounds(mVertices.data(), mIndices.data() + uint64_t(meshlet) * kMeshletIndices);
    }
    return true;
}

// Reserves room without any contents: vertices and indices stay zero on the CPU, and the bounds
// keep the value that prevents culling. After a refusal the geometry has no meshlets and the
// submesh list stays empty.
void SceneGeometry::reserve_dynamic_geometry(const MeshInstanceEntity& entity, MeshGeometry& geometry) {
    const uint64_t meshlets = meshlets_of(entity.numTriangles);
    if (!reserve_space(blocks_of(entity.numVertices) * kVertexBlockSize, meshlets, /* dynamic= */ true, geometry)) return;
    geometry.vertexCount = entity.numVertices;
    for (uint64_t m = 0; m < meshlets; ++m) geometry.meshletSubmesh.push_back(0);
}

// Finds the smallest vertex and index ranges that cover all dynamic meshes. Static meshes lying
// between them are included: dynamic vertices at 0 to 128 and 512 to 640 give one window of 640
// from vertex 0.
SceneGeometry::Window SceneGeometry::dynamic_window() const {
    uint64_t vertexBegin = UINT64_MAX, vertexEnd = 0, indexBegin = UINT64_MAX, indexEnd = 0;
    for (const EntityData& e : mEntities) {
        // Also keeps the read of the first instance record below within the array.
        if (e.dynamicMesh == 0 || e.meshletCount == 0 || uint64_t(e.firstInstance) + e.meshletCount > mInstances.size())
            continue;
        // A dynamic mesh's meshlets follow each other from its first instance record's.
        const uint64_t firstIndex = uint64_t(mInstances[e.firstInstance].meshletIndex) * kMeshletIndices;
        vertexBegin = std::min<uint64_t>(vertexBegin, uint64_t(e.firstVertexBlock) * kVertexBlockSize);
        vertexEnd = std::max<uint64_t>(vertexEnd, uint64_t(e.firstVertexBlock + e.vertexBlockCount) * kVertexBlockSize);
        indexBegin = std::min(indexBegin, firstIndex);
        indexEnd = std::max<uint64_t>(indexEnd, firstIndex + uint64_t(e.meshletCount) * kMeshletIndices);
    }
    Window w;
    // Fails when no dynamic mesh was found, as the begins are still at their maximum, and the
    // default window is returned.
    if (vertexEnd > vertexBegin && indexEnd > indexBegin) {
        w.firstVertex = uint32_t(vertexBegin);
        w.vertexCount = uint32_t(vertexEnd - vertexBegin);
        w.firstIndex = uint32_t(indexBegin);
        w.indexCount = uint32_t(indexEnd - indexBegin);
    }
    return w;
}

bool SceneGeometry::over_limit(const Needs& needs, const char*& name, uint64_t& bytes) const {
    return buffer_over_limit(needs, mEntities.size(), mResources->material_count(), mStorageBufferLimit, name, bytes);
}

// Names the first buffer in list order that would pass the limit; one that fills it exactly is
// accepted. The name and size are written only when the result is true.
bool SceneGeometry::buffer_over_limit(const Needs& needs, uint64_t entities, uint64_t materials, uint64_t limit,
                                      const char*& name, uint64_t& bytes) {
    if (limit == 0) return false;  // no device: nothing goes to the GPU
    struct Need {
        const char* name;
        uint64_t bytes;
        bool applies;
    };
    // The order matters when several buffers are too large, because only the first one is named.
    const Need list[] = {
        {"Vertices", needs.vertices * sizeof(MeshVertex), true},
        {"Meshlets", needs.indices * 4, true},
        {"Connectivity", needs.vertices * kConnectivityRecordSize, true},
        {"Instances", needs.instances * sizeof(scene_gpu::InstanceData), true},
        // Not a scene buffer: the classification buffer of one view, which the classification
        // binds whole (RenderPipeline::classified_views; about 12.6 bytes an instance record, so
        // "Instances" is always the first of the two to pass the limit).
        {"Meshlet Classification", classification_buffer_size(uint32_t(std::min<uint64_t>(needs.instances, ~0u))),
         true},
        {"Entities", entities * sizeof(EntityData), true},
        {"Materials", materials * sizeof(MaterialData), true},
        {"deformation", needs.instances * kDeformationBytesPerInstance, needs.dynamic},
    };
    for (const Need& need : list) {
        if (need.applies && need.bytes > limit) {
            name = need.name;
            bytes = need.bytes;
            return true;
        }
    }
    return false;
}

// Each number is found on its own, so a scene near several of them at once is not promised to fit.
// A limit of 0 gives 0 throughout.
SceneGeometry::LoadLimits SceneGeometry::load_limits(uint64_t limit) {
    // The largest count n of one unit whose needs pass no buffer (the others at one), found by
    // bisection over buffer_over_limit itself, so that the stated numbers cannot drift from it.
    auto largest = [limit](auto&& needs_of) {
        // Throughout the search lo is a count taken to fit, starting from 0, and counts above hi
        // are ruled out.
        uint64_t lo = 0, hi = limit;  // every unit takes at least a byte
        while (lo < hi) {
            // Rounded up so that the search ends: with lo 4 and hi 5 this tries 5, whereas
            // rounding down would try 4 and leave lo where it was.
            const uint64_t mid = lo + (hi - lo + 1) / 2;
            Needs needs;
            uint64_t entities = 1, materials = 1;
            needs_of(mid, needs, entities, materials);
            const char* name = nullptr;
            uint64_t bytes = 0;
            if (buffer_over_limit(needs, entities, materials, limit, name, bytes)) hi = mid - 1;
            else lo = mid;
        }
        return lo;
    };
    LoadLimits l;
    l.vertices = largest([](uint64_t n, Needs& d, uint64_t&, uint64_t&) { d.vertices = n; });
    // The search counts whole meshlets, so the result is a multiple of the meshlet size: 10
    // meshlets give 640 triangles.
    l.triangles = largest([](uint64_t n, Needs& d, uint64_t&, uint64_t&) { d.indices = n * kMeshletIndices; }) *
                  kMeshletTriangles;
    l.instanceRecords = largest([](uint64_t n, Needs& d, uint64_t&, uint64_t&) { d.instances = n; });
    // The same search with the deformation buffer counted as well, so the result is never larger
    // than the one for plain instance records.
    l.dynamicRecords = largest([](uint64_t n, Needs& d, uint64_t&, uint64_t&) {
        d.instances = n;
        d.dynamic = true;
    });
    l.entities = largest([](uint64_t n, Needs&, uint64_t& entities, uint64_t&) { entities = n; });
    l.materials = largest([](uint64_t n, Needs&, uint64_t&, uint64_t& materials) { materials = n; });
    return l;
}

// ---- GPU data ----

void SceneGeometry::make_entity_bounds() {
    // One bound per entity, in entity order. The entity's transform plays no part, so moving an
    // entity does not make its bound stale.
    mEntityBounds.resize(mEntities.size());
    for (uint32_t e = 0; e < mEntities.size(); ++e) {
        const EntityData& entity = mEntities[e];
        scene_gpu::MeshletBounds& bound = mEntityBounds[e];
        bound = scene_gpu::MeshletBounds{};  // never culled
        const uint64_t first = entity.firstInstance, count = entity.meshletCount;
        if (count == 0 || first + count > mInstances.size()) continue;
        // The box of the meshlet spheres, then the sphere about its centre that holds each of them.
        double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
        bool bounded = true;
        for (uint64_t k = first; bounded && k < first + count; ++k) {
            const uint32_t meshlet = mInstances[uint32_t(k)].meshletIndex;
            // A negative radius marks a meshlet that must not be culled. One such meshlet is
            // enough to leave the whole entity unculled, which is what happens to dynamic meshes.
            bounded = meshlet < mMeshletBounds.size() && mMeshletBounds[meshlet].radius >= 0.0f;
            if (!bounded) break;
            const scene_gpu::MeshletBounds& b = mMeshletBounds[meshlet];
            const double c[3] = {b.center.x, b.center.y, b.center.z};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], c[a] - b.radius);
                hi[a] = std::max(hi[a], c[a] + b.radius);
            }
        }
        if (!bounded) continue;
        // Spheres of radius 1 at x = 0 and x = 4 give a box from -1 to 5 along x and a centre at
        // 2; the loop below then finds a radius of 2 + 1 = 3.
        const double centre[3] = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
        double radius = 0.0;
        // A second pass is needed because the distances can be measured only once the centre is
        // final.
        for (uint64_t k = first; k < first + count; ++k) {
            const scene_gpu::MeshletBounds& b = mMeshletBounds[mInstances[uint32_t(k)].meshletIndex];
            const double d[3] = {b.center.x - centre[0], b.center.y - centre[1], b.center.z - centre[2]};
            radius = std::max(radius, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + b.radius);
        }
        bound.center = float3(float(centre[0]), float(centre[1]), float(centre[2]));
        // A little larger than exact, as the meshlets' own (float rounding of the centre).
        bound.radius = float(radius * (1.0 + 1e-5) + 1e-6);
    }
}

// Adds up the CPU arrays as well as the GPU allocations. The arrays count by capacity, which is
// the memory they hold and not just what they use.
uint64_t SceneGeometry::device_bytes() const {
    uint64_t bytes = uint64_t(mVertices.capacity()) * sizeof(MeshVertex) + uint64_t(mIndices.capacity()) * 4 +
                     uint64_t(mMeshletBounds.capacity() + mEntityBounds.capacity()) * sizeof(scene_gpu::MeshletBounds) +
                     uint64_t(mInstances.capacity()) * sizeof(scene_gpu::InstanceData) +
                     uint64_t(mEntities.capacity()) * sizeof(EntityData);
    for (GraphicsBuffer* buffer : {mVertexBuffer, mMeshletBuffer, mConnectivityBuffer, mInstanceBuffer, mEntityBuffer,
                                   mFaceCounterBuffer, mMeshletBoundsBuffer})
        if (buffer != nullptr) bytes += GraphicsAPI::get_buffer_allocation_size(buffer);
    return bytes + mAccelerationStructures.blas_bytes();
}

// Sizes the buffers from the CPU arrays, so build has to come first. When one cannot be made the
// result is false and the others remain until destroy_buffers.
bool SceneGeometry::create_buffers() {
    const uint64_t v = mVertices.size();
    const uint64_t i = mIndices.size();
    const uint64_t n = mInstances.size();
    const uint64_t e = mEntities.size();
    const EBufferFlags none = EBufferFlags::None;
    mVertexBuffer = scene_buffer(mDevice, v, sizeof(MeshVertex),
                                 EBufferFlags::Vertex | EBufferFlags::AccelerationBuildInput, "Vertices");
    mMeshletBuffer = scene_buffer(mDevice, i, 4, EBufferFlags::Index | EBufferFlags::AccelerationBuildInput, "Meshlets");
    mConnectivityBuffer = scene_buffer(mDevice, v, kConnectivityRecordSize, none, "Connectivity");
    mInstanceBuffer = scene_buffer(mDevice, n, sizeof(scene_gpu::InstanceData), none, "Instances");
    mEntityBuffer = scene_buffer(mDevice, e, sizeof(EntityData), none, "Entities");
    mFaceCounterBuffer = scene_buffer(mDevice, v, 4, none, nullptr);
    make_entity_bounds();
    // Has room for a bound per meshlet plus one per entity: 1000 meshlets and 50 entities make
    // 1050 records. The entity bounds must already exist, since their count enters the size.
    mMeshletBoundsBuffer = scene_buffer(mDevice, i / kMeshletIndices + mEntityBounds.size(),
                                        sizeof(scene_gpu::MeshletBounds), none, "Meshlet Bounds");
    return mVertexBuffer != nullptr && mMeshletBuffer != nullptr && mMeshletBoundsBuffer != nullptr &&
           mConnectivityBuffer != nullptr && mInstanceBuffer != nullptr && mEntityBuffer != nullptr &&
           mFaceCounterBuffer != nullptr;
}

// clear calls this in any state, also when no buffer or only some of them were made.
void SceneGeometry::destroy_buffers() {
    destroy_scene_buffer(mVertexBuffer);
    destroy_scene_buffer(mMeshletBuffer);
    destroy_scene_buffer(mConnectivityBuffer);
    destroy_scene_buffer(mInstanceBuffer);
    destroy_scene_buffer(mEntityBuffer);
    destroy_scene_buffer(mFaceCounterBuffer);
    destroy_scene_buffer(mMeshletBoundsBuffer);
}

// The flag falls with the structures because it records that a dynamic BLAS exists;
// schedule_instances does nothing until the next build sets it again.
void SceneGeometry::clear_acceleration_structures() {
    mAccelerationStructures.clear();
    mHasDynamicGeometry = false;
}

// Adds one BLAS per shared mesh and one per dynamic entity, then a TLAS over the entities, and
// waits for the GPU to build them. The vertex and meshlet buffers must hold their data by then, as
// the build reads them.
void SceneGeometry::build_acceleration_structures(CommandQueue* queue, CommandBuffer* cmdb) {
    AccelerationStructureSet& set = mAccelerationStructures;
    // One BLAS per mesh asset; its vertex bound counts every vertex its indices address.
    for (auto& item : mMeshGeometries) {
        MeshGeometry& geometry = item.value;
        if (geometry.meshletCount == 0) continue;  // not ready: nothing to trace
        // The indices are absolute, so the vertex bound counts from the start of the buffer: a
        // mesh of 100 vertices starting at vertex 1024 passes 1124.
        geometry.blasIndex =
            set.add_blas(mVertexBuffer, geometry.firstVertexBlock * kVertexBlockSize + geometry.vertexCount,
                         mMeshletBuffer, geometry.meshletCount * kMeshletTriangles, geometry.firstMeshlet * kMeshletBytes);
    }
    const uint32_t tlas = set.add_tlas(mEntities.size());
    if (tlas == kNoStructure) return;  // no ray tracing (reported by the backend)
    // The calls below address the TLAS as number 0, so this set is expected to hold no other.
    if (tlas != 0) QEL_REPORT("RenderingScene: Already allocated TLAS, shouldn't happen.");

    // TLAS instance j is entity j; an entity without geometry stays an inactive instance.
    for (uint32_t j = 0; j < mEntities.size(); ++j) {
        const EntityData& record = mEntities[j];
        uint32_t blas = kNoStructure;
        if (record.dynamicMesh != 0) {
            if (record.meshletCount > 0 && record.firstInstance < mInstances.size()) {
                // The geometry of a dynamic mesh was not kept, so its range is rebuilt from the
                // entity record, and the index offset from the meshlet of its first instance
                // record.
                blas = set.add_blas(mVertexBuffer, record.firstVertexBlock * kVertexBlockSize + record.meshWords[0],
                                    mMeshletBuffer, record.meshletCount * kMeshletTriangles,
                                    mInstances[record.firstInstance].meshletIndex * kMeshletBytes);
                if (blas != kNoStructure) {
                    // Sets this BLAS apart from those of static meshes, whose shape does not
                    // change after the first build.
                    set.mark_dynamic(blas);
                    mHasDynamicGeometry = true;
                }
            }
        } else if (const MeshGeometry* geometry = mesh_geometry(record.mesh_id())) {
            blas = geometry->blasIndex;
        }
        if (blas != kNoStructure) set.set_instance_blas(0, j, blas);
        set.set_instance_transform(0, j, record.objectToWorld);
    }
    // The instances go up before the build is recorded, since the TLAS is built from them.
    set.upload_instances(0);
    GraphicsAPI::reset_command_buffer(cmdb);
    set.build(cmdb, kBuildSceneOnce);
    GraphicsAPI::submit_and_wait(queue, cmdb);
}

// ---- Per frame ----

void SceneGeometry::update_transforms(const SceneInstance& scene) {
    // Refreshes the records and the TLAS instances of entities that are already known. The record
    // is found by the entity's address but the TLAS instance by its place in the scene's list, so
    // that list must keep the order it had in build.
    const uint32_t count = scene.mesh_instance_count();
    for (uint32_t i = 0; i < count; ++i) {
        const MeshInstanceEntity* entity = scene.meshInstances[i];
        const uint32_t slot = mEntityIndices.find_index(entity);
        if (slot == HashMap<const MeshInstanceEntity*, uint32_t>::kNoSlot) {
            QEL_REPORT("Rendering scene: Adding new mesh instance entity not supported in update");
            continue;
        }
        EntityData& record = mEntities[mEntityIndices.entry_at(slot).value];
        fill_entity_transform(record, *entity);
        if (tlas() != nullptr && i < mEntities.size()) mAccelerationStructures.set_instance_transform(0, i, record.objectToWorld);
    }
    // One upload after the loop covers all changed instances. Without ray tracing there is no
    // TLAS, and only the entity records change.
    if (tlas() != nullptr) mAccelerationStructures.upload_instances(0);
}

// Only records the work, so the caller submits the command buffer; the first build above submits
// and waits by itself.
void SceneGeometry::rebuild_dynamic_acceleration_structures(CommandBuffer* cmdb) {
    mAccelerationStructures.build(cmdb, kBuildEveryFrame);
}

DeformationPipelines SceneGeometry::deformation_pipelines() const {
    DeformationPipelines pipelines;
    pipelines.connectivityClear = mConnectivityClearPipeline;
    pipelines.connectivityBuild = mConnectivityBuildPipeline;
    for (uint32_t i = 0; i < 4; ++i) pipelines.schedule[i] = mSchedulePipelines[i];
    return pipelines;
}

DeformationBuffers SceneGeometry::deformation_buffers() const {
    DeformationBuffers buffers;
    buffers.vertices = mVertexBuffer;
    buffers.meshlets = mMeshletBuffer;
    buffers.instances = mInstanceBuffer;
    buffers.entities = mEntityBuffer;
    buffers.connectivity = mConnectivityBuffer;
    buffers.faceCounters = mFaceCounterBuffer;
    buffers.vertexCount = mVertices.size();
    buffers.instanceCount = mInstances.size();
    buffers.entityCount = mEntities.size();
    // Without a known limit the struct keeps its own default, as a 0 here would read as no room at
    // all.
    if (mStorageBufferLimit != 0) buffers.storageBindingLimit = mStorageBufferLimit;
    return buffers;
}

void SceneGeometry::build_connectivity(CommandBuffer* cmdb) {
    if (mVertices.empty() || mConnectivityBuffer == nullptr) return;
    // Every triangle of the dynamic meshes registers with its three vertices.
    ScratchScope scope;
    // The list serves this call only, so it comes from scratch memory, with the geometry's own
    // allocator as the fallback.
    Vector<DynamicEntityRange> dynamic(scope.allocator_or(*mAllocator));
    for (const EntityData& record : mEntities) {
        // The range counts instance records, not positions in the index array.
        if (record.dynamicMesh != 0 && record.meshletCount != 0) dynamic.push_back({record.firstInstance, record.meshletCount});
    }
    // Only the deformation of dynamic meshes reads the records: a scene without any neither
    // clears them nor compiles the programs that would.
    if (dynamic.empty()) return;
    record_connectivity_build(cmdb, deformation_pipelines(), deformation_buffers(), dynamic.data(), dynamic.size());
}

// The flag is set only when a dynamic BLAS was added, so nothing is recorded on a device without
// ray tracing, even if the scene has dynamic meshes.
void SceneGeometry::schedule_instances(CommandBuffer* cmdb, TransientPool* pool) {
    if (!mHasDynamicGeometry || pool == nullptr) return;
    record_schedule_instances(cmdb, deformation_pipelines(), deformation_buffers(), *pool);
}

// ---- Clear and release ----

void SceneGeometry::clear() {
    // From here on, entity indices, mesh ranges and pointers to records from the old scene are
    // void. The device, its limit and the pipelines stay, so the next build needs no new init.
    mMeshGeometries.clear();  // frees each geometry's meshlet list
    mEntityIndices.clear();
    mHasDynamicGeometry = false;
    mVertices.clear();
    mIndices.clear();
    mMeshletBounds.clear();
    mEntityBounds.clear();
    mInstances.clear();
    mEntities.clear();
    // Otherwise the old scene's totals, refused requests included, would count against the next
    // one.
    mNeeds = Needs{};

    destroy_buffers();
    mAccelerationStructures.clear();
}

// Clears the scene first and then gives up what clear keeps. Another init is needed before the
// geometry can be used on a device again.
void SceneGeometry::release() {
    clear();
    release_compute_pipeline(mConnectivityClearPipeline);
    release_compute_pipeline(mConnectivityBuildPipeline);
    for (ComputeShader*& pipeline : mSchedulePipelines) release_compute_pipeline(pipeline);
    mAccelerationStructures.release();
    mDevice = nullptr;
    mStorageBufferLimit = 0;
}

}  // namespace qel
