// ScenePicking: one ray against the scene's top-level acceleration structure per query, traced by
// a compute program (113: a given ray, 114: through a camera's pixel), submitted, waited for and
// read back as a 16-byte RayCastResult. The ray meets the faces the images show: the back of a
// face is passed over unless its material is double-sided. A query without a TLAS (a scene of lights, environment
// maps or splats only) is a miss and records nothing.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/math_types.h"
#include "gpu/gpu_types.h"

namespace qel {

class CameraSet;
class Allocator;
struct SceneBindings;

inline constexpr uint32_t kTraceRayShaderIndex = 113;
inline constexpr uint32_t kPickPixelShaderIndex = 114;
inline constexpr uint32_t kNoEntityIndex = 0xFFFFFFFFu;

// The GPU result (shaders/include/ray_cast_result.glsl).
struct RayCastResult {
    float3 position{0, 0, 0};              // world space
    uint32_t entityIndex = kNoEntityIndex;  // the TLAS instance index of the hit
};
static_assert(sizeof(RayCastResult) == 16);

// What a query works on: the server's queue and command buffer, the scene's TLAS (null when the
// scene has none) with the vertex, meshlet, instance and entity buffers it was built from (the
// query reads a hit triangle's corners and material sidedness there, to pass over the faces the
// images do not show) and, for a pick, its camera buffer "CamBuff" and the scene's bindless 2D
// table and samplers, which hold a distorted camera's table (the pick maps its pixel through
// the lens as the graded image does).
struct PickingQuery {
    CommandQueue* queue = nullptr;
    CommandBuffer* cmdb = nullptr;
    TLAS* tlas = nullptr;
    GraphicsBuffer* vertices = nullptr;   // "_VertexBuffer"
    GraphicsBuffer* meshlets = nullptr;   // "_MeshletBuffer"
    GraphicsBuffer* instances = nullptr;  // "_InstanceBuffer"
    GraphicsBuffer* entities = nullptr;   // "_EntityBuffer"
    GraphicsBuffer* cameraBuffer = nullptr;
    const SceneBindings* textures = nullptr;
    uint32_t cameraIndex = 0;  // 0xFFFFFFFF: the main camera
    uint2 pixel{0, 0};
    float3 origin{0, 0, 0};
    float3 direction{0, 0, 0};
    float2 range{0, 0};
};

// Why a query's values were refused: one sentence naming the value and the limit it breaks.
struct QueryRefusal {
    char text[192] = {};
};

// Input checks of the server's queries (untrusted caller values): a ray needs a finite origin, a
// finite non-zero direction and a finite range with 0 <= min <= max; a pixel needs a camera below
// the count (or the main camera) and a pixel inside that camera's resolution. False, with the
// reason in `refusal` when one is given ("Invalid camera index 7, only 2 cameras in the scene."),
// when the values describe no query.
bool ray_query_valid(const float3& origin, const float3& direction, const float2& range,
                     QueryRefusal* refusal = nullptr);
bool pixel_query_valid(const CameraSet& cameras, uint32_t cameraIndex, const uint2& pixel,
                       QueryRefusal* refusal = nullptr);

class ScenePicking {
public:
    explicit ScenePicking(Allocator& allocator) : mAllocator(&allocator) {}
    ~ScenePicking() = default;
    ScenePicking(const ScenePicking&) = delete;
    ScenePicking& operator=(const ScenePicking&) = delete;

    // Keeps the device, (re)creates the two pipelines and the result and readback buffers.
    void init(GraphicsDevice* device);
    void release();
    void reload_shaders();

    // True when the query ran (a miss included); false, `out` a miss, when nothing could be
    // recorded (no TLAS, pipeline or buffer).
    bool pick_pixel(const PickingQuery& query, RayCastResult& out);
    bool trace_ray(const PickingQuery& query, RayCastResult& out);

private:
    bool run(const PickingQuery& query, ComputeShader* pipeline, const void* constants, uint32_t size,
             RayCastResult& out);

    Allocator* mAllocator;
    GraphicsDevice* mDevice = nullptr;
    ComputeShader* mTracePipeline = nullptr;
    ComputeShader* mPickPipeline = nullptr;
    GraphicsBuffer* mResultBuffer = nullptr;
    GraphicsBuffer* mReadbackBuffer = nullptr;
};

}  // namespace qel
