/*
 * Forwards the bridge's scene requests to the rendering server and the components reached through
 * it, keeping no state of its own. Most calls pass arguments and results straight through. Binding
 * first repacks the caller's plain array into the engine's list type, and setting the active
 * triangles writes into the scene's geometry record directly.
 */
#include "python/renderer_module/bridge_scene_calls.h"

#include <algorithm>

#include "core/scratch_scope.h"
#include "core/vector.h"
#include "renderer/rendering_server.h"

namespace qel::bridge_scene {

bool loaded(RenderingServer& server) { return server.scene_instance() != nullptr; }

bool load(RenderingServer& server, const char* path) { return server.load_scene(path); }

bool unload(RenderingServer& server) { return server.unload_scene(); }

void bind_interop_buffers(RenderingServer& server, const BridgeSceneBuffers& buffers, const SceneReference* references,
                          uint32_t referenceCount) {
    // Declared before the list so that it is destroyed after it: the list's storage comes from
    // this scope's allocator.
    ScratchScope scope;
    Vector<SceneReference> list(*scope.allocator());
    list.resize(referenceCount);
    // With a count of 0 the pointer is never read, so it may be null.
    for (uint32_t i = 0; i < referenceCount; ++i) list[i] = references[i];
    server.bind_interop_buffers(buffers, list);
}

void unbind_interop_buffers(RenderingServer& server) {
    // The components let go of every buffer before the bridge destroys them.
    server.interop_transform().bind_buffers(BridgeSceneBuffers{});
    server.interop_readback().bind_color_buffer(nullptr, 0);
}

void set_current_env(RenderingServer& server, uint32_t env) { server.interop_transform().set_current_env(env); }
uint32_t current_env(RenderingServer& server) { return server.interop_transform().current_env(); }
void mark_dirty(RenderingServer& server) { server.interop_transform().mark_dirty(); }
uint32_t env_map_count(RenderingServer& server) { return server.renderer().rendering_scene().resources().env_map_count(); }

uint32_t deform_object_count(RenderingServer& server) { return server.interop_transform().deform_object_count(); }

bool set_active_triangles(RenderingServer& server, uint32_t deformIdx, uint32_t count) {
    InteropTransformComponent& interop = server.interop_transform();
    // deformIdx counts deformable objects from 0, and the offset moves it into the component's
    // entity numbering: with an offset of 6, object 2 looks up entry 8.
    const uint32_t entity = interop.entity_instance(deformIdx + interop.deform_entity_offset());
    RenderingScene& scene = server.renderer().rendering_scene();
    // Both tests must come before the record is fetched, so an unmapped or out-of-range entity
    // changes nothing.
    if (entity == kUnmappedSlot || entity >= scene.geometry().entity_count()) return false;
    auto& record = scene.geometry().entity(entity);
    // With a maximum of 500, a count of 800 stores 500 and a count of 200 stores 200. The maximum
    // itself is left alone, so a later call can raise the active count again.
    record.activeTriangleCount = std::min(record.meshWords[1], count);  // word 1: the maximum triangle count
    return true;
}

bool trace_ray(RenderingServer& server, const float3& origin, const float3& direction, const float2& range,
               float3& position, SceneReference& reference) {
    return server.trace_ray(origin, direction, range, position, reference);
}

bool pick_pixel(RenderingServer& server, uint32_t camera, const uint2& pixel, float3& position,
                SceneReference& reference) {
    return server.pick_pixel(camera, pixel, position, reference);
}

}  // namespace qel::bridge_scene
