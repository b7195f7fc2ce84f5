/*
 * Computes a bounding sphere and normal cone for one meshlet, declares the vertex input of the
 * pipelines that draw meshlets, and records the indirect draw of one batch. The last two must
 * agree on three streams: mesh vertices, draw records stepped per instance, and one camera record.
 * The draw records also serve as indirect arguments, so a change to their layout touches both
 * functions.
 */
#include "renderer/meshlet_draws.h"

#include <algorithm>
#include <cmath>

#include "asset_system/db/mesh_asset.h"
#include "core/log.h"
#include "gpu/graphics_api.h"
#include "renderer/rendering_scene_records.h"

namespace qel {

using scene_gpu::kMeshletTriangles;

namespace {

struct Vec {
    double x, y, z;
};
Vec sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec of(const float3& p) { return {p.x, p.y, p.z}; }

// Margins: the sphere grows by a relative 1e-5 (plus 1e-6), the cone by 0.01 radians (about 0.6
// degrees), far above float rounding of the transforms and the rasteriser's edge tests.
constexpr double kRadiusScale = 1.0 + 1e-5;
// At radius 0.001 the relative growth is only 1e-8, so this absolute part carries the margin; at
// radius 10 the relative 1e-4 does.
constexpr double kRadiusAdd = 1e-6;
constexpr double kConeMargin = 0.01;
constexpr double kHalfPi = 1.5707963267948966;

}  // namespace

// Stream 0 steps by kMeshVertexBytes, so a struct of another size would make the GPU read vertices
// from wrong offsets.
static_assert(sizeof(MeshVertex) == kMeshVertexBytes);

// Reads 3 x kMeshletTriangles indices whatever the meshlet holds, so a shorter one must be padded
// with valid indices, for example degenerate triangles. An early return leaves the fields not yet
// set at their defaults.
scene_gpu::MeshletBounds meshlet_bounds(const MeshVertex* vertices, const uint32_t* indices) {
    scene_gpu::MeshletBounds bounds;
    Vec lo{0, 0, 0}, hi{0, 0, 0};
    Vec normals[kMeshletTriangles];
    uint32_t count = 0;
    for (uint32_t t = 0; t < kMeshletTriangles; ++t) {
        const Vec a = of(vertices[indices[3 * t]].mPosition), b = of(vertices[indices[3 * t + 1]].mPosition),
                  c = of(vertices[indices[3 * t + 2]].mPosition);
        const Vec n = cross(sub(b, a), sub(c, a));
        const double length = std::sqrt(dot(n, n));
        // Skips triangles without area, whose normal would need a division by zero. The negated
        // comparison catches NaN as well.
        if (!(length > 0.0) || !std::isfinite(length)) continue;
        // Starts the box at the first kept corner; starting from the initial zeros would stretch
        // it to the origin.
        if (count == 0) lo = hi = a;
        normals[count++] = {n.x / length, n.y / length, n.z / length};
        for (const Vec& p : {a, b, c}) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
    }
    if (count == 0) return bounds;  // nothing drawn: kept as it is
    const Vec centre{(lo.x + hi.x) * 0.5, (lo.y + hi.y) * 0.5, (lo.z + hi.z) * 0.5};
    double radius = 0.0;
    // Every corner (those of triangles without area too): a little larger at worst.
    for (uint32_t k = 0; k < 3 * kMeshletTriangles; ++k) {
        const Vec d = sub(of(vertices[indices[k]].mPosition), centre);
        radius = std::max(radius, std::sqrt(dot(d, d)));
    }
    bounds.center = float3(float(centre.x), float(centre.y), float(centre.z));
    bounds.radius = float(radius * kRadiusScale + kRadiusAdd);

    Vec sum{0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) sum = {sum.x + normals[i].x, sum.y + normals[i].y, sum.z + normals[i].z};
    const double length = std::sqrt(dot(sum, sum));
    // Normals that cancel out, as those of two opposite triangles do, give no axis; only the
    // sphere is then set.
    if (!(length > 1e-9)) return bounds;
    const Vec axis{sum.x / length, sum.y / length, sum.z / length};
    double minDot = 1.0;
    for (uint32_t i = 0; i < count; ++i) minDot = std::min(minDot, dot(normals[i], axis));
    // The normal farthest from the axis has the smallest dot product and sets the half-angle. The
    // clamp keeps a dot product rounded slightly past 1 from making acos return NaN.
    const double angle = std::acos(std::clamp(minDot, -1.0, 1.0)) + kConeMargin;
    // From 90 degrees on, no direction is certain to lie within 90 degrees of all the normals, so
    // a cone would be useless.
    if (angle >= kHalfPi) return bounds;
    bounds.coneAxis = float3(float(axis.x), float(axis.y), float(axis.z));
    // A direction whose dot product with the axis exceeds this sine is within 90 degrees of every
    // normal counted. A spread of 30 degrees gives sin(0.5236 + 0.01), about 0.509.
    bounds.coneCutoff = float(std::sin(angle));
    return bounds;
}

void set_meshlet_vertex_input(GraphicsPipelineDesc& desc, uint32_t inputs) {
    constexpr uint32_t kAlways = 0, kShading = kMeshletInputShading, kSurface = kMeshletInputSurface,
                       kCamera = kMeshletInputCamera;
    // The camera fills locations 9 to 15, of which the surface takes 9 and 10, the instance 11,
    // colour 12 and first index 13. Shading uses 4 to 8 and combines with either side.
    if ((inputs & kCamera) != 0 &&
        (inputs & (kSurface | kMeshletInputInstance | kMeshletInputColour | kMeshletInputFirstIndex)) != 0) {
        QEL_REPORT("set_meshlet_vertex_input: The camera shares its locations with the surface, instance, colour "
                   "and first-index inputs; declared without the camera.");
        inputs &= ~kCamera;
    }
    // Stream 2, the view's camera record, has stride 0: every instance of every draw reads the
    // same record (declared by every pipeline, so that every draw binds the same streams).
    desc.mVertexStreamCount = 3;
    desc.mVertexStreams[0] = {kMeshVertexBytes, /* perInstance= */ false};
    desc.mVertexStreams[1] = {kMeshletDrawBytes, /* perInstance= */ true};
    desc.mVertexStreams[2] = {0, /* perInstance= */ true};
    using F = EVertexFormat;
    // Each row gives location, stream, format and byte offset. Ranges may overlap: location 0
    // covers bytes 0 to 15 of the vertex while location 4 starts at byte 12.
    const struct {
        VertexAttributeDesc attribute;
        uint32_t inputs;  // kAlways or the EMeshletInputs it belongs to
    } attributes[] = {
        {{0, 0, F::Float4, 0}, kAlways},     {{1, 1, F::Float4, 32}, kAlways},
        {{2, 1, F::Float4, 48}, kAlways},    {{3, 1, F::Float4, 64}, kAlways},
        {{4, 0, F::Float4, 12}, kShading},   {{5, 1, F::UInt, 20}, kShading},
        {{6, 1, F::Float4, 80}, kShading},   {{7, 1, F::Float4, 96}, kShading},
        {{8, 1, F::Float4, 112}, kShading},  {{9, 0, F::Float2, 24}, kSurface},
        {{10, 0, F::Float3, 32}, kSurface},  {{11, 1, F::UInt, 24}, kMeshletInputInstance},
        {{12, 0, F::UInt, 44}, kMeshletInputColour},  {{13, 1, F::UInt, 8}, kMeshletInputFirstIndex},
        {{9, 2, F::Float4, 0}, kCamera},     {{10, 2, F::Float4, 16}, kCamera},
        {{11, 2, F::Float4, 32}, kCamera},   {{12, 2, F::Float4, 48}, kCamera},
        {{13, 2, F::Float4, 64}, kCamera},   {{14, 2, F::Float4, 80}, kCamera},
        {{15, 2, F::Float4, 96}, kCamera},
    };
    // At most 16 locations (0-15) whatever the selection: every device takes 16 attributes.
    static_assert(kMaxVertexAttributes >= 16);
    desc.mVertexAttributeCount = 0;
    // Chosen rows are packed without gaps. kAlways is 0 and can match no mask, hence its own test;
    // with no inputs selected, locations 0 to 3 remain.
    for (const auto& a : attributes)
        if (a.inputs == kAlways || (a.inputs & inputs) != 0)
            desc.mVertexAttributes[desc.mVertexAttributeCount++] = a.attribute;
}

uint64_t meshlet_draw_buffer_limit(GraphicsDevice* device) {
    return device != nullptr ? GraphicsAPI::get_compute_limits(device).mMaxAllocation : 0;
}

void draw_meshlet_batch(CommandBuffer* cmdb, GraphicsPipeline* pipeline, const MeshletDrawBuffers& b, uint32_t batch) {
    // The range test must come first, since batch indexes the array next to it.
    if (batch >= kMeshletDrawBatches || b.batchSize[batch] == 0) return;
    IndexedIndirectDraw draw;
    draw.streams[0] = b.vertices;
    draw.streams[1] = b.draws;
    // The camera record sits in the draws buffer too, at cameraOffset.
    draw.streams[2] = b.draws;
    draw.streamOffsets[2] = b.cameraOffset;
    draw.indices = b.culledIndices != nullptr ? b.culledIndices : b.meshlets;
    draw.args = b.draws;
    // batchFirst counts records, not bytes, and is widened so that the product cannot wrap in 32
    // bits.
    draw.argsOffset = uint64_t(b.batchFirst[batch]) * kMeshletDrawBytes;
    draw.argsStride = kMeshletDrawBytes;
    draw.counts = b.counts;
    // Counts are 4-byte words: countsFirst 8 and batch 3 give byte 44.
    draw.countOffset = 4u * (b.countsFirst + batch);
    // Caps the count read from the GPU, so a batch cannot run on into the records behind its own.
    draw.maxDraws = b.batchSize[batch];
    GraphicsAPI::cmdb_draw_indexed_indirect_count(cmdb, pipeline, &draw, EPrimitiveTopology::Triangle, false);
}

}  // namespace qel
