// Byte serialisation for the engine's binary files: appending to byte vectors, and reading
// through a ByteCursor that knows where its bytes end.
//
// Serialised string, little-endian: u32 length L (characters, no terminator), then L bytes of
// text and no terminator; 4 + L bytes in all. The empty string is a length of 0.
//
// Every read either takes all the bytes it asks for and advances the cursor, or fails, returns
// false and leaves the cursor and its destination as they were: a count or length read from a
// file can make a read fail but never run past the end of its bytes.
#pragma once

#include <cstdint>

#include "core/file.h"
#include "core/string.h"
#include "core/vector.h"

namespace qel {

class ByteCursor {
public:
    ByteCursor() = default;
    ByteCursor(const void* data, uint32_t size)
        : mPosition(static_cast<const uint8_t*>(data)), mEnd(mPosition + (data != nullptr ? size : 0)) {}
    explicit ByteCursor(const DataBuffer& buffer) : ByteCursor(buffer.data, buffer.size) {}
    explicit ByteCursor(const Vector<uint8_t>& bytes) : ByteCursor(bytes.data(), bytes.size()) {}

    const uint8_t* position() const { return mPosition; }
    uint32_t remaining() const { return uint32_t(mEnd - mPosition); }

    // The next `count` bytes, which the cursor then moves past; null, with the cursor
    // unchanged, when fewer remain.
    const uint8_t* take(uint32_t count) {
        if (count > remaining()) return nullptr;
        const uint8_t* at = mPosition;
        mPosition += count;
        return at;
    }

private:
    const uint8_t* mPosition = nullptr;
    const uint8_t* mEnd = nullptr;
};

// Appends the serialised string (grows the vector by its growth rule).
void write_string(Vector<uint8_t>& out, const String& text);
// 4 + length.
inline uint32_t serialized_string_size(const String& text) { return 4u + text.length(); }
// Reads a serialised string into `out` (String::resize, then the characters). False when the
// length or the text runs past the end (`out` is untouched then) or the string cannot grow;
// the cursor stays where it was on failure.
bool read_string(ByteCursor& cursor, String& out);

// Appends `count` raw bytes from `source` (nothing for 0).
void write_bytes(Vector<uint8_t>& out, uint32_t count, const void* source);
// Copies the next `count` raw bytes to `destination`; false when fewer remain. Multi-byte
// values come out little-endian, the byte order of this platform.
bool read_bytes(ByteCursor& cursor, uint32_t count, void* destination);

// Empties `out`, then decodes the standard base64 alphabet (A-Z, a-z, 0-9, '+', '/') of the
// `length` characters at `text`. Decoding stops silently at the first character outside the
// alphabet (so '=' ends it); leftover bits are dropped. Two characters give one byte, three
// give two, four give three.
void base64_decode(const char* text, uint64_t length, Vector<uint8_t>& out);

}  // namespace qel
