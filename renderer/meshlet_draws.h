// The vertex path of the raster passes that draw scene meshlets (forward, visibility, debug):
// classification writes one MeshletDraw record per run of meshlets it keeps (consecutive instance
// records of one entity and material whose meshlets follow each) batch after batch, into a
// draw buffer, and one draw count per batch; a batch is then one indexed indirect draw over two
// vertex streams, the scene's vertices (per vertex) and the draw buffer itself (per instance:
// each record's first instance is its own index, so its vertices read it once per draw), and a
// third stream of stride 0 over the view's camera record, which classification writes once a view
// behind the records. The locations are those of shaders/include/raster_vertex.glsl.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/math_types.h"
#include "gpu/gpu_types.h"
#include "gpu/pipeline_desc.h"

namespace qel {

namespace scene_gpu {

// shaders/include/meshlet_draw.glsl
struct MeshletDraw {
    uint32_t indexCount;     // 0: 192 x the run's meshlets (culled: 3 x its surviving triangles)
    uint32_t instanceCount;  // 4: 1
    uint32_t firstIndex;     // 8: the run's first meshlet x 192 (culled: its first survivor's index)
    int32_t vertexOffset;    // 12: 0 (a span's copies of a dynamic mesh: where they moved its vertices)
    uint32_t firstInstance;  // 16: the record's own index
    uint32_t materialIndex;  // 20
    uint32_t instanceIndex;  // 24: the run's first instance record
    uint32_t entityIndex;    // 28
    float4 objectToWorld[3];  // 32: columns 0-2 of EntityData's (rows as stored)
    float4 worldToObject[3];  // 80: rows 0-2
};
static_assert(sizeof(MeshletDraw) == 128);
static_assert(offsetof(MeshletDraw, objectToWorld) == 32);

// The view's camera as the forward programs without textures read it (stream 2, the same record
// for every draw of the view): what every record of the view would otherwise repeat.
struct MeshletDrawCamera {
    float4 rotation[3];    // 0: rows 0-2 of the view camera's rotation (xyz), its position in w
    float4 projection[4];  // 48: the view camera's projection, rows
};
static_assert(sizeof(MeshletDrawCamera) == 112);

// "Meshlet Bounds" ("_MeshletBoundsBuffer"), one per meshlet of the scene's index array, in object
// space (shaders/include/meshlet_bounds.glsl): a sphere holding every triangle, and a cone
// holding every triangle's normal (angle to the axis at most asin(coneCutoff), below 90 degrees).
// A negative radius: never culled (a dynamic mesh's triangles are not known here); a cone cutoff
// above 1: no back-face test (normals too spread, or none).
struct MeshletBounds {
    float3 center{0.0f, 0.0f, 0.0f};
    float radius = -1.0f;
    float3 coneAxis{0.0f, 0.0f, 0.0f};
    float coneCutoff = 2.0f;
};
static_assert(sizeof(MeshletBounds) == 32);

}  // namespace scene_gpu

struct MeshVertex;

// The bounds of the 64 triangles of one meshlet (`indices`: its 192 indices into `vertices`).
// Triangles without area draw nothing and count for nothing; a meshlet of only those is never
// culled. Both are made a little larger than exact, so that rounding on the GPU cannot remove a
// triangle that draws a pixel.
scene_gpu::MeshletBounds meshlet_bounds(const MeshVertex* vertices, const uint32_t* indices);

inline constexpr uint32_t kMeshletDrawBatches = 4;
inline constexpr uint32_t kMeshletDrawBytes = sizeof(scene_gpu::MeshletDraw);
inline constexpr uint32_t kMeshletDrawCameraBytes = sizeof(scene_gpu::MeshletDrawCamera);
inline constexpr uint32_t kMeshletDrawCountBytes = 4 * kMeshletDrawBatches;
inline constexpr uint32_t kMeshVertexBytes = 48;  // MeshVertex: position, normal, uv, tangent, colour
// The culled index buffer's room for one instance record of one view: its 64 triangles' indices.
inline constexpr uint32_t kCulledIndexBytes = 3 * 64 * 4;
// With a triangle map (ClassificationParams::triangleMap), one word more for each of them, behind
// every view's indices.
inline constexpr uint32_t kTriangleMapBytes = 64 * 4;

// The bytes of a draw buffer for `views` views of `instances` instance records (at least one
// record's room a view, so that a scene without instances still has a buffer): the views' records,
// then their camera records (meshlet_draw_camera_offset).
inline uint64_t meshlet_draw_buffer_bytes(uint32_t views, uint32_t instances) {
    return uint64_t(views) * ((instances > 0 ? instances : 1u) * uint64_t(kMeshletDrawBytes) + kMeshletDrawCameraBytes);
}
// What a draw buffer and a culled index buffer are made with: the scatter writes them through their
// addresses; the draws read the one as indirect records and per-instance vertices, the other as
// their index buffer.
inline constexpr EBufferFlags kMeshletDrawBufferFlags =
    EBufferFlags::Indirect | EBufferFlags::Vertex | EBufferFlags::DeviceAddress;
inline constexpr EBufferFlags kCulledIndexBufferFlags = EBufferFlags::Index | EBufferFlags::DeviceAddress;
// Where view v's camera record starts in such a buffer of `views` views.
inline uint64_t meshlet_draw_camera_offset(uint32_t views, uint32_t instances, uint32_t v) {
    return uint64_t(views) * (instances > 0 ? instances : 1u) * kMeshletDrawBytes + uint64_t(v) * kMeshletDrawCameraBytes;
}

// The buffers of one frame's meshlet draws and where each batch's records start. Views
// classified together share one draw buffer and one count buffer: view v's records start at
// record v x instance count (in its batchFirst) and its counts at count 4 v (countsFirst); a
// record's first instance is its slot in the whole buffer. The scatter writes the records, the
// camera records and the culled indices through the buffers' device addresses (made with
// EBufferFlags::DeviceAddress), so no storage binding's range caps them: a buffer is capped only
// by the device's largest allocation (meshlet_draw_buffer_limit).
//
// With `culledIndices`, classification also removes the triangles that cannot draw a pixel and
// writes the survivors' indices there (view v's from index v x instance count x 192, in the
// original order); the draw records then count and start in that buffer, which the draws take
// as their index buffer. Only draws that do not number triangles through gl_PrimitiveID (the
// forward draws) take culled indices.
struct MeshletDrawBuffers {
    GraphicsBuffer* vertices = nullptr;  // the scene's vertex records
    GraphicsBuffer* meshlets = nullptr;  // the scene's meshlet indices
    GraphicsBuffer* culledIndices = nullptr;  // instance count x kCulledIndexBytes a view, or none
    GraphicsBuffer* draws = nullptr;     // meshlet_draw_buffer_bytes of the views classified together
    uint64_t cameraOffset = 0;           // the view's camera record in `draws` (meshlet_draw_camera_offset)
    GraphicsBuffer* counts = nullptr;    // kMeshletDrawCountBytes (a view): one count per batch
    uint32_t batchFirst[kMeshletDrawBatches] = {};  // first record of each batch
    uint32_t batchSize[kMeshletDrawBatches] = {};   // instance records of each batch: the most it draws
    uint32_t countsFirst = 0;                       // the first batch's count in `counts`
};

// The most bytes one draw buffer, culled index buffer or classification buffer of views classified
// together may take on `device`: its largest allocation.
uint64_t meshlet_draw_buffer_limit(GraphicsDevice* device);

// What a raster program reads of the meshlet vertex input besides the position and objectToWorld
// (shaders/include/raster_vertex.glsl): a pipeline declares only the attributes its program reads.
enum EMeshletInputs : uint32_t {
    kMeshletInputShading = 1,   // normal, material, worldToObject (locations 4-8)
    kMeshletInputSurface = 2,   // texture coordinates and tangent (9, 10)
    kMeshletInputInstance = 4,  // the draw's first instance record (11)
    kMeshletInputColour = 8,    // the vertex colour (12)
    kMeshletInputCamera = 16,   // the view's camera record (9-15; without Surface, Instance, Colour, FirstIndex)
    kMeshletInputFirstIndex = 32,  // the draw's first index (13)
};

// Sets the three vertex streams and the attributes of `inputs` (EMeshletInputs) on a pipeline
// description. The position and the normal are fetched as four floats (the next field's first
// word fills w; the programs read xyz): drivers that fetch vertex elements lane by lane load a
// 16-byte element in one access. The camera shares its locations with the surface, instance and
// colour and first-index inputs: a selection of both is reported, and only the rest is declared.
void set_meshlet_vertex_input(GraphicsPipelineDesc& desc, uint32_t inputs);

// The draw buffers for classification's one-batch form of one view: every record in batch 0,
// from slot 0.
inline MeshletDrawBuffers one_batch_draw_buffers(GraphicsBuffer* vertices, GraphicsBuffer* meshlets,
                                                 GraphicsBuffer* draws, GraphicsBuffer* counts, uint32_t instances) {
    MeshletDrawBuffers b;
    b.vertices = vertices;
    b.meshlets = meshlets;
    b.draws = draws;
    b.cameraOffset = meshlet_draw_camera_offset(1, instances, 0);
    b.counts = counts;
    b.batchSize[0] = instances;
    return b;
}

// Records the draw of batch `batch` with a pipeline made with set_meshlet_vertex_input (its
// bindings set by the caller); nothing for a batch without instance records.
void draw_meshlet_batch(CommandBuffer* cmdb, GraphicsPipeline* pipeline, const MeshletDrawBuffers& buffers,
                        uint32_t batch);

}  // namespace qel
