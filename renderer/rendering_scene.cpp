#include "renderer/rendering_scene.h"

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

namespace qel {

using scene_gpu::EntityData;
using scene_gpu::kMeshletBytes;
using scene_gpu::kMeshletIndices;
using scene_gpu::kMeshletTriangles;
using scene_gpu::kVertexBlockSize;

namespace {

constexpr const char* kCategory = "RenderingScene";
constexpr const char* kRebuildReport = "RenderingScene::build: The rendering scene was rebuild with pre-existing data.";

uint64_t blocks_of(uint64_t vertices) { return (vertices + kVertexBlockSize - 1) / kVertexBlockSize; }
uint64_t meshlets_of(uint64_t triangles) { return (triangles + kMeshletTriangles - 1) / kMeshletTriangles; }

// The instance flags of a material record's flags word (opacity bit 0, clipping bit 1,
// sidedness bit 2 there; double-sided bit 0, clipping bit 1, transparent bit 2 here).
uint32_t instance_flags(uint32_t materialFlags) {
    uint32_t flags = 0;
    if ((materialFlags & 4u) != 0) flags |= scene_gpu::kInstanceDoubleSided;
    if ((materialFlags & 2u) != 0) flags |= scene_gpu::kInstanceClip;
    if ((materialFlags & 1u) != 0) flags |= scene_gpu::kInstanceTransparent;
    return flags;
}

ComputeShader* library_compute_shader(GraphicsDevice* device, uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    const CompiledShader* shader = library != nullptr ? library->get_shader(index) : nullptr;
    if (shader == nullptr || device == nullptr) return nullptr;
    return GraphicsAPI::create_compute_shader(device, shader);
}

GraphicsBuffer* scene_buffer(GraphicsDevice* device, uint64_t elements, uint32_t stride, EBufferFlags flags,
                             const char* name) {
    // At least one element: an empty buffer cannot be made, and the passes bind each of them.
    const uint64_t count = elements > 0 ? elements : 1;
    return GraphicsAPI::create_buffer(device, count * stride, stride, EBufferType::GPU, flags, name);
}

void destroy(GraphicsBuffer*& buffer) {
    if (buffer != nullptr) GraphicsAPI::destroy_buffer(buffer);
    buffer = nullptr;
}

void submit_and_wait(CommandQueue* queue, CommandBuffer* cmdb) {
    GraphicsAPI::close_command_buffer(cmdb);
    GraphicsAPI::submit_command_buffer(queue, cmdb);
    GraphicsAPI::wait_command_queue(queue);
}

}  // namespace

RenderingScene::RenderingScene(Allocator& allocator)
    : mAllocator(&allocator),
      mLights(allocator),
      mGaussianSplats(allocator),
      mCameraSet(allocator),
      mTextureManager(allocator),
      mAccelerationStructures(allocator),
      mVoxelLightField(allocator),
      mMeshGeometries(allocator),
      mMaterials(allocator),
      mEntityIndices(allocator),
      mVertices(allocator),
      mIndices(allocator),
      mMeshletBounds(allocator),
      mInstances(allocator),
      mEntities(allocator) {}

RenderingScene::~RenderingScene() {
    QEL_ASSERT_MSG(mVertexBuffer == nullptr && mUploadBuffer == nullptr,
                   "RenderingScene: destroyed with GPU data; release it first.");
}

void RenderingScene::init(GraphicsDevice* device) {
    mDevice = device;
    mStorageBufferLimit = device != nullptr ? GraphicsAPI::get_compute_limits(device).mMaxStorageRange : 0;
    mLights.init(device);
    mCameraSet.init(device);
    mGaussianSplats.set_device(device);
    mTextureManager.set_device(device);
    mAccelerationStructures.set_device(device);
    mVoxelLightField.set_device(device);
    // "default_sampler" must get sampler index 0.
    mMaterials.init(mTextureManager);

    release_compute_pipeline(mConnectivityClearPipeline);
    release_compute_pipeline(mConnectivityBuildPipeline);
    for (ComputeShader*& pipeline : mSchedulePipelines) release_compute_pipeline(pipeline);
    mConnectivityClearPipeline = library_compute_shader(device, kConnectivityClearShader);
    mConnectivityBuildPipeline = library_compute_shader(device, kConnectivityBuildShader);
    for (uint32_t i = 0; i < 4; ++i) mSchedulePipelines[i] = library_compute_shader(device, kScheduleShaders[i]);
}

// ---- CPU build ----

void RenderingScene::build(const SceneInstance& scene) {
    if (!mEntities.empty()) QEL_REPORT("%s", kRebuildReport);
    mLights.build(scene, mTextureManager);
    mCameraSet.update(scene, mTextureManager);
    // The splat and light-field buffers need the device; a splat or light-field buffer the device
    // cannot bind refuses the scene in build_gpu_data.
    mSplatsRefused = false;
    if (mDevice != nullptr) {
        mSplatsRefused = !mGaussianSplats.build(scene, mStorageBufferLimit);
        mSplatsRefused = !mVoxelLightField.build(scene, mStorageBufferLimit) || mSplatsRefused;
    }

    const uint32_t count = scene.mesh_instance_count();
    mEntities.resize(count);
    for (uint32_t i = 0; i < count; ++i) add_mesh_instance(*scene.meshInstances[i]);
}

uint32_t RenderingScene::add_mesh_instance(const MeshInstanceEntity& entity) {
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
    std::memset(static_cast<void*>(&record), 0, sizeof record);
    record.dynamicMesh = dynamic ? 1u : 0u;
    if (dynamic) {
        record.meshWords[0] = entity.numVertices;
        record.meshWords[1] = entity.numTriangles;
        record.activeTriangleCount = entity.numTriangles;
    } else {
        record.set_mesh_id(entity.mesh);
    }
    fill_entity_transform(record, entity);
    record.meshletCount = geometry->meshletCount;
    record.firstInstance = mInstances.size();
    record.vertexBlockCount = geometry->vertexBlockCount;
    record.firstVertexBlock = geometry->firstVertexBlock;

    // One instance record per meshlet. A dynamic mesh takes its override as its material.
    const MeshAsset* mesh = nullptr;
    if (!dynamic && geometry->meshletCount > 0) {
        AssetDB* db = Singleton<AssetDB>::get();
        mesh = db != nullptr ? static_cast<const MeshAsset*>(db->get_ready_buffer(entity.mesh)->data) : nullptr;
    }
    const uint32_t first = mInstances.size();
    mInstances.resize(first + geometry->meshletCount);
    if (mInstances.size() != first + geometry->meshletCount) {
        record.meshletCount = 0;
        return index;
    }
    // The meshlets of one submesh are consecutive: its material is looked up once.
    uint32_t submesh = 0xFFFFFFFFu;
    uint32_t material = scene_gpu::kNoMaterial;
    uint32_t flags = 0;
    for (uint32_t i = 0; i < geometry->meshletCount; ++i) {
        const uint32_t current = dynamic ? 0u : geometry->meshletSubmesh[i];
        if (current != submesh) {
            submesh = current;
            if (dynamic) {
                material = add_material(entity.materialOverride, 0);
            } else {
                const AssetId id = mesh != nullptr && submesh < mesh->mMaterials.size() ? mesh->mMaterials[submesh] : 0;
                material = add_material(id, entity.materialOverride);
            }
            flags = material == scene_gpu::kNoMaterial ? 0u : instance_flags(mMaterials.record(material).flags);
        }
        scene_gpu::InstanceData& instance = mInstances[first + i];
        instance.entityIndex = index;
        instance.meshletIndex = geometry->firstMeshlet + i;
        instance.materialIndex = material;
        instance.flags = flags;
        instance.reserved = 0;
    }
    return index;
}

void RenderingScene::fill_entity_transform(EntityData& record, const MeshInstanceEntity& entity) {
    record.objectToWorld = float4x4_from_trs(entity.position, entity.rotation, entity.scale);
    record.worldToObject = float4x4_inverse(record.objectToWorld);
    record.scale = entity.scale;
}

const MeshGeometry* RenderingScene::mesh_geometry(AssetId mesh) const {
    const uint32_t slot = mMeshGeometries.find_index(mesh);
    return slot == HashMap<AssetId, MeshGeometry, AssetIdKey>::kNoSlot ? nullptr : &mMeshGeometries.entry_at(slot).value;
}

MeshGeometry* RenderingScene::add_mesh_geometry(AssetId meshId) {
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
    if (mesh != nullptr) append_mesh(*mesh, geometry);
    return &geometry;
}

bool RenderingScene::reserve_space(uint64_t vertexSlots, uint64_t meshlets, bool dynamic, MeshGeometry& geometry) {
    // Empty ranges at the current ends until the space is granted.
    geometry.firstVertexBlock = mVertices.size() / kVertexBlockSize;
    geometry.firstMeshlet = mIndices.size() / kMeshletIndices;
    mNeeds.vertices += vertexSlots;
    mNeeds.indices += meshlets * kMeshletIndices;
    mNeeds.dynamic = mNeeds.dynamic || dynamic;
    const char* name = nullptr;
    uint64_t bytes = 0;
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
    if (mVertices.size() != base + vertexSlots || mIndices.size() != firstIndex + meshlets * kMeshletIndices ||
        mMeshletBounds.size() != firstMeshlet + meshlets) {
        mVertices.resize(base);
        mIndices.resize(firstIndex);
        mMeshletBounds.resize(firstMeshlet);
        return false;
    }
    geometry.vertexBlockCount = uint32_t(vertexSlots / kVertexBlockSize);
    geometry.meshletCount = uint32_t(meshlets);
    return true;
}

bool RenderingScene::append_mesh(const MeshAsset& mesh, MeshGeometry& geometry) {
    // Whole meshlets per submesh: a count that is not a multiple of 64 is reported and padded.
    uint64_t meshlets = 0;
    for (const SubmeshRange& submesh : mesh.mSubmeshes) meshlets += meshlets_of(submesh.count);
    const uint32_t vertexCount = mesh.mVertices.size();
    if (!reserve_space(blocks_of(vertexCount) * kVertexBlockSize, meshlets, /* dynamic= */ false, geometry)) return false;
    const uint32_t base = geometry.firstVertexBlock * kVertexBlockSize;
    if (vertexCount > 0) std::memcpy(mVertices.data() + base, mesh.mVertices.data(), vertexCount * sizeof(MeshVertex));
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
        const uint64_t take = wanted < uint64_t(available - source) ? wanted : uint64_t(available - source);
        for (uint64_t k = 0; k < take; ++k) out[k] = mesh.mIndices[source + uint32_t(k)] + base;
        for (uint64_t k = take; k < padded; ++k) out[k] = base;
        source += uint32_t(take);
        out += padded;
        for (uint64_t m = 0; m < meshlets_of(t); ++m) geometry.meshletSubmesh.push_back(j);
    }
    for (uint32_t m = 0; m < geometry.meshletCount; ++m) {
        const uint32_t meshlet = geometry.firstMeshlet + m;
        mMeshletBounds[meshlet] = qel::meshlet_bounds(mVertices.data(), mIndices.data() + uint64_t(meshlet) * kMeshletIndices);
    }
    return true;
}

void RenderingScene::reserve_dynamic_geometry(const MeshInstanceEntity& entity, MeshGeometry& geometry) {
    const uint64_t meshlets = meshlets_of(entity.numTriangles);
    if (!reserve_space(blocks_of(entity.numVertices) * kVertexBlockSize, meshlets, /* dynamic= */ true, geometry)) return;
    geometry.vertexCount = entity.numVertices;
    for (uint64_t m = 0; m < meshlets; ++m) geometry.meshletSubmesh.push_back(0);
}

bool RenderingScene::over_limit(const Needs& needs, const char*& name, uint64_t& bytes) const {
    if (mStorageBufferLimit == 0) return false;  // no device: nothing goes to the GPU
    struct Need {
        const char* name;
        uint64_t bytes;
        bool applies;
    };
    const Need list[] = {
        {"Vertices", needs.vertices * sizeof(MeshVertex), true},
        {"Meshlets", needs.indices * 4, true},
        {"Connectivity", needs.vertices * kConnectivityRecordSize, true},
        {"Instances", needs.instances * sizeof(scene_gpu::InstanceData), true},
        {"Entities", uint64_t(mEntities.size()) * sizeof(EntityData), true},
        {"Materials", uint64_t(mMaterials.count()) * sizeof(MaterialData), true},
        {"deformation", needs.instances * kDeformationBytesPerInstance, needs.dynamic},
    };
    for (const Need& need : list) {
        if (need.applies && need.bytes > mStorageBufferLimit) {
            name = need.name;
            bytes = need.bytes;
            return true;
        }
    }
    return false;
}

// ---- GPU data ----

bool RenderingScene::build_gpu_data(CommandQueue* queue, CommandBuffer* cmdb) {
    if (!Singleton<AssetDB>::exists()) QEL_REPORT("Singleton not initialized.");
    if (mVertexBuffer != nullptr) {
        // Built before without a clear: the old buffers and the structures over them go first,
        // so that nothing is left behind or built over destroyed memory.
        QEL_REPORT("%s", kRebuildReport);
        mAccelerationStructures.clear();
        mHasDynamicGeometry = false;
        destroy_scene_buffers();
    }

    // Refused before anything is made: one scene buffer would be larger than the device binds.
    const char* name = nullptr;
    uint64_t bytes = 0;
    if (over_limit(mNeeds, name, bytes)) {
        QEL_LOG_ERROR(kCategory,
                      "The scene's buffer \"%s\" would hold %llu bytes, more than the device's limit of %llu bytes for "
                      "one storage buffer.",
                      name, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(mStorageBufferLimit));
        return false;
    }
    // Reported by the splat set when the scene was built.
    if (mSplatsRefused) return false;

    // Lights, environment maps, cameras, splats and the voxel light field.
    GraphicsAPI::reset_command_buffer(cmdb);
    mLights.upload(cmdb);
    mCameraSet.upload(cmdb);
    mGaussianSplats.upload(cmdb);
    mVoxelLightField.upload(cmdb);
    submit_and_wait(queue, cmdb);

    if (!mInstances.empty()) {
        if (!create_scene_buffers()) {
            QEL_LOG_ERROR(kCategory, "Failed to create the scene's GPU buffers.");
            destroy_scene_buffers();
            return false;
        }
        // Everything goes through the one staging buffer in one submission, back to back.
        const uint64_t vertexBytes = uint64_t(mVertices.size()) * sizeof(MeshVertex);
        const uint64_t indexBytes = uint64_t(mIndices.size()) * 4;
        const uint64_t instanceBytes = uint64_t(mInstances.size()) * sizeof(scene_gpu::InstanceData);
        const uint64_t entityBytes = uint64_t(mEntities.size()) * sizeof(EntityData);
        const uint64_t materialBytes = uint64_t(mMaterials.count()) * sizeof(MaterialData);
        const uint64_t boundsBytes = uint64_t(mMeshletBounds.size()) * sizeof(scene_gpu::MeshletBounds);
        uint8_t* staging = static_cast<uint8_t*>(GraphicsAPI::map_buffer(mUploadBuffer));
        if (staging == nullptr) {
            QEL_LOG_ERROR(kCategory, "Failed to map the scene's upload buffer.");
            destroy_scene_buffers();
            return false;
        }
        struct Part {
            const void* source;
            uint64_t bytes;
            GraphicsBuffer* target;
        };
        const Part parts[] = {{mVertices.data(), vertexBytes, mVertexBuffer},
                              {mIndices.data(), indexBytes, mMeshletBuffer},
                              {mInstances.data(), instanceBytes, mInstanceBuffer},
                              {mEntities.data(), entityBytes, mEntityBuffer},
                              {mMaterials.records().data(), materialBytes, mMaterialBuffer},
                              {mMeshletBounds.data(), boundsBytes, mMeshletBoundsBuffer}};
        uint64_t offset = 0;
        for (const Part& part : parts) {
            if (part.bytes > 0) std::memcpy(staging + offset, part.source, part.bytes);
            offset += part.bytes;
        }
        GraphicsAPI::unmap_buffer(mUploadBuffer);
        GraphicsAPI::reset_command_buffer(cmdb);
        offset = 0;
        for (const Part& part : parts) {
            if (part.bytes > 0) GraphicsAPI::cmdb_copy_buffer(cmdb, mUploadBuffer, offset, part.target, 0, part.bytes);
            offset += part.bytes;
        }
        submit_and_wait(queue, cmdb);
        build_acceleration_structures(queue, cmdb);
    }

    GraphicsAPI::reset_command_buffer(cmdb);
    build_connectivity(cmdb);
    submit_and_wait(queue, cmdb);

    // Every texture, distribution and sampler registered so far goes to the GPU.
    mTextureManager.upload(queue, cmdb);
    return true;
}

bool RenderingScene::create_scene_buffers() {
    const uint64_t v = mVertices.size();
    const uint64_t i = mIndices.size();
    const uint64_t n = mInstances.size();
    const uint64_t e = mEntities.size();
    const uint64_t m = mMaterials.count();
    const EBufferFlags none = EBufferFlags::None;
    const uint64_t uploadBytes =
        v * kUploadBytesPerVertex + i * 4 + n * sizeof(scene_gpu::InstanceData) + e * sizeof(EntityData) +
        m * sizeof(MaterialData) + i / kMeshletIndices * sizeof(scene_gpu::MeshletBounds);
    mUploadBuffer = GraphicsAPI::create_buffer(mDevice, uploadBytes, 4, EBufferType::Upload, none, "Upload Buffer");
    mVertexBuffer = scene_buffer(mDevice, v, sizeof(MeshVertex),
                                 EBufferFlags::Vertex | EBufferFlags::AccelerationBuildInput, "Vertices");
    mMeshletBuffer = scene_buffer(mDevice, i, 4, EBufferFlags::Index | EBufferFlags::AccelerationBuildInput, "Meshlets");
    mConnectivityBuffer = scene_buffer(mDevice, v, kConnectivityRecordSize, none, "Connectivity");
    mInstanceBuffer = scene_buffer(mDevice, n, sizeof(scene_gpu::InstanceData), none, "Instances");
    mEntityBuffer = scene_buffer(mDevice, e, sizeof(EntityData), none, "Entities");
    mMaterialBuffer = scene_buffer(mDevice, m, sizeof(MaterialData), none, "Materials");
    mFaceCounterBuffer = scene_buffer(mDevice, v, 4, none, nullptr);
    mMeshletBoundsBuffer =
        scene_buffer(mDevice, i / kMeshletIndices, sizeof(scene_gpu::MeshletBounds), none, "Meshlet Bounds");
    return mUploadBuffer != nullptr && mVertexBuffer != nullptr && mMeshletBuffer != nullptr &&
           mMeshletBoundsBuffer != nullptr &&
           mConnectivityBuffer != nullptr && mInstanceBuffer != nullptr && mEntityBuffer != nullptr &&
           mMaterialBuffer != nullptr && mFaceCounterBuffer != nullptr;
}

void RenderingScene::destroy_scene_buffers() {
    destroy(mVertexBuffer);
    destroy(mMeshletBuffer);
    destroy(mConnectivityBuffer);
    destroy(mInstanceBuffer);
    destroy(mEntityBuffer);
    destroy(mMaterialBuffer);
    destroy(mFaceCounterBuffer);
    destroy(mMeshletBoundsBuffer);
    destroy(mUploadBuffer);
}

void RenderingScene::build_acceleration_structures(CommandQueue* queue, CommandBuffer* cmdb) {
    AccelerationStructureSet& set = mAccelerationStructures;
    // One BLAS per mesh asset; its vertex bound counts every vertex its indices address.
    for (auto& item : mMeshGeometries) {
        MeshGeometry& geometry = item.value;
        if (geometry.meshletCount == 0) continue;  // not ready: nothing to trace
        geometry.blasIndex =
            set.add_blas(mVertexBuffer, geometry.firstVertexBlock * kVertexBlockSize + geometry.vertexCount,
                         mMeshletBuffer, geometry.meshletCount * kMeshletTriangles, geometry.firstMeshlet * kMeshletBytes);
    }
    const uint32_t tlas = set.add_tlas(mEntities.size());
    if (tlas == kNoStructure) return;  // no ray tracing (reported by the backend)
    if (tlas != 0) QEL_REPORT("RenderingScene: Already allocated TLAS, shouldn't happen.");

    // TLAS instance j is entity j; an entity without geometry stays an inactive instance.
    for (uint32_t j = 0; j < mEntities.size(); ++j) {
        const EntityData& record = mEntities[j];
        uint32_t blas = kNoStructure;
        if (record.dynamicMesh != 0) {
            if (record.meshletCount > 0 && record.firstInstance < mInstances.size()) {
                blas = set.add_blas(mVertexBuffer, record.firstVertexBlock * kVertexBlockSize + record.meshWords[0],
                                    mMeshletBuffer, record.meshletCount * kMeshletTriangles,
                                    mInstances[record.firstInstance].meshletIndex * kMeshletBytes);
                if (blas != kNoStructure) {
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
    set.upload_instances(0);
    GraphicsAPI::reset_command_buffer(cmdb);
    set.build(cmdb, kBuildSceneOnce);
    submit_and_wait(queue, cmdb);
}

// ---- Per frame ----

void RenderingScene::update(const SceneInstance& scene, bool updateTransforms) {
    mLights.build(scene, mTextureManager);
    mCameraSet.update(scene, mTextureManager);
    const uint32_t count = scene.mesh_instance_count();
    for (uint32_t i = 0; i < count && updateTransforms; ++i) {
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
    // Material values follow their assets; no material is added after the build.
    AssetDB* db = Singleton<AssetDB>::get();
    for (uint32_t i = 0; i < count; ++i) {
        const MeshInstanceEntity* entity = scene.meshInstances[i];
        if (entity->kind == 1) {
            if (entity->materialOverride != 0) refresh_material(entity->materialOverride, 0);
            continue;
        }
        const MeshAsset* mesh =
            db != nullptr ? static_cast<const MeshAsset*>(db->get_ready_buffer(entity->mesh)->data) : nullptr;
        if (mesh == nullptr) continue;
        for (AssetId material : mesh->mMaterials) refresh_material(material, entity->materialOverride);
    }
    if (updateTransforms && tlas() != nullptr) mAccelerationStructures.upload_instances(0);
}

void RenderingScene::upload_entities(CommandBuffer* cmdb) {
    if (mEntities.empty() || mEntityBuffer == nullptr) return;
    // The bytes are taken at record time, so each image of a recording keeps its own.
    const uint64_t bytes = uint64_t(mEntities.size()) * sizeof(EntityData);
    GraphicsAPI::cmdb_update_buffer(cmdb, mEntityBuffer, 0, mEntities.data(), bytes);
}

void RenderingScene::upload_materials(CommandBuffer* cmdb) {
    mLights.upload(cmdb);
    mMaterials.upload(cmdb, mMaterialBuffer);
}

void RenderingScene::rebuild_dynamic_acceleration_structures(CommandBuffer* cmdb) {
    mAccelerationStructures.build(cmdb, kBuildEveryFrame);
}

DeformationPipelines RenderingScene::deformation_pipelines() const {
    DeformationPipelines pipelines;
    pipelines.connectivityClear = mConnectivityClearPipeline;
    pipelines.connectivityBuild = mConnectivityBuildPipeline;
    for (uint32_t i = 0; i < 4; ++i) pipelines.schedule[i] = mSchedulePipelines[i];
    return pipelines;
}

DeformationBuffers RenderingScene::deformation_buffers() const {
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
    if (mStorageBufferLimit != 0) buffers.storageBindingLimit = mStorageBufferLimit;
    return buffers;
}

void RenderingScene::build_connectivity(CommandBuffer* cmdb) {
    if (mVertices.empty() || mConnectivityBuffer == nullptr) return;
    // Every triangle of the dynamic meshes registers with its three vertices.
    ScratchScope scope;
    Vector<DynamicEntityRange> dynamic(scope.allocator_or(*mAllocator));
    for (const EntityData& record : mEntities) {
        if (record.dynamicMesh != 0 && record.meshletCount != 0) dynamic.push_back({record.firstInstance, record.meshletCount});
    }
    record_connectivity_build(cmdb, deformation_pipelines(), deformation_buffers(), dynamic.data(), dynamic.size());
}

void RenderingScene::schedule_instances(CommandBuffer* cmdb, TransientPool* pool) {
    if (!mHasDynamicGeometry || pool == nullptr) return;
    record_schedule_instances(cmdb, deformation_pipelines(), deformation_buffers(), *pool);
}

// ---- Clear and release ----

void RenderingScene::clear() {
    mMeshGeometries.clear();  // frees each geometry's meshlet list
    mEntityIndices.clear();
    mMaterials.clear();
    mTextureManager.clear();
    mCameraSet.clear();
    mLights.clear();
    mHasDynamicGeometry = false;
    mVertices.clear();
    mIndices.clear();
    mMeshletBounds.clear();
    mInstances.clear();
    mEntities.clear();
    mNeeds = Needs{};

    destroy_scene_buffers();
    mTextureManager.release_gpu_resources();
    mCameraSet.release_buffers();
    mLights.release_gpu_data();
    mGaussianSplats.release_gpu_data();
    mVoxelLightField.release_gpu_data();
    mSplatsRefused = false;
    mAccelerationStructures.clear();
}

void RenderingScene::release() {
    clear();
    mMaterials.release();
    release_compute_pipeline(mConnectivityClearPipeline);
    release_compute_pipeline(mConnectivityBuildPipeline);
    for (ComputeShader*& pipeline : mSchedulePipelines) release_compute_pipeline(pipeline);
    mAccelerationStructures.release();
    mLights.release();
    mCameraSet.release();
    mGaussianSplats.release_gpu_data();
    mDevice = nullptr;
    mStorageBufferLimit = 0;
}

}  // namespace qel
