/*
 * Checks the values of a ray or pixel query, and answers one with a single compute dispatch whose
 * result is copied back to the CPU. The two check functions stand apart from the class: neither
 * pick_pixel nor trace_ray calls them, so a caller that wants its values checked must do that
 * first. Both query methods reset the output to a miss, pack their own constants and hand over to
 * run, which binds, dispatches, waits and reads back. Queries share one result buffer and one
 * readback buffer, so they must run one after another. Until init has made these and the
 * pipelines, a query returns false.
 */
#include "renderer/scene_picking.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/camera_set.h"
#include "renderer/library_programs.h"
#include "renderer/passes/scene_bindings.h"

namespace qel {

namespace {

bool finite3(const float3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// False, with the reason written where one is asked for.
bool refuse(QueryRefusal* refusal, const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
bool refuse(QueryRefusal* refusal, const char* format, ...) {
    // A caller that passes no refusal still gets its false, and the formatting is skipped.
    if (refusal == nullptr) return false;
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the sentence to the 192-byte array, so at most 191 characters and the
    // terminator are kept.
    std::vsnprintf(refusal->text, sizeof refusal->text, format, args);
    va_end(args);
    return false;
}

}  // namespace

// The tests run in a fixed order and the first that fails supplies the reason. Finiteness comes
// before the comparisons because a NaN compares false with everything: a NaN direction would pass
// the zero test, and a NaN range would pass both range tests.
bool ray_query_valid(const float3& origin, const float3& direction, const float2& range, QueryRefusal* refusal) {
    if (!finite3(origin))
        return refuse(refusal, "The ray's origin (%g, %g, %g) is not finite.", origin.x, origin.y, origin.z);
    if (!finite3(direction)) {
        return refuse(refusal, "The ray's direction (%g, %g, %g) is not finite.", direction.x, direction.y,
                      direction.z);
    }
    // Exact comparison: (0, -0, 0) is refused too, while a tiny direction such as (1e-20, 0, 0)
    // passes. The length is not normalised here.
    if (direction.x == 0.0f && direction.y == 0.0f && direction.z == 0.0f)
        return refuse(refusal, "The ray's direction is (0, 0, 0): a ray needs a direction of non-zero length.");
    if (!std::isfinite(range.x) || !std::isfinite(range.y))
        return refuse(refusal, "The ray's range (%g, %g) is not finite.", range.x, range.y);
    if (range.x < 0.0f) return refuse(refusal, "The ray's range (%g, %g) starts below 0.", range.x, range.y);
    // Equal ends pass, so (0, 0) and (5, 5) are valid ranges; (5, 2) is refused.
    if (range.x > range.y) return refuse(refusal, "The ray's range (%g, %g) ends before it starts.", range.x, range.y);
    return true;
}

bool pixel_query_valid(const CameraSet& cameras, uint32_t cameraIndex, const uint2& pixel, QueryRefusal* refusal) {
    // kMainCameraIndex is tested first because it lies outside the numbered cameras and would
    // otherwise fail the count test. With 2 cameras, 0, 1 and kMainCameraIndex pass and 2 is
    // refused. This must precede the camera lookup below, which uses the index.
    if (cameraIndex != kMainCameraIndex && cameraIndex >= cameras.count()) {
        return refuse(refusal, "Invalid camera index %u, only %u cameras in the scene.", cameraIndex,
                      cameras.count());
    }
    const uint2 size = cameras.camera(cameraIndex).resolution();
    // The coordinates are unsigned, so the upper bounds are enough. In a 1920 x 1080 image, (1919,
    // 1079) is the last valid pixel and (1920, 0) is refused; an image with a zero side refuses
    // every pixel.
    if (pixel.x < size.x && pixel.y < size.y) return true;
    if (cameraIndex == kMainCameraIndex) {
        return refuse(refusal, "The pixel (%u, %u) is outside the main camera's image of %u x %u.", pixel.x, pixel.y,
                      size.x, size.y);
    }
    return refuse(refusal, "The pixel (%u, %u) is outside camera %u's image of %u x %u.", pixel.x, pixel.y,
                  cameraIndex, size.x, size.y);
}

void ScenePicking::init(GraphicsDevice* device) {
    // A repeated init first gives up the buffers and pipelines of the earlier one, whose pointers
    // would otherwise be overwritten.
    release();
    // Must be stored before reload_shaders, which creates the pipelines from mDevice.
    mDevice = device;
    reload_shaders();
    // Two buffers of one record each: the shader writes the GPU one, and run copies it into the
    // readback one, which the CPU maps.
    mResultBuffer = GraphicsAPI::create_buffer(device, sizeof(RayCastResult), sizeof(RayCastResult), EBufferType::GPU,
                                               EBufferFlags::None, "Scene Picking Result");
    mReadbackBuffer = GraphicsAPI::create_buffer(device, sizeof(RayCastResult), sizeof(RayCastResult),
                                                 EBufferType::Readback, EBufferFlags::None, "Scene Picking Readback");
}

void ScenePicking::release() {
    if (mResultBuffer != nullptr) GraphicsAPI::destroy_buffer(mResultBuffer);
    if (mReadbackBuffer != nullptr) GraphicsAPI::destroy_buffer(mReadbackBuffer);
    mResultBuffer = nullptr;
    mReadbackBuffer = nullptr;
    release_compute_pipeline(mTracePipeline);
    release_compute_pipeline(mPickPipeline);
}

// Replaces the pipelines alone and keeps the buffers. It uses the device stored by init, so init
// has to come first.
void ScenePicking::reload_shaders() {
    release_compute_pipeline(mTracePipeline);
    release_compute_pipeline(mPickPipeline);
    mTracePipeline = create_library_compute(mDevice, kTraceRayShaderIndex);
    mPickPipeline = create_library_compute(mDevice, kPickPixelShaderIndex);
}

bool ScenePicking::pick_pixel(const PickingQuery& query, RayCastResult& out) {
    // Reset before any early return, so a refused or failed query leaves entityIndex at
    // kNoEntityIndex and no stale hit.
    out = RayCastResult{};
    // run does not test the camera buffer, since a given ray has no use for it, so the pick has to
    // do so itself.
    if (query.cameraBuffer == nullptr) return false;
    // 12 bytes in the order camera index, x, y; the shader's constant block has to match.
    const uint32_t constants[3] = {query.cameraIndex, query.pixel.x, query.pixel.y};
    return run(query, mPickPipeline, constants, sizeof constants, out);
}

bool ScenePicking::trace_ray(const PickingQuery& query, RayCastResult& out) {
    out = RayCastResult{};
    // 32 tightly packed bytes: origin at 0, direction at 12, range at 24. No padding follows the
    // three-component vectors, so the shader must read them at these offsets.
    const float constants[8] = {query.origin.x,    query.origin.y,    query.origin.z, query.direction.x,
                                query.direction.y, query.direction.z, query.range.x,  query.range.y};
    return run(query, mTracePipeline, constants, sizeof constants, out);
}

bool ScenePicking::run(const PickingQuery& query, ComputeShader* pipeline, const void* constants, uint32_t size,
                       RayCastResult& out) {
    // Without a TLAS (and the buffers it was built from) there is nothing to bind: a miss, and
    // nothing is recorded.
    if (query.tlas == nullptr || query.vertices == nullptr || query.meshlets == nullptr ||
        query.instances == nullptr || query.entities == nullptr || pipeline == nullptr ||
        mResultBuffer == nullptr || mReadbackBuffer == nullptr || query.queue == nullptr || query.cmdb == nullptr) {
        return false;
    }
    CommandBuffer* cmdb = query.cmdb;
    // Drops whatever the command buffer held, so it must not carry other work that is still to be
    // submitted.
    GraphicsAPI::reset_command_buffer(cmdb);
    GraphicsAPI::cmdb_set_compute_shader_constants(cmdb, pipeline, constants, size);
    // The pipeline pointer tells the two kinds of query apart. A pick also needs the cameras and,
    // where given, the textures and samplers; a given ray needs neither.
    if (pipeline == mPickPipeline) {
        GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_CameraBuffer", query.cameraBuffer);
        if (query.textures != nullptr) {
            bind_textures_2d(cmdb, pipeline, *query.textures);
            GraphicsAPI::cmdb_set_compute_shader_bindless_samplers(cmdb, pipeline, "_BindlessSamplers",
                                                                   query.textures->samplers,
                                                                   query.textures->samplersCount);
        }
    }
    GraphicsAPI::cmdb_set_compute_shader_rtas(cmdb, pipeline, "_SceneRTAS", query.tlas);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_VertexBuffer", query.vertices);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_MeshletBuffer", query.meshlets);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_InstanceBuffer", query.instances);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_EntityBuffer", query.entities);
    GraphicsAPI::cmdb_set_compute_shader_buffer(cmdb, pipeline, "_RayCastResBufferRW", mResultBuffer);
    GraphicsAPI::cmdb_dispatch(cmdb, pipeline, 1, 1, 1, true);
    // The copy must see what the dispatch wrote, so the barrier stands between them.
    GraphicsAPI::cmdb_barrier_buffer(cmdb, mResultBuffer);
    GraphicsAPI::cmdb_copy_buffer(cmdb, mResultBuffer, 0, mReadbackBuffer, 0, sizeof(RayCastResult));
    // Blocks the calling thread until the GPU is done. Mapping earlier could read the result of a
    // previous query, as the buffers are reused.
    GraphicsAPI::submit_and_wait(query.queue, cmdb);
    const void* mapped = GraphicsAPI::map_buffer(mReadbackBuffer);
    // When mapping fails, `out` keeps the miss set by the caller and the query returns false.
    if (mapped != nullptr) std::memcpy(&out, mapped, sizeof out);
    GraphicsAPI::unmap_buffer(mReadbackBuffer);
    return mapped != nullptr;
}

}  // namespace qel
