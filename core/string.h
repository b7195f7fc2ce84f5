// String: owned text over an explicit Allocator. The characters are kept in a Vector<char>
// followed by one NUL; the empty string stores nothing and c_str() gives a static "".
#pragma once

#include <cstdint>

#include "core/vector.h"

namespace qel {

class String {
public:
    QEL_RELOCATABLE;

    explicit String(Allocator& allocator, const char* text = nullptr);
    String(Allocator& allocator, const char* text, uint32_t length);
    String(const String& other);
    String& operator=(const String& other) {
        assign(other);
        return *this;
    }
    ~String() = default;

    void assign(const char* text);
    void assign(const String& other);
    void append(const char* text);
    // Growing leaves the new characters unspecified (the text still reads as before);
    // shrinking cuts the text at n.
    void resize(uint32_t n);

    uint32_t length() const { return mChars.size() > 0 ? mChars.size() - 1 : 0; }
    const char* c_str() const { return mChars.size() > 0 ? mChars.data() : ""; }
    // Writable characters; valid while length() > 0 or after resize.
    char* data() { return mChars.data(); }
    Allocator& allocator() const { return *mAllocator; }
    uint32_t capacity() const { return mChars.capacity(); }
    bool operator==(const char* text) const;

private:
    void set_bytes(const char* text, uint32_t length);

    Allocator* mAllocator;
    Vector<char> mChars;
};

}  // namespace qel
