// Whole-file reads against a plain fread loop, and id generation.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "core/file.h"
#include "core/uuid.h"

namespace {

constexpr size_t kFileBytes = 200u << 20;

// A 200 MB file in the temporary directory, written once and read once so that the page cache
// holds it; removed at exit.
const std::string& cached_file() {
    static const std::string path = [] {
        // mkstemp replaces the X's in this very string, so name is the real path from here on. On
        // failure it returns -1, and the first write then fails and aborts the run.
        std::string name = "/tmp/qel-bench-XXXXXX";
        int fd = mkstemp(name.data());
        std::vector<char> chunk(1u << 20);
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 131u);
        // The size is a whole number of 1 MiB chunks, so 200 writes fill the file exactly. A short
        // write counts as failure, because the byte rates below assume the full size.
        for (size_t done = 0; done < kFileBytes; done += chunk.size()) {
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) std::abort();
        }
        close(fd);
        std::atexit([] { unlink(cached_file().c_str()); });
        return name;
    }();
    return path;
}

// The peer: size the file, allocate, fread in 1 MiB pieces, free.
void BM_FreadLoop_200MB(benchmark::State& state) {
    // Fetched ahead of the loop so that creating the file on first use stays out of the timing.
    const char* path = cached_file().c_str();
    for (auto _ : state) {
        FILE* file = std::fopen(path, "rb");
        std::fseek(file, 0, SEEK_END);
        const size_t size = size_t(std::ftell(file));
        std::fseek(file, 0, SEEK_SET);
        auto* block = static_cast<char*>(std::malloc(size));
        size_t done = 0;
        // fread may deliver less than asked, so done counts what arrived; a return of 0 ends the
        // loop, which would otherwise spin for ever.
        while (done < size) {
            size_t n = std::fread(block + done, 1, std::min<size_t>(size - done, 1u << 20), file);
            if (n == 0) break;
            done += n;
        }
        std::fclose(file);
        benchmark::DoNotOptimize(block[done - 1]);
        std::free(block);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

void BM_ReadFileToBuffer_200MB(benchmark::State& state) {
    const char* path = cached_file().c_str();
    qel::SystemAllocator allocator;
    for (auto _ : state) {
        qel::DataBuffer buffer;
        if (qel::read_file_to_buffer(path, buffer, allocator) != qel::EFileResult::Success) std::abort();
        benchmark::DoNotOptimize(static_cast<char*>(buffer.data)[buffer.size - 1]);
        // The caller frees the block. Doing it inside the loop mirrors the free timed in the peer
        // and keeps iterations from piling up 200 MiB each.
        allocator.deallocate(buffer.data);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kFileBytes));
}

BENCHMARK(BM_FreadLoop_200MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFileToBuffer_200MB)->Unit(benchmark::kMillisecond);

// For scale: one read of the clock that every id takes.
void BM_SteadyClockRead(benchmark::State& state) {
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        benchmark::DoNotOptimize(now);
    }
}

void BM_UUIDGenerator_Generate(benchmark::State& state) {
    // Fetched once ahead of the loop, so that only generate() is timed.
    qel::UUIDGenerator& generator = qel::UUIDGenerator::instance();
    for (auto _ : state) benchmark::DoNotOptimize(generator.generate());
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_SteadyClockRead);
BENCHMARK(BM_UUIDGenerator_Generate);

}  // namespace
