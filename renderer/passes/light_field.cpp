/*
 * Records the compute dispatch that draws a scene's voxel light field into the overlay target.
 * setup makes the pipeline and one constant buffer, and each record call refills that buffer from
 * the scene, binds the scene's octree and voxel data and dispatches over the requested size.
 * record draws only while both objects exist, so it has to come after setup and before release.
 * reload replaces the pipeline and leaves the buffer alone.
 */
#include "renderer/passes/light_field.h"

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/library_programs.h"
#include "renderer/render_resources.h"

namespace qel {

namespace {

// Shader library indices.
constexpr uint32_t kLightFieldShader = 80;

constexpr uint32_t kTileSize = 8;  // per-pixel programs run in 8 x 8 tiles
constexpr uint32_t kLightFieldPropertiesSize = 176;

// Rounds the group counts up so that a partial tile at the right or bottom edge still runs: 1920 x
// 1081 gives 240 x 136 groups, where plain division would give 135 and miss the last row.
void dispatch_tiles(CommandBuffer* cmdb, ComputeShader* pipeline, uint32_t width, uint32_t height) {
    GraphicsAPI::cmdb_dispatch(cmdb, pipeline, (width + kTileSize - 1) / kTileSize, (height + kTileSize - 1) / kTileSize,
                               1, true);
}

}  // namespace

bool LightFieldPass::setup(GraphicsDevice* device) {
    mDevice = device;
    reload();
    // The null test keeps the buffer of an earlier setup, so a repeated call does not leak it.
    if (mDevice != nullptr && mPropertiesBuffer == nullptr)
        mPropertiesBuffer = GraphicsAPI::create_constant_buffer(mDevice, kLightFieldPropertiesSize, EConstantBufferType::Staged);
    return true;
}

void LightFieldPass::reload() {
    release_compute_pipeline(mPipeline);
    mPipeline = create_library_compute(mDevice, kLightFieldShader);
}

void LightFieldPass::release() {
    release_compute_pipeline(mPipeline);
    if (mPropertiesBuffer != nullptr) GraphicsAPI::destroy_constant_buffer(mPropertiesBuffer);
    mPropertiesBuffer = nullptr;
}

bool LightFieldPass::record(const LightFieldParams& p) {
    const SceneBindings& s = *p.scene;
    if (!has_light_field(s)) return false;
    if (mPipeline == nullptr || mPropertiesBuffer == nullptr) {
        QEL_REPORT("LightFieldPass: no pipeline; the light field is not drawn.");
        return false;
    }
    CommandBuffer* cmdb = p.commandBuffer;
    push_with_camera_slot(cmdb, mPipeline, s.cameraSlot);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mPipeline, "_GlobalCB", p.resources->global_constants());
    // The buffer's data is set first and its upload recorded next, ahead of the dispatch that
    // reads it. The scene's pointer must lead to at least 176 readable bytes.
    GraphicsAPI::set_constant_buffer_data(mPropertiesBuffer, s.lightFieldProperties, kLightFieldPropertiesSize);
    GraphicsAPI::cmdb_upload_constant_buffer(cmdb, mPropertiesBuffer);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mPipeline, "_DepthTexture", p.depthTarget);
    GraphicsAPI::cmdb_set_compute_shader_cbuffer(cmdb, mPipeline, "_VoxelLightFieldPropertiesCB", mPropertiesBuffer);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPipeline, "_CameraBuffer", s.cameras);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPipeline, "_LightFieldOctree", s.lightFieldNodes);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, mPipeline, "_VoxelLightFieldData", s.lightFieldVoxels);
    GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, mPipeline, "_LightFieldTexture", p.overlayTarget);
    dispatch_tiles(cmdb, mPipeline, p.width, p.height);
    GraphicsAPI::cmdb_barrier_render_texture(cmdb, p.overlayTarget);
    return true;
}

}  // namespace qel
