// BufferSerializer: little-endian records read and written inside one fixed byte block, every
// access checked against the block's size. The caller holds the byte offset and passes it by
// reference; each successful operation advances it by the bytes it consumed or produced.
//
// Encodings (no alignment, padding or type tags): a scalar is its bytes (uint16 2, uint32 and
// float32 4, uint64 8, float3 12); a Vector of T is a uint32 count c followed by c elements of
// T back to back (4 + c * sizeof(T) bytes).
//
// A failed check is reported in the assertion category with the condition's text and the
// operation returns false with the offset and the destination as they were: no byte outside the
// block is touched and no vector is sized beyond what the remaining bytes hold. The one
// exception is an empty vector whose count ends exactly at the end of the block: its payload
// check is reported, but nothing is missing, so the operation succeeds.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/file.h"
#include "core/log.h"
#include "core/vector.h"

// Evaluates the condition; when false, reports it in the words QEL_ASSERT uses. Gives the result.
#define QEL_SERIALIZER_CHECK(cond) ((cond) ? true : (QEL_REPORT("Assertion failed: %s", #cond), false))

namespace qel {

struct BufferSerializer {
    DataBuffer mBuff;

    template <typename T>
    bool write(uint32_t& offset, const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!QEL_SERIALIZER_CHECK(offset < mBuff.size && sizeof(T) <= (mBuff.size - offset))) return false;
        std::memcpy(bytes() + offset, &value, sizeof(T));
        offset += uint32_t(sizeof(T));
        return true;
    }

    template <typename T>
    bool read(uint32_t& offset, T& out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!QEL_SERIALIZER_CHECK(offset < mBuff.size && sizeof(T) <= (mBuff.size - offset))) return false;
        std::memcpy(&out, bytes() + offset, sizeof(T));
        offset += uint32_t(sizeof(T));
        return true;
    }

    template <typename T>
    bool write(uint32_t& offset, const Vector<T>& values) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!QEL_SERIALIZER_CHECK(offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset))) {
            write(offset, uint32_t(0));  // reports again under the scalar's own text
            return false;
        }
        const uint32_t start = offset;
        const uint32_t vecSize = values.size();
        write(offset, vecSize);
        if (!QEL_SERIALIZER_CHECK(offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset))) {
            if (vecSize == 0) return true;  // nothing to write: an empty vector at the very end
            offset = start;
            return false;
        }
        if (vecSize != 0) {
            std::memcpy(bytes() + offset, values.data(), sizeof(T) * vecSize);
            offset += uint32_t(sizeof(T) * vecSize);
        }
        return true;
    }

    template <typename T>
    bool read(uint32_t& offset, Vector<T>& out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (!QEL_SERIALIZER_CHECK(offset < mBuff.size && sizeof(uint32_t) <= (mBuff.size - offset))) {
            uint32_t ignored = 0;
            read(offset, ignored);  // reports again under the scalar's own text
            return false;
        }
        const uint32_t start = offset;
        uint32_t vecSize = 0;
        read(offset, vecSize);
        if (!QEL_SERIALIZER_CHECK(offset < mBuff.size && (sizeof(T) * vecSize) <= (mBuff.size - offset))) {
            if (vecSize == 0) {
                out.resize(0);
                return true;  // an empty vector at the very end stays readable
            }
            offset = start;
            return false;
        }
        out.resize_for_overwrite(vecSize);  // every element is overwritten below
        if (out.size() != vecSize) {  // out of memory, reported by Vector
            offset = start;
            return false;
        }
        if (vecSize != 0) {
            std::memcpy(out.data(), bytes() + offset, sizeof(T) * vecSize);
            offset += uint32_t(sizeof(T) * vecSize);
        }
        return true;
    }

private:
    uint8_t* bytes() const { return static_cast<uint8_t*>(mBuff.data); }
};

// Encoded sizes, for sizing a block before writing.
template <typename T>
constexpr uint64_t serialized_size(const T&) {
    return sizeof(T);
}
template <typename T>
uint64_t serialized_size(const Vector<T>& values) {
    return 4u + uint64_t(values.size()) * sizeof(T);
}

}  // namespace qel
