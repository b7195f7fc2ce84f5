/*
 * Reads colour lookup tables from text or binary bytes into the table list of one LutFile. The
 * loader picks a parser by path ending, reads the whole file, builds the record in the caller's
 * allocator and frees the raw bytes once the tables hold their own copies. The text parser gathers
 * floats line by line and makes tables after the count matches the declared sizes; the binary
 * parser walks chunks and adds a table for each "ALut". A parser that returns false may already
 * have added tables, so the loader then releases the whole record.
 */
#include "asset_system/db/lut_reader.h"

#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

#include "core/file.h"

namespace qel {

namespace {

// The length test comes first: without it, path + n - m would point before the start of a path
// shorter than the suffix.
bool ends_with(const char* path, const char* suffix) {
    const size_t n = std::strlen(path), m = std::strlen(suffix);
    return n >= m && std::memcmp(path + n - m, suffix, m) == 0;
}

// '\n' is left out because lines are already split on it; '\r' is in, so CRLF files parse like LF
// ones.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The next whitespace-separated token of `s`, which then starts after it.
std::string_view next_token(std::string_view& s) {
    // Trimming first means an empty token can only mean that nothing but whitespace was left.
    s = trim(s);
    size_t end = 0;
    while (end < s.size() && !is_space(s[end])) ++end;
    std::string_view token = s.substr(0, end);
    s.remove_prefix(end);
    return token;
}

bool parse_float(std::string_view token, float& out) {
    if (token.empty()) return false;
    // std::from_chars accepts a leading '-' but not '+', so the plus sign is dropped here.
    if (token.front() == '+') token.remove_prefix(1);
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    // The end check refuses trailing characters: "1.5x" stops at 'x' and fails. A value out of
    // float range fails through the error code.
    return error == std::errc() && end == token.data() + token.size();
}

// Takes `rest` by value, so the caller's line is not consumed. Exactly one positive integer must
// be there; refusing 0 lets the caller use 0 for "size not given".
bool parse_size(std::string_view rest, uint64_t& out) {
    std::string_view token = next_token(rest);
    if (token.empty() || !trim(rest).empty()) return false;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    return error == std::errc() && end == token.data() + token.size() && out > 0;
}

bool add_float_table(LutFile& out, uint32_t dimension, uint32_t size, const float* values, uint64_t entries,
                     const String& title) {
    LutTable& table = out.tables.emplace_back();
    if (out.tables.empty()) return false;
    table.channels = 3;
    table.dimension = dimension;
    table.dataType = ELutDataType::Float32;
    table.sizeX = size;
    // The size keyword gives one edge length, so a 3D table is a cube: size 33 has 33 * 33 * 33 =
    // 35937 entries and 431244 bytes.
    table.sizeY = dimension == 3 ? size : 1;
    table.sizeZ = dimension == 3 ? size : 1;
    table.name.assign(title);
    const uint64_t bytes = entries * 3 * sizeof(float);
    table.data.resize_for_overwrite(uint32_t(bytes));
    // The resize takes 32 bits. Comparing with the 64-bit count catches a byte count cut by the
    // cast, before memcpy would write past the list.
    if (table.data.size() != bytes) return false;
    std::memcpy(table.data.data(), values, bytes);
    return true;
}

uint64_t read_u64(const uint8_t* p) {
    uint64_t v;
    // Copied rather than read through a cast pointer, because a chunk can start at any byte offset
    // and the address may be unaligned.
    std::memcpy(&v, p, 8);
    return v;
}

uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool parse_alut(const uint8_t* chunk, uint64_t length, LutFile& out) {
    if (length < 28) return false;
    uint32_t header[7];
    for (uint32_t i = 0; i < 7; ++i) header[i] = read_u32(chunk + i * 4);
    const uint32_t channels = header[0], dimension = header[1], dataType = header[2], filter = header[3];
    if (channels < 1 || channels > 4 || dimension < 1 || dimension > 3 || dataType > 1 || filter > 1) return false;
    // Axes beyond the dimension count as 1 whatever the header holds there, so they affect neither
    // the item count nor the zero check.
    const uint64_t x = header[4], y = dimension >= 2 ? header[5] : 1, z = dimension == 3 ? header[6] : 1;
    if (x == 0 || y == 0 || z == 0) return false;
    // Sizes are u32, so x * y fits 64 bits; the product with z and the byte count are checked.
    uint64_t items = 0, dataBytes = 0;
    const uint64_t itemBytes = uint64_t(channels) * (dataType == 1 ? 2 : 4);
    if (__builtin_mul_overflow(x * y, z, &items) || __builtin_mul_overflow(items, itemBytes, &dataBytes)) return false;
    // The data must fill the chunk exactly. Three f16 channels at 32 x 32 x 32 make 6-byte items,
    // 32768 of them, so 196608 bytes and a chunk length of 196636. The 4 GiB limit keeps the
    // 32-bit resize below exact.
    if (length - 28 != dataBytes || dataBytes > 0xFFFFFFFFull) return false;

    LutTable& table = out.tables.emplace_back();
    if (out.tables.empty()) return false;
    table.channels = channels;
    table.dimension = dimension;
    table.dataType = ELutDataType(dataType);
    table.sizeX = uint32_t(x);
    table.sizeY = uint32_t(y);
    table.sizeZ = uint32_t(z);
    table.data.resize_for_overwrite(uint32_t(dataBytes));
    if (table.data.size() != dataBytes) return false;
    const uint8_t* source = chunk + 28;
    uint8_t* target = table.data.data();
    if (filter == 0) {
        std::memcpy(target, source, dataBytes);
    } else {
        // One plane per byte position of an item, each a running sum of deltas.
        for (uint64_t plane = 0; plane < itemBytes; ++plane) {
            // Planes are `items` bytes long and lie one after another, while the output
            // interleaves them again: byte `plane` of item i goes to i * itemBytes + plane.
            const uint8_t* deltas = source + plane * items;
            uint8_t sum = 0;
            for (uint64_t i = 0; i < items; ++i) {
                // The cast wraps modulo 256, which the encoding relies on: deltas 250 and 10 give
                // bytes 250 and 4.
                sum = uint8_t(sum + deltas[i]);
                target[i * itemBytes + plane] = sum;
            }
        }
    }
    return true;
}

}  // namespace

bool parse_cube_text(const char* text, uint32_t size, LutFile& out) {
    Allocator& allocator = out.tables.allocator();
    String title(allocator);
    uint64_t size1d = 0, size3d = 0;
    Vector<float> values(allocator);
    std::string_view rest(text, size);
    while (!rest.empty()) {
        const size_t newline = rest.find('\n');
        // Without a newline, find gives npos and substr takes everything left, so a last line with
        // no line end is still parsed.
        std::string_view line = trim(rest.substr(0, newline));
        rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
        if (line.empty() || line.front() == '#') continue;
        const char first = line.front();
        // Entries start with a digit, a sign or a point, so a leading letter or underscore marks a
        // keyword line. Unknown keywords fail the parse rather than being skipped.
        if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_') {
            // Keywords come before the entries.
            if (!values.empty()) return false;
            std::string_view keyword = next_token(line);
            if (keyword == "TITLE") {
                std::string_view name = trim(line);
                // The size test keeps a lone quote from counting as both the opening and the
                // closing one.
                if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
                title.assign(String(allocator, name.data(), uint32_t(name.size())));
            } else if (keyword == "LUT_1D_SIZE") {
                if (!parse_size(line, size1d)) return false;
            } else if (keyword == "LUT_3D_SIZE") {
                if (!parse_size(line, size3d)) return false;
            } else if (keyword != "DOMAIN_MIN" && keyword != "DOMAIN_MAX" && keyword != "LUT_1D_INPUT_RANGE" &&
                       keyword != "LUT_3D_INPUT_RANGE") {
                return false;
            }
            continue;
        }
        float rgb[3];
        for (float& v : rgb) {
            if (!parse_float(next_token(line), v)) return false;
        }
        if (!trim(line).empty()) return false;
        for (float v : rgb) values.push_back(v);
        // A file can hold no more entries than its text has room for; stop a runaway early.
        if (values.size() / 3 > size) return false;
    }
    if (size1d == 0 && size3d == 0) return false;
    // Any size larger than this has more entries than a 4 GiB file could hold lines.
    if (size1d > 0xFFFFFFFFull || size3d > 2097151) return false;
    const uint64_t entries3d = size3d * size3d * size3d;
    // Both tables share one float list, 1D entries first. Sizes 4 (1D) and 2 (3D) need (4 + 8) * 3
    // = 36 floats, and the 3D part starts at float 12.
    if (uint64_t(values.size()) != (size1d + entries3d) * 3) return false;
    if (size1d > 0 && !add_float_table(out, 1, uint32_t(size1d), values.data(), size1d, title)) return false;
    if (size3d > 0 && !add_float_table(out, 3, uint32_t(size3d), values.data() + size1d * 3, entries3d, title)) {
        return false;
    }
    return true;
}

bool parse_smcube(const uint8_t* bytes, uint64_t size, LutFile& out) {
    if (bytes == nullptr || size < 4 || std::memcmp(bytes, "SML1", 4) != 0) return false;
    uint64_t at = 4;
    while (at < size) {
        if (size - at < 12) return false;
        const uint8_t* chunk = bytes + at;
        const uint64_t length = read_u64(chunk + 4);
        // Compared with the bytes left after the 12-byte chunk header, not by adding to `at`,
        // since a huge length could wrap the sum and pass.
        if (length > size - at - 12) return false;
        // One malformed "ALut" fails the whole file. Other codes are stepped over by their length,
        // and a file with no chunks succeeds with no tables.
        if (std::memcmp(chunk, "ALut", 4) == 0 && !parse_alut(chunk + 12, length, out)) return false;
        at += 12 + length;
    }
    return true;
}

LutFile* load_lut_file(const char* path, Allocator& allocator) {
    if (path == nullptr) return nullptr;
    const bool text = ends_with(path, ".cube");
    if (!text && !ends_with(path, ".smcube")) return nullptr;
    DataBuffer bytes;
    if (read_file_to_buffer(path, bytes, allocator) != EFileResult::Success) return nullptr;
    void* block = allocator.allocate(sizeof(LutFile), alignof(LutFile));
    LutFile* file = block != nullptr ? new (block) LutFile(allocator) : nullptr;
    bool ok = file != nullptr;
    if (ok) {
        ok = text ? parse_cube_text(static_cast<const char*>(bytes.data), bytes.size, *file)
                  : parse_smcube(static_cast<const uint8_t*>(bytes.data), bytes.size, *file);
    }
    allocator.deallocate(bytes.data);
    if (!ok) {
        // Also reached with a null `file` when the allocation failed; the release accepts null.
        release_lut_file(file);
        return nullptr;
    }
    return file;
}

void release_lut_file(LutFile* file) {
    if (file == nullptr) return;
    // Fetched before the destructor runs, because the table list that knows the allocator is
    // destroyed with the record.
    Allocator& allocator = file->tables.allocator();
    file->~LutFile();
    allocator.deallocate(file);
}

}  // namespace qel
