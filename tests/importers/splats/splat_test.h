// Helpers of the splat and voxel light-field tests, which run in the memory system (MemoryTest).
// Fixture files are written by make_fixtures.py when the tests are built.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/memory_globals.h"
#include "importers/gaussian_splat.h"
#include "support/capture_logger.h"
#include "support/memory_test.h"

namespace qel::test {

using SplatTest = MemoryTest;

// The bytes of a file (an empty vector when it cannot be read: the test then fails on content).
inline std::vector<uint8_t> read_path(const std::string& path) {
    std::vector<uint8_t> bytes;
    Vector<uint8_t> v(*memory_globals::default_allocator());
    if (read_file_to_bytes(path.c_str(), v, /* terminate= */ false) != 0) {
        ADD_FAILURE() << "cannot read " << path;
        return bytes;
    }
    bytes.assign(v.begin(), v.end());
    return bytes;
}

inline std::vector<uint8_t> read_fixture(const std::string& name) {
    return read_path(std::string(QEL_SPLAT_FIXTURE_DIR) + "/" + name);
}

// A copy of `bytes` in a block of exactly their size, so that the sanitizer sees any over-read.
struct ExactBlock {
    explicit ExactBlock(const std::vector<uint8_t>& bytes, size_t length)
        : data(new uint8_t[length > 0 ? length : 1]), size(uint32_t(length)) {
        if (length > 0) std::memcpy(data, bytes.data(), length);
    }
    explicit ExactBlock(const std::vector<uint8_t>& bytes) : ExactBlock(bytes, bytes.size()) {}
    ~ExactBlock() { delete[] data; }
    ExactBlock(const ExactBlock&) = delete;
    ExactBlock& operator=(const ExactBlock&) = delete;
    uint8_t* data;
    uint32_t size;
};

// Runs an importer of the gaussian-field kind over a fixture file held in an exact block.
using SplatImportFn = bool (*)(const uint8_t* data, uint32_t size, GaussianFieldData* out);
inline bool import_fixture(SplatImportFn importer, const std::string& name, GaussianFieldData& field) {
    const std::vector<uint8_t> bytes = read_fixture(name);
    ExactBlock block(bytes);
    return importer(block.data, block.size, &field);
}

}  // namespace qel::test
