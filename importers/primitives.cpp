/*
 * Builds shapes straight into a mesh's vertex and index lists. A creator works out its exact
 * vertex and triangle counts, sizes both lists through begin_shape, writes entries by computed
 * position through set_vertex and set_triangle, and ends with finish_shape, which reads the
 * triangle count back from the index list and appends the submesh and its material. The count
 * formulas and the position formulas must therefore agree. The one shared state is the material
 * callback, a plain global without a lock, to be installed before shapes are built.
 */
#include "importers/primitives.h"

#include <cmath>

#include "core/log.h"
#include "core/math.h"

namespace qel::primitives {

namespace {

DefaultMaterialFn gDefaultMaterialFn = nullptr;

// Sizes the lists of an empty mesh: `vertexCount` zero vertices, `triangleCount` triangles.
void begin_shape(MeshAsset& mesh, uint32_t vertexCount, uint32_t triangleCount) {
    mesh.mVertices.resize(vertexCount);
    mesh.mIndices.resize(triangleCount * 3);
}

// One submesh over every triangle and the default material.
void finish_shape(MeshAsset& mesh) {
    uint32_t triangleCount = mesh.mIndices.size() / 3;
    mesh.mSubmeshes.push_back(SubmeshRange{0, triangleCount, triangleCount});
    DefaultMaterial material = gDefaultMaterialFn != nullptr
                                   ? gDefaultMaterialFn()
                                   : DefaultMaterial{make_asset_id("default", EAssetType::Material), false};
    if (!material.ready) QEL_REPORT("Failed to create default material");
    mesh.mMaterials.push_back(material.id);
}

void set_vertex(MeshVertex& v, const float3& position, const float3& normal, const float2& uv) {
    v.set_position(position);
    v.set_normal(normal);
    v.set_uv(uv);
    v.set_color(float4(1.0f, 1.0f, 1.0f, 1.0f));
}

// `triangle` counts triangles, not indices: triangle 5 fills entries 15 to 17.
void set_triangle(uint32_t* indices, uint32_t triangle, uint32_t a, uint32_t b, uint32_t c) {
    indices[3 * triangle] = a;
    indices[3 * triangle + 1] = b;
    indices[3 * triangle + 2] = c;
}

// Angle of column k of n around the y axis.
float column_angle(uint32_t k, uint32_t n) { return float(k) * kTwoPi / float(n); }

}  // namespace

void set_default_material_fn(DefaultMaterialFn fn) { gDefaultMaterialFn = fn; }

void create_box(MeshAsset& mesh, float size) {
    float h = size / 2.0f;
    // Per face: the normal, then corners c0 to c3 counter-clockwise seen from outside.
    const float3 faces[6][5] = {
        {{0, 0, 1}, {-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}},
        {{0, 0, -1}, {h, -h, -h}, {-h, -h, -h}, {-h, h, -h}, {h, h, -h}},
        {{-1, 0, 0}, {-h, -h, -h}, {-h, -h, h}, {-h, h, h}, {-h, h, -h}},
        {{1, 0, 0}, {h, -h, h}, {h, -h, -h}, {h, h, -h}, {h, h, h}},
        {{0, -1, 0}, {-h, -h, -h}, {h, -h, -h}, {h, -h, h}, {-h, -h, h}},
        {{0, 1, 0}, {-h, h, h}, {h, h, h}, {h, h, -h}, {-h, h, -h}},
    };
    const float2 uvs[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    begin_shape(mesh, 24, 12);
    uint32_t* indices = mesh.mIndices.data();
    for (uint32_t f = 0; f < 6; ++f) {
        for (uint32_t c = 0; c < 4; ++c) set_vertex(mesh.mVertices[4 * f + c], faces[f][1 + c], faces[f][0], uvs[c]);
        // Splits the quad along its c0-c2 diagonal, keeping the corner order in both halves. Face
        // 1 owns vertices 4 to 7 and gets triangles 2 and 3: (4, 5, 6) and (6, 7, 4).
        set_triangle(indices, 2 * f, 4 * f, 4 * f + 1, 4 * f + 2);
        set_triangle(indices, 2 * f + 1, 4 * f + 2, 4 * f + 3, 4 * f);
    }
    finish_shape(mesh);
}

void create_plane(MeshAsset& mesh, float width, float depth) {
    float hw = width / 2.0f, hd = depth / 2.0f;
    const float3 up(0.0f, 1.0f, 0.0f);
    begin_shape(mesh, 4, 2);
    set_vertex(mesh.mVertices[0], {-hw, 0.0f, -hd}, up, {0.0f, 1.0f});
    set_vertex(mesh.mVertices[1], {hw, 0.0f, -hd}, up, {0.0f, 0.0f});
    set_vertex(mesh.mVertices[2], {hw, 0.0f, hd}, up, {1.0f, 0.0f});
    set_vertex(mesh.mVertices[3], {-hw, 0.0f, hd}, up, {1.0f, 1.0f});
    // The vertices run clockwise seen from above, so both triangles list them in reverse; (0, 1,
    // 2) would face down.
    set_triangle(mesh.mIndices.data(), 0, 0, 2, 1);
    set_triangle(mesh.mIndices.data(), 1, 0, 3, 2);
    finish_shape(mesh);
}

void create_sphere(MeshAsset& mesh, float radius, uint32_t segments) {
    // Halving drops the remainder: 9 segments give 4 rings. With 8 segments there are 4 rings and
    // 9 columns, so 45 vertices and 64 triangles. Two segments are the least that works, since
    // rings is a divisor below.
    uint32_t n = segments, rings = segments / 2, columns = n + 1;
    begin_shape(mesh, (rings + 1) * columns, 2 * rings * n);
    for (uint32_t j = 0; j <= rings; ++j) {
        float phi = float(j) * kPi / float(rings);
        for (uint32_t k = 0; k <= n; ++k) {
            float theta = column_angle(k, n);
            float3 p(radius * std::sin(phi) * std::cos(theta), radius * std::cos(phi),
                     radius * std::sin(phi) * std::sin(theta));
            // The centre is the origin, so the normalised position is the normal. Column n lands
            // on column 0 again but with u = 1, which keeps the last strip from running its
            // texture backwards to u = 0.
            set_vertex(mesh.mVertices[j * columns + k], p, float3_normalize(p),
                       {float(k) / float(n), float(j) / float(rings)});
        }
    }
    uint32_t* indices = mesh.mIndices.data();
    for (uint32_t l = 0; l < rings; ++l) {
        for (uint32_t m = 0; m < n; ++m) {
            // Rows are n + 1 vertices long, so a + n + 1 is the vertex just below a. With n = 8, l
            // = 1 and m = 2, a is 11, the one below is 20 and the quad's triangles are 20 and 21.
            uint32_t a = l * columns + m, t = 2 * (l * n + m);
            set_triangle(indices, t, a, a + 1, a + n + 1);
            set_triangle(indices, t + 1, a + 1, a + n + 2, a + n + 1);
        }
    }
    finish_shape(mesh);
}

void create_cylinder(MeshAsset& mesh, float radius, float height, uint32_t segments) {
    uint32_t n = segments;
    float h = height / 2.0f;
    begin_shape(mesh, 6 * n + 4, 4 * n);
    uint32_t* indices = mesh.mIndices.data();

    // Side: one quad of four vertices per segment, normals from the vertex's own angle.
    for (uint32_t i = 0; i < n; ++i) {
        float ta = column_angle(i, n), tb = column_angle(i + 1, n);
        float ua = 1.0f - float(i) / float(n), ub = 1.0f - float(i + 1) / float(n);
        const float3 corners[4] = {{radius * std::cos(ta), -h, radius * std::sin(ta)},
                                   {radius * std::cos(tb), -h, radius * std::sin(tb)},
                                   {radius * std::cos(ta), h, radius * std::sin(ta)},
                                   {radius * std::cos(tb), h, radius * std::sin(tb)}};
        const float2 uvs[4] = {{ua, 1.0f}, {ub, 1.0f}, {ua, 0.0f}, {ub, 0.0f}};
        for (uint32_t c = 0; c < 4; ++c) {
            float3 normal = float3_normalize(float3(corners[c].x, 0.0f, corners[c].z));
            set_vertex(mesh.mVertices[4 * i + c], corners[c], normal, uvs[c]);
        }
        set_triangle(indices, 2 * i, 4 * i, 4 * i + 2, 4 * i + 1);
        set_triangle(indices, 2 * i + 1, 4 * i + 1, 4 * i + 2, 4 * i + 3);
    }

    // Caps: a centre and n + 1 rim vertices each (the rim closes on a repeated first vertex).
    for (uint32_t cap = 0; cap < 2; ++cap) {
        float y = cap == 0 ? -h : h;
        float3 normal(0.0f, cap == 0 ? -1.0f : 1.0f, 0.0f);
        // The bottom cap's n + 2 vertices follow the 4n of the side, and the top cap's follow
        // those. For n = 8 the centres are 32 and 42, and the last rim vertex is 51.
        uint32_t centre = cap == 0 ? 4 * n : 5 * n + 2;
        set_vertex(mesh.mVertices[centre], {0.0f, y, 0.0f}, normal, {0.5f, 0.5f});
        for (uint32_t j = 0; j <= n; ++j) {
            float theta = column_angle(j, n);
            set_vertex(mesh.mVertices[centre + 1 + j], {radius * std::cos(theta), y, radius * std::sin(theta)}, normal,
                       {(std::cos(theta) + 1.0f) / 2.0f, (std::sin(theta) + 1.0f) / 2.0f});
        }
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t t = 2 * n + cap * n + j;
            // Both rims run the same way round, so the two caps need opposite corner orders to
            // face outwards.
            if (cap == 0) set_triangle(indices, t, centre, centre + 1 + j, centre + 2 + j);
            else set_triangle(indices, t, centre, centre + 2 + j, centre + 1 + j);
        }
    }
    finish_shape(mesh);
}

void create_capsule(MeshAsset& mesh, float radius, float height, uint32_t segments) {
    uint32_t n = segments < kCapsuleMinSegments ? kCapsuleMinSegments : segments;
    // For n = 10 the remainder of n / 4 is dropped: 2 rows, 11 columns, upper block from vertex
    // 33, 66 vertices in all. The triangles are 40 per half-sphere and 20 for the straight part,
    // 100 together.
    uint32_t rows = n / 4, columns = n + 1, upper = (rows + 1) * columns;
    float h = height / 2.0f;
    begin_shape(mesh, 2 * upper, (4 * rows + 2) * n);
    MeshVertex* vertices = mesh.mVertices.data();
    uint32_t* indices = mesh.mIndices.data();

    // Row i of a half-sphere: i / (2 rows) of the way from the rim (0) to the pole (1/2), as the
    // angle alpha = c pi. side = -1 builds the lower block around (0, -h, 0), +1 the upper one.
    auto fill_row = [&](uint32_t base, float side, uint32_t i) {
        float c = float(i) / float(2 * rows);
        float alpha = c * kPi;
        float3 centre(0.0f, side * h, 0.0f);
        // The texture's outer quarters go to the half-spheres: v runs from 0.75 to 1 below and
        // from 0.25 to 0 above, as c goes from 0 at the rim to 0.5 at the pole. The straight part
        // spans the 0.5 between.
        float v = side < 0.0f ? 0.75f + c / 2.0f : 0.25f - c / 2.0f;
        for (uint32_t k = 0; k <= n; ++k) {
            float theta = column_angle(k, n);
            float y = side < 0.0f ? -h - radius * std::sin(alpha) : h + radius * std::sin(alpha);
            float3 p(radius * std::cos(alpha) * std::cos(theta), y, radius * std::cos(alpha) * std::sin(theta));
            set_vertex(vertices[base + i * columns + k], p, float3_normalize(p - centre), {float(k) / float(n), v});
        }
    };

    // Every iteration writes its own row or segment only; the lists are sized above.
#pragma omp parallel for schedule(static)
    for (uint32_t i = 0; i <= rows; ++i) fill_row(0, -1.0f, i);
#pragma omp parallel for schedule(static)
    for (uint32_t i = 0; i <= rows; ++i) fill_row(upper, 1.0f, i);
#pragma omp parallel for schedule(static)
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t a = i * columns + k, b = a + n + 1, t = 2 * (i * n + k);
            set_triangle(indices, t, a, a + 1, b);
            set_triangle(indices, t + 1, a + 1, b + 1, b);
        }
    }
    uint32_t straight = 2 * rows * n;
#pragma omp parallel for schedule(static)
    for (uint32_t k = 0; k < n; ++k) {
        // The straight part adds no vertices: it joins row 0 of the lower block to row 0 of the
        // upper. That works since the normals there, taken from each half-sphere's own centre, are
        // horizontal.
        set_triangle(indices, straight + 2 * k, k, k + upper, k + 1);
        set_triangle(indices, straight + 2 * k + 1, k + 1, k + upper, k + upper + 1);
    }
    uint32_t top = straight + 2 * n;
#pragma omp parallel for schedule(static)
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t k = 0; k < n; ++k) {
            // Rows climb here, so b lies above a, the reverse of the lower block; the corner order
            // starts from b to stay counter-clockwise from outside.
            uint32_t a = upper + i * columns + k, b = a + n + 1, t = top + 2 * (i * n + k);
            set_triangle(indices, t, b, b + 1, a);
            set_triangle(indices, t + 1, b + 1, a + 1, a);
        }
    }
    finish_shape(mesh);
}

}  // namespace qel::primitives
