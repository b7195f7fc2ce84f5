// InteropTransformComponent: applies the poses and geometry another program writes into shared
// buffers (rigid bodies, scene cameras and deformable meshes of many environments) to the GPU
// scene, one environment at a time, in compute passes at PreRender (programs 20 to 23; 102 for
// the rigid and camera passes together where both run):
//   rigid pass       slot -> entity record (matrix, inverse; the entity's scale kept) and the
//                    TLAS instance transform; slots whose indirection is 0xFFFFFFFF are skipped
//   deformable       per object: positions and uvs into "Vertices", triangles into "Meshlets"
//                    (triangles past the entity's active count written degenerate)
//   camera pass      scene camera poses into "CamBuff" (the main camera's slot untouched)
// Each reference slot names one scene node (rigid slots first, then the deformable objects); the
// slots are mapped to entity indices once, when the buffers are bound.
//
// Shared arrays are environment-major: element (e, i) of a kind with n slots is at e x n + i.
// Environment e is applied as min(e, environment count - 1).
#pragma once

#include <cstdint>

#include "asset_system/db/asset_db.h"
#include "core/string_cache.h"
#include "core/vector.h"
#include "gpu/gpu_types.h"

namespace qel {

class Renderer;
class SceneInstance;
struct SceneAsset;

inline constexpr uint32_t kInteropRigidShaderIndex = 20;
inline constexpr uint32_t kInteropDeformVertexShaderIndex = 21;
inline constexpr uint32_t kInteropDeformIndexShaderIndex = 22;
inline constexpr uint32_t kInteropCameraShaderIndex = 23;
inline constexpr uint32_t kInteropRigidCameraShaderIndex = 102;  // the rigid and camera passes in one dispatch
inline constexpr uint32_t kUnmappedSlot = 0xFFFFFFFFu;

// Entity record (176 bytes, "Entities") words the component reads on the CPU.
inline constexpr uint32_t kEntityRecordBytes = 176;
inline constexpr uint32_t kEntityDynamicOffset = 140;
inline constexpr uint32_t kEntityVertexCountOffset = 144;
inline constexpr uint32_t kEntityTriangleCountOffset = 148;
inline constexpr uint32_t kEntityActiveTrianglesOffset = 152;

// The target uuid of a reference without a target: all ones.
inline constexpr uint64_t kNoTargetUUID = 0xFFFFFFFFFFFFFFFFull;

// A reference to one node of the loaded scene: the uuid of a record of the scene (a mesh-like
// instance, or a sub-scene whose instance of that name is meant) and the node's name. SceneReference
// and BridgeSceneBuffers are what the GPU bridge hands to the rendering server.
struct SceneReference {
    uint64_t targetUUID = kNoTargetUUID;
    StringId nodeName = 0;                         // 0: the empty name
};

// The shared buffers and counts handed to the rendering server; the buffers belong to the caller.
struct BridgeSceneBuffers {
    uint32_t numEnvs = 1;   // the environments the per-environment buffers hold
    uint32_t firstEnv = 0;  // the environment they start at (a batch device's share: its first)
    GraphicsBuffer* rigidPositionBuffer = nullptr;  // float3 per environment and rigid slot
    GraphicsBuffer* rigidRotationBuffer = nullptr;  // quaternion (x, y, z, w)
    uint32_t numRigidGeom = 0;
    GraphicsBuffer* deformVertexPositionBuffer = nullptr;   // float3 per environment and vertex
    GraphicsBuffer* deformVertexUVsBuffer = nullptr;        // float2 per vertex, all environments
    GraphicsBuffer* deformTriangleIndicesBuffer = nullptr;  // uint3 per environment and triangle
    uint32_t numDeformObjects = 0;
    uint32_t deformEntityOffset = 0;  // slot of the first deformable object (= numRigidGeom)
    uint32_t numDeformVertices = 0;
    uint32_t numDeformTriangles = 0;
    GraphicsBuffer* cameraPositionBuffer = nullptr;  // float3 per environment and scene camera
    GraphicsBuffer* cameraRotationBuffer = nullptr;  // quaternion
    uint32_t numCameras = 0;                          // cameras per environment in the two camera buffers
    GraphicsBuffer* colorBuffer = nullptr;
    uint64_t colorBufferSize = 0;
};

// What the passes write in the rendering scene, and the CPU copy of its entity records.
struct InteropSceneTargets {
    GraphicsBuffer* entityBuffer = nullptr;        // "Entities"
    GraphicsBuffer* instanceBuffer = nullptr;      // "Instances"
    GraphicsBuffer* vertexBuffer = nullptr;        // "Vertices"
    GraphicsBuffer* meshletBuffer = nullptr;       // "Meshlets"
    GraphicsBuffer* tlasInstanceBuffer = nullptr;  // the first TLAS's instance buffer; null: no TLAS
    GraphicsBuffer* cameraBuffer = nullptr;        // "CamBuff"
    uint32_t cameraCount = 0;                      // scene cameras (the main camera not counted)
    const uint8_t* entityRecords = nullptr;        // entityCount records of 176 bytes
    uint32_t entityCount = 0;
    // Records the scene's connectivity build (the deformable triangles changed).
    void (*buildConnectivity)(void* context, CommandBuffer* cmdb) = nullptr;
    void* connectivityContext = nullptr;
};

// Bits of what InteropTransformComponent::record_apply recorded.
enum EInteropPasses : uint32_t {
    kInteropIndirection = 1,
    kInteropRigid = 2,
    kInteropDeformable = 4,
    kInteropConnectivity = 8,
    kInteropCamera = 16,
};

class InteropTransformComponent {
public:
    explicit InteropTransformComponent(Allocator& allocator);
    ~InteropTransformComponent();
    InteropTransformComponent(const InteropTransformComponent&) = delete;
    InteropTransformComponent& operator=(const InteropTransformComponent&) = delete;

    // Startup, Shutdown and PreRender with the component as user pointer.
    void register_callbacks(Renderer& renderer, uint8_t priority);

    // Copies the reference list (rigid slots first, then the deformable objects).
    void set_references(const SceneReference* references, uint32_t count);
    // Maps every reference to an entity index of `instance`, the instancing of scene asset
    // `scene` (see the .cpp for the walk); warns about unresolved and duplicate references.
    void bind_scene_references(AssetId scene, const SceneInstance& instance);
    // The buffers and counts; environment 0, dirty, indirection pending.
    void bind_buffers(const BridgeSceneBuffers& buffers);
    // Checks the deformable slots against the scene's entity records: every slot mapped to a
    // dynamic-mesh entity, and their vertex and triangle counts adding up to the bound totals.
    // Otherwise warns and disables the deformable passes (until the next binding). True when
    // the deformable passes may run (or there are none).
    bool check_deformables(const uint8_t* entityRecords, uint32_t entityCount);

    // The environment whose data the next apply writes (of the batch; the bound buffers hold
    // environments firstEnv onwards: one outside them takes the nearest they hold).
    void set_current_env(uint32_t env) { mCurrentEnv = env; }
    uint32_t current_env() const { return mCurrentEnv; }
    void mark_dirty() { mDirty = true; }
    bool dirty() const { return mDirty; }
    uint32_t deform_object_count() const { return mNumDeformObjects; }
    uint32_t deform_entity_offset() const { return mDeformEntityOffset; }
    bool deformables_enabled() const { return mDeformEnabled; }
    // Reference slot -> entity index; 0xFFFFFFFF when unmapped or past the table.
    uint32_t entity_instance(uint32_t slot) const;
    // Entity index -> the reference slot naming it; 0xFFFFFFFF when none or past the table.
    uint32_t entity_slot(uint32_t entity) const;
    const Vector<SceneReference>& references() const { return mReferences; }
    uint32_t reference_count() const { return mReferences.size(); }
    // True while rigid buffers are bound: the poses of the driven entities come from the GPU, and
    // the scene's own transform uploads must leave them alone.
    bool drives_rigid_poses() const { return mRigidPositionBuffer != nullptr && mNumRigidGeom > 0; }

    // The indirection upload alone (PreRender step 1); nothing unless pending.
    void upload_indirection(GraphicsDevice* device, CommandBuffer* cmdb);
    // PreRender's work on explicit targets; returns the EInteropPasses bits recorded.
    uint32_t record_apply(GraphicsDevice* device, CommandBuffer* cmdb, const InteropSceneTargets& targets);

    bool create_pipelines(GraphicsDevice* device);
    // Destroys the pipelines and the indirection buffers; the indirection is pending again.
    void release();

    static bool on_startup(Renderer* renderer, void* payload, void* user);
    static bool on_shutdown(Renderer* renderer, void* payload, void* user);
    static bool on_pre_render(Renderer* renderer, void* payload, void* user);

private:
    uint32_t resolve_reference(const SceneReference& reference, const SceneAsset& scene,
                               const SceneInstance& instance) const;
    // The camera pass's bindings on `pass` (program 23 or 102).
    void bind_camera_pass(CommandBuffer* cmdb, ComputeShader* pass, GraphicsBuffer* cameras);

    Allocator* mAllocator;
    ComputeShader* mRigidPipeline = nullptr;
    ComputeShader* mDeformVertexPipeline = nullptr;
    ComputeShader* mDeformIndexPipeline = nullptr;
    ComputeShader* mCameraPipeline = nullptr;
    ComputeShader* mRigidCameraPipeline = nullptr;
    Vector<SceneReference> mReferences;
    Vector<uint32_t> mSlotEntity;
    Vector<uint32_t> mEntitySlot;
    bool mIndirectionPending = true;
    bool mConnectivityPending = true;
    bool mConnectivityEveryFrame = false;
    bool mDirty = true;
    bool mDeformEnabled = true;
    uint32_t mNumEnvs = 1;
    uint32_t mFirstEnv = 0;
    uint32_t mCurrentEnv = 0;
    GraphicsBuffer* mIndirectionUpload = nullptr;
    GraphicsBuffer* mIndirectionBuffer = nullptr;
    GraphicsBuffer* mCameraPositionBuffer = nullptr;
    GraphicsBuffer* mCameraRotationBuffer = nullptr;
    uint32_t mNumCameras = 0;  // cameras per environment the camera buffers hold
    GraphicsBuffer* mRigidPositionBuffer = nullptr;
    GraphicsBuffer* mRigidRotationBuffer = nullptr;
    uint32_t mNumRigidGeom = 0;
    GraphicsBuffer* mDeformPositionBuffer = nullptr;
    GraphicsBuffer* mDeformUVBuffer = nullptr;
    GraphicsBuffer* mDeformIndexBuffer = nullptr;
    uint32_t mDeformEntityOffset = 0;
    uint32_t mNumDeformVertices = 0;
    uint32_t mNumDeformTriangles = 0;
    uint32_t mNumDeformObjects = 0;
};

// The targets of the renderer's current scene.
InteropSceneTargets interop_scene_targets(Renderer& renderer);

}  // namespace qel
