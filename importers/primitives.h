// Procedural primitives: the five shapes a scene's Primitive instances name. Each creator fills
// an empty MeshAsset with its vertices (colour (1, 1, 1, 1), normals pointing out of the solid,
// or +y for the plane), a triangle list wound counter-clockwise seen from the side its normals
// face, one submesh {0, T, T} over all T triangles and one material, the asset database's
// "default" material. Shapes are centred on the origin, y up; theta runs around the y axis from
// +x towards +z. Tangents are left to compute_tangents and packing to build_meshlets.
#pragma once

#include <cstdint>

#include "asset_system/db/mesh_asset.h"
#include "asset_system/scene/asset_types.h"

namespace qel::primitives {

// Angles use these floats with cosf and sinf.
inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
// Fewest capsule segments: one row per half-sphere (the row step 1 / (2 (n / 4)) needs n >= 4).
inline constexpr uint32_t kCapsuleMinSegments = 4;

// The default material as the asset system made it: its id, and whether it is Ready.
struct DefaultMaterial {
    AssetId id;
    bool ready;
};
// Creates (or references) the Material asset "default" with no initial data and no flags, loaded
// at once; created while a primitive loads, it becomes the primitive's dependency.
using DefaultMaterialFn = DefaultMaterial (*)();
// Installed by fill_mesh_import_ops (importers/stages), which makes it through the asset
// database; null by default. Without one, creators store the id of "default" unmade and report it
// as not Ready.
void set_default_material_fn(DefaultMaterialFn fn);

// 24 vertices (4 per face, face normals), 12 triangles; edge length `size`.
void create_box(MeshAsset& mesh, float size);
// (n / 2 + 1) rings of (n + 1) vertices, pole to pole, with a texture seam; 2 (n / 2) n triangles,
// those at the poles of zero area.
void create_sphere(MeshAsset& mesh, float radius, uint32_t segments);
// 4 vertices in y = 0, normal +y, 2 triangles.
void create_plane(MeshAsset& mesh, float width, float depth);
// 6n + 4 vertices (side quads, then the bottom and top caps), 4n triangles.
void create_cylinder(MeshAsset& mesh, float radius, float height, uint32_t segments);
// Two half-spheres of n / 4 rows joined by a straight part of `height`; total height
// height + 2 radius. Fewer than kCapsuleMinSegments segments are built with that many. Fills its
// rows and triangles with OpenMP worker threads; the bytes do not depend on their number.
void create_capsule(MeshAsset& mesh, float radius, float height, uint32_t segments);

}  // namespace qel::primitives
