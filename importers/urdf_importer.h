// URDF robot descriptions (XML, read with rapidxml) as scene records: one InstanceAsset per link
// with a drawable visual (a mesh file or a box, sphere or cylinder primitive), placed in the rest
// pose by composing the joint origins from the link up to the root, with the visual's colour and
// texture as a material override. A link is its first visual: the instance's pose is the link
// frame composed with that visual's origin, and later visuals are left out with one warning. A
// visual's material without a colour or texture of its own takes those of the robot-level
// material it names (the first of that name); a name the robot does not define so is warned of.
// Mesh and texture names: "file://path" is the path, "package://pkg/x" the relative path pkg/x,
// other text as it is; the scene stage resolves relative paths against the URDF file's folder.
// Joint types, axes, limits, collision and inertial elements are not read. URDF frames are z-up:
// positions, scales and rpy angles are converted to the engine's y-up axes.
#pragma once

#include <cstdint>

#include "core/math_types.h"

namespace qel {

struct SceneAsset;

namespace urdf_importer {

// Reads `size` bytes of URDF text into scene.instanceArray and sets scene.rootFolder to the
// interned rootFolder; nothing else of the scene is touched. Messages go to "URDF Importer".
// False (the scene's instances and root folder as they were) when the XML does not parse, there
// is no "robot" element, or a sphere radius or cylinder radius or length is not a number.
// Mesh instances are marked for Z-up to Y-up conversion of their files, as the primitives and
// placements are converted. A repeated link name keeps the first link (the later one is
// dropped with a warning); a joint loop stops the placement walk after as many steps as there
// are links (with a warning). A joint needs "parent" and "child"; without "origin" it places the
// child at its parent's frame.
bool import(const char* text, uint32_t size, const char* rootFolder, SceneAsset& scene);

// "%f %f %f" without locale: when not even the first number reads, the default; otherwise the
// numbers that do not read are 0.
float3 parse_float3(const char* text, const float3& fallback);
float4 parse_float4(const char* text, const float4& fallback);

}  // namespace urdf_importer
}  // namespace qel
