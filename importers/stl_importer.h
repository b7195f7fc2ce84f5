// Binary STL files: an 80-byte header, a uint32 facet count n and n 50-byte facets. The load
// stage reads the facets into a Vector<StlFacet> (the payload); the import stage turns them into
// a MeshAsset with three unshared vertices per facet (the facet normal on each), uvs (0, 0),
// (1, 0), (0, 1), one submesh and the "default" material. ASCII STL is refused by its size.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/file.h"
#include "core/math_types.h"

namespace qel {

// One facet as stored: float32 x 3 normal at 0, the three vertices at 12, 24 and 36, a uint16
// attribute byte count at 48 (not read); little-endian, no padding.
struct StlFacet {
    uint8_t bytes[50];

    float3 normal() const { return read_float3(0); }
    float3 vertex(uint32_t k) const { return read_float3(12 + 12 * k); }
    float3 read_float3(uint32_t offset) const {
        float v[3];
        std::memcpy(v, bytes + offset, sizeof v);
        return float3(v[0], v[1], v[2]);
    }
};
static_assert(sizeof(StlFacet) == 50, "an STL facet is 50 bytes");

namespace stl_importer {
// Reads the file at path (directory is not read). Messages (Warning, "ASSETDB"): the file cannot
// be opened, is below 84 bytes, holds no facet, or its size is not n x 50 + 84 (computed without
// wrapping, so a huge count is refused before anything is allocated).
bool load(const char* path, const char* directory, DataBuffer* payload);
// Replaces the facet list by the MeshAsset; converts Z-up to Y-up with convertAxis, else the
// glTF-style Y-up mapping. Cannot fail on a payload from load.
bool import(const char* directory, bool convertAxis, DataBuffer* payload);
}  // namespace stl_importer

}  // namespace qel
