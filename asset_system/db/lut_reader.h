// Colour lookup-table files: ".cube" (text) and ".smcube" (binary), read into tables.
//
// ".cube": "TITLE", "LUT_1D_SIZE", "LUT_3D_SIZE", "DOMAIN_MIN"/"DOMAIN_MAX" (ignored), "#"
// comments, then one "r g b" line per entry, red fastest. With both sizes the 1D shaper comes
// first in the file and is table 0, the 3D table is table 1.
//
// ".smcube": "SML1", then chunks {4-byte code, u64 little-endian length, data}. An "ALut" chunk
// holds seven u32 (channels 1-4, dimension 1-3, data type 0 f32 / 1 f16, filter 0 none /
// 1 byte-delta, sizes x, y, z), then x, x*y or x*y*z items of `channels` values; other chunks are
// skipped. Byte-delta stores each byte position of an item as a plane of deltas from the previous
// item (the first from 0, modulo 256). A chunk overrunning the file, or an "ALut" whose length
// disagrees with its header, gives no file.
//
// The reader is chosen by the path's ending, compared exactly (".CUBE" is neither).
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

enum class ELutDataType : uint32_t { Float32 = 0, Float16 = 1 };

struct LutTable {
    QEL_RELOCATABLE;
    explicit LutTable(Allocator& allocator) : name(allocator), data(allocator) {}

    uint32_t channels = 0;
    uint32_t dimension = 0;  // 1, 2 or 3
    ELutDataType dataType = ELutDataType::Float32;
    uint32_t sizeX = 0, sizeY = 0, sizeZ = 0;  // the unused axes of lower dimensions are 1
    String name;
    Vector<uint8_t> data;  // entries of `channels` values, packed, first axis fastest
};

struct LutFile {
    QEL_RELOCATABLE;
    explicit LutFile(Allocator& allocator) : tables(allocator) {}
    Vector<LutTable> tables;
};

// All tables of the file, from `allocator`; null when the path has neither ending or the file
// cannot be read or parsed.
LutFile* load_lut_file(const char* path, Allocator& allocator);
void release_lut_file(LutFile* file);

// Parsers over bytes already read (the file loader's halves).
bool parse_cube_text(const char* text, uint32_t size, LutFile& out);
bool parse_smcube(const uint8_t* bytes, uint64_t size, LutFile& out);

}  // namespace qel
