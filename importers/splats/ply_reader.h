// A small PLY reader over bytes in memory: ascii, binary_little_endian and binary_big_endian
// bodies, scalar and list properties of the eight PLY number types.
//
// Use: parse_header, look at the elements, request groups of scalar properties of one element,
// then read_body, which fills every requested group. A group's values come out interleaved per
// instance in the requested order, each in its property's own type (byte-swapped to this
// machine's order), so all properties of one group must share a type. Properties and elements
// that are not requested are skipped, list properties included.
//
// Errors are results, never exceptions: every operation returns a PlyResult. The body is read
// bounded by the bytes given: a binary element whose count cannot fit in the bytes left fails
// before anything is allocated for it, ascii rows are taken as they arrive. Names point into
// the caller's bytes, which must outlive the reader.
#pragma once

#include <cstdint>

#include "core/allocator.h"
#include "core/vector.h"

namespace qel {

enum class PlyType : uint8_t { Invalid, Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };
enum class PlyFormat : uint8_t { Ascii, BinaryLittleEndian, BinaryBigEndian };

enum class PlyResult : uint8_t {
    Ok,
    BadHeader,        // not a PLY header, or one this reader does not understand
    NoElements,       // the header defines no element
    MissingElement,   // no element of the requested name
    MissingProperty,  // the element has no scalar property of a requested name
    MixedTypes,       // the properties of one requested group differ in type
    BadBody,          // the body is truncated or malformed
};

const char* ply_result_text(PlyResult result);
uint32_t ply_type_size(PlyType type);

// A view of a name inside the header bytes.
struct PlyName {
    const char* text = nullptr;
    uint32_t length = 0;
    bool equals(const char* other) const;
};

struct PlyProperty {
    PlyName name;
    PlyType type = PlyType::Invalid;       // the item type for a list
    PlyType countType = PlyType::Invalid;  // Invalid for a scalar property
    bool is_list() const { return countType != PlyType::Invalid; }
};

struct PlyElement {
    QEL_RELOCATABLE;
    explicit PlyElement(Allocator& allocator) : properties(allocator) {}
    PlyName name;
    uint32_t count = 0;
    Vector<PlyProperty> properties;
    // Index of the property of that name, or -1.
    int32_t find_property(const char* propertyName) const;
};

// The values of one requested group, filled by read_body.
struct PlyData {
    QEL_RELOCATABLE;
    explicit PlyData(Allocator& allocator) : properties(allocator), bytes(allocator) {}
    uint32_t element = 0;            // index in the reader's elements
    PlyType type = PlyType::Invalid;
    Vector<uint32_t> properties;     // property indices, in requested order
    uint32_t count = 0;              // instances read
    Vector<char> bytes;              // count * properties * ply_type_size(type); every byte written by read_body
    const uint8_t* values() const { return reinterpret_cast<const uint8_t*>(bytes.data()); }
    const float* floats() const { return reinterpret_cast<const float*>(bytes.data()); }
};

class PlyReader {
public:
    explicit PlyReader(Allocator& allocator);
    PlyReader(const PlyReader&) = delete;
    PlyReader& operator=(const PlyReader&) = delete;

    // Parses the header at the start of [data, data + size). On failure no element is kept.
    PlyResult parse_header(const uint8_t* data, uint32_t size);

    PlyFormat format() const { return mFormat; }
    const Vector<PlyElement>& elements() const { return mElements; }
    // Index of the element of that name, or -1.
    int32_t find_element(const char* name) const;

    // Requests the scalar properties `names[0..count)` of `element`; on Ok, `*request` is the
    // index of the group (see data()) that read_body fills.
    PlyResult request(const char* element, const char* const* names, uint32_t count, uint32_t* request);
    const PlyData& data(uint32_t request) const { return mRequests[request]; }

    // Reads every element's rows, filling the requested groups. On failure the groups are empty.
    PlyResult read_body();

private:
    PlyResult read_ascii_element(uint32_t element);
    PlyResult read_binary_element(uint32_t element);

    Allocator* mAllocator;
    const uint8_t* mData = nullptr;
    uint32_t mSize = 0;
    uint32_t mBodyStart = 0;
    uint32_t mPosition = 0;
    PlyFormat mFormat = PlyFormat::Ascii;
    Vector<PlyElement> mElements;
    Vector<PlyData> mRequests;
};

}  // namespace qel
