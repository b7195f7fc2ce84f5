// What the passes' sources share (included by renderer/passes/*.cpp only): the programs made from
// the shader library by index, the bindings of the frame's camera, the view and the meshlet
// geometry that several raster passes make alike, and the multisample resolve dispatch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gpu/gpu_types.h"
#include "gpu/graphics_api.h"
#include "gpu/pipeline_desc.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

inline constexpr uint32_t kTileSize = 8;  // per-pixel compute work runs in 8 x 8 tiles

// The library's program `index`; null without a library or the program.
const CompiledShader* library_shader(uint32_t index);
// The compute pipeline of library program `index`; null without a device or the program.
ComputeShader* make_compute(GraphicsDevice* device, uint32_t index);
// The graphics pipeline of library programs `indices` (vertex, fragment) with `desc`.
GraphicsPipeline* make_graphics(GraphicsDevice* device, const uint32_t (&indices)[2], const GraphicsPipelineDesc& desc);

// What every raster program that reads the frame's camera binds: the frame constants, the camera
// buffer and the frame's camera slot (push_with_camera_slot, with the leading words given).
void bind_frame_camera(CommandBuffer* cmdb, GraphicsPipeline* pipe, ConstantBuffer* globals, GraphicsBuffer* cameras,
                       uint32_t cameraSlot, const void* words = nullptr, uint32_t size = 0);

// What the sky and the forward draws both bind: the frame, the view (its camera slot and its
// environment map in the push constants), the environment records and the 2D textures with their
// samplers.
void bind_view(CommandBuffer* cmdb, GraphicsPipeline* pipe, RenderResources* resources, const SceneBindings& s);

// The meshlet geometry and materials every batch draw reads (classification's draw records are
// not bound: the vertex programs read them as vertex input, draw_meshlet_batch).
void bind_meshlets(CommandBuffer* cmdb, GraphicsPipeline* pipe, const SceneBindings& s);

// A multisample resolve: push (width, height, samples), bind the two multisampled inputs and the
// outputs after them by name, one thread per pixel, then the outputs are ready for shaders.
template <size_t N>
void record_resolve(CommandBuffer* cmdb, ComputeShader* pipe, uint32_t width, uint32_t height, uint32_t samples,
                    const char* const (&names)[N], RenderTexture* const (&textures)[N]) {
    static_assert(N > 2, "a resolve reads two multisampled textures and writes at least one output");
    const uint32_t words[3] = {width, height, samples};
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipe, words, sizeof words);
    for (size_t i = 0; i < N; ++i) GraphicsAPI::cmdb_set_compute_shader_render_texture(cmdb, pipe, names[i], textures[i]);
    GraphicsAPI::cmdb_dispatch(cmdb, pipe, (width + kTileSize - 1) / kTileSize, (height + kTileSize - 1) / kTileSize, 1,
                               true);
    for (size_t i = 2; i < N; ++i) GraphicsAPI::cmdb_barrier_render_texture(cmdb, textures[i]);
}

}  // namespace qel
