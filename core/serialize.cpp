#include "core/serialize.h"

#include <bit>
#include <cstring>

namespace qel {

static_assert(std::endian::native == std::endian::little, "serialised values are copied as little-endian bytes");

namespace {

// Grows `out` by `count` bytes and returns where they start, or null (and `out` unchanged)
// when the vector cannot grow that far.
uint8_t* append_space(Vector<uint8_t>& out, uint64_t count) {
    const uint64_t size = uint64_t(out.size()) + count;
    if (size > 0xFFFFFFFFu) {
        QEL_REPORT("Byte vector: cannot grow past 4 GiB.");
        return nullptr;
    }
    const uint32_t old = out.size();
    if (out.capacity() < size) out.grow(uint32_t(size));
    if (out.capacity() < size) return nullptr;  // reported by the vector
    out.resize(uint32_t(size));
    return out.data() + old;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void write_string(Vector<uint8_t>& out, const String& text) {
    const uint32_t length = text.length();
    uint8_t* p = append_space(out, 4u + uint64_t(length));
    if (p == nullptr) return;
    std::memcpy(p, &length, 4);
    if (length > 0) std::memcpy(p + 4, text.c_str(), length);
}

bool read_string(ByteCursor& cursor, String& out) {
    ByteCursor start = cursor;
    uint32_t length = 0;
    if (!read_bytes(cursor, 4, &length)) return false;
    const uint8_t* text = cursor.take(length);
    if (text != nullptr) {
        out.resize(length);
        if (out.length() == length) {
            if (length > 0) std::memcpy(out.data(), text, length);
            return true;
        }
    }
    cursor = start;
    return false;
}

void write_bytes(Vector<uint8_t>& out, uint32_t count, const void* source) {
    if (count == 0) return;
    uint8_t* p = append_space(out, count);
    if (p != nullptr) std::memcpy(p, source, count);
}

bool read_bytes(ByteCursor& cursor, uint32_t count, void* destination) {
    const uint8_t* p = cursor.take(count);
    if (p == nullptr) return false;
    if (count > 0) std::memcpy(destination, p, count);
    return true;
}

void base64_decode(const char* text, uint64_t length, Vector<uint8_t>& out) {
    out.clear();
    if (text == nullptr || length == 0) return;
    // k characters carry floor(6k / 8) bytes: at most 3 per 4 plus 2. Reserving that up front
    // means push_back below never reallocates.
    uint64_t bound = length / 4 * 3 + 2;
    if (bound > 0xFFFFFFFFu) bound = 0xFFFFFFFFu;
    out.reserve(uint32_t(bound));
    if (out.capacity() < bound) return;  // out of memory, reported by the vector
    // Only the low 14 bits of the accumulator are ever read, so unsigned wrap-around is harmless.
    uint32_t accumulator = 0;
    int bits = -8;
    for (uint64_t i = 0; i < length && out.size() < bound; ++i) {
        int value = base64_value(text[i]);
        if (value < 0) break;
        accumulator = accumulator * 64u + uint32_t(value);
        bits += 6;
        if (bits >= 0) {
            out.push_back(uint8_t(accumulator >> bits));
            bits -= 8;
        }
    }
}

}  // namespace qel
