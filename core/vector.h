// Vector<T>: the engine's growable array over an explicit Allocator.
//
// Element contract: elements are relocated by a plain byte copy and storage is requested with
// alignment 8, so T must be trivially copyable or declare itself relocatable with
// QEL_RELOCATABLE (nested Vectors and Strings do: they hold only pointers to their own storage),
// and alignof(T) must be at most 8. The compiler refuses other types.
//
// New elements: types constructible from an Allocator& are made empty over the vector's
// allocator; every other type is zero-filled and then value-initialised (so plain records are
// zeros, records with member defaults get those defaults). Vector<char> leaves new characters
// unwritten.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/allocator.h"
#include "core/log.h"

// Marks a class whose objects stay valid when moved to another address by a byte copy.
#define QEL_RELOCATABLE using qel_relocatable_tag = void

namespace qel {

template <typename T>
concept Relocatable = std::is_trivially_copyable_v<T> || requires { typename T::qel_relocatable_tag; };

// Growth target for a needed count n: the larger of n and twice the capacity plus 10 (capped).
inline uint32_t vector_growth_target(uint32_t capacity, uint32_t needed) {
    uint64_t t = uint64_t(capacity) * 2u + 10u;
    if (t > 0xFFFFFFFFu) t = 0xFFFFFFFFu;
    return uint64_t(needed) > t ? needed : uint32_t(t);
}

// What an access that failed its check gets after the report: zeroed bytes of the calling
// thread that the caller may not use or keep.
template <typename T>
T& failed_access_result() {
    alignas(T) static thread_local unsigned char storage[sizeof(T)];
    std::memset(storage, 0, sizeof(T));
    return *reinterpret_cast<T*>(storage);
}

// Reports a bad index in the words of Vector's own check, for code that tests an index against
// a vector itself and then returns instead of indexing.
inline void report_index_out_of_range() { QEL_REPORT("Assertion failed: %s", "i < mSize"); }

// Makes a new container element in place: types constructible from an Allocator& are made
// empty over `allocator`; every other type is zero-filled and then value-initialised.
template <typename T>
void construct_empty(T* p, Allocator& allocator) {
    if constexpr (std::is_constructible_v<T, Allocator&>) {
        new (p) T(allocator);
    } else {
        // Zero the bytes first so padding and unions of records are zero as well.
        std::memset(static_cast<void*>(p), 0, sizeof(T));
        new (p) T();
    }
}

template <typename T>
class Vector {
    static_assert(Relocatable<T>, "Vector elements are moved by byte copy: make T trivially copyable or QEL_RELOCATABLE");
    static_assert(alignof(T) <= 8, "Vector storage is aligned to 8 bytes");

public:
    QEL_RELOCATABLE;
    using value_type = T;

    explicit Vector(Allocator& allocator, uint32_t initialSize = 0) : mAllocator(&allocator) {
        if (initialSize != 0) resize(initialSize);
    }
    Vector(const Vector& other) : mAllocator(other.mAllocator) {
        reserve(other.mSize);
        append_copies(other);
    }
    Vector(Vector&& other) noexcept
        : mAllocator(other.mAllocator), mSize(other.mSize), mCapacity(other.mCapacity), mData(other.mData) {
        other.mSize = 0;
        other.mCapacity = 0;
        other.mData = nullptr;
    }
    // Copies the elements into this vector's own allocator.
    Vector& operator=(const Vector& other) {
        if (this == &other) return *this;
        resize(0);
        if (mCapacity < other.mSize) reserve(other.mSize);
        append_copies(other);
        return *this;
    }
    ~Vector() { reserve(0); }

    Allocator& allocator() const { return *mAllocator; }
    uint32_t size() const { return mSize; }
    uint32_t capacity() const { return mCapacity; }
    bool empty() const { return mSize == 0; }
    T* data() { return mData; }
    const T* data() const { return mData; }
    T* begin() { return mData; }
    T* end() { return mData + mSize; }
    const T* begin() const { return mData; }
    const T* end() const { return mData + mSize; }

    T& operator[](uint32_t i) {
        if (i < mSize) return mData[i];
        report_index_out_of_range();
        return failed_access_result<T>();
    }
    const T& operator[](uint32_t i) const { return const_cast<Vector*>(this)->operator[](i); }

    T& back() {
        if (mSize > 0) return mData[mSize - 1];
        QEL_ASSERT(mSize > 0);
        return failed_access_result<T>();
    }
    const T& back() const { return const_cast<Vector*>(this)->back(); }

    void push_back(const T& value) {
        if (mSize + 1 > mCapacity) {
            // The value may live inside this vector: keep a copy of its bytes across the move.
            alignas(T) unsigned char saved[sizeof(T)];
            std::memcpy(saved, static_cast<const void*>(&value), sizeof(T));
            grow(0);
            if (mSize + 1 > mCapacity) return;
            construct_copy(mData + mSize, *reinterpret_cast<const T*>(saved));
        } else {
            construct_copy(mData + mSize, value);
        }
        ++mSize;
    }

    T& emplace_back() {
        resize(mSize + 1);
        return back();
    }

    void resize(uint32_t n) {
        if (n > mCapacity) {
            reserve(vector_growth_target(mCapacity, n));
            if (n > mCapacity) n = mCapacity;  // out of memory, reported by reserve
        }
        if constexpr (std::is_same_v<T, char>) {
            if (mSize < n) mSize = n;  // new characters stay unwritten
        } else if constexpr (std::is_trivially_default_constructible_v<T> && !std::is_constructible_v<T, Allocator&>) {
            // Value-initialising such an element is zero-filling it: one fill for the whole range
            // (an element loop over bytes cannot be vectorised, as each store may alias mSize).
            if (mSize < n) {
                std::memset(static_cast<void*>(mData + mSize), 0, uint64_t(n - mSize) * sizeof(T));
                mSize = n;
            }
        } else {
            // A local count: stores through mData may alias mSize, which would keep the
            // compiler from holding it in a register.
            uint32_t size = mSize;
            for (; size < n; ++size) construct_default(mData + size);
            mSize = size;
        }
        if constexpr (std::is_trivially_destructible_v<T>) {
            // Nothing to destroy: one store, not a loop over every dropped element.
            if (mSize > n) mSize = n;
        } else {
            while (mSize > n) {
                --mSize;
                mData[mSize].~T();
            }
        }
    }

    // Grows to n elements without writing the new ones (the caller overwrites them all), for
    // trivially copyable element types; shrinking is resize's. Out of memory is reported by
    // reserve and leaves the size at the capacity reached.
    void resize_for_overwrite(uint32_t n)
        requires std::is_trivially_copyable_v<T>
    {
        if (n > mCapacity) {
            reserve(vector_growth_target(mCapacity, n));
            if (n > mCapacity) n = mCapacity;
        }
        if (n < mSize) resize(n);
        mSize = n;
    }

    void reserve(uint32_t n) {
        if (!try_reserve(n)) QEL_REPORT("Vector: out of memory growing to %u elements.", n);
    }

    // As reserve, but storage the allocator cannot supply is the caller's to report: false, and
    // the vector as it was.
    bool try_reserve(uint32_t n) {
        if (n == mCapacity) return true;
        if (n < mSize) resize(n);
        T* storage = nullptr;
        if (n > 0) {
            storage = static_cast<T*>(mAllocator->allocate(uint64_t(n) * sizeof(T), 8));
            if (storage == nullptr) return false;
            if (mSize > 0) std::memcpy(static_cast<void*>(storage), static_cast<const void*>(mData), uint64_t(mSize) * sizeof(T));
        }
        mAllocator->deallocate(mData);
        mData = storage;
        mCapacity = n;
        return true;
    }

    void grow(uint32_t needed) { reserve(vector_growth_target(mCapacity, needed)); }
    bool try_grow(uint32_t needed) { return try_reserve(vector_growth_target(mCapacity, needed)); }

    void clear() { resize(0); }

private:
    void construct_default(T* p) {
        if constexpr (!std::is_same_v<T, char>) construct_empty(p, *mAllocator);
    }
    void construct_copy(T* p, const T& value) {
        if constexpr (std::is_constructible_v<T, Allocator&>) {
            new (p) T(*mAllocator);
            *p = value;
        } else {
            new (p) T(value);
        }
    }
    void append_copies(const Vector& other) {
        uint32_t n = other.mSize < mCapacity ? other.mSize : mCapacity;
        for (uint32_t i = 0; i < n; ++i) {
            construct_default(mData + mSize);
            mData[mSize] = other.mData[i];
            ++mSize;
        }
    }

    Allocator* mAllocator;
    uint32_t mSize = 0;
    uint32_t mCapacity = 0;
    T* mData = nullptr;
};

}  // namespace qel
