// RenderingScene: the GPU form of a loaded scene instance. The mesh-instance entities become one
// scene-wide vertex array ("Vertices", in blocks of 128 per mesh), one meshlet-packed index array
// ("Meshlets", 192 indices per meshlet), one EntityData per entity ("Entities") and one
// InstanceData per meshlet of every entity ("Instances"); the passes bind these buffers by name.
// Over them sit the acceleration structures (one BLAS per mesh asset, one per dynamic-mesh
// entity, one TLAS whose instance j is entity j) and the per-frame deformation passes of dynamic
// meshes. It also holds the cameras, the bindless texture registry, the material records, the
// lights and environment maps, the gaussian splats and the voxel light field.
//
// Per scene: clear, build (CPU arrays only), build_gpu_data (buffers, structures, connectivity,
// textures; submits and waits on the given queue). Per frame: schedule_instances and
// rebuild_dynamic_acceleration_structures, which only record.
//
// A scene whose buffers (the splat buffer included) would exceed the device's limit for one
// storage-buffer binding is refused by build_gpu_data, naming the buffer, its size and the limit;
// nothing goes to the GPU and the arrays stop growing at the first geometry that would pass the
// limit.
#pragma once

#include <cstdint>

#include "asset_system/db/mesh_asset.h"
#include "asset_system/db/texture_manager.h"
#include "core/hash_map.h"
#include "core/vector.h"
#include "renderer/acceleration_structures.h"
#include "renderer/camera_set.h"
#include "renderer/deformation_passes.h"
#include "renderer/gaussian_splats.h"
#include "renderer/light_field.h"
#include "renderer/meshlet_draws.h"
#include "renderer/rendering_scene_records.h"
#include "renderer/scene_lights.h"
#include "renderer/scene_materials.h"

namespace qel {

struct ComputeShader;
struct MeshInstanceEntity;
class SceneInstance;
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

class RenderingScene {
public:
    explicit RenderingScene(Allocator& allocator);
    // GPU objects must have been released (release) before.
    ~RenderingScene();
    RenderingScene(const RenderingScene&) = delete;
    RenderingScene& operator=(const RenderingScene&) = delete;

    // Keeps the device (and its storage-buffer limit), gives it to the members, registers the
    // "default_sampler" asset (bindless sampler index 0) and creates the six deformation
    // pipelines.
    void init(GraphicsDevice* device);
    // The CPU side of a scene: lights and environment maps, cameras, gaussian splats, the voxel
    // light field, then one entity per mesh instance in the instance's order. Reported (and done
    // anyway) when entities are present already. The splat and light-field staging buffers are
    // made here.
    void build(const SceneInstance& scene);
    // Creates and fills the GPU buffers, builds the acceleration structures and connectivity,
    // uploads the registered textures. Submits and waits on `queue` several times. False
    // (reported) when a scene buffer would exceed the device's storage-buffer limit or cannot be
    // made; nothing of the scene's GPU data is left then.
    bool build_gpu_data(CommandQueue* queue, CommandBuffer* cmdb);
    // Recomputes the lights, environment maps, cameras, material records and (when asked) the
    // entity transforms from the instance; the TLAS instances are staged for the next rebuild.
    // Adds nothing.
    void update(const SceneInstance& scene, bool updateTransforms);
    // Records the upload of every entity record, its bytes taken at record time.
    void upload_entities(CommandBuffer* cmdb);
    // Records the upload of the lights and environment maps (when changed since their last
    // upload), then of every material record, its bytes taken at record time.
    void upload_materials(CommandBuffer* cmdb);
    // Records the per-frame deformation passes; nothing without dynamic geometry.
    void schedule_instances(CommandBuffer* cmdb, TransientPool* pool);
    // Records the rebuild of the dynamic BLASes and of the TLAS.
    void rebuild_dynamic_acceleration_structures(CommandBuffer* cmdb);
    // Records the connectivity passes; nothing without vertices or "Connectivity".
    void build_connectivity(CommandBuffer* cmdb);
    // Drops the CPU data, then the GPU data (arrays keep their capacity).
    void clear();
    // clear, then the pipelines and every member's GPU objects and assets.
    void release();

    // The scene's TLAS; null when there is none (a scene without mesh instances, or a device
    // without ray tracing). Callers check.
    TLAS* tlas() const { return mAccelerationStructures.tlas(0); }

    CameraSet& camera_set() { return mCameraSet; }
    const CameraSet& camera_set() const { return mCameraSet; }
    TextureManager& texture_manager() { return mTextureManager; }
    AccelerationStructureSet& acceleration_structures() { return mAccelerationStructures; }
    const AccelerationStructureSet& acceleration_structures() const { return mAccelerationStructures; }

    uint32_t entity_count() const { return mEntities.size(); }
    uint32_t instance_count() const { return mInstances.size(); }
    uint32_t vertex_count() const { return mVertices.size(); }
    uint32_t index_count() const { return mIndices.size(); }
    uint32_t material_count() const { return mMaterials.count(); }
    uint32_t light_count() const { return mLights.light_count(); }
    uint32_t env_map_count() const { return mLights.env_map_count(); }
    bool has_dynamic_geometry() const { return mHasDynamicGeometry; }
    scene_gpu::EntityData& entity(uint32_t index) { return mEntities[index]; }
    const scene_gpu::EntityData& entity(uint32_t index) const { return mEntities[index]; }
    const Vector<scene_gpu::EntityData>& entities() const { return mEntities; }
    const Vector<scene_gpu::InstanceData>& instances() const { return mInstances; }
    const Vector<MeshVertex>& vertices() const { return mVertices; }
    const Vector<uint32_t>& indices() const { return mIndices; }
    const Vector<scene_gpu::MeshletBounds>& meshlet_bounds() const { return mMeshletBounds; }
    const SceneMaterials& materials() const { return mMaterials; }
    const SceneLightSet& lights() const { return mLights; }
    const GaussianSplatSet& gaussian_splats() const { return mGaussianSplats; }
    const VoxelLightFieldSet& voxel_light_field() const { return mVoxelLightField; }
    // The geometry of a mesh asset placed in the scene, or null.
    const MeshGeometry* mesh_geometry(AssetId mesh) const;
    uint32_t mesh_geometry_count() const { return mMeshGeometries.size(); }

    GraphicsBuffer* vertex_buffer() const { return mVertexBuffer; }        // "Vertices"
    GraphicsBuffer* meshlet_buffer() const { return mMeshletBuffer; }      // "Meshlets"
    GraphicsBuffer* connectivity_buffer() const { return mConnectivityBuffer; }  // "Connectivity"
    GraphicsBuffer* instance_buffer() const { return mInstanceBuffer; }    // "Instances"
    GraphicsBuffer* entity_buffer() const { return mEntityBuffer; }        // "Entities"
    GraphicsBuffer* material_buffer() const { return mMaterialBuffer; }    // "Materials"
    GraphicsBuffer* upload_buffer() const { return mUploadBuffer; }        // "Upload Buffer"
    GraphicsBuffer* face_counter_buffer() const { return mFaceCounterBuffer; }
    GraphicsBuffer* meshlet_bounds_buffer() const { return mMeshletBoundsBuffer; }  // "Meshlet Bounds"
    uint64_t storage_buffer_limit() const { return mStorageBufferLimit; }

    // The entity's index (registered with the next one when new) and its records.
    uint32_t add_mesh_instance(const MeshInstanceEntity& entity);
    // The material index of a (material, override) pair, its record made on first use;
    // kNoMaterial for material 0.
    uint32_t add_material(AssetId material, AssetId materialOverride) {
        return mMaterials.add(material, materialOverride, mTextureManager);
    }
    // Repacks the record of a registered pair from the current assets.
    void refresh_material(AssetId material, AssetId materialOverride) {
        mMaterials.refresh(material, materialOverride, mTextureManager);
    }

private:
    // Space that the scene arrays would need, counted in full even past the device limit.
    struct Needs {
        uint64_t vertices = 0;
        uint64_t indices = 0;
        uint64_t instances = 0;
        bool dynamic = false;
    };
    // The first scene buffer above the limit for `needs` (and the entity and material counts).
    bool over_limit(const Needs& needs, const char*& name, uint64_t& bytes) const;

    MeshGeometry* add_mesh_geometry(AssetId mesh);
    void reserve_dynamic_geometry(const MeshInstanceEntity& entity, MeshGeometry& geometry);
    // Grows the vertex and index arrays by zeroed space for one geometry and sets its ranges;
    // false (nothing grown, empty ranges at the current ends) past the limit.
    bool reserve_space(uint64_t vertexSlots, uint64_t meshlets, bool dynamic, MeshGeometry& geometry);
    // Appends the mesh's vertices and indices; false (nothing appended) past the limit.
    bool append_mesh(const MeshAsset& mesh, MeshGeometry& geometry);
    bool create_scene_buffers();
    void destroy_scene_buffers();
    void build_acceleration_structures(CommandQueue* queue, CommandBuffer* cmdb);
    void fill_entity_transform(scene_gpu::EntityData& record, const MeshInstanceEntity& entity);
    // The deformation programs and the scene buffers they work on.
    DeformationPipelines deformation_pipelines() const;
    DeformationBuffers deformation_buffers() const;

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mSchedulePipelines[4] = {};
    ComputeShader* mConnectivityClearPipeline = nullptr;
    ComputeShader* mConnectivityBuildPipeline = nullptr;
    SceneLightSet mLights;
    GaussianSplatSet mGaussianSplats;
    CameraSet mCameraSet;
    TextureManager mTextureManager;
    AccelerationStructureSet mAccelerationStructures;
    VoxelLightFieldSet mVoxelLightField;
    HashMap<AssetId, MeshGeometry, AssetIdKey> mMeshGeometries;
    // The material records with their (material, override) numbering and "default_sampler".
    SceneMaterials mMaterials;
    HashMap<const MeshInstanceEntity*, uint32_t> mEntityIndices;
    bool mHasDynamicGeometry = false;
    Vector<MeshVertex> mVertices;
    Vector<uint32_t> mIndices;
    Vector<scene_gpu::MeshletBounds> mMeshletBounds;  // one per meshlet of the index array
    Vector<scene_gpu::InstanceData> mInstances;
    Vector<scene_gpu::EntityData> mEntities;
    GraphicsBuffer* mVertexBuffer = nullptr;
    GraphicsBuffer* mMeshletBuffer = nullptr;
    GraphicsBuffer* mConnectivityBuffer = nullptr;
    GraphicsBuffer* mInstanceBuffer = nullptr;
    GraphicsBuffer* mEntityBuffer = nullptr;
    GraphicsBuffer* mMaterialBuffer = nullptr;
    GraphicsBuffer* mUploadBuffer = nullptr;
    GraphicsBuffer* mFaceCounterBuffer = nullptr;
    GraphicsBuffer* mMeshletBoundsBuffer = nullptr;
    uint64_t mStorageBufferLimit = 0;  // bytes; 0 until init
    Needs mNeeds;
    bool mSplatsRefused = false;  // a splat or light-field buffer of the built scene is over the limit
};

}  // namespace qel
