// SceneGeometry: the geometry of a loaded scene instance on the GPU. The mesh-instance entities
// become one scene-wide vertex array ("Vertices", in blocks of 128 per mesh), one meshlet-packed
// index array ("Meshlets", 192 indices per meshlet) with one culling bound per meshlet ("Meshlet
// Bounds"), one EntityData per entity ("Entities") and one InstanceData per meshlet of every
// entity ("Instances"); the passes bind these buffers by name. Over them sit the acceleration
// structures (one BLAS per mesh asset, one per dynamic-mesh entity, one TLAS whose instance j is
// entity j) and the per-frame deformation passes of dynamic meshes.
//
// An instance record names its material by index: the geometry registers the materials it uses
// with the scene's resources, and counts their records against the storage-buffer limit.
//
// The arrays stop growing at the first geometry that would pass the device's limit for one
// storage-buffer binding; over_limit names the buffer then.
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "asset_system/db/mesh_asset.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "renderer/acceleration_structures.h"
#include "renderer/deformation_passes.h"
#include "renderer/meshlet_draws.h"
#include "renderer/rendering_scene_records.h"

namespace qel {

struct ComputeShader;
struct MeshInstanceEntity;
class SceneInstance;
class SceneResources;
class TransientPool;

// Shader library indices of the deformation programs: connectivity clear and build, then the
// four schedule passes.
inline constexpr uint32_t kConnectivityClearShader = 14;
inline constexpr uint32_t kConnectivityBuildShader = 15;
inline constexpr uint32_t kScheduleShaders[4] = {16, 17, 18, 19};

// Bytes per element of the buffers sized by the scene.
inline constexpr uint32_t kConnectivityRecordSize = 32;
inline constexpr uint32_t kUploadBytesPerVertex = 80;              // "Upload Buffer": vertices and their room

// One mesh asset placed in the scene: its place in the scene arrays, shared by every entity
// that places it.
struct MeshGeometry {
    QEL_RELOCATABLE;
    explicit MeshGeometry(Allocator& allocator) : mAllocator(&allocator), meshletSubmesh(allocator) {}

    Allocator* mAllocator;
    AssetId mesh = 0;
    uint32_t meshletCount = 0;      // over all its submeshes
    uint32_t vertexBlockCount = 0;  // ceil(vertexCount / 128)
    uint32_t vertexCount = 0;
    uint32_t firstMeshlet = 0;      // index position / 192
    uint32_t firstVertexBlock = 0;  // vertex position / 128
    Vector<uint32_t> meshletSubmesh;  // the submesh of each of its meshlets
    uint32_t blasIndex = kNoStructure;
};

class SceneGeometry {
public:
    // `resources` holds the materials the instance records index; it outlives the geometry.
    SceneGeometry(Allocator& allocator, SceneResources& resources);
    // GPU objects must have been released (release) before.
    ~SceneGeometry();
    SceneGeometry(const SceneGeometry&) = delete;
    SceneGeometry& operator=(const SceneGeometry&) = delete;

    // Keeps the device (and its storage-buffer limit) and creates the six deformation pipelines.
    void init(GraphicsDevice* device);
    // One entity per mesh instance of the scene, in the instance's order.
    void build(const SceneInstance& scene);
    // The entity's index (registered with the next one when new) and its records.
    uint32_t add_mesh_instance(const MeshInstanceEntity& entity);
    // Recomputes the entity transforms from the instance; the TLAS instances are staged for the
    // next rebuild.
    void update_transforms(const SceneInstance& scene);

    // Space that the scene arrays would need, counted in full even past the device limit.
    struct Needs {
        uint64_t vertices = 0;
        uint64_t indices = 0;
        uint64_t instances = 0;
        bool dynamic = false;
    };
    const Needs& needs() const { return mNeeds; }
    // The first scene buffer above the limit for `needs` (and the entity and material counts).
    bool over_limit(const Needs& needs, const char*& name, uint64_t& bytes) const;
    // The same for a device whose storage binding covers `limit` bytes (0: no device, nothing over)
    // and the given entity and material counts: the one rule load refusals and load_limits follow.
    static bool buffer_over_limit(const Needs& needs, uint64_t entities, uint64_t materials, uint64_t limit,
                                  const char*& name, uint64_t& bytes);
    // The most of each unit a scene holds on such a device before its load is refused (each alone,
    // the others small): what buffer_over_limit keeps, stated in the documents.
    struct LoadLimits {
        uint64_t vertices = 0;         // "Vertices" (48 bytes each; the connectivity's 32 fit too)
        uint64_t triangles = 0;        // "Meshlets": whole meshlets of 64 triangles, 4 bytes an index
        uint64_t instanceRecords = 0;  // "Instances": 20 bytes a record, one per meshlet of an instance
        uint64_t dynamicRecords = 0;   // records of dynamic meshes: the deformation's 2,048 bytes each
        uint64_t entities = 0;         // "Entities": 176 bytes each
        uint64_t materials = 0;        // "Materials": 64 bytes each
    };
    static LoadLimits load_limits(uint64_t limit);

    // Vertices, Meshlets, Connectivity, Instances, Entities, the face counters and Meshlet
    // Bounds (the meshlets' and the entities', entity_bounds, made here); false when one cannot be
    // made.
    bool create_buffers();
    void destroy_buffers();
    // Drops the acceleration structures (and with them the dynamic geometry's flag).
    void clear_acceleration_structures();
    // Builds the BLASes and the TLAS over the buffers; submits and waits on `queue`.
    void build_acceleration_structures(CommandQueue* queue, CommandBuffer* cmdb);
    // Records the connectivity passes; nothing without vertices, "Connectivity" or dynamic meshes.
    void build_connectivity(CommandBuffer* cmdb);
    // Records the per-frame deformation passes; nothing without dynamic geometry.
    void schedule_instances(CommandBuffer* cmdb, TransientPool* pool);
    // Records the rebuild of the dynamic BLASes and of the TLAS.
    void rebuild_dynamic_acceleration_structures(CommandBuffer* cmdb);
    // Drops the CPU data, then the GPU data (arrays keep their capacity).
    void clear();
    // clear, then the pipelines and the acceleration structures' GPU objects.
    void release();

    // The scene's TLAS; null when there is none (a scene without mesh instances, or a device
    // without ray tracing). Callers check.
    TLAS* tlas() const { return mAccelerationStructures.tlas(0); }
    AccelerationStructureSet& acceleration_structures() { return mAccelerationStructures; }
    const AccelerationStructureSet& acceleration_structures() const { return mAccelerationStructures; }

    uint32_t entity_count() const { return mEntities.size(); }
    uint32_t instance_count() const { return mInstances.size(); }
    uint32_t vertex_count() const { return mVertices.size(); }
    uint32_t index_count() const { return mIndices.size(); }
    bool has_dynamic_geometry() const { return mHasDynamicGeometry; }
    // The part of the vertex and index arrays from the first dynamic mesh's place to the end of
    // the last one's (the geometries placed between them included): all that a state's
    // deformation rewrites there. Empty without a dynamic mesh.
    struct Window {
        uint32_t firstVertex = 0;
        uint32_t vertexCount = 0;
        uint32_t firstIndex = 0;
        uint32_t indexCount = 0;
    };
    Window dynamic_window() const;
    scene_gpu::EntityData& entity(uint32_t index) { return mEntities[index]; }
    const scene_gpu::EntityData& entity(uint32_t index) const { return mEntities[index]; }
    const Vector<scene_gpu::EntityData>& entities() const { return mEntities; }
    const Vector<scene_gpu::InstanceData>& instances() const { return mInstances; }
    const Vector<MeshVertex>& vertices() const { return mVertices; }
    const Vector<uint32_t>& indices() const { return mIndices; }
    const Vector<scene_gpu::MeshletBounds>& meshlet_bounds() const { return mMeshletBounds; }
    // One bound per entity in object space, made by create_buffers: a sphere holding every meshlet
    // bound of the entity's records (radius -1, never culled, where one of them is never culled or
    // the entity has none; no cone). "Meshlet Bounds" holds them behind the meshlets' bounds, from
    // entry meshlet_bounds().size(): classification leaves out every record of a group of 32 that
    // lie in one entity whose bound is outside the view without looking at each.
    const Vector<scene_gpu::MeshletBounds>& entity_bounds() const { return mEntityBounds; }
    // The geometry of a mesh asset placed in the scene, or null.
    const MeshGeometry* mesh_geometry(AssetId mesh) const;
    uint32_t mesh_geometry_count() const { return mMeshGeometries.size(); }

    GraphicsBuffer* vertex_buffer() const { return mVertexBuffer; }        // "Vertices"
    GraphicsBuffer* meshlet_buffer() const { return mMeshletBuffer; }      // "Meshlets"
    GraphicsBuffer* connectivity_buffer() const { return mConnectivityBuffer; }  // "Connectivity"
    GraphicsBuffer* instance_buffer() const { return mInstanceBuffer; }    // "Instances"
    GraphicsBuffer* entity_buffer() const { return mEntityBuffer; }        // "Entities"
    GraphicsBuffer* face_counter_buffer() const { return mFaceCounterBuffer; }
    GraphicsBuffer* meshlet_bounds_buffer() const { return mMeshletBoundsBuffer; }  // "Meshlet Bounds"
    uint64_t storage_buffer_limit() const { return mStorageBufferLimit; }
    // The bytes a copy of this geometry takes on one device: the scene arrays kept on the CPU,
    // the buffers made from them and the BLASes built over them.
    uint64_t device_bytes() const;

private:
    MeshGeometry* add_mesh_geometry(AssetId mesh);
    void reserve_dynamic_geometry(const MeshInstanceEntity& entity, MeshGeometry& geometry);
    // Grows the vertex and index arrays by zeroed space for one geometry and sets its ranges;
    // false (nothing grown, empty ranges at the current ends) past the limit.
    bool reserve_space(uint64_t vertexSlots, uint64_t meshlets, bool dynamic, MeshGeometry& geometry);
    // Appends the mesh's vertices and indices; false (nothing appended) past the limit.
    bool append_mesh(const MeshAsset& mesh, MeshGeometry& geometry);
    void fill_entity_transform(scene_gpu::EntityData& record, const MeshInstanceEntity& entity);
    void make_entity_bounds();
    // The deformation programs and the scene buffers they work on.
    DeformationPipelines deformation_pipelines() const;
    DeformationBuffers deformation_buffers() const;

    Allocator* mAllocator;
    SceneResources* mResources;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mSchedulePipelines[4] = {};
    ComputeShader* mConnectivityClearPipeline = nullptr;
    ComputeShader* mConnectivityBuildPipeline = nullptr;
    AccelerationStructureSet mAccelerationStructures;
    HashMap<AssetId, MeshGeometry, AssetIdKey> mMeshGeometries;
    HashMap<const MeshInstanceEntity*, uint32_t> mEntityIndices;
    bool mHasDynamicGeometry = false;
    Vector<MeshVertex> mVertices;
    Vector<uint32_t> mIndices;
    Vector<scene_gpu::MeshletBounds> mMeshletBounds;  // one per meshlet of the index array
    Vector<scene_gpu::MeshletBounds> mEntityBounds;   // one per entity (entity_bounds)
    Vector<scene_gpu::InstanceData> mInstances;
    Vector<scene_gpu::EntityData> mEntities;
    GraphicsBuffer* mVertexBuffer = nullptr;
    GraphicsBuffer* mMeshletBuffer = nullptr;
    GraphicsBuffer* mConnectivityBuffer = nullptr;
    GraphicsBuffer* mInstanceBuffer = nullptr;
    GraphicsBuffer* mEntityBuffer = nullptr;
    GraphicsBuffer* mFaceCounterBuffer = nullptr;
    GraphicsBuffer* mMeshletBoundsBuffer = nullptr;
    uint64_t mStorageBufferLimit = 0;  // bytes; 0 until init
    Needs mNeeds;
};

}  // namespace qel
