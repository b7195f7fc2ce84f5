// StringId and StringCache: names as 64-bit ids, with the table that reads them back.
//
// A StringId is fnv1a_64 of the text's bytes (each taken as a signed char), so ids are stable
// across runs, modules and machines: they are stored in scene records and compared directly.
// Id 0 stands for no text. The cache keeps the text of every interned id and, for texts
// interned case-insensitively, the id of their lower-cased twin. Stored texts are never
// compared with the text being interned: when two texts share an id, the first one stays.
//
// One cache per module lives behind Singleton<StringCache>, created by the module's start-up
// after its memory system and thread registration, destroyed at shutdown. The cache takes no
// lock: every call comes from the module's own thread (whose scratch allocator it uses).
// Returned texts stay valid until the cache is cleared or destroyed.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "core/allocator.h"
#include "core/hash_map.h"
#include "core/log.h"
#include "core/string.h"

namespace qel {

using StringId = uint64_t;

class StringCache {
public:
    // Both maps start without buckets; a non-zero hint reserves room for that many texts.
    explicit StringCache(Allocator& allocator, uint32_t capacityHint = 0);
    virtual ~StringCache() = default;
    StringCache(const StringCache&) = delete;
    StringCache& operator=(const StringCache&) = delete;

    Allocator& allocator() const { return *mAllocator; }
    // Singleton hooks: nothing to start; stopping drops every text.
    bool startup() { return true; }
    void shutdown() { clear(); }

    // Interns `length` bytes of text (0: up to the terminator) and returns its id; exactly
    // those bytes are read and stored. A non-zero `id` is used as given, unhashed. A null text
    // gives 0; an empty one the FNV offset basis. With `caseInsensitive`, a text stored by this
    // call that is not all lower case also records its lower-case twin.
    StringId intern(const char* text, uint32_t length = 0, StringId id = 0, bool caseInsensitive = false);
    // Interns the printf-formatted text; 0 (nothing stored) when it formats to nothing.
    StringId intern_format(const char* format, ...) QEL_PRINTF_FORMAT(2, 3);
    StringId intern_vformat(const char* format, va_list args) QEL_PRINTF_FORMAT(2, 0);
    // Interns case-sensitively, stores the id through `id` when given, and returns the stored
    // text; null for a null text.
    const char* intern_text(const char* text, uint32_t length, StringId* id);

    // The stored text, "" when it is empty, null when the id is not stored.
    const char* lookup(StringId id) const;
    // The stored text with its length (a text read from a file may hold NULs); null when the id
    // is not stored.
    const String* lookup_stored(StringId id) const;
    // fnv1a_64 of the text; nothing is stored.
    static StringId hash(const char* text, uint64_t length = 0, bool lowercase = false);
    // Whether the id is stored, or (case-insensitively) whether its lower-case twin is.
    bool contains(StringId id, bool caseInsensitive = false) const;
    // Whether the ids name the same text, optionally ignoring case (through recorded twins).
    bool equals(StringId a, StringId b, bool caseInsensitive = false) const;

    // Rebuilds the text map for `expected` texts and the twin map for a quarter of them.
    void reserve(uint32_t expected);
    // Drops every text and twin; the maps keep their arrays.
    void clear();

private:
    bool store(StringId id, const char* text, uint32_t length);

    Allocator* mAllocator;
    HashMap<StringId, String> mTexts;
    HashMap<StringId, StringId> mLowerIds;
};

// StringCache::intern on the module's cache; 0 for a null or empty text (no length and a NUL
// first), without touching it.
StringId intern_string(const char* text, uint32_t length = 0, StringId id = 0, bool caseInsensitive = false);
// The text of an id: "" for 0 and for an id that is not stored; never null.
const char* lookup_string(StringId id);
// The same with the text's length, NULs inside it included (0 for "").
const char* lookup_string(StringId id, uint32_t& length);

}  // namespace qel
