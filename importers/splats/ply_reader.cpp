/*
 * Reads PLY data in three steps that must run in order. parse_header turns the header into a list
 * of elements with typed properties, request notes which scalar properties of an element a caller
 * wants as one group, and read_body walks the elements in file order and fills the groups. Names
 * are views into the caller's bytes, which therefore have to outlive the reader's use. mPosition
 * carries the place in the body from one element to the next, so elements without a request are
 * walked as well. A failure in the body empties every group.
 */
#include "importers/splats/ply_reader.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace qel {

namespace {

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Whitespace-separated words of one header line.
struct LineWords {
    // An element or property line needs 3 words, or 5 for a list property. One with more than 8
    // words counts as 8, which matches neither, so dropping its tail cannot make it valid.
    static constexpr uint32_t kMax = 8;
    PlyName words[kMax];
    uint32_t count = 0;  // words beyond kMax are dropped (only comments have that many)
};

LineWords split_line(const char* begin, const char* end) {
    LineWords out;
    const char* p = begin;
    while (p < end) {
        while (p < end && is_space(uint8_t(*p))) ++p;
        if (p == end) break;
        const char* start = p;
        while (p < end && !is_space(uint8_t(*p))) ++p;
        if (out.count < LineWords::kMax) out.words[out.count++] = PlyName{start, uint32_t(p - start)};
    }
    return out;
}

PlyType parse_type(const PlyName& name) {
    static const struct {
        const char* text;
        PlyType type;
    } kTypes[] = {{"char", PlyType::Int8},     {"int8", PlyType::Int8},       {"uchar", PlyType::UInt8},
                  {"uint8", PlyType::UInt8},   {"short", PlyType::Int16},     {"int16", PlyType::Int16},
                  {"ushort", PlyType::UInt16}, {"uint16", PlyType::UInt16},   {"int", PlyType::Int32},
                  {"int32", PlyType::Int32},   {"uint", PlyType::UInt32},     {"uint32", PlyType::UInt32},
                  {"float", PlyType::Float32}, {"float32", PlyType::Float32}, {"double", PlyType::Float64},
                  {"float64", PlyType::Float64}};
    for (const auto& t : kTypes) {
        if (name.equals(t.text)) return t.type;
    }
    return PlyType::Invalid;
}

void swap_bytes(uint8_t* p, uint32_t size) {
    for (uint32_t i = 0; i < size / 2; ++i) {
        uint8_t t = p[i];
        p[i] = p[size - 1 - i];
        p[size - 1 - i] = t;
    }
}

// The fixed sizes let the compiler turn each memcpy into one load and store, and memcpy has no
// alignment needs, which matters as file values can start at any byte.
void copy_value(uint8_t* dst, const uint8_t* src, uint32_t size) {
    switch (size) {
        case 1: *dst = *src; break;
        case 2: std::memcpy(dst, src, 2); break;
        case 4: std::memcpy(dst, src, 4); break;
        default: std::memcpy(dst, src, 8); break;
    }
}

// A list count of `type` at p (already in this machine's order after a swap); -1 when negative.
int64_t read_count(const uint8_t* p, PlyType type, bool bigEndian) {
    uint8_t v[8] = {};
    const uint32_t size = ply_type_size(type);
    std::memcpy(v, p, size);
    if (bigEndian) swap_bytes(v, size);
    switch (type) {
        case PlyType::Int8: return int8_t(v[0]);
        case PlyType::UInt8: return v[0];
        case PlyType::Int16: { int16_t x; std::memcpy(&x, v, 2); return x; }
        case PlyType::UInt16: { uint16_t x; std::memcpy(&x, v, 2); return x; }
        case PlyType::Int32: { int32_t x; std::memcpy(&x, v, 4); return x; }
        case PlyType::UInt32: { uint32_t x; std::memcpy(&x, v, 4); return x; }
        default: return -1;  // a float list count is refused
    }
}

// Parses one ascii token as `type` into `out` (ply_type_size(type) bytes); locale-free.
bool parse_value(const char* begin, const char* end, PlyType type, uint8_t* out) {
    if (type == PlyType::Float32 || type == PlyType::Float64) {
        // std::from_chars does not accept a leading '+', so it is skipped here.
        if (begin < end && *begin == '+') ++begin;
        if (type == PlyType::Float32) {
            float v = 0.0f;
            auto r = std::from_chars(begin, end, v);
            // The token must be used up entirely and fit the type: "1.5x" is refused, not read as
            // 1.5.
            if (r.ec != std::errc() || r.ptr != end) return false;
            std::memcpy(out, &v, 4);
        } else {
            double v = 0.0;
            auto r = std::from_chars(begin, end, v);
            if (r.ec != std::errc() || r.ptr != end) return false;
            std::memcpy(out, &v, 8);
        }
        return true;
    }
    if (begin < end && *begin == '+') ++begin;
    // Integers are parsed wide and range-checked per type, so "300" for a uchar is refused instead
    // of wrapping to 44. "1.0" fails too, as parsing stops at the dot.
    int64_t v = 0;
    auto r = std::from_chars(begin, end, v);
    if (r.ec != std::errc() || r.ptr != end) return false;
    switch (type) {
        case PlyType::Int8: if (v < INT8_MIN || v > INT8_MAX) return false; *out = uint8_t(int8_t(v)); return true;
        case PlyType::UInt8: if (v < 0 || v > UINT8_MAX) return false; *out = uint8_t(v); return true;
        case PlyType::Int16: { if (v < INT16_MIN || v > INT16_MAX) return false; int16_t x = int16_t(v); std::memcpy(out, &x, 2); return true; }
        case PlyType::UInt16: { if (v < 0 || v > UINT16_MAX) return false; uint16_t x = uint16_t(v); std::memcpy(out, &x, 2); return true; }
        case PlyType::Int32: { if (v < INT32_MIN || v > INT32_MAX) return false; int32_t x = int32_t(v); std::memcpy(out, &x, 4); return true; }
        case PlyType::UInt32: { if (v < 0 || v > int64_t(UINT32_MAX)) return false; uint32_t x = uint32_t(v); std::memcpy(out, &x, 4); return true; }
        default: return false;
    }
}

// A run of `count` requested values of `size` bytes, from consecutive scalar properties
// starting at `property` (so adjacent in every row), to dst + row * stride.
struct CopyOp {
    // Starts out as the index of the run's first property; read_binary_element replaces it by a
    // byte offset within the row when the element has no lists.
    uint32_t property;
    uint32_t size;
    uint32_t count;
    uint32_t stride;
    uint8_t* dst;
};

// Copies one run of a row, swapping each value of a big-endian body.
inline void copy_run(uint8_t* dst, const uint8_t* src, const CopyOp& op, bool bigEndian) {
    if (op.count == 1) {
        copy_value(dst, src, op.size);
    } else {
        std::memcpy(dst, src, uint64_t(op.size) * op.count);
    }
    // The swap is done on the destination, value by value, so the input stays unchanged. A run of
    // three floats is swapped as 3 times 4 bytes, not as one block of 12.
    if (bigEndian) {
        for (uint32_t k = 0; k < op.count; ++k) swap_bytes(dst + k * op.size, op.size);
    }
}

}  // namespace

const char* ply_result_text(PlyResult result) {
    switch (result) {
        case PlyResult::Ok: return "ok";
        case PlyResult::BadHeader: return "bad header";
        case PlyResult::NoElements: return "no element in the header";
        case PlyResult::MissingElement: return "missing element";
        case PlyResult::MissingProperty: return "missing property";
        case PlyResult::MixedTypes: return "properties of one group differ in type";
        case PlyResult::BadBody: return "truncated or malformed body";
    }
    return "unknown";
}

uint32_t ply_type_size(PlyType type) {
    switch (type) {
        case PlyType::Int8:
        case PlyType::UInt8: return 1;
        case PlyType::Int16:
        case PlyType::UInt16: return 2;
        case PlyType::Int32:
        case PlyType::UInt32:
        case PlyType::Float32: return 4;
        case PlyType::Float64: return 8;
        case PlyType::Invalid: return 0;
    }
    return 0;
}

// `text` points into the header and is not null-terminated, so the lengths are compared first: "x"
// does not match "xy". An empty name matches without reading `text`.
bool PlyName::equals(const char* other) const {
    const size_t n = std::strlen(other);
    return n == length && (n == 0 || std::memcmp(text, other, n) == 0);
}

// With duplicate names the first one wins.
int32_t PlyElement::find_property(const char* propertyName) const {
    for (uint32_t i = 0; i < properties.size(); ++i) {
        if (properties[i].name.equals(propertyName)) return int32_t(i);
    }
    return -1;
}

PlyReader::PlyReader(Allocator& allocator) : mAllocator(&allocator), mElements(allocator), mRequests(allocator) {}

int32_t PlyReader::find_element(const char* name) const {
    for (uint32_t i = 0; i < mElements.size(); ++i) {
        if (mElements[i].name.equals(name)) return int32_t(i);
    }
    return -1;
}

PlyResult PlyReader::parse_header(const uint8_t* data, uint32_t size) {
    mElements.clear();
    mRequests.clear();
    mData = data;
    // Null data counts as size 0, so the loop below ends at once with BadHeader.
    mSize = data != nullptr ? size : 0;
    mBodyStart = mPosition = 0;

    const char* text = reinterpret_cast<const char*>(mData);
    uint32_t at = 0;
    bool sawFormat = false;
    // Starts as a refusal: a break anywhere in the loop rejects the header, and only the
    // end_header line changes this value.
    PlyResult result = PlyResult::BadHeader;
    for (uint32_t line = 0;; ++line) {
        if (at >= mSize) break;  // no end_header
        const void* nl = std::memchr(text + at, '\n', mSize - at);
        if (nl == nullptr) break;
        const uint32_t lineEnd = uint32_t(static_cast<const char*>(nl) - text);
        LineWords w = split_line(text + at, text + lineEnd);
        // Moved past the newline before the line is judged, so at end_header it is already the
        // first byte of the body.
        at = lineEnd + 1;
        if (line == 0) {
            if (w.count != 1 || !w.words[0].equals("ply")) break;
            continue;
        }
        if (w.count == 0) continue;
        const PlyName& key = w.words[0];
        if (key.equals("comment") || key.equals("obj_info")) continue;
        if (key.equals("format")) {
            if (w.count < 2) break;
            if (w.words[1].equals("ascii")) mFormat = PlyFormat::Ascii;
            else if (w.words[1].equals("binary_little_endian")) mFormat = PlyFormat::BinaryLittleEndian;
            else if (w.words[1].equals("binary_big_endian")) mFormat = PlyFormat::BinaryBigEndian;
            else break;
            sawFormat = true;
        } else if (key.equals("element")) {
            if (w.count != 3) break;
            uint64_t count = 0;
            auto r = std::from_chars(w.words[2].text, w.words[2].text + w.words[2].length, count);
            if (r.ec != std::errc() || r.ptr != w.words[2].text + w.words[2].length || count > UINT32_MAX) break;
            PlyElement& e = mElements.emplace_back();
            e.name = w.words[1];
            e.count = uint32_t(count);
        } else if (key.equals("property")) {
            // A property belongs to the element declared last, so one that comes before any
            // element is refused.
            if (mElements.empty()) break;
            PlyProperty p;
            if (w.count == 5 && w.words[1].equals("list")) {
                p.countType = parse_type(w.words[2]);
                p.type = parse_type(w.words[3]);
                p.name = w.words[4];
                if (p.countType == PlyType::Invalid || p.countType == PlyType::Float32 ||
                    p.countType == PlyType::Float64 || p.type == PlyType::Invalid)
                    break;
            } else if (w.count == 3) {
                p.type = parse_type(w.words[1]);
                p.name = w.words[2];
                if (p.type == PlyType::Invalid) break;
            } else {
                break;
            }
            mElements.back().properties.push_back(p);
        } else if (key.equals("end_header")) {
            // mFormat is not reset above, so without a format line it could still hold the value
            // of an earlier parse.
            if (!sawFormat) break;
            mBodyStart = at;
            result = mElements.empty() ? PlyResult::NoElements : PlyResult::Ok;
            break;
        } else {
            break;
        }
    }
    // Dropping what was parsed makes request and read_body answer NoElements, so a caller that
    // ignores this result still cannot read with half a header.
    if (result != PlyResult::Ok) mElements.clear();
    return result;
}

PlyResult PlyReader::request(const char* element, const char* const* names, uint32_t count, uint32_t* request) {
    if (mElements.empty()) return PlyResult::NoElements;
    const int32_t e = find_element(element);
    if (e < 0) return PlyResult::MissingElement;
    const PlyElement& el = mElements[uint32_t(e)];
    // The group is added before its names are checked, so both refusals below remove it again; the
    // numbers handed out earlier stay valid and none is skipped.
    PlyData& d = mRequests.emplace_back();
    d.element = uint32_t(e);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t p = el.find_property(names[i]);
        // A list has no fixed size per row, so it cannot be part of a group and is treated as
        // missing.
        if (p < 0 || el.properties[uint32_t(p)].is_list()) {
            mRequests.resize(mRequests.size() - 1);
            return PlyResult::MissingProperty;
        }
        const PlyType t = el.properties[uint32_t(p)].type;
        if (i > 0 && t != d.type) {
            mRequests.resize(mRequests.size() - 1);
            return PlyResult::MixedTypes;
        }
        d.type = t;
        // The order of the names, not of the file, sets the order of the values in a row: asking
        // for z, then x, stores z first.
        d.properties.push_back(uint32_t(p));
    }
    *request = mRequests.size() - 1;
    return PlyResult::Ok;
}

PlyResult PlyReader::read_body() {
    if (mElements.empty()) return PlyResult::NoElements;
    mPosition = mBodyStart;
    PlyResult result = PlyResult::Ok;
    // An element's start is known only once the ones before it have been read, hence the strict
    // order and the stop at the first failure.
    for (uint32_t e = 0; e < mElements.size() && result == PlyResult::Ok; ++e) {
        result = mFormat == PlyFormat::Ascii ? read_ascii_element(e) : read_binary_element(e);
    }
    if (result != PlyResult::Ok) {
        for (PlyData& d : mRequests) {
            d.count = 0;
            d.bytes.reserve(0);
        }
    }
    return result;
}

PlyResult PlyReader::read_binary_element(uint32_t element) {
    const PlyElement& el = mElements[element];
    const bool bigEndian = mFormat == PlyFormat::BinaryBigEndian;
    const uint32_t propertyCount = el.properties.size();

    // Smallest row: every scalar plus every list's count; fixed rows when there is no list.
    uint64_t minRow = 0;
    bool fixedRows = true;
    Vector<uint32_t> offsets(*mAllocator, propertyCount);
    for (uint32_t p = 0; p < propertyCount; ++p) {
        const PlyProperty& prop = el.properties[p];
        // Offsets in a row with lists are not fixed, and are worked out anew per row below. For
        // three floats and a uchar they are 0, 4, 8 and 12, and minRow ends as 13.
        offsets[p] = uint32_t(minRow);
        if (prop.is_list()) {
            fixedRows = false;
            minRow += ply_type_size(prop.countType);
        } else {
            minRow += ply_type_size(prop.type);
        }
    }
    const uint64_t remaining = mSize - mPosition;
    // Checked before any group is sized, so a huge declared count on a short file is refused
    // before memory is taken: 1000 rows of 13 bytes need 13000 bytes left. The 64-bit product
    // keeps large counts from wrapping.
    if (uint64_t(el.count) * minRow > remaining) return PlyResult::BadBody;
    // Rows that hold no bytes (no rows, or no properties) read nothing: their requests get the
    // count and no values, without a walk over rows that are not there.
    if (el.count == 0 || minRow == 0) {
        for (PlyData& d : mRequests) {
            if (d.element != element) continue;
            d.bytes.resize(0);
            d.count = el.count;
        }
        return PlyResult::Ok;
    }

    Vector<CopyOp> ops(*mAllocator);
    for (PlyData& d : mRequests) {
        if (d.element != element) continue;
        const uint32_t size = ply_type_size(d.type);
        const uint64_t stride = uint64_t(d.properties.size()) * size;
        const uint64_t bytes = stride * el.count;
        if (bytes > UINT32_MAX) return PlyResult::BadBody;
        d.bytes.resize(uint32_t(bytes));
        if (d.bytes.size() != bytes) return PlyResult::BadBody;  // out of memory, reported by Vector
        d.count = el.count;
        for (uint32_t j = 0; j < d.properties.size(); ++j) {
            const uint32_t p = d.properties[j];
            // Requested in file order: extend the previous run instead of starting one.
            if (j > 0 && !ops.empty() && ops.back().property + ops.back().count == p &&
                !el.properties[p].is_list() && !el.properties[p - 1].is_list()) {
                // Requesting x, y, z that lie side by side gives one run of 3 values and a single
                // 12-byte copy per row; asking for y, then x gives two runs. Testing j > 0 keeps a
                // run inside its own group, since another group has another destination.
                ++ops.back().count;
                continue;
            }
            ops.push_back(CopyOp{p, size, 1, uint32_t(stride), reinterpret_cast<uint8_t*>(d.bytes.data()) + j * size});
        }
    }

    const uint8_t* data = mData;
    if (fixedRows) {
        const uint32_t rowSize = uint32_t(minRow);
        // Source offsets of the runs, fixed for every row.
        for (CopyOp& op : ops) op.property = offsets[op.property];
        // No bounds test is needed per row: the check against `remaining` already covered count
        // times rowSize.
        const uint8_t* row = data + mPosition;
        for (uint32_t i = 0; i < el.count; ++i, row += rowSize) {
            for (const CopyOp& op : ops) copy_run(op.dst + uint64_t(i) * op.stride, row + op.property, op, bigEndian);
        }
        mPosition += uint32_t(uint64_t(el.count) * rowSize);
        return PlyResult::Ok;
    }

    for (uint32_t i = 0; i < el.count; ++i) {
        // Walk the row: place every scalar, skip every list, never past the end.
        uint32_t at = mPosition;
        // The whole row is walked before anything is copied, so a run is copied only once all its
        // bytes are known to lie inside the data.
        for (uint32_t p = 0; p < propertyCount; ++p) {
            const PlyProperty& prop = el.properties[p];
            if (prop.is_list()) {
                const uint32_t countSize = ply_type_size(prop.countType);
                // Compared against the bytes left, not as at + countSize, because that sum could
                // wrap in 32 bits; `at` never passes mSize, so the subtraction cannot.
                if (countSize > mSize - at) return PlyResult::BadBody;
                const int64_t n = read_count(data + at, prop.countType, bigEndian);
                at += countSize;
                // A list of 3 ints behind a uchar count moves `at` by 1 + 12 bytes. The 64-bit
                // product keeps a count near the 32-bit limit from wrapping to a small skip.
                if (n < 0 || uint64_t(n) * ply_type_size(prop.type) > mSize - at) return PlyResult::BadBody;
                at += uint32_t(uint64_t(n) * ply_type_size(prop.type));
            } else {
                const uint32_t size = ply_type_size(prop.type);
                if (size > mSize - at) return PlyResult::BadBody;
                offsets[p] = at - mPosition;
                at += size;
            }
        }
        for (const CopyOp& op : ops) {
            copy_run(op.dst + uint64_t(i) * op.stride, data + mPosition + offsets[op.property], op, bigEndian);
        }
        mPosition = at;
    }
    return PlyResult::Ok;
}

// Splits on whitespace only, so line ends carry no meaning and a row may span several lines.
PlyResult PlyReader::read_ascii_element(uint32_t element) {
    const PlyElement& el = mElements[element];
    const char* text = reinterpret_cast<const char*>(mData);
    const uint32_t propertyCount = el.properties.size();

    // Where each property's value of the current row is parsed to (8 bytes per property).
    Vector<uint8_t> rowValues(*mAllocator, propertyCount * 8);
    // Returns false only at the end of the data, and leaves mPosition just behind the token, where
    // the next call or the next element goes on.
    auto next_token = [&](const char*& begin, const char*& end) {
        uint32_t at = mPosition;
        while (at < mSize && is_space(mData[at])) ++at;
        const uint32_t start = at;
        while (at < mSize && !is_space(mData[at])) ++at;
        mPosition = at;
        begin = text + start;
        end = text + at;
        return at > start;
    };

    Vector<PlyData*> requests(*mAllocator);
    for (PlyData& d : mRequests) {
        if (d.element == element) {
            requests.push_back(&d);
            d.count = 0;
        }
    }
    // Every property of a row is a token of at least one byte followed by a separator (the last
    // one may end the file): rows beyond what the rest of the text can hold are refused before
    // any is read, and rows without properties read nothing.
    if (propertyCount == 0) {
        for (PlyData* d : requests) d->count = el.count;
        return PlyResult::Ok;
    }
    // N tokens need at least 2N - 1 bytes: "1 2 3" has 5, and 3 * 2 > 5 + 1 is false, so it
    // passes. A list counts as one token here, its count, which may be 0.
    if (uint64_t(el.count) * propertyCount * 2 > uint64_t(mSize - mPosition) + 1) return PlyResult::BadBody;
    for (uint32_t i = 0; i < el.count; ++i) {
        for (uint32_t p = 0; p < propertyCount; ++p) {
            const PlyProperty& prop = el.properties[p];
            const char* b = nullptr;
            const char* e = nullptr;
            if (!next_token(b, e)) return PlyResult::BadBody;
            if (prop.is_list()) {
                uint8_t countBytes[8] = {};
                if (!parse_value(b, e, prop.countType, countBytes)) return PlyResult::BadBody;
                const int64_t n = read_count(countBytes, prop.countType, false);
                if (n < 0) return PlyResult::BadBody;
                // Items are skipped as tokens without being parsed: "3 0 1 2" uses four. A count
                // larger than the file ends at the first missing token.
                for (int64_t k = 0; k < n; ++k) {
                    if (!next_token(b, e)) return PlyResult::BadBody;
                }
            } else if (!parse_value(b, e, prop.type, rowValues.data() + p * 8)) {
                // Unrequested columns are parsed too, so a bad value in any scalar column refuses
                // the file.
                return PlyResult::BadBody;
            }
        }
        // Rows are appended as they arrive, so a short body never sizes a group by its count.
        for (PlyData* d : requests) {
            const uint32_t size = ply_type_size(d->type);
            const uint32_t at = d->bytes.size();
            const uint64_t grown = uint64_t(at) + uint64_t(d->properties.size()) * size;
            if (grown > UINT32_MAX) return PlyResult::BadBody;
            d->bytes.resize(uint32_t(grown));
            if (d->bytes.size() != grown) return PlyResult::BadBody;  // out of memory, reported by Vector
            for (uint32_t j = 0; j < d->properties.size(); ++j) {
                std::memcpy(d->bytes.data() + at + j * size, rowValues.data() + d->properties[j] * 8, size);  // all written
            }
            ++d->count;
        }
    }
    return PlyResult::Ok;
}

}  // namespace qel
