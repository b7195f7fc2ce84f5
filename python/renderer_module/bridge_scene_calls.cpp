#include "python/renderer_module/bridge_scene_calls.h"

#include "core/log.h"
#include "renderer/rendering_server.h"

namespace qel::bridge_scene {

// TODO: the interop transform component (environments, rigid and deformable slots) and picking
// are not in the rendering server yet: until they are, one environment is rendered as loaded, and
// ray and pixel queries miss.

bool loaded(RenderingServer& server) { return server.scene_instance() != nullptr; }

bool load(RenderingServer& server, const char* path) { return server.load_scene(path); }

bool unload(RenderingServer& server) { return server.unload_scene(); }

void bind_interop_buffers(RenderingServer& server, const BridgeSceneBuffers& buffers, const SceneReference*, uint32_t) {
    server.interop_readback().bind_color_buffer(buffers.colorBuffer, buffers.colorBufferSize);
}

void unbind_interop_buffers(RenderingServer& server) { server.interop_readback().bind_color_buffer(nullptr, 0); }

void set_current_env(RenderingServer&, uint32_t) {}
uint32_t current_env(RenderingServer&) { return 0; }
void mark_dirty(RenderingServer&) {}
uint32_t env_map_count(RenderingServer& server) { return server.renderer().rendering_scene().env_map_count(); }

uint32_t deform_object_count(RenderingServer&) { return 0; }
bool set_active_triangles(RenderingServer&, uint32_t, uint32_t) { return false; }

bool trace_ray(RenderingServer&, const float3&, const float3&, const float2&, float3&, SceneReference&) {
    return false;
}
bool pick_pixel(RenderingServer&, uint32_t, const uint2&, float3&, SceneReference&) { return false; }

}  // namespace qel::bridge_scene
