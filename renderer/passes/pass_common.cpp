/*
 * Turns shader library indices into pipelines and records the bindings that several raster passes
 * have in common. The library is reached through a global singleton, and a missing library gives a
 * null shader rather than an error, so callers have to expect null. The binding helpers write only
 * into the command buffer they are given: bind_view builds on bind_frame_camera, and bind_meshlets
 * adds geometry and materials for the draws that need them. No state is kept here between calls.
 */
#include "renderer/passes/pass_common.h"

#include "core/singleton.h"
#include "gpu/shader_library.h"
#include "renderer/library_programs.h"
#include "renderer/render_resources.h"

namespace qel {

const CompiledShader* library_shader(uint32_t index) {
    ShaderLibrary* library = Singleton<ShaderLibrary>::get();
    return library != nullptr ? library->get_shader(index) : nullptr;
}

ComputeShader* make_compute(GraphicsDevice* device, uint32_t index) {
    // A missing device or shader ends in a null pipeline, so create_compute_shader never gets a
    // null argument.
    const CompiledShader* shader = library_shader(index);
    return device != nullptr && shader != nullptr ? GraphicsAPI::create_compute_shader(device, shader) : nullptr;
}

GraphicsPipeline* make_graphics(GraphicsDevice* device, const uint32_t (&indices)[2], const GraphicsPipelineDesc& desc) {
    return create_library_graphics(device, indices, desc);
}

void bind_frame_camera(CommandBuffer* cmdb, GraphicsPipeline* pipe, ConstantBuffer* globals, GraphicsBuffer* cameras,
                       uint32_t cameraSlot, const void* words, uint32_t size) {
    GraphicsAPI::cmdb_set_graphics_pipeline_cbuffer(cmdb, pipe, "_GlobalCB", globals);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_CameraBuffer", cameras);
    // With the default null and 0 for the leading words, as the anti-aliasing draws call it, the
    // camera slot is the only thing given to push.
    push_with_camera_slot(cmdb, pipe, cameraSlot, words, size);
}

void bind_view(CommandBuffer* cmdb, GraphicsPipeline* pipe, RenderResources* resources, const SceneBindings& s) {
    // The words ahead of the environment map's are pushed as zeros so that the index lands at its
    // own position. Were kEnvMapPushWord 2, this would pass three words, 12 bytes.
    uint32_t words[kEnvMapPushWord + 1] = {};
    words[kEnvMapPushWord] = uint32_t(s.envMapIndex);
    bind_frame_camera(cmdb, pipe, resources->global_constants(), s.cameras, s.cameraSlot, words, sizeof words);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_EnvMapDataBuffer", s.envMaps);
    bind_textures_2d(cmdb, pipe, s);
    GraphicsAPI::cmdb_set_graphics_pipeline_bindless_samplers(cmdb, pipe, "_BindlessSamplers", s.samplers,
                                                              s.samplersCount);
}

void bind_meshlets(CommandBuffer* cmdb, GraphicsPipeline* pipe, const SceneBindings& s) {
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_VertexBuffer", s.vertices);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MeshletBuffer", s.meshlets);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_InstanceBuffer", s.instances);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_EntityBuffer", s.entities);
    GraphicsAPI::cmdb_set_graphics_pipeline_buffer(cmdb, pipe, "_MaterialBuffer", s.materials);
}

}  // namespace qel
