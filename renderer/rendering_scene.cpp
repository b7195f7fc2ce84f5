#include "renderer/rendering_scene.h"

#include <cstring>

#include "asset_system/db/asset_db.h"
#include "core/log.h"
#include "core/singleton.h"
#include "gpu/graphics_api.h"

namespace qel {

using scene_gpu::EntityData;
using scene_gpu::kMeshletIndices;

namespace {

constexpr const char* kCategory = "RenderingScene";
constexpr const char* kRebuildReport = "RenderingScene::build: The rendering scene was rebuild with pre-existing data.";

}  // namespace

RenderingScene::RenderingScene(Allocator& allocator) : mResources(allocator), mGeometry(allocator, mResources) {}

RenderingScene::~RenderingScene() {
    QEL_ASSERT_MSG(mUploadBuffer == nullptr, "RenderingScene: destroyed with GPU data; release it first.");
}

void RenderingScene::init(GraphicsDevice* device) {
    mDevice = device;
    mGeometry.init(device);
    mResources.init(device);
}

// ---- CPU build ----

void RenderingScene::build(const SceneInstance& scene) {
    if (mGeometry.entity_count() != 0) QEL_REPORT("%s", kRebuildReport);
    // A splat chunk or light-field buffer the device cannot bind refuses the scene in build_gpu_data.
    mSplatsRefused = !mResources.build(scene, mDevice, mGeometry.storage_buffer_limit());
    mGeometry.build(scene);
}

// ---- GPU data ----

bool RenderingScene::build_gpu_data(CommandQueue* queue, CommandBuffer* cmdb) {
    if (!Singleton<AssetDB>::exists()) QEL_REPORT("Singleton not initialized.");
    if (mGeometry.vertex_buffer() != nullptr) {
        // Built before without a clear: the old buffers and the structures over them go first,
        // so that nothing is left behind or built over destroyed memory.
        QEL_REPORT("%s", kRebuildReport);
        mGeometry.clear_acceleration_structures();
        destroy_scene_buffers();
    }

    // Refused before anything is made: one scene buffer would be larger than the device binds.
    const char* name = nullptr;
    uint64_t bytes = 0;
    if (mGeometry.over_limit(mGeometry.needs(), name, bytes)) {
        QEL_LOG_ERROR(kCategory,
                      "The scene's buffer \"%s\" would hold %llu bytes, more than the device's limit of %llu bytes for "
                      "one storage buffer.",
                      name, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(mGeometry.storage_buffer_limit()));
        return false;
    }
    // The programs' texture tables bind so many of each kind.
    const char* kind = nullptr;
    uint32_t count = 0, limit = 0;
    if (mResources.texture_manager().over_limit(kind, count, limit)) {
        QEL_LOG_ERROR(kCategory, "The scene uses %u %s, more than the %u the renderer binds.", count, kind, limit);
        return false;
    }
    // Reported by the splat set when the scene was built.
    if (mSplatsRefused) return false;

    // Lights, environment maps, cameras, splats and the voxel light field.
    GraphicsAPI::reset_command_buffer(cmdb);
    mResources.upload(cmdb);
    GraphicsAPI::submit_and_wait(queue, cmdb);
    mResources.release_staging();

    if (mGeometry.instance_count() != 0) {
        if (!create_scene_buffers()) {
            QEL_LOG_ERROR(kCategory, "Failed to create the scene's GPU buffers.");
            destroy_scene_buffers();
            return false;
        }
        // Everything goes through the one staging buffer in one submission, back to back.
        const SceneGeometry& g = mGeometry;
        const uint64_t vertexBytes = uint64_t(g.vertex_count()) * sizeof(MeshVertex);
        const uint64_t indexBytes = uint64_t(g.index_count()) * 4;
        const uint64_t instanceBytes = uint64_t(g.instance_count()) * sizeof(scene_gpu::InstanceData);
        const uint64_t entityBytes = uint64_t(g.entity_count()) * sizeof(EntityData);
        const uint64_t materialBytes = uint64_t(mResources.material_count()) * sizeof(MaterialData);
        const uint64_t boundsBytes = uint64_t(g.meshlet_bounds().size()) * sizeof(scene_gpu::MeshletBounds);
        const uint64_t entityBoundsBytes = uint64_t(g.entity_bounds().size()) * sizeof(scene_gpu::MeshletBounds);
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
            uint64_t targetOffset;
        };
        const Part parts[] = {{g.vertices().data(), vertexBytes, g.vertex_buffer(), 0},
                              {g.indices().data(), indexBytes, g.meshlet_buffer(), 0},
                              {g.instances().data(), instanceBytes, g.instance_buffer(), 0},
                              {g.entities().data(), entityBytes, g.entity_buffer(), 0},
                              {mResources.materials().records().data(), materialBytes, mResources.material_buffer(), 0},
                              {g.meshlet_bounds().data(), boundsBytes, g.meshlet_bounds_buffer(), 0},
                              {g.entity_bounds().data(), entityBoundsBytes, g.meshlet_bounds_buffer(), boundsBytes}};
        uint64_t offset = 0;
        for (const Part& part : parts) {
            if (part.bytes > 0) std::memcpy(staging + offset, part.source, part.bytes);
            offset += part.bytes;
        }
        GraphicsAPI::unmap_buffer(mUploadBuffer);
        GraphicsAPI::reset_command_buffer(cmdb);
        offset = 0;
        for (const Part& part : parts) {
            if (part.bytes > 0)
                GraphicsAPI::cmdb_copy_buffer(cmdb, mUploadBuffer, offset, part.target, part.targetOffset, part.bytes);
            offset += part.bytes;
        }
        GraphicsAPI::submit_and_wait(queue, cmdb);
        // The staging is spent once the copies ran: kept, it would hold a second copy of the
        // scene's arrays on every device for as long as the scene stays loaded.
        destroy_scene_buffer(mUploadBuffer);
        mGeometry.build_acceleration_structures(queue, cmdb);
    }

    GraphicsAPI::reset_command_buffer(cmdb);
    mGeometry.build_connectivity(cmdb);
    GraphicsAPI::submit_and_wait(queue, cmdb);

    // Every texture, distribution and sampler registered so far goes to the GPU.
    mResources.texture_manager().upload(queue, cmdb);
    return true;
}

bool RenderingScene::create_scene_buffers() {
    const SceneGeometry& g = mGeometry;
    const uint64_t v = g.vertex_count();
    const uint64_t i = g.index_count();
    const uint64_t n = g.instance_count();
    const uint64_t e = g.entity_count();
    const uint64_t m = mResources.material_count();
    const uint64_t uploadBytes =
        v * kUploadBytesPerVertex + i * 4 + n * sizeof(scene_gpu::InstanceData) + e * sizeof(EntityData) +
        m * sizeof(MaterialData) + (i / kMeshletIndices + e) * sizeof(scene_gpu::MeshletBounds);
    mUploadBuffer = GraphicsAPI::create_buffer(mDevice, uploadBytes, 4, EBufferType::Upload, EBufferFlags::None,
                                               "Upload Buffer");
    const bool geometry = mGeometry.create_buffers();
    const bool materials = mResources.create_material_buffer(mDevice);
    return mUploadBuffer != nullptr && geometry && materials;
}

void RenderingScene::destroy_scene_buffers() {
    mGeometry.destroy_buffers();
    mResources.destroy_material_buffer();
    destroy_scene_buffer(mUploadBuffer);
}

uint64_t RenderingScene::device_bytes() const {
    return mGeometry.device_bytes() + (mDevice != nullptr ? GraphicsAPI::get_allocated_texture_memory(mDevice) : 0);
}

// ---- Per frame ----

void RenderingScene::update(const SceneInstance& scene, bool updateTransforms) {
    mResources.update(scene);
    if (updateTransforms) mGeometry.update_transforms(scene);
    mResources.refresh_materials(scene);
}

void RenderingScene::upload_entities(CommandBuffer* cmdb) {
    if (mGeometry.entity_count() == 0 || mGeometry.entity_buffer() == nullptr) return;
    // The bytes are taken at record time, so each image of a recording keeps its own.
    const uint64_t bytes = uint64_t(mGeometry.entity_count()) * sizeof(EntityData);
    GraphicsAPI::cmdb_update_buffer(cmdb, mGeometry.entity_buffer(), 0, mGeometry.entities().data(), bytes);
}

void RenderingScene::upload_materials(CommandBuffer* cmdb) { mResources.upload_materials(cmdb); }

// ---- Clear and release ----

void RenderingScene::clear() {
    mGeometry.clear();
    mResources.clear();
    destroy_scene_buffer(mUploadBuffer);
    mSplatsRefused = false;
}

void RenderingScene::release() {
    clear();
    mGeometry.release();
    mResources.release();
    mDevice = nullptr;
}

}  // namespace qel
