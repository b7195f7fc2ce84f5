// Splat and voxel light-field readers against the simplest work over the same data:
// - a binary PLY of 500,000 degree-3 splats (62 floats each) against memcpy of its bytes;
// - an SPZ of 1,000,000 degree-3 splats, inflate and decode on one thread and on all cores,
//   against zlib's inflate alone into a buffer of the known size;
// - a voxel field of 1,000,000 voxels (corner indices, octree and compaction) against
//   std::sort of its 8,000,000 corner points.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "importers/splats/ply_importer.h"
#include "importers/splats/spz_importer.h"
#include "importers/splats/vlf_octree.h"
#include "support/bench_memory.h"

using namespace qel;

namespace {

// Builds its PLY, SPZ and voxel inputs in memory on first use, then times an importer and a plain
// baseline over the same data. The function-local statics behind ply_file, spz_sample and
// voxel_field are filled before a timed loop starts, so generating the data stays out of the
// results. Benchmarks that allocate from the engine reach ensure_engine before they call heap().
// Importer and baseline count bytes on the same size, which makes their rates comparable, and the
// ok counter reports 0 once a checked result is wrong.
void ensure_engine() { qel::bench::ensure_memory_system(); }

Allocator& heap() { return *memory_globals::default_allocator(); }

// ---------------------------------------------------------------------------------------------
// PLY

const std::vector<uint8_t>& ply_file() {
    // The lambda runs on the first call only; later calls return the same bytes, so the importer
    // and memcpy read identical input.
    static const std::vector<uint8_t> bytes = [] {
        const uint32_t n = 500000;
        std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) + "\n";
        std::vector<std::string> names = {"x", "y", "z", "nx", "ny", "nz", "f_dc_0", "f_dc_1", "f_dc_2"};
        for (int k = 0; k < 45; ++k) names.push_back("f_rest_" + std::to_string(k));
        // The names add up to 9 + 45 + 8 = 62 properties, and their order in the header is the
        // order of the floats in each vertex.
        for (const char* s : {"opacity", "scale_0", "scale_1", "scale_2", "rot_0", "rot_1", "rot_2", "rot_3"}) names.push_back(s);
        for (const std::string& s : names) header += "property float " + s + "\n";
        header += "end_header\n";
        std::vector<uint8_t> out(header.begin(), header.end());
        const size_t start = out.size();
        // The body takes 500,000 * 62 * 4 = 124,000,000 bytes after the header. The size is taken
        // from names, so adding a property keeps header and body in step.
        out.resize(start + size_t(n) * names.size() * 4);
        float* values = reinterpret_cast<float*>(out.data() + start);
        // Values cycle from -0.4 to 0.576. Since 977 is not a multiple of 62, a given property
        // changes from one splat to the next.
        for (size_t i = 0; i < size_t(n) * names.size(); ++i) values[i] = float(i % 977) * 0.001f - 0.4f;
        return out;
    }();
    return bytes;
}

void BM_PlyImport(benchmark::State& state) {
    ensure_engine();
    const std::vector<uint8_t>& file = ply_file();
    bool ok = true;
    for (auto _ : state) {
        GaussianFieldData field(heap());
        // Once ok is false the short circuit skips the import, so the remaining iterations do
        // almost no work and their times mean nothing; read the ok counter before the time.
        ok = ok && ply_importer::import(file.data(), uint32_t(file.size()), &field) && field.mSplats.size() == 500000;
        benchmark::DoNotOptimize(field.mSplats.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
    state.counters["ok"] = ok ? 1.0 : 0.0;
}

void BM_PlyMemcpy(benchmark::State& state) {
    const std::vector<uint8_t>& file = ply_file();
    // Allocated and filled before the loop, so the baseline times the copy without allocation or
    // first touches of the pages.
    std::vector<uint8_t> copy(file.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), file.data(), file.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}

// ---------------------------------------------------------------------------------------------
// SPZ

struct SpzSample {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> gz;
};

const SpzSample& spz_sample() {
    static const SpzSample sample = [] {
        const uint32_t n = 1000000;
        SpzSample s;
        // 16 header bytes plus 65 per splat give 65,000,016 bytes. The resize also zeroes them,
        // which leaves header bytes 14 and 15 at 0.
        s.raw.resize(16 + size_t(n) * 65);
        const uint32_t header[3] = {0x5053474E, 3, n};
        std::memcpy(s.raw.data(), header, 12);
        s.raw[12] = 3;
        s.raw[13] = 12;
        uint32_t state = 12345;
        for (size_t i = 16; i < s.raw.size(); ++i) {
            // Unsigned arithmetic wraps modulo 2^32, so the fixed seed gives the same noise on
            // each run.
            state = state * 1664525u + 1013904223u;
            // Smooth-ish data that compresses like real captures (a few bits of noise).
            s.raw[i] = uint8_t((i * 7 / 64) + (state >> 29));
        }
        z_stream z{};
        // Adding 16 to the 15 window bits makes zlib write a gzip wrapper; BM_ZlibInflate must
        // pass the same sum to read it.
        deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
        // end the stream. The buffer is cut to total_out afterwards.
        s.gz.resize(deflateBound(&z, uLong(s.raw.size())));
        z.next_in = s.raw.data();
        z.avail_in = uInt(s.raw.size());
        z.next_out = s.gz.data();
        z.avail_out = uInt(s.gz.size());
        deflate(&z, Z_FINISH);
        s.gz.resize(z.total_out);
        deflateEnd(&z);
        return s;
    }();
    return sample;
}

void BM_SpzImport(benchmark::State& state) {
    ensure_engine();
    const SpzSample& s = spz_sample();
    const int previous = omp_get_max_threads();
    // An argument of 0 stands for all processors; other values are the thread count itself.
    const int threads = state.range(0) == 0 ? omp_get_num_procs() : int(state.range(0));
    omp_set_num_threads(threads);
    bool ok = true;
    for (auto _ : state) {
        GaussianFieldData field(heap());
        ok = ok && spz_importer::import(s.gz.data(), uint32_t(s.gz.size()), &field) && field.mSplats.size() == 1000000;
        benchmark::DoNotOptimize(field.mSplats.data());
    }
    // The OpenMP setting outlives this function, so it is put back for the benchmarks that run
    // next.
    omp_set_num_threads(previous);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.raw.size()));
    state.counters["threads"] = threads;
    state.counters["ok"] = ok ? 1.0 : 0.0;
}

// The importer's inflation step alone (1 MiB steps into a growing vector).
void BM_SpzInflateStep(benchmark::State& state) {
    ensure_engine();
    const SpzSample& s = spz_sample();
    bool ok = true;
    for (auto _ : state) {
        // A new empty vector in each iteration keeps the cost of growing it inside the measured
        // time.
        Vector<char> out(heap());
        ok = ok && inflate_gzip(s.gz.data(), uint32_t(s.gz.size()), out) && out.size() == s.raw.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.raw.size()));
    state.counters["ok"] = ok ? 1.0 : 0.0;
}

void BM_ZlibInflate(benchmark::State& state) {
    const SpzSample& s = spz_sample();
    std::vector<uint8_t> out(s.raw.size());
    bool ok = true;
    for (auto _ : state) {
        z_stream z{};
        inflateInit2(&z, 15 + 16);
        z.next_in = const_cast<uint8_t*>(s.gz.data());
        z.avail_in = uInt(s.gz.size());
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        // Z_STREAM_END means the whole stream was decoded and its gzip trailer matched. The output
        // buffer is exactly the raw size, so one call is enough.
        ok = ok && inflate(&z, Z_FINISH) == Z_STREAM_END;
        inflateEnd(&z);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.raw.size()));
    state.counters["ok"] = ok ? 1.0 : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Voxel light field

constexpr uint32_t kVoxels = 1000000;
constexpr uint32_t kVoxelDepth = 8;

// 1M distinct cells of the 256^3 grid: i * odd mod 2^24 is a bijection.
uint3 voxel_cell(uint32_t i) {
    // The mask keeps 24 bits, 8 per axis. For i = 1 the cell is 0x3779B1, which gives x = 177, y =
    // 121 and z = 55.
    const uint32_t cell = (i * 2654435761u) & 0xFFFFFFu;
    return uint3(cell & 255u, (cell >> 8) & 255u, cell >> 16);
}

VoxelLightField& voxel_field() {
    static VoxelLightField* field = [] {
        ensure_engine();
        // Never deleted: the field stays for the whole process and all iterations share it.
        auto* f = new VoxelLightField(heap());
        f->mShDegree = 0;
        f->mGridSize = 4.0f;
        for (uint32_t i = 0; i < kVoxels; ++i) {
            const uint3 p = voxel_cell(i);
            uint64_t key = 0;
            for (uint32_t l = 0; l < kVoxelDepth; ++l) {
                const uint32_t b = kVoxelDepth - 1 - l;
                // Each level adds three bits, x above y above z, with the coarsest level at the
                // top. Level 0 lands on bits 45 to 47 and level 7 on bits 24 to 26, so the low 24
                // bits stay 0. Cell (128, 0, 1) sets bits 47 and 24.
                key |= uint64_t(((p.x >> b) & 1u) << 2 | ((p.y >> b) & 1u) << 1 | ((p.z >> b) & 1u)) << (45 - 3 * l);
            }
            f->mKeys.push_back(key);
            f->mDepths.push_back(uint8_t(kVoxelDepth));
            f->mSh.push_back(float3(0.1f, 0.2f, 0.3f));
        }
        Vector<uint32_t> indices(heap());
        uint32_t distinct = 0;
        // The corner count is known only after this call, and mDensities needs one value per
        // distinct corner, so the densities are filled last.
        vlf::build_corner_indices(*f, indices, &distinct);
        f->mDensities.resize(distinct);
        for (uint32_t k = 0; k < distinct; ++k) f->mDensities[k] = float(k % 1000) * 0.01f;
        return f;
    }();
    return *field;
}

void BM_VoxelOctreeBuild(benchmark::State& state) {
    const VoxelLightField& field = voxel_field();
    bool ok = true;
    for (auto _ : state) {
        VoxelLightFieldOctree octree(heap());
        // Building and compaction are timed together, and the final count checks that no voxel was
        // lost or added.
        ok = ok && vlf::build_octree(field, octree, "bench") && vlf::compact_octree(octree) &&
             octree.mVoxels.size() == kVoxels;
        benchmark::DoNotOptimize(octree.mNodes.data());
    }
    state.counters["ok"] = ok ? 1.0 : 0.0;
}

struct Point {
    uint32_t x, y, z;
    // Orders by x, then y, then z, so equal corners end up next to each other after the sort.
    bool operator<(const Point& o) const { return x != o.x ? x < o.x : y != o.y ? y < o.y : z < o.z; }
};

void BM_SortCornerPoints(benchmark::State& state) {
    std::vector<Point> points;
    points.reserve(size_t(kVoxels) * 8);
    // Moves cell coordinates from 8 bits to a 16-bit scale. The far corner of the last cell
    // becomes 256 << 8 = 65536, one past 16 bits, which the 32-bit fields hold.
    const uint32_t shift = 16 - kVoxelDepth;
    for (uint32_t i = 0; i < kVoxels; ++i) {
        const uint3 p = voxel_cell(i);
        for (uint32_t c = 0; c < 8; ++c) {
            // Bits 2, 1 and 0 of c choose the far side on x, y and z; c = 5 is the corner at +x
            // and +z. Adjacent voxels produce the same shared corners, so the list holds
            // duplicates.
            points.push_back(Point{(p.x + ((c >> 2) & 1u)) << shift, (p.y + ((c >> 1) & 1u)) << shift, (p.z + (c & 1u)) << shift});
        }
    }
    std::vector<Point> work(points.size());
    for (auto _ : state) {
        state.PauseTiming();
        // Restores the unsorted order outside the timing; without it, later iterations would sort
        // data that is already sorted.
        work = points;
        state.ResumeTiming();
        std::sort(work.begin(), work.end());
        benchmark::DoNotOptimize(work.data());
    }
}

}  // namespace

BENCHMARK(BM_PlyImport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlyMemcpy)->Unit(benchmark::kMillisecond);
// Runs twice: first on one thread, then on all processors.
BENCHMARK(BM_SpzImport)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpzInflateStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoxelOctreeBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortCornerPoints)->Unit(benchmark::kMillisecond);
