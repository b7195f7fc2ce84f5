/*
 * Holds a text either as an empty vector or as its characters plus one terminator, so a vector
 * size of 6 means five characters. Constructors and assignments pass non-empty text to set_bytes,
 * which replaces the whole content, while append extends through resize and copies just the added
 * bytes. Growth can fail without a return value, so each path checks the vector afterwards.
 */
#include "core/string.h"

#include <cstring>

namespace qel {

String::String(Allocator& allocator, const char* text) : mAllocator(&allocator), mChars(allocator) {
    if (text != nullptr && text[0] != 0) set_bytes(text, uint32_t(std::strlen(text)));
}

String::String(Allocator& allocator, const char* text, uint32_t length)
    : mAllocator(&allocator), mChars(allocator) {
    if (text != nullptr && length != 0) set_bytes(text, length);
}

String::String(const String& other) : mAllocator(other.mAllocator), mChars(*other.mAllocator) { assign(other); }

void String::set_bytes(const char* text, uint32_t length) {
    // Five characters on an empty vector need 6, and grow then reserves 10, the larger of 6 and 0
    // * 2 + 10. If growth fails, the old text stays as it was.
    if (mChars.capacity() < length + 1) mChars.grow(length + 1);
    if (mChars.capacity() < length + 1) return;  // out of memory, reported by the vector
    mChars.resize(length + 1);
    std::memcpy(mChars.data(), text, length);
    mChars.data()[length] = 0;
}

void String::assign(const char* text) {
    if (text == nullptr || text[0] == 0) {
        mChars.resize(0);
        return;
    }
    set_bytes(text, uint32_t(std::strlen(text)));
}

void String::assign(const String& other) {
    if (this == &other) return;
    if (other.mChars.size() == 0) {
        mChars.resize(0);
        return;
    }
    set_bytes(other.mChars.data(), other.mChars.size() - 1);
}

void String::append(const char* text) {
    uint32_t a = text ? uint32_t(std::strlen(text)) : 0;
    uint32_t oldLength = length();
    if (a == 0) {
        if (mChars.size() == 0) resize(0);  // the empty string then holds just its terminator
        return;
    }
    // Appending our own text: remember the bytes before the storage may move.
    bool self = mChars.size() > 0 && text >= mChars.data() && text < mChars.data() + mChars.size();
    // Appending "bc" from inside "abc" saves offset 1, grows to length 5 and reads from the
    // possibly moved storage, giving "abcbc".
    uint32_t selfOffset = self ? uint32_t(text - mChars.data()) : 0;
    resize(oldLength + a);
    if (length() != oldLength + a) return;  // out of memory
    const char* source = self ? mChars.data() + selfOffset : text;
    std::memmove(mChars.data() + oldLength, source, a);
    mChars.data()[oldLength + a] = 0;
}

void String::resize(uint32_t n) {
    bool wasEmpty = mChars.size() == 0;
    mChars.resize(n + 1);
    if (mChars.size() != n + 1) return;  // out of memory
    // Fresh characters are unwritten, so without this NUL the text would read as garbage until
    // filled.
    if (wasEmpty) mChars.data()[0] = 0;
    mChars.data()[n] = 0;
}

bool String::operator==(const char* text) const { return std::strcmp(c_str(), text ? text : "") == 0; }

}  // namespace qel
