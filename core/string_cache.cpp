#include "core/string_cache.h"

#include <cstdio>
#include <cstring>

#include "core/hash.h"
#include "core/scratch_scope.h"
#include "core/singleton.h"

namespace qel {

namespace {

// Sets an empty String to exactly `length` bytes of text (never reading past them).
// False when it could not grow (reported by the string).
bool copy_bytes(String& target, const char* text, uint32_t length) {
    if (length == 0) return true;
    target.resize(length);
    if (target.length() != length) return false;
    std::memcpy(target.data(), text, length);
    return true;
}

// fnv1a_64 of the text up to its terminator and that length, in one pass over the bytes
// (the hash is what an already interned text costs, so it is read once).
StringId hash_to_terminator(const char* text, uint32_t* length) {
    uint64_t h = kFnvOffsetBasis;
    const char* p = text;
    for (; *p != 0; ++p) h = fnv1a_64_step(h, *p);
    uint64_t full = uint64_t(p - text);
    *length = uint32_t(full);
    // The length is a 32-bit count: a longer text is hashed over its truncated length.
    return full == *length ? h : fnv1a_64(text, *length, /* lowercase= */ false);
}

}  // namespace

StringCache::StringCache(Allocator& allocator, uint32_t capacityHint)
    : mAllocator(&allocator), mTexts(allocator), mLowerIds(allocator) {
    if (capacityHint != 0) reserve(capacityHint);
}

// Stores `length` bytes as the text of `id` unless the id already has a non-empty text.
// True when this call stored the text.
bool StringCache::store(StringId id, const char* text, uint32_t length) {
    String& stored = mTexts[id];
    if (stored.length() > 0) return false;
    return copy_bytes(stored, text, length);
}

StringId StringCache::intern(const char* text, uint32_t length, StringId id, bool caseInsensitive) {
    if (text == nullptr) return 0;
    uint32_t n = length;
    if (id == 0) {
        id = n != 0 ? fnv1a_64(text, n, /* lowercase= */ false) : hash_to_terminator(text, &n);
    } else if (n == 0) {
        n = uint32_t(std::strlen(text));
    }
    // A text stored earlier records no twin now, even when asked to.
    if (!store(id, text, n) || !caseInsensitive) return id;

    StringId lowerId = fnv1a_64(text, n, /* lowercase= */ true);
    if (lowerId == id) return id;
    mLowerIds[id] = lowerId;
    if (mTexts.find_index(lowerId) == mTexts.kNoSlot) {
        String& lower = mTexts[lowerId];
        if (copy_bytes(lower, text, n)) {
            // Lowered exactly as the id was hashed: ASCII only, whatever the process locale.
            for (uint32_t i = 0; i < n; ++i) lower.data()[i] = ascii_to_lower(lower.data()[i]);
        }
    }
    return id;
}

StringId StringCache::intern_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    StringId id = intern_vformat(format, args);
    va_end(args);
    return id;
}

StringId StringCache::intern_vformat(const char* format, va_list args) {
    // Measuring consumes a va_list: measure from a copy and write from the original.
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 1) return 0;

    ScratchScope scope;
    // A thread without scratch (reported by the scope) formats through the cache's allocator.
    Allocator& temporary = scope.allocator() != nullptr ? static_cast<Allocator&>(*scope.allocator()) : *mAllocator;
    String text(temporary);
    text.resize(uint32_t(length));
    if (text.length() != uint32_t(length)) return 0;
    std::vsnprintf(text.data(), size_t(length) + 1, format, args);
    StringId id = fnv1a_64(text.data(), uint32_t(length), /* lowercase= */ false);
    store(id, text.data(), uint32_t(length));
    return id;
}

const char* StringCache::intern_text(const char* text, uint32_t length, StringId* id) {
    if (text == nullptr) return nullptr;
    StringId interned = intern(text, length, 0, false);
    if (id != nullptr) *id = interned;
    const char* stored = lookup(interned);
    return stored != nullptr ? stored : "";
}

const char* StringCache::lookup(StringId id) const {
    const String* text = lookup_stored(id);
    return text != nullptr ? text->c_str() : nullptr;
}

const String* StringCache::lookup_stored(StringId id) const {
    uint32_t slot = mTexts.find_index(id);
    return slot == mTexts.kNoSlot ? nullptr : &mTexts.entry_at(slot).value;
}

StringId StringCache::hash(const char* text, uint64_t length, bool lowercase) { return fnv1a_64(text, length, lowercase); }

bool StringCache::contains(StringId id, bool caseInsensitive) const {
    if (mTexts.find_index(id) != mTexts.kNoSlot) return true;
    if (!caseInsensitive) return false;
    uint32_t slot = mLowerIds.find_index(id);
    return slot != mLowerIds.kNoSlot && mTexts.find_index(mLowerIds.entry_at(slot).value) != mTexts.kNoSlot;
}

bool StringCache::equals(StringId a, StringId b, bool caseInsensitive) const {
    if (a == b) return true;
    if (a == 0 || b == 0 || !caseInsensitive) return false;
    // An id without a twin stands for itself: its text is already lower case.
    auto lowered = [this](StringId id) {
        uint32_t slot = mLowerIds.find_index(id);
        return slot == mLowerIds.kNoSlot ? id : mLowerIds.entry_at(slot).value;
    };
    return lowered(a) == lowered(b);
}

void StringCache::reserve(uint32_t expected) {
    mTexts.reserve(expected);
    mLowerIds.reserve(expected / 4);
}

void StringCache::clear() {
    mTexts.clear();
    mLowerIds.clear();
}

StringId intern_string(const char* text, uint32_t length, StringId id, bool caseInsensitive) {
    // With a length the text is those bytes, a leading NUL included.
    if (text == nullptr || (length == 0 && text[0] == 0)) return 0;
    StringCache* cache = Singleton<StringCache>::get();
    return cache != nullptr ? cache->intern(text, length, id, caseInsensitive) : 0;
}

const char* lookup_string(StringId id) {
    uint32_t length = 0;
    return lookup_string(id, length);
}

const char* lookup_string(StringId id, uint32_t& length) {
    length = 0;
    if (id == 0) return "";
    StringCache* cache = Singleton<StringCache>::get();
    const String* text = cache != nullptr ? cache->lookup_stored(id) : nullptr;
    if (text == nullptr) return "";
    length = text->length();
    return text->c_str();
}

}  // namespace qel
