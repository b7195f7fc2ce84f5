/*
 * Feeds poses, deformed meshes and camera poses from externally bound buffers into the renderer's
 * scene buffers through compute passes. bind_scene_references turns each reference (a slot) into
 * an entity index, bind_buffers takes the shared buffers and raises the dirty and pending flags,
 * and check_deformables compares the two. PreRender then runs record_apply on the targets gathered
 * by interop_scene_targets. Bind the references before the buffers, since only bind_buffers and
 * the pipeline setup request the table's upload; check the deformables last, since bind_buffers
 * enables them again.
 */
#include "renderer/interop_transform.h"

#include <algorithm>
#include <cstring>

#include "asset_system/db/scene_instance.h"
#include "core/log.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"
#include "renderer/library_programs.h"
#include "renderer/renderer.h"
#include "renderer/rendering_scene_records.h"

namespace qel {

// record_word reads entity records as raw bytes, so a field moved in the struct would yield a
// wrong word without any type error; these checks turn that into a build failure.
static_assert(sizeof(scene_gpu::EntityData) == kEntityRecordBytes &&
              offsetof(scene_gpu::EntityData, dynamicMesh) == kEntityDynamicOffset &&
              offsetof(scene_gpu::EntityData, meshWords) == kEntityVertexCountOffset &&
              offsetof(scene_gpu::EntityData, activeTriangleCount) == kEntityActiveTrianglesOffset,
              "the component reads the entity records' words at these offsets");

namespace {

constexpr const char* kWarningCategory = "Transform Component";
// Shared by ready_sub_scene and bind_scene_references, so the same text is also reported when the
// main scene itself is not ready.
constexpr const char* kSubSceneNotReady = "Interop Transform: Sub-scene asset not ready.";

// Reads one 32-bit word at a byte offset inside an entity's record. The product is taken in 64
// bits so that a large entity index cannot wrap, and memcpy avoids reading through a mistyped
// pointer. There is no range check: callers compare `entity` with the entity count first.
uint32_t record_word(const uint8_t* records, uint32_t entity, uint32_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, records + uint64_t(entity) * kEntityRecordBytes + offset, sizeof word);
    return word;
}

// The record types that resolve_reference matches directly by name. A SubScene record is searched
// inside instead, and a record of another type is passed over.
bool mesh_like(EInstanceType type) {
    return type == EInstanceType::Primitive || type == EInstanceType::DynamicMesh || type == EInstanceType::Mesh;
}

// The Ready sub-scene asset a SubScene record places, or null (reported).
const SceneAsset* ready_sub_scene(const InstanceAsset& record) {
    // A zero uri names no asset, so it skips the lookup and takes the same reported path as an
    // entry that is absent, not Ready or without data.
    const AssetEntry* entry = record.data.subscene.uri != 0 ? Singleton<AssetDB>::get()->get_entry(record.data.subscene.uri)
                                                            : nullptr;
    if (entry == nullptr || entry->status != EAssetStatus::Ready || entry->data.data == nullptr) {
        QEL_REPORT("%s", kSubSceneNotReady);
        return nullptr;
    }
    return static_cast<const SceneAsset*>(entry->data.data);
}

// The entity made from record `record` of `scene`, at its `occurrence`-th placement (a
// sub-scene placed twice makes two entities of each record), from the instancing map; entities
// the instancing skipped (a dynamic mesh without vertices, a sub-scene that did not load) have
// no entry and cannot shift the others.
uint32_t entity_of(const SceneInstance& instance, const SceneAsset* scene, uint32_t record, uint32_t occurrence) {
    // The index into meshSources is the entity index. Matches are counted down in instancing
    // order: with matches at entities 4 and 9, occurrence 0 returns 4 and occurrence 1 returns 9,
    // while occurrence 2 runs off the end and returns kUnmappedSlot.
    for (uint32_t j = 0; j < instance.meshSources.size(); ++j) {
        const EntitySource& source = instance.meshSources[j];
        if (source.scene != scene || source.record != record) continue;
        if (occurrence == 0) return j;
        --occurrence;
    }
    return kUnmappedSlot;
}

}  // namespace

InteropTransformComponent::InteropTransformComponent(Allocator& allocator)
    : mAllocator(&allocator), mReferences(allocator), mSlotEntity(allocator), mEntitySlot(allocator) {}

// The slot tables go with their vectors, but the pipelines and indirection buffers are given back
// in release, which the Shutdown callback calls; it has to run before the component goes away.
InteropTransformComponent::~InteropTransformComponent() = default;

// The renderer receives `this` as the user pointer of all three callbacks, so the component must
// stay alive at the same address for as long as they can be called.
void InteropTransformComponent::register_callbacks(Renderer& renderer, uint8_t priority) {
    renderer.register_callback(uint8_t(EInjectionPoint::Startup), on_startup, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::Shutdown), on_shutdown, priority, this);
    renderer.register_callback(uint8_t(EInjectionPoint::PreRender), on_pre_render, priority, this);
}

// Copies the references; the position in this array is the slot number used by the tables and the
// passes. The tables are sized and filled from this copy in bind_scene_references, so that call
// has to follow for a new list to take effect.
void InteropTransformComponent::set_references(const SceneReference* references, uint32_t count) {
    mReferences.resize(count);
    for (uint32_t i = 0; i < count; ++i) mReferences[i] = references[i];
}

// Returns an entity index or one of two markers. kUnmappedSlot means that the walk found nothing,
// and the caller logs a warning; kUnmappedSlot - 1 means that a sub-scene record had the uuid but
// gave no entity, and the caller leaves the slot unmapped without that warning.
uint32_t InteropTransformComponent::resolve_reference(const SceneReference& reference, const SceneAsset& scene,
                                                      const SceneInstance& instance) const {
    for (uint32_t i = 0; i < scene.instanceArray.size(); ++i) {
        const InstanceAsset& record = scene.instanceArray[i];
        if (record.uuid != reference.targetUUID) continue;
        if (mesh_like(record.type)) {
            // A uuid match with another name does not end the walk, so records that share a uuid
            // are still told apart by name. A matching sub-scene record, by contrast, settles the
            // result either way.
            if (record.name != reference.nodeName) continue;
            const uint32_t entity = entity_of(instance, &scene, i, 0);
            if (entity != kUnmappedSlot) return entity;
            continue;  // the record made no entity: the walk goes on
        }
        if (record.type != EInstanceType::SubScene) continue;
        const SceneAsset* sub = ready_sub_scene(record);
        if (sub == nullptr) return kUnmappedSlot - 1;  // no instances: the walk ends, no message
        uint32_t k = 0;
        while (k < sub->instanceArray.size() && sub->instanceArray[k].name != reference.nodeName) ++k;
        if (k == sub->instanceArray.size()) return kUnmappedSlot - 1;
        // Earlier placements of the same sub-scene in this scene come first in instancing order.
        uint32_t occurrence = 0;
        // Counts the earlier records that place the same asset. If records 2 and 5 both place it
        // and the reference names record 5, the count is 1 and entity_of takes the second entity
        // made from the sub-scene's record k.
        for (uint32_t r = 0; r < i; ++r) {
            const InstanceAsset& earlier = scene.instanceArray[r];
            occurrence += earlier.type == EInstanceType::SubScene && earlier.data.subscene.uri == record.data.subscene.uri;
        }
        const uint32_t entity = entity_of(instance, sub, k, occurrence);
        return entity != kUnmappedSlot ? entity : kUnmappedSlot - 1;
    }
    return kUnmappedSlot;
}

// The walk of every reference: a record of the scene with the reference's uuid that is a mesh
// instance with the reference's name resolves to the entity made from it; a sub-scene record with
// that uuid resolves to the entity made from its sub-scene's first instance of that name. The
// entity comes from the instancing map (scene, record) -> entity, so records that made no entity
// shift nothing.
void InteropTransformComponent::bind_scene_references(AssetId sceneId, const SceneInstance& instance) {
    const AssetEntry* entry = Singleton<AssetDB>::exists() ? Singleton<AssetDB>::get()->get_entry(sceneId) : nullptr;
    const SceneAsset* scene = entry != nullptr && entry->status == EAssetStatus::Ready
                                  ? static_cast<const SceneAsset*>(entry->data.data)
                                  : nullptr;
    if (scene == nullptr) QEL_REPORT("%s", kSubSceneNotReady);

    // Rebuild the connectivity every frame when a dynamic mesh may change its triangles.
    mConnectivityEveryFrame = false;
    // Looks at the records behind the instanced entities, including those from sub-scenes, through
    // each source's own scene pointer. It therefore works even when the scene lookup above gave
    // null.
    for (const EntitySource& source : instance.meshSources) {
        const InstanceAsset& record = source.scene->instanceArray[source.record];
        if (record.type == EInstanceType::DynamicMesh && record.data.dynamicMesh.dynamicConnectivity) {
            mConnectivityEveryFrame = true;
        }
    }

    const uint32_t entityCount = instance.meshInstances.size();
    mSlotEntity.resize(0);
    mSlotEntity.resize(mReferences.size());
    mEntitySlot.resize(0);
    mEntitySlot.resize(entityCount);
    // Both tables start fully unmapped, so after the early return below each lookup still answers
    // kUnmappedSlot rather than an entity of the previously bound scene.
    for (uint32_t& e : mSlotEntity) e = kUnmappedSlot;
    for (uint32_t& s : mEntitySlot) s = kUnmappedSlot;
    if (scene == nullptr) return;

    ScratchScope scope;
    Allocator& temporary = scope.allocator_or(*mAllocator);
    // Declared after the scratch scope, so it is destroyed before the scope that may own its
    // memory.
    Vector<uint8_t> claimed(temporary);  // entity -> already named by an earlier slot
    claimed.resize(entityCount);
    for (uint32_t i = 0; i < mReferences.size(); ++i) {
        const SceneReference& reference = mReferences[i];
        const uint32_t t = resolve_reference(reference, *scene, instance);
        if (t == kUnmappedSlot - 1) continue;
        if (t == kUnmappedSlot) {
            // A zero name is not looked up, and a null lookup result is replaced too, because
            // passing null to %s is undefined.
            const char* name = reference.nodeName != 0 ? lookup_string(reference.nodeName) : "";
            QEL_LOG_WARNING(kWarningCategory, "Interop Transform: Could not find instance for scene ref '%s' (UUID: %llu).",
                            name != nullptr ? name : "", (unsigned long long)reference.targetUUID);
            continue;
        }
        // The index comes from meshSources while the tables are sized from meshInstances, so it is
        // checked before it indexes `claimed` and mEntitySlot.
        if (t >= entityCount) {
            QEL_REPORT("Transform Component: Index past the number of existing instances.");
            continue;
        }
        // The first reference keeps the entity, so no two slots of the table name the same one and
        // the per-slot rigid threads do not compete for a record. If slots 0 and 3 both resolve to
        // entity 7, mSlotEntity[0] is 7, mSlotEntity[3] stays unmapped and mEntitySlot[7] ends as
        // 3.
        if (claimed[t] != 0) {
            QEL_LOG_WARNING(kWarningCategory, "Multiple references at pointing to the same instance.");
        } else {
            claimed[t] = 1;
            mSlotEntity[i] = t;
        }
        mEntitySlot[t] = i;  // with duplicates, picking reports the last reference
    }
}

// Keeps the buffer pointers without taking ownership: release destroys only the indirection
// buffers, so the caller's buffers must outlive the frames that use them. Raising mDirty makes the
// next record_apply run the passes.
void InteropTransformComponent::bind_buffers(const BridgeSceneBuffers& buffers) {
    // At least one environment is kept, so that mNumEnvs - 1 in record_apply's clamp cannot wrap
    // below zero.
    mNumEnvs = buffers.numEnvs > 0 ? buffers.numEnvs : 1;
    mFirstEnv = buffers.firstEnv;
    mCurrentEnv = 0;
    mDirty = true;
    mIndirectionPending = true;
    mDeformEnabled = true;
    mRigidPositionBuffer = buffers.rigidPositionBuffer;
    mRigidRotationBuffer = buffers.rigidRotationBuffer;
    mNumRigidGeom = buffers.numRigidGeom;
    mDeformPositionBuffer = buffers.deformVertexPositionBuffer;
    mDeformUVBuffer = buffers.deformVertexUVsBuffer;
    mDeformIndexBuffer = buffers.deformTriangleIndicesBuffer;
    mNumDeformObjects = buffers.numDeformObjects;
    mDeformEntityOffset = buffers.deformEntityOffset;
    mNumDeformVertices = buffers.numDeformVertices;
    mNumDeformTriangles = buffers.numDeformTriangles;
    mCameraPositionBuffer = buffers.cameraPositionBuffer;
    mCameraRotationBuffer = buffers.cameraRotationBuffer;
    mNumCameras = buffers.numCameras;
}

// Checks that the deformable slots and the shared arrays describe the same meshes, and stops at
// the first problem. The totals must match exactly: meshes of 100 and 50 vertices need
// mNumDeformVertices to be 150, and likewise for triangles. A failure turns off only the
// deformable step; rigid and camera poses are still applied. With no deformables it returns true
// and leaves mDeformEnabled as it was.
bool InteropTransformComponent::check_deformables(const uint8_t* entityRecords, uint32_t entityCount) {
    if (mNumDeformVertices == 0 || mNumDeformObjects == 0) return true;
    const char* problem = nullptr;
    // Summed in 64 bits, so that a wrapped total cannot happen to equal the 32-bit counts it is
    // compared with.
    uint64_t vertices = 0, triangles = 0;
    for (uint32_t d = 0; d < mNumDeformObjects && problem == nullptr; ++d) {
        // A slot past the end of the references also comes back as kUnmappedSlot, so an offset or
        // object count that is too large is reported as an unmapped slot.
        const uint32_t entity = entity_instance(mDeformEntityOffset + d);
        if (entity == kUnmappedSlot) {
            problem = "a deformable slot is not mapped to a scene instance";
        } else if (entity >= entityCount || entityRecords == nullptr) {
            problem = "a deformable slot names an entity the scene does not have";
        } else if (record_word(entityRecords, entity, kEntityDynamicOffset) != 1) {
            problem = "a deformable slot names an instance that is not a dynamic mesh";
        } else {
            vertices += record_word(entityRecords, entity, kEntityVertexCountOffset);
            triangles += record_word(entityRecords, entity, kEntityTriangleCountOffset);
        }
    }
    if (problem == nullptr && (vertices != mNumDeformVertices || triangles != mNumDeformTriangles)) {
        problem = "the dynamic meshes' vertex and triangle counts do not add up to the shared buffers' totals";
    }
    mDeformEnabled = problem == nullptr;
    if (!mDeformEnabled) {
        QEL_LOG_WARNING(kWarningCategory, "Interop Transform: %s; the deformable passes are disabled.", problem);
    }
    return mDeformEnabled;
}

// Slot to entity, the direction in which poses travel; out-of-range slots count as unmapped.
uint32_t InteropTransformComponent::entity_instance(uint32_t slot) const {
    return slot < mSlotEntity.size() ? mSlotEntity[slot] : kUnmappedSlot;
}

// Entity to slot, the reverse lookup. It is not an exact inverse when several references name one
// entity: it gives the last of them, while entity_instance maps only the first.
uint32_t InteropTransformComponent::entity_slot(uint32_t entity) const {
    return entity < mEntitySlot.size() ? mEntitySlot[entity] : kUnmappedSlot;
}

// Replaces both buffers rather than refilling them, because their size follows the number of
// slots. The CPU table goes into the upload buffer, and the recorded copy with its barrier makes
// it readable by the rigid pass later in the same command buffer.
void InteropTransformComponent::upload_indirection(GraphicsDevice* device, CommandBuffer* cmdb) {
    if (!mIndirectionPending || device == nullptr) return;
    if (mIndirectionUpload != nullptr) GraphicsAPI::destroy_buffer(mIndirectionUpload);
    if (mIndirectionBuffer != nullptr) GraphicsAPI::destroy_buffer(mIndirectionBuffer);
    // Four bytes per slot, so 3 slots take 12 bytes; an empty table still asks for 4, to avoid
    // creating a buffer of size zero.
    const uint64_t bytes = mSlotEntity.size() > 0 ? uint64_t(mSlotEntity.size()) * 4 : 4;
    mIndirectionUpload = GraphicsAPI::create_buffer(device, bytes, 4, EBufferType::Upload, EBufferFlags::None,
                                                    "Interop Indirection Upload");
    if (mIndirectionUpload != nullptr && mSlotEntity.size() > 0) {
        GraphicsAPI::set_buffer_data(mIndirectionUpload, mSlotEntity.data(), bytes, 0);
    }
    mIndirectionBuffer =
        GraphicsAPI::create_buffer(device, bytes, 4, EBufferType::GPU, EBufferFlags::None, "Interop Indirection");
    if (mIndirectionUpload != nullptr && mIndirectionBuffer != nullptr) {
        GraphicsAPI::cmdb_copy_buffer(cmdb, mIndirectionUpload, 0, mIndirectionBuffer, 0, bytes);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, mIndirectionBuffer);
    }
    mIndirectionPending = false;
}

// Records whatever is pending and returns the kInterop bits of the steps recorded. The table
// upload comes before the dirty test, so it happens even when no pose has changed. Each later step
// tests its own pipelines and buffers, so a missing one skips that step and not the rest.
uint32_t InteropTransformComponent::record_apply(GraphicsDevice* device, CommandBuffer* cmdb,
                                                 const InteropSceneTargets& targets) {
    uint32_t recorded = 0;
    // 1. The slot -> entity table.
    if (mIndirectionPending) {
        upload_indirection(device, cmdb);
        recorded |= kInteropIndirection;
    }
    // 2. Only after a change.
    if (!mDirty) return recorded;
    // Consumed here whichever of the steps below find their inputs; the next change has to raise
    // it again.
    mDirty = false;
    // Turns the global environment index into a block of the bound buffers, clamped at both ends.
    // With mFirstEnv 4 and mNumEnvs 8, environment 6 gives block 2, environment 2 gives block 0
    // and environment 20 gives block 7.
    const uint32_t held = mCurrentEnv > mFirstEnv ? mCurrentEnv - mFirstEnv : 0;
    const uint32_t env = held < mNumEnvs ? held : mNumEnvs - 1;

    // 3. Rigid poses: one thread per slot, mapped or not. A scene without a TLAS has no instance
    // records to write: skipped. Where the camera pass (6) runs too, it joins this dispatch (each
    // dispatch wakes every worker of a CPU device): it reads and writes nothing of steps 3 to 5.
    const bool rigid = mRigidPipeline != nullptr && mRigidPositionBuffer != nullptr &&
                       mRigidRotationBuffer != nullptr && mNumRigidGeom > 0 && mIndirectionBuffer != nullptr &&
                       targets.entityBuffer != nullptr && targets.tlasInstanceBuffer != nullptr;
    // The camera buffers hold blocks of the scene's cameras: buffers made for another count (a scene
    // loaded under the binding) are not read, neither past their end nor into the wrong block.
    const uint32_t n = targets.cameraCount;
    const bool camera = mCameraPipeline != nullptr && mCameraPositionBuffer != nullptr &&
                        mCameraRotationBuffer != nullptr && targets.cameraBuffer != nullptr && n > 0 &&
                        n == mNumCameras;
    // Without the combined pipeline, the rigid pass runs alone here and the cameras get their own
    // dispatch in step 6.
    const bool together = rigid && camera && mRigidCameraPipeline != nullptr;
    if (rigid) {
        // A count and the first element of the chosen environment's block, for the rigid slots and
        // then for the cameras. With 10 slots, 3 cameras and env 2 this is {10, 20, 3, 6}. The
        // rigid-only pass is given the same four words.
        const uint32_t constants[4] = {mNumRigidGeom, env * mNumRigidGeom, n, env * n};
        ComputeShader* pass = together ? mRigidCameraPipeline : mRigidPipeline;
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pass, constants, sizeof constants);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_IndirectionBuffer", mIndirectionBuffer);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_RigidPositionBuffer", mRigidPositionBuffer);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_RigidRotationBuffer", mRigidRotationBuffer);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_RTInstanceDataRW", targets.tlasInstanceBuffer);
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_EntityBufferRW", targets.entityBuffer);
        if (together) bind_camera_pass(cmdb, pass, targets.cameraBuffer);
        // y = 0 of the grid the rigid slots; with the cameras, y = 1 theirs. Rows along z of the
        // longer count.
        const uint32_t threads = std::max(mNumRigidGeom, together ? n : 0u);
        // Rounds up to groups of 32: 40 slots and 3 cameras give 2 groups in each of 2 rows. That
        // is more threads than elements, 64 for 40 slots, so the programs need the counts in the
        // constants to tell the surplus apart.
        GraphicsAPI::cmdb_dispatch_rows(cmdb, pass, (threads + 31) / 32, together ? 2 : 1, true);
        // The deformable passes below read the entity buffer that this dispatch has just written.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, targets.entityBuffer);
        // The TLAS rebuild reads the instance records written here.
        GraphicsAPI::cmdb_barrier_buffer(cmdb, targets.tlasInstanceBuffer);
        if (together) GraphicsAPI::cmdb_barrier_buffer(cmdb, targets.cameraBuffer);
        recorded |= together ? kInteropRigid | kInteropCamera : kInteropRigid;
    }

    // 4. Deformable objects, each from its entity record's counts; offsets run over the objects.
    if (mNumDeformVertices > 0 && mDeformEnabled && mDeformVertexPipeline != nullptr &&
        mDeformIndexPipeline != nullptr && mDeformPositionBuffer != nullptr && mDeformUVBuffer != nullptr &&
        mDeformIndexBuffer != nullptr && targets.entityRecords != nullptr && targets.entityBuffer != nullptr &&
        targets.vertexBuffer != nullptr && targets.meshletBuffer != nullptr && targets.instanceBuffer != nullptr) {
        // The objects lie one after another in the shared arrays, in slot order, so these offsets
        // are running sums: objects of 100 and 50 vertices start at 0 and 100.
        uint32_t firstVertex = 0, firstTriangle = 0;
        for (uint32_t d = 0; d < mNumDeformObjects; ++d) {
            const uint32_t entity = entity_instance(mDeformEntityOffset + d);
            if (entity == kUnmappedSlot || entity >= targets.entityCount) {
                QEL_REPORT("Interop Transform: Invalid entity index in indirection table.");
                // Leaves the loop instead of skipping the object, since without its counts the
                // offsets of all the objects after it would be unknown.
                break;
            }
            const uint32_t vertexCount = record_word(targets.entityRecords, entity, kEntityVertexCountOffset);
            const uint32_t triangleCount = record_word(targets.entityRecords, entity, kEntityTriangleCountOffset);
            const uint32_t active = record_word(targets.entityRecords, entity, kEntityActiveTrianglesOffset);
            // A scene changed under the binding: never read past the shared arrays.
            if (uint64_t(firstVertex) + vertexCount > mNumDeformVertices ||
                uint64_t(firstTriangle) + triangleCount > mNumDeformTriangles) {
                break;
            }
            // One block serves both passes, so its word order has to agree with both programs.
            // Words 3 and 4 are the start of the environment's block and words 6 and 8 the
            // object's offset within it: with 150 vertices per environment and env 2, an object
            // starting at 100 gets 300 and 100 as separate values.
            const uint32_t block[11] = {mNumDeformObjects, mNumDeformVertices, mNumDeformTriangles,
                                        env * mNumDeformVertices, env * mNumDeformTriangles, entity,
                                        firstVertex, vertexCount, firstTriangle, triangleCount, active};
            ComputeShader* vertices = mDeformVertexPipeline;
            GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, vertices, block, sizeof block);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_DeformablePositionBuffer", mDeformPositionBuffer);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_DeformableUVBuffer", mDeformUVBuffer);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_EntityBuffer", targets.entityBuffer);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, vertices, "_VertexBufferRW", targets.vertexBuffer);
            // Groups of 32 vertices, rounded up: 100 vertices take 4 groups. The index pass below
            // works in groups of 64 triangles, so 100 triangles take 2.
            GraphicsAPI::cmdb_dispatch_rows(cmdb, vertices, (vertexCount + 31) / 32, 1, true);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, targets.vertexBuffer);

            ComputeShader* indices = mDeformIndexPipeline;
            GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, indices, block, sizeof block);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, indices, "_EntityBuffer", targets.entityBuffer);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, indices, "_InstanceBuffer", targets.instanceBuffer);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, indices, "_DeformableIndexBuffer", mDeformIndexBuffer);
            GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, indices, "_MeshletBufferRW", targets.meshletBuffer);
            GraphicsAPI::cmdb_dispatch_rows(cmdb, indices, (triangleCount + 63) / 64, 1, true);
            GraphicsAPI::cmdb_barrier_buffer(cmdb, targets.meshletBuffer);

            firstVertex += vertexCount;
            firstTriangle += triangleCount;
            recorded |= kInteropDeformable;
        }
    }

    // 5. Connectivity once after the first triangles, or every frame when it may change.
    if ((mConnectivityPending || mConnectivityEveryFrame) && targets.buildConnectivity != nullptr) {
        // Runs after the index passes and their barriers, so it sees the triangles written this
        // frame. Being below the dirty test, even the every-frame rebuild happens only in frames
        // that apply a change.
        targets.buildConnectivity(targets.connectivityContext, cmdb);
        // While the rebuild repeats, a pending request is left standing, so that a scene bound
        // later without changing triangles still gets its single build.
        if (!mConnectivityEveryFrame) mConnectivityPending = false;
        recorded |= kInteropConnectivity;
    }

    // 6. Scene camera poses (unless step 3 wrote them); the main camera's slot is not written.
    if (camera && !together) {
        // The camera-only program takes just the camera pair, which the combined pass receives as
        // words 2 and 3: 3 cameras in env 2 give {3, 6}.
        const uint32_t constants[2] = {n, env * n};
        GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, mCameraPipeline, constants, sizeof constants);
        bind_camera_pass(cmdb, mCameraPipeline, targets.cameraBuffer);
        GraphicsAPI::cmdb_dispatch_rows(cmdb, mCameraPipeline, (n + 31) / 32, 1, true);
        GraphicsAPI::cmdb_barrier_buffer(cmdb, targets.cameraBuffer);
        recorded |= kInteropCamera;
    }
    return recorded;
}

// Used by both the camera-only and the combined pass, so the two programs must declare these three
// buffers under the same names.
void InteropTransformComponent::bind_camera_pass(CommandBuffer* cmdb, ComputeShader* pass, GraphicsBuffer* cameras) {
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_CameraPositionBuffer", mCameraPositionBuffer);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_CameraRotationBuffer", mCameraRotationBuffer);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pass, "_CameraBufferRW", cameras);
}

// Releases the previous pipelines first, so it can be called again to rebuild them. A false result
// means that at least one is missing; those that were made stay in place, and record_apply tests
// each before use.
bool InteropTransformComponent::create_pipelines(GraphicsDevice* device) {
    release_compute_pipeline(mRigidPipeline);
    release_compute_pipeline(mDeformVertexPipeline);
    release_compute_pipeline(mDeformIndexPipeline);
    release_compute_pipeline(mCameraPipeline);
    release_compute_pipeline(mRigidCameraPipeline);
    mRigidPipeline = create_library_compute(device, kInteropRigidShaderIndex);
    mDeformVertexPipeline = create_library_compute(device, kInteropDeformVertexShaderIndex);
    mDeformIndexPipeline = create_library_compute(device, kInteropDeformIndexShaderIndex);
    mCameraPipeline = create_library_compute(device, kInteropCameraShaderIndex);
    mRigidCameraPipeline = create_library_compute(device, kInteropRigidCameraShaderIndex);
    // Has the slot table uploaded again at the next record_apply, even if no new buffers are
    // bound.
    mIndirectionPending = true;
    return mRigidPipeline != nullptr && mDeformVertexPipeline != nullptr && mDeformIndexPipeline != nullptr &&
           mCameraPipeline != nullptr && mRigidCameraPipeline != nullptr;
}

void InteropTransformComponent::release() {
    release_compute_pipeline(mRigidPipeline);
    release_compute_pipeline(mDeformVertexPipeline);
    release_compute_pipeline(mDeformIndexPipeline);
    release_compute_pipeline(mCameraPipeline);
    release_compute_pipeline(mRigidCameraPipeline);
    if (mIndirectionUpload != nullptr) GraphicsAPI::destroy_buffer(mIndirectionUpload);
    if (mIndirectionBuffer != nullptr) GraphicsAPI::destroy_buffer(mIndirectionBuffer);
    // The null pointers keep a second release or a later upload_indirection from destroying the
    // same buffers twice, and the pending flag lets the table be rebuilt after a restart.
    mIndirectionUpload = nullptr;
    mIndirectionBuffer = nullptr;
    mIndirectionPending = true;
}

// The result of create_pipelines is not passed on: startup continues without a pipeline, and the
// steps that need it are skipped.
bool InteropTransformComponent::on_startup(Renderer* renderer, void*, void* user) {
    static_cast<InteropTransformComponent*>(user)->create_pipelines(renderer->device());
    return true;
}

bool InteropTransformComponent::on_shutdown(Renderer*, void*, void* user) {
    static_cast<InteropTransformComponent*>(user)->release();
    return true;
}

// Without a payload or command buffer there is nothing to record into; it returns before
// record_apply, so the dirty and pending flags survive for a later frame.
bool InteropTransformComponent::on_pre_render(Renderer* renderer, void* payload, void* user) {
    auto* self = static_cast<InteropTransformComponent*>(user);
    const auto* render = static_cast<const RenderPayload*>(payload);
    if (render == nullptr || render->commandBuffer == nullptr) return true;
    self->record_apply(renderer->device(), render->commandBuffer, interop_scene_targets(*renderer));
    return true;
}

// Gathers the scene's current buffers for one record_apply. on_pre_render calls it anew each time,
// because the pointers, entityRecords among them, refer to storage owned by the scene that may be
// replaced when the scene changes.
InteropSceneTargets interop_scene_targets(Renderer& renderer) {
    RenderingScene& scene = renderer.rendering_scene();
    const SceneGeometry& geometry = scene.geometry();
    const CameraSet& cameras = scene.resources().camera_set();
    InteropSceneTargets targets;
    targets.entityBuffer = geometry.entity_buffer();
    targets.instanceBuffer = geometry.instance_buffer();
    targets.vertexBuffer = geometry.vertex_buffer();
    targets.meshletBuffer = geometry.meshlet_buffer();
    TLAS* tlas = geometry.tlas();
    // A null here makes record_apply skip the rigid step, and with it the combined camera
    // dispatch; the cameras then go through step 6.
    targets.tlasInstanceBuffer = tlas != nullptr ? GraphicsAPI::get_tlas_instance_buffer(tlas) : nullptr;
    targets.cameraBuffer = cameras.gpu_buffer();
    targets.cameraCount = cameras.count();
    targets.entityCount = geometry.entity_count();
    targets.entityRecords =
        targets.entityCount > 0 ? reinterpret_cast<const uint8_t*>(geometry.entities().data()) : nullptr;
    // Captures nothing and receives the scene through connectivityContext, so the scene must still
    // be alive when record_apply calls it.
    targets.buildConnectivity = [](void* context, CommandBuffer* cmdb) {
        static_cast<RenderingScene*>(context)->geometry().build_connectivity(cmdb);
    };
    targets.connectivityContext = &scene;
    return targets;
}

}  // namespace qel
