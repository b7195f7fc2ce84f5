// The 150 operations of the GraphicsAPI table, in slot order, as one X-macro list:
//   X(area, result type, name, (parameters), (argument names))
// The area names the part of the backend that implements the operation: device, queue,
// window, recording, binding, commands, resources, pipelines, accel, queries, ui, video.
// The table's slots, the GraphicsAPI fronts and the vk_backend declarations are all generated
// from this list, so slot order, names and signatures cannot drift apart. Append nothing: the
// slot numbers are part of the table's contract.
//
// The recording model's contracts (vk_command_buffer.h, vk_queue.cpp state them in full):
// - reset_command_buffer begins a recording, close_command_buffer ends it; recording operations
//   go in between, and the barriers they need are queued and recorded for them.
// - submit_command_buffer, then exactly one wait_command_queue on that queue before its next
//   submission: a second submit before the wait is refused with a report, a wait without a
//   submission returns at once with a report. A command buffer is reset again only after the
//   wait for the submission that ran it.
// - The host reads readback buffers and rewrites upload buffers of a submission only after the
//   wait. Bytes handed over while recording are the exception: cmdb_upload_constant_buffer and
//   cmdb_update_buffer capture them at record time into the command buffer's own upload ring,
//   so set_constant_buffer_data may set a constant buffer again for the next upload of the same
//   recording, and every upload keeps its own bytes (many views recorded into one command
//   buffer each see their own constants). The ring grows when full; it never overwrites bytes
//   of the recording, and a block it cannot make refuses the upload with a report.
// - A command buffer, the resources and pipelines recorded into it, and a queue are used by one
//   thread at a time, the module's main thread; nothing in the backend locks them.
// - The constants operations read 64 bytes from `data`: callers use the sized forms in
//   graphics_api.h.
#pragma once

#include <vulkan/vulkan_core.h>

#include "gpu/gpu_types.h"

#define QEL_GRAPHICS_API_OPS(X)                                                                                     \
    /* Device: slots 0 to 10 */                                                                                     \
    X(device, void, enable_validation_layer, (), ())                                                                        \
    X(device, GraphicsDevice*, create_device, (EDeviceSelection selection, uint32_t index), (selection, index))             \
    X(device, void, destroy_device, (GraphicsDevice * device), (device))                                                    \
    X(device, EGpuVendor, get_device_vendor, (GraphicsDevice * device), (device))                                           \
    X(device, const char*, get_device_name, (GraphicsDevice * device), (device))                                            \
    X(device, VkDevice, get_native_device, (GraphicsDevice * device), (device))                                             \
    X(device, uint32_t, get_queue_count, (GraphicsDevice * device, EQueueType type), (device, type))                        \
    X(device, bool, has_device_features, (GraphicsDevice * device, EDeviceFeature mask), (device, mask))                    \
    X(device, uint64_t, get_device_memory_usage, (GraphicsDevice * device), (device))                                       \
    X(device, uint64_t, get_allocated_buffer_memory, (GraphicsDevice * device), (device))                                   \
    X(device, uint64_t, get_allocated_texture_memory, (GraphicsDevice * device), (device))                                  \
    /* Windows, queues and swap chains: slots 11 to 25 */                                                           \
    X(window, Window*, create_window, (GraphicsDevice * device, uint32_t width, uint32_t height, const char* title),        \
      (device, width, height, title))                                                                               \
    X(window, void, destroy_window, (Window * window), (window))                                                            \
    X(window, void, poll_window_events, (Window * window), (window))                                                        \
    X(window, void, set_cursor_visible, (Window * window, bool visible), (window, visible))                                 \
    X(window, void, set_cursor_position, (Window * window, int2 screenPosition), (window, screenPosition))                  \
    X(window, void, get_cursor_position, (Window * window, int2* out), (window, out))                                       \
    X(window, int2, get_window_center, (Window * window), (window))                                                         \
    X(window, int2, get_window_size, (Window * window), (window))                                                           \
    X(window, bool, is_window_minimized, (Window * window), (window))                                                       \
    X(queue, CommandQueue*, get_command_queue, (GraphicsDevice * device, EQueueType type, uint32_t index),                 \
      (device, type, index))                                                                                        \
    X(queue, void, submit_command_buffer, (CommandQueue * queue, CommandBuffer* cmdb), (queue, cmdb))                      \
    X(queue, void, wait_command_queue, (CommandQueue * queue), (queue))                                                    \
    X(window, SwapChain*, create_swap_chain,                                                                                \
      (GraphicsDevice * device, Window* window, CommandQueue* queue, ETextureFormat format),                        \
      (device, window, queue, format))                                                                              \
    X(window, void, destroy_swap_chain, (SwapChain * swapChain), (swapChain))                                               \
    X(window, RenderTexture*, acquire_swap_chain_render_texture, (SwapChain * swapChain), (swapChain))                      \
    /* Command buffers: slots 26 to 48 */                                                                           \
    X(recording, CommandBuffer*, create_command_buffer, (GraphicsDevice * device, EQueueType type), (device, type))            \
    X(recording, void, destroy_command_buffer, (CommandBuffer * cmdb), (cmdb))                                                 \
    X(recording, void, reset_command_buffer, (CommandBuffer * cmdb), (cmdb))                                                   \
    X(recording, void, close_command_buffer, (CommandBuffer * cmdb), (cmdb))                                                   \
    X(recording, void, cmdb_clear_render_texture, (CommandBuffer * cmdb, RenderTexture* target, const float4* colour),         \
      (cmdb, target, colour))                                                                                       \
    X(recording, void, cmdb_clear_depth_texture, (CommandBuffer * cmdb, RenderTexture* target, float depth),                   \
      (cmdb, target, depth))                                                                                        \
    X(recording, void, cmdb_clear_depth_stencil_texture,                                                                       \
      (CommandBuffer * cmdb, RenderTexture* target, float depth, uint8_t stencil), (cmdb, target, depth, stencil))  \
    X(recording, void, cmdb_set_render_target, (CommandBuffer * cmdb, RenderTexture* target), (cmdb, target))                  \
    X(recording, void, cmdb_set_render_targets2, (CommandBuffer * cmdb, RenderTexture* t0, RenderTexture* t1), (cmdb, t0, t1)) \
    X(recording, void, cmdb_set_render_targets3,                                                                               \
      (CommandBuffer * cmdb, RenderTexture* t0, RenderTexture* t1, RenderTexture* t2), (cmdb, t0, t1, t2))          \
    X(recording, void, cmdb_set_render_targets4,                                                                               \
      (CommandBuffer * cmdb, RenderTexture* t0, RenderTexture* t1, RenderTexture* t2, RenderTexture* t3),           \
      (cmdb, t0, t1, t2, t3))                                                                                       \
    X(recording, void, cmdb_set_viewport, (CommandBuffer * cmdb, int32_t x, int32_t y, uint32_t width, uint32_t height),       \
      (cmdb, x, y, width, height))                                                                                  \
    X(recording, void, cmdb_upload_constant_buffer, (CommandBuffer * cmdb, ConstantBuffer* buffer), (cmdb, buffer))            \
    X(recording, void, cmdb_copy_buffer,                                                                                       \
      (CommandBuffer * cmdb, GraphicsBuffer* src, uint64_t srcOffset, GraphicsBuffer* dst, uint64_t dstOffset,      \
       uint64_t size),                                                                                              \
      (cmdb, src, srcOffset, dst, dstOffset, size))                                                                 \
    X(recording, void, cmdb_copy_texture_subresource_to_buffer,                                                                \
      (CommandBuffer * cmdb, Texture* texture, uint32_t layer, uint32_t mip, GraphicsBuffer* buffer,                \
       uint64_t offset),                                                                                            \
      (cmdb, texture, layer, mip, buffer, offset))                                                                  \
    X(recording, void, cmdb_copy_buffer_to_texture_subresource,                                                                \
      (CommandBuffer * cmdb, GraphicsBuffer* buffer, uint64_t offset, Texture* texture, uint32_t layer,             \
       uint32_t mip),                                                                                               \
      (cmdb, buffer, offset, texture, layer, mip))                                                                  \
    X(recording, void, cmdb_copy_buffer_to_texture_mip,                                                                        \
      (CommandBuffer * cmdb, GraphicsBuffer* buffer, uint64_t offset, Texture* texture, uint32_t mip),              \
      (cmdb, buffer, offset, texture, mip))                                                                         \
    X(recording, void, cmdb_copy_buffer_to_texture,                                                                            \
      (CommandBuffer * cmdb, GraphicsBuffer* buffer, uint64_t offset, Texture* texture),                            \
      (cmdb, buffer, offset, texture))                                                                              \
    X(recording, void, cmdb_copy_texture, (CommandBuffer * cmdb, Texture* src, Texture* dst), (cmdb, src, dst))                \
    X(recording, void, cmdb_copy_texture_mip,                                                                                  \
      (CommandBuffer * cmdb, Texture* src, uint32_t srcMip, Texture* dst, uint32_t dstMip),                         \
      (cmdb, src, srcMip, dst, dstMip))                                                                             \
    X(recording, void, cmdb_copy_texture_to_buffer,                                                                            \
      (CommandBuffer * cmdb, Texture* texture, uint32_t layer, GraphicsBuffer* buffer, uint64_t offset),            \
      (cmdb, texture, layer, buffer, offset))                                                                       \
    X(recording, void, cmdb_copy_texture_region_to_buffer,                                                                     \
      (CommandBuffer * cmdb, Texture* texture, uint32_t layer, const int2* offset, const uint2* extent,             \
       GraphicsBuffer* buffer, uint64_t bufferOffset, uint32_t rowLength),                                          \
      (cmdb, texture, layer, offset, extent, buffer, bufferOffset, rowLength))                                      \
    X(recording, void, cmdb_resolve_render_texture,                                                                            \
      (CommandBuffer * cmdb, RenderTexture* src, RenderTexture* dst, EResolveMode mode), (cmdb, src, dst, mode))    \
    /* Compute bindings and dispatch: slots 49 to 61 */                                                             \
    X(binding, void, cmdb_set_compute_shader_constants, (CommandBuffer * cmdb, ComputeShader* shader, const void* data),     \
      (cmdb, shader, data))                                                                                         \
    X(binding, void, cmdb_set_compute_shader_cbuffer,                                                                        \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, ConstantBuffer* buffer),                      \
      (cmdb, shader, name, buffer))                                                                                 \
    X(binding, void, cmdb_set_compute_shader_buffer,                                                                         \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, GraphicsBuffer* buffer),                      \
      (cmdb, shader, name, buffer))                                                                                 \
    X(binding, void, cmdb_set_compute_shader_texture,                                                                        \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, Texture* texture),                            \
      (cmdb, shader, name, texture))                                                                                \
    X(binding, void, cmdb_set_compute_shader_texture_mip,                                                                    \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, Texture* texture, uint32_t mip),              \
      (cmdb, shader, name, texture, mip))                                                                           \
    X(binding, void, cmdb_set_compute_shader_render_texture,                                                                 \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, RenderTexture* texture),                      \
      (cmdb, shader, name, texture))                                                                                \
    X(binding, void, cmdb_set_compute_shader_sampler,                                                                        \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, Sampler* sampler),                            \
      (cmdb, shader, name, sampler))                                                                                \
    X(binding, void, cmdb_set_compute_shader_bindless_buffers,                                                               \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, GraphicsBuffer** items, uint32_t count),      \
      (cmdb, shader, name, items, count))                                                                           \
    X(binding, void, cmdb_set_compute_shader_bindless_textures,                                                              \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, Texture** items, uint32_t count),             \
      (cmdb, shader, name, items, count))                                                                           \
    X(binding, void, cmdb_set_compute_shader_bindless_samplers,                                                              \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, Sampler** items, uint32_t count),             \
      (cmdb, shader, name, items, count))                                                                           \
    X(binding, void, cmdb_set_compute_shader_rtas, (CommandBuffer * cmdb, ComputeShader* shader, const char* name, TLAS* tlas), \
      (cmdb, shader, name, tlas))                                                                                   \
    X(commands, void, cmdb_dispatch,                                                                                          \
      (CommandBuffer * cmdb, ComputeShader* shader, uint32_t x, uint32_t y, uint32_t z, bool nextSet),              \
      (cmdb, shader, x, y, z, nextSet))                                                                             \
    X(commands, void, cmdb_dispatch_indirect,                                                                                 \
      (CommandBuffer * cmdb, ComputeShader* shader, GraphicsBuffer* args, uint64_t offset, bool nextSet),           \
      (cmdb, shader, args, offset, nextSet))                                                                        \
    /* Graphics bindings and draws: slots 62 to 74 */                                                               \
    X(binding, void, cmdb_set_graphics_pipeline_constants,                                                                   \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const void* data), (cmdb, pipeline, data))                 \
    X(binding, void, cmdb_set_graphics_pipeline_cbuffer,                                                                     \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, ConstantBuffer* buffer),                 \
      (cmdb, pipeline, name, buffer))                                                                               \
    X(binding, void, cmdb_set_graphics_pipeline_buffer,                                                                      \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, GraphicsBuffer* buffer),                 \
      (cmdb, pipeline, name, buffer))                                                                               \
    X(binding, void, cmdb_set_graphics_pipeline_texture,                                                                     \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, Texture* texture),                       \
      (cmdb, pipeline, name, texture))                                                                              \
    X(binding, void, cmdb_set_graphics_pipeline_texture_mip,                                                                 \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, Texture* texture, uint32_t mip),         \
      (cmdb, pipeline, name, texture, mip))                                                                         \
    X(binding, void, cmdb_set_graphics_pipeline_render_texture,                                                              \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, RenderTexture* texture),                 \
      (cmdb, pipeline, name, texture))                                                                              \
    X(binding, void, cmdb_set_graphics_pipeline_sampler,                                                                     \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, Sampler* sampler),                       \
      (cmdb, pipeline, name, sampler))                                                                              \
    X(binding, void, cmdb_set_graphics_pipeline_bindless_buffers,                                                            \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, GraphicsBuffer** items, uint32_t count), \
      (cmdb, pipeline, name, items, count))                                                                         \
    X(binding, void, cmdb_set_graphics_pipeline_bindless_textures,                                                           \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, Texture** items, uint32_t count),        \
      (cmdb, pipeline, name, items, count))                                                                         \
    X(binding, void, cmdb_set_graphics_pipeline_bindless_samplers,                                                           \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, Sampler** items, uint32_t count),        \
      (cmdb, pipeline, name, items, count))                                                                         \
    X(binding, void, cmdb_set_graphics_pipeline_rtas,                                                                        \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const char* name, TLAS* tlas), (cmdb, pipeline, name, tlas)) \
    X(commands, void, cmdb_draw,                                                                                              \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, uint32_t primitiveCount, uint32_t instanceCount,           \
       EPrimitiveTopology topology, bool wireframe),                                                                \
      (cmdb, pipeline, primitiveCount, instanceCount, topology, wireframe))                                         \
    X(commands, void, cmdb_draw_indirect,                                                                                     \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, GraphicsBuffer* args, uint64_t offset,                     \
       EPrimitiveTopology topology, bool wireframe),                                                                \
      (cmdb, pipeline, args, offset, topology, wireframe))                                                          \
    /* Ray-tracing bindings, tracing and acceleration-structure builds: slots 75 to 90 */                           \
    X(binding, void, cmdb_set_rt_pipeline_constants, (CommandBuffer * cmdb, RTPipeline* pipeline, const void* data),         \
      (cmdb, pipeline, data))                                                                                       \
    X(binding, void, cmdb_set_rt_pipeline_cbuffer,                                                                           \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, ConstantBuffer* buffer),                       \
      (cmdb, pipeline, name, buffer))                                                                               \
    X(binding, void, cmdb_set_rt_pipeline_buffer,                                                                            \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, GraphicsBuffer* buffer),                       \
      (cmdb, pipeline, name, buffer))                                                                               \
    X(binding, void, cmdb_set_rt_pipeline_texture,                                                                           \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, Texture* texture),                             \
      (cmdb, pipeline, name, texture))                                                                              \
    X(binding, void, cmdb_set_rt_pipeline_texture_mip,                                                                       \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, Texture* texture, uint32_t mip),               \
      (cmdb, pipeline, name, texture, mip))                                                                         \
    X(binding, void, cmdb_set_rt_pipeline_render_texture,                                                                    \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, RenderTexture* texture),                       \
      (cmdb, pipeline, name, texture))                                                                              \
    X(binding, void, cmdb_set_rt_pipeline_sampler,                                                                           \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, Sampler* sampler),                             \
      (cmdb, pipeline, name, sampler))                                                                              \
    X(binding, void, cmdb_set_rt_pipeline_bindless_buffers,                                                                  \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, GraphicsBuffer** items, uint32_t count),       \
      (cmdb, pipeline, name, items, count))                                                                         \
    X(binding, void, cmdb_set_rt_pipeline_bindless_textures,                                                                 \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, Texture** items, uint32_t count),              \
      (cmdb, pipeline, name, items, count))                                                                         \
    X(binding, void, cmdb_set_rt_pipeline_bindless_samplers,                                                                 \
      (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, Sampler** items, uint32_t count),              \
      (cmdb, pipeline, name, items, count))                                                                         \
    X(binding, void, cmdb_set_rt_pipeline_rtas, (CommandBuffer * cmdb, RTPipeline* pipeline, const char* name, TLAS* tlas),  \
      (cmdb, pipeline, name, tlas))                                                                                 \
    X(commands, void, cmdb_trace_rays,                                                                                        \
      (CommandBuffer * cmdb, RTPipeline* pipeline, uint32_t width, uint32_t height, uint32_t depth),                \
      (cmdb, pipeline, width, height, depth))                                                                       \
    X(commands, void, cmdb_build_blas, (CommandBuffer * cmdb, BLAS* blas), (cmdb, blas))                                      \
    X(commands, void, cmdb_build_blases, (CommandBuffer * cmdb, BLAS** items, uint32_t count), (cmdb, items, count))          \
    X(commands, void, cmdb_build_tlas, (CommandBuffer * cmdb, TLAS* tlas), (cmdb, tlas))                                      \
    X(commands, void, cmdb_build_tlases, (CommandBuffer * cmdb, TLAS** items, uint32_t count), (cmdb, items, count))          \
    /* Barriers, present, time queries, labels and video encode: slots 91 to 99 */                                  \
    X(recording, void, cmdb_barrier_buffer, (CommandBuffer * cmdb, GraphicsBuffer* buffer), (cmdb, buffer))                    \
    X(recording, void, cmdb_barrier_texture, (CommandBuffer * cmdb, Texture* texture), (cmdb, texture))                        \
    X(recording, void, cmdb_present, (CommandBuffer * cmdb, RenderTexture* image, SwapChain* swapChain),                       \
      (cmdb, image, swapChain))                                                                                     \
    X(recording, void, cmdb_barrier_render_texture, (CommandBuffer * cmdb, RenderTexture* texture), (cmdb, texture))           \
    X(commands, void, cmdb_begin_time_query, (CommandBuffer * cmdb, TimeQuery* query), (cmdb, query))                         \
    X(commands, void, cmdb_end_time_query, (CommandBuffer * cmdb, TimeQuery* query), (cmdb, query))                           \
    X(recording, void, cmdb_begin_debug_label, (CommandBuffer * cmdb, const char* name, const float4* colour),                 \
      (cmdb, name, colour))                                                                                         \
    X(recording, void, cmdb_end_debug_label, (CommandBuffer * cmdb), (cmdb))                                                   \
    X(video, void, cmdb_encode_video_frame,                                                                                \
      (CommandBuffer * cmdb, VideoSession* session, Texture* source, GraphicsBuffer* bitstream),                    \
      (cmdb, session, source, bitstream))                                                                           \
    /* Pipelines: slots 100 to 105 */                                                                               \
    X(pipelines, ComputeShader*, create_compute_shader, (GraphicsDevice * device, const CompiledShader* shader),               \
      (device, shader))                                                                                             \
    X(pipelines, void, destroy_compute_shader, (ComputeShader * shader), (shader))                                             \
    X(pipelines, GraphicsPipeline*, create_graphics_pipeline,                                                                  \
      (GraphicsDevice * device, const GraphicsPipelineDesc* desc, const CompiledShader* vertex,                     \
       const CompiledShader* fragment),                                                                             \
      (device, desc, vertex, fragment))                                                                             \
    X(pipelines, void, destroy_graphics_pipeline, (GraphicsPipeline * pipeline), (pipeline))                                   \
    X(pipelines, RTPipeline*, create_rt_pipeline,                                                                              \
      (GraphicsDevice * device, const CompiledShader* raygen, const CompiledShader* miss,                           \
       const CompiledShader* closestHit),                                                                           \
      (device, raygen, miss, closestHit))                                                                           \
    X(pipelines, void, destroy_rt_pipeline, (RTPipeline * pipeline), (pipeline))                                               \
    /* Buffers, constant buffers, samplers and textures: slots 106 to 123 */                                        \
    X(resources, GraphicsBuffer*, create_buffer,                                                                               \
      (GraphicsDevice * device, uint64_t size, uint32_t stride, EBufferType type, EBufferFlags flags,               \
       const char* name),                                                                                           \
      (device, size, stride, type, flags, name))                                                                    \
    X(resources, void, destroy_buffer, (GraphicsBuffer * buffer), (buffer))                                                    \
    X(resources, void, set_buffer_data, (GraphicsBuffer * buffer, const void* src, uint64_t size, uint64_t offset),            \
      (buffer, src, size, offset))                                                                                  \
    X(resources, void*, map_buffer, (GraphicsBuffer * buffer), (buffer))                                                       \
    X(resources, void, unmap_buffer, (GraphicsBuffer * buffer), (buffer))                                                      \
    X(resources, int32_t, get_buffer_fd, (GraphicsBuffer * buffer), (buffer))                                                  \
    X(resources, uint64_t, get_buffer_allocation_size, (GraphicsBuffer * buffer), (buffer))                                    \
    X(resources, ConstantBuffer*, create_constant_buffer, (GraphicsDevice * device, uint32_t size, EConstantBufferType type),  \
      (device, size, type))                                                                                         \
    X(resources, void, destroy_constant_buffer, (ConstantBuffer * buffer), (buffer))                                           \
    X(resources, void, set_constant_buffer_data, (ConstantBuffer * buffer, const void* src, uint32_t size), (buffer, src, size)) \
    X(resources, Sampler*, create_sampler, (GraphicsDevice * device, const SamplerDesc* desc), (device, desc))                 \
    X(resources, void, destroy_sampler, (Sampler * sampler), (sampler))                                                        \
    X(resources, Texture*, create_texture,                                                                                     \
      (GraphicsDevice * device, ETextureType type, uint32_t width, uint32_t height, uint32_t depthOrLayers,         \
       uint32_t mips, bool uav, ETextureFormat format, const float4* clearColour, ETextureVideoFlags videoFlags,    \
       const char* name),                                                                                           \
      (device, type, width, height, depthOrLayers, mips, uav, format, clearColour, videoFlags, name))               \
    X(resources, void, destroy_texture, (Texture * texture), (texture))                                                        \
    X(resources, void, get_texture_size, (Texture * texture, uint32_t* width, uint32_t* height, uint32_t* depthOrLayers),      \
      (texture, width, height, depthOrLayers))                                                                      \
    X(resources, RenderTexture*, create_render_texture,                                                                        \
      (GraphicsDevice * device, ETextureType type, uint32_t width, uint32_t height, uint32_t depthOrLayers,         \
       uint32_t mips, ESampleCount samples, bool uav, ETextureFormat format, const float4* clearColour,             \
       const char* name),                                                                                           \
      (device, type, width, height, depthOrLayers, mips, samples, uav, format, clearColour, name))                  \
    X(resources, void, destroy_render_texture, (RenderTexture * texture), (texture))                                           \
    X(resources, void, get_render_texture_size,                                                                                \
      (RenderTexture * texture, uint32_t* width, uint32_t* height, uint32_t* depthOrLayers),                        \
      (texture, width, height, depthOrLayers))                                                                      \
    /* Acceleration structures: slots 124 to 131 */                                                                 \
    X(accel, BLAS*, create_blas,                                                                                           \
      (GraphicsDevice * device, GraphicsBuffer* vertices, uint32_t maxVertex, uint32_t firstVertex,                 \
       GraphicsBuffer* indices, uint32_t primitiveCount, uint32_t primitiveOffset, uint32_t vertexStride),          \
      (device, vertices, maxVertex, firstVertex, indices, primitiveCount, primitiveOffset, vertexStride))           \
    X(accel, void, destroy_blas, (BLAS * blas), (blas))                                                                    \
    X(accel, TLAS*, create_tlas, (GraphicsDevice * device, uint32_t maxInstances), (device, maxInstances))                 \
    X(accel, void, destroy_tlas, (TLAS * tlas), (tlas))                                                                    \
    X(accel, void, set_tlas_instance_blas, (TLAS * tlas, uint32_t index, BLAS* blas), (tlas, index, blas))                 \
    X(accel, void, set_tlas_instance_transform, (TLAS * tlas, uint32_t index, const float4x4* transform),                  \
      (tlas, index, transform))                                                                                     \
    X(accel, void, upload_tlas_instances, (TLAS * tlas), (tlas))                                                           \
    X(accel, GraphicsBuffer*, get_tlas_instance_buffer, (TLAS * tlas), (tlas))                                             \
    /* Time queries: slots 132 to 134 */                                                                            \
    X(queries, TimeQuery*, create_time_query, (GraphicsDevice * device), (device))                                           \
    X(queries, void, destroy_time_query, (TimeQuery * query), (query))                                                       \
    X(queries, void, get_time_query_result, (TimeQuery * query, uint64_t* begin, uint64_t* end, uint64_t* microseconds),     \
      (query, begin, end, microseconds))                                                                            \
    /* UI layer: slots 135 to 141 */                                                                                \
    X(ui, ImGuiInstance*, create_imgui, (GraphicsDevice * device, Window* window, ETextureFormat format),               \
      (device, window, format))                                                                                     \
    X(ui, void, destroy_imgui, (ImGuiInstance * imgui), (imgui))                                                        \
    X(ui, void, imgui_new_frame, (ImGuiInstance * imgui), (imgui))                                                      \
    X(ui, void, imgui_render, (ImGuiInstance * imgui), (imgui))                                                         \
    X(ui, void, cmdb_render_imgui, (CommandBuffer * cmdb, ImGuiInstance* imgui, RenderTexture* target),                 \
      (cmdb, imgui, target))                                                                                        \
    X(ui, void, imgui_release_window, (ImGuiInstance * imgui), (imgui))                                                 \
    X(ui, void, imgui_set_window, (ImGuiInstance * imgui, Window* window), (imgui, window))                             \
    /* Video encode: slots 142 to 149 */                                                                            \
    X(video, VideoSession*, create_video_session,                                                                          \
      (GraphicsDevice * device, uint32_t width, uint32_t height, uint32_t bitrate, uint32_t frameRate,              \
       uint32_t gopSize),                                                                                           \
      (device, width, height, bitrate, frameRate, gopSize))                                                         \
    X(video, void, destroy_video_session, (VideoSession * session), (session))                                             \
    X(video, uint32_t, get_video_encoded_size, (VideoSession * session), (session))                                        \
    X(video, const uint8_t*, get_video_session_header, (VideoSession * session, uint32_t* size), (session, size))          \
    X(video, void, set_video_bitrate, (VideoSession * session, uint32_t bitrate), (session, bitrate))                      \
    X(video, void, set_video_frame_rate, (VideoSession * session, uint32_t frameRate), (session, frameRate))               \
    X(video, void, force_video_idr, (VideoSession * session), (session))                                                   \
    X(video, bool, video_next_frame_is_idr, (VideoSession * session), (session))

// Operations beyond the 150 slots, in a second block of the table after them: each has a front
// and a vk_backend implementation under its name exactly like a slot, but the 150 slots keep
// their numbers and their count. New operations are appended here, never to the list above.
// - get_compute_limits: what one storage-buffer binding may cover and one dispatch may launch.
// - cmdb_set_compute_shader_buffer_range: binds bytes [offset, offset + size) of a buffer, so
//   that a buffer larger than one binding may cover is reached through windows of it. The
//   offset must be a multiple of the limits' offset alignment and the size at most their range;
//   a window that breaks either, or leaves the buffer, is reported and nothing is bound.
// - cmdb_set_compute_shader_render_texture_unorm: binds a render texture through a view that
//   reads the stored values without colour-space decoding (an sRGB texel reads its stored bytes
//   divided by 255); other formats read as through cmdb_set_compute_shader_render_texture.
// - cmdb_draw_indexed_indirect_count: an indexed draw of the records in `draw` (pipeline_desc.h),
//   as many as the count buffer holds, at most maxDraws. The pipeline's vertex streams are bound
//   from `draw`; a missing buffer, a stream count other than the pipeline's or a stride below 20
//   or not a multiple of 4 is reported and nothing is drawn; a device without indirect draw
//   counts reports too.
// - is_cpu_device: whether the device is a CPU implementation (its memory is host memory), for
//   the libraries that share buffers with the device and pick their own device by its kind.
// - cmdb_update_buffer: writes `size` bytes of `src` into `buffer` at `offset`, ordered with the
//   recorded GPU work: the bytes are captured into the upload ring at once, and the copy waits
//   for every command recorded before it and is waited for by every command after it. A range
//   outside the buffer is reported and nothing is written.
// - cmdb_barrier_all: every command recorded after it waits for every command recorded before
//   it, their memory writes made visible: work recorded on either side is ordered as if it were
//   two submissions waited for one after the other (images recorded into one command buffer).
// - cmdb_set_compute_shader_render_textures_unorm: binds `count` render textures to elements 0
//   to count - 1 of an array binding, each through the view of
//   cmdb_set_compute_shader_render_texture_unorm. Counts as the bindless operations do: 0 binds
//   nothing, a null item is reported and nothing is bound.
// - get_raster_limits: the rasteriser's sub-pixel precision and whether it samples at the
//   standard locations (all zeros for no device).
// - get_blas_size: the bytes of device memory a BLAS holds (its structure's storage and its build
//   scratch); 0 for none.
// - cmdb_copy_blas: a copy of the structure `source` holds (as its last build recorded before
//   left it) into `destination`, which must hold at least the source's storage: a BLAS created
//   with the source's description does. The copy waits for the builds and copies recorded
//   before it, and the builds, traces and shaders after it wait for the copy. A destination
//   too small is reported and nothing is copied.
// - cmdb_set_tlas_instance_blas: writes the BLAS reference of instance `index` into the TLAS's
//   GPU copy of its instance records, as set_tlas_instance_blas writes the staged one, ordered
//   with the recorded GPU work like cmdb_update_buffer (the next build of the TLAS reads it). The
//   staged records are left as they are (an upload after it writes them over the GPU copy at the
//   next build). An index beyond the capacity is reported and nothing is written.
// - get_buffer_address: the address programs reach a buffer made with EBufferFlags::DeviceAddress
//   through (GL_EXT_buffer_reference), so that they may read and write it past the range one
//   storage binding covers; 0, reported, for a buffer made without the flag.
// - cmdb_dispatch_rows: `groups` workgroups of a program that takes its flat group index from
//   its row (QEL_FLAT_GROUP(gl_WorkGroupID.z)), as the grid (x, height, rows): rows of x groups
//   as wide as the device launches along x, kDispatchRowGroups at most (dispatch_rows), so that
//   no count the engine's buffers allow passes the device's group count; y is the caller's
//   (views, passes; 1 for none). The last row may run past `groups`: the program ends there.
//   Within one row the grid is (groups, height, 1), as cmdb_dispatch(groups, height, 1) records.
//   Refused like cmdb_dispatch, with its name.
#define QEL_GRAPHICS_API_EXTRA_OPS(X)                                                                               \
    X(device, ComputeLimits, get_compute_limits, (GraphicsDevice * device), (device))                               \
    X(binding, void, cmdb_set_compute_shader_buffer_range,                                                          \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, GraphicsBuffer* buffer, uint64_t offset,      \
       uint64_t size),                                                                                              \
      (cmdb, shader, name, buffer, offset, size))                                                                   \
    X(binding, void, cmdb_set_compute_shader_render_texture_unorm,                                                  \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, RenderTexture* texture),                      \
      (cmdb, shader, name, texture))                                                                                \
    X(commands, void, cmdb_draw_indexed_indirect_count,                                                             \
      (CommandBuffer * cmdb, GraphicsPipeline* pipeline, const IndexedIndirectDraw* draw,                           \
       EPrimitiveTopology topology, bool wireframe),                                                                \
      (cmdb, pipeline, draw, topology, wireframe))                                                                  \
    X(device, bool, is_cpu_device, (GraphicsDevice * device), (device))                                             \
    X(recording, void, cmdb_update_buffer,                                                                          \
      (CommandBuffer * cmdb, GraphicsBuffer* buffer, uint64_t offset, const void* src, uint64_t size),              \
      (cmdb, buffer, offset, src, size))                                                                            \
    X(recording, void, cmdb_barrier_all, (CommandBuffer * cmdb), (cmdb))                                            \
    X(binding, void, cmdb_set_compute_shader_render_textures_unorm,                                                 \
      (CommandBuffer * cmdb, ComputeShader* shader, const char* name, RenderTexture** textures, uint32_t count),    \
      (cmdb, shader, name, textures, count))                                                                        \
    X(device, RasterLimits, get_raster_limits, (GraphicsDevice * device), (device))                                 \
    X(accel, uint64_t, get_blas_size, (BLAS * blas), (blas))                                                        \
    X(accel, void, cmdb_copy_blas, (CommandBuffer * cmdb, BLAS* source, BLAS* destination),                         \
      (cmdb, source, destination))                                                                                  \
    X(accel, void, cmdb_set_tlas_instance_blas, (CommandBuffer * cmdb, TLAS* tlas, uint32_t index, BLAS* blas),     \
      (cmdb, tlas, index, blas))                                                                                    \
    X(resources, uint64_t, get_buffer_address, (GraphicsBuffer * buffer), (buffer))                                \
    X(commands, void, cmdb_dispatch_rows,                                                                           \
      (CommandBuffer * cmdb, ComputeShader* shader, uint32_t groups, uint32_t height, bool nextSet),                \
      (cmdb, shader, groups, height, nextSet))

namespace qel {
inline constexpr uint32_t kGraphicsApiSlotCount = 150;
inline constexpr uint32_t kGraphicsApiExtraSlotCount = 14;
}
