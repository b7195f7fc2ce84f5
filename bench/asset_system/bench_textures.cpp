// Image decoding and CPU mips against their plain peers, on the same bytes in the same run:
// - decode_image of a 4096 x 4096 PNG and JPEG and a 4096 x 2048 Radiance HDR against
//   stbi_load_from_memory / stbi_loadf_from_memory (a plain stb_image compiled here, libc
//   malloc), and of a 4096 x 2048 half-float EXR (ZIP) against tinyexr's header parse and
//   LoadEXRImageFromMemory (planar channels, no interleaving; OpenMP over chunks, as the engine
//   had it), after checking once that both give the same texels; the engine's copy into the
//   texture is included. Goal: within 1.1x. The *_StbThenCopy rows add to the peer the copy
//   into a fresh block that decode_image makes, to show what the copy costs.
// - decode_environment_image of the same Radiance and half EXR skies and of the sky as a float
//   EXR (ZIP): the decode and the environment's conversion to halves, scale and checks of its
//   values (no peer: what an environment map's decode costs on top of decode_image).
// - the DDS reader on a 4096 x 4096 BC3 file, in MB/s.
// - TextureProcessor::generate_mips of a 4096 x 4096 RGBA8 and sRGB texture against a plain
//   one-thread loop of the same filter: on one OpenMP thread (goal within 1.2x) and on all
//   (goal: faster).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// tinyexr, the EXR reader the engine used before: the peer of the EXR figure.
#define TINYEXR_USE_MINIZ 0
#include <zlib.h>
#define TINYEXR_IMPLEMENTATION
#include <tinyexr.h>

#include "asset_system/db/image_codecs.h"
#include "asset_system/db/texture_processor.h"
#include "core/half.h"
#include "core/log.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

using namespace qel;

namespace {

using Bytes = std::vector<uint8_t>;

// The engine's heap allocator directly (the database benchmark in this program owns the memory
// globals).
Allocator& heap() {
    static SystemAllocator system;
    return system;
}

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A photo-like 8-bit image: smooth gradients with some noise.
std::vector<uint8_t> photo_rgba(int w, int h) {
    std::vector<uint8_t> texels(size_t(w) * h * 4);
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* t = &texels[(size_t(y) * w + x) * 4];
            const int n = int(rng() % 9) - 4;
            t[0] = uint8_t(std::clamp((x * 255) / w + n, 0, 255));
            t[1] = uint8_t(std::clamp((y * 255) / h + n, 0, 255));
            t[2] = uint8_t(std::clamp(((x + y) * 127) / w + n, 0, 255));
            t[3] = 255;
        }
    }
    return texels;
}

std::vector<float> sky_rgb(int w, int h) {
    std::vector<float> texels(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float* t = &texels[(size_t(y) * w + x) * 3];
            t[0] = 0.2f + 4.0f * float(x) / float(w);
            t[1] = 0.5f + float(y) / float(h);
            t[2] = 1.0f + 0.001f * float((x * 13 + y * 7) % 1000);
        }
    }
    return texels;
}

struct Fixtures {
    Bytes png, jpg, hdr, exr, exrFloat, bc3;
};

const Fixtures& fixtures() {
    static Fixtures f = [] {
        Fixtures out;
        const std::string dir = "/tmp";
        const std::string base = dir + "/qel_bench_textures_" + std::to_string(getpid());
        const std::vector<uint8_t> photo = photo_rgba(4096, 4096);
        write_image_png((base + ".png").c_str(), 4096, 4096, 4, photo.data(), 0);
        write_image_jpg((base + ".jpg").c_str(), 4096, 4096, 4, photo.data(), 90);
        const std::vector<float> sky = sky_rgb(4096, 2048);
        write_image_hdr((base + ".hdr").c_str(), 4096, 2048, 3, sky.data());
        out.png = read_all(base + ".png");
        out.jpg = read_all(base + ".jpg");
        out.hdr = read_all(base + ".hdr");
        for (const char* ext : {".png", ".jpg", ".hdr"}) std::remove((base + ext).c_str());

        // Half-float EXR, ZIP, channels B, G, R.
        std::vector<std::vector<float>> planes(3, std::vector<float>(size_t(4096) * 2048));
        for (size_t i = 0; i < planes[0].size(); ++i) {
            for (int c = 0; c < 3; ++c) planes[size_t(c)][i] = sky[i * 3 + size_t(2 - c)];
        }
        unsigned char* pointers[3] = {reinterpret_cast<unsigned char*>(planes[0].data()),
                                      reinterpret_cast<unsigned char*>(planes[1].data()),
                                      reinterpret_cast<unsigned char*>(planes[2].data())};
        EXRHeader header;
        InitEXRHeader(&header);
        EXRImage image;
        InitEXRImage(&image);
        image.num_channels = 3;
        image.images = pointers;
        image.width = 4096;
        image.height = 2048;
        EXRChannelInfo channels[3] = {};
        std::strcpy(channels[0].name, "B");
        std::strcpy(channels[1].name, "G");
        std::strcpy(channels[2].name, "R");
        int inputTypes[3] = {TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT};
        int savedTypes[3] = {TINYEXR_PIXELTYPE_HALF, TINYEXR_PIXELTYPE_HALF, TINYEXR_PIXELTYPE_HALF};
        header.num_channels = 3;
        header.channels = channels;
        header.pixel_types = inputTypes;
        header.requested_pixel_types = savedTypes;
        header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;
        unsigned char* memory = nullptr;
        const char* err = nullptr;
        size_t size = SaveEXRImageToMemory(&image, &header, &memory, &err);
        out.exr.assign(memory, memory + size);
        std::free(memory);
        // The same sky as floats.
        int floatTypes[3] = {TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT};
        header.requested_pixel_types = floatTypes;
        memory = nullptr;
        size = SaveEXRImageToMemory(&image, &header, &memory, &err);
        out.exrFloat.assign(memory, memory + size);
        std::free(memory);

        // BC3 (DXT5), 4096 x 4096, one mip: 1024 x 1024 blocks of 16 bytes.
        out.bc3.assign(128, 0);
        auto put = [&](size_t at, uint32_t v) { std::memcpy(out.bc3.data() + at, &v, 4); };
        std::memcpy(out.bc3.data(), "DDS ", 4);
        put(4, 124);
        put(8, 0x2);
        put(12, 4096);
        put(16, 4096);
        put(28, 1);
        put(76, 32);
        put(80, 0x4);
        put(84, 0x35545844u);  // "DXT5"
        out.bc3.resize(128 + size_t(1024) * 1024 * 16, 0x5A);
        return out;
    }();
    return f;
}

void decode_engine(benchmark::State& state, EFileType kind, const Bytes& bytes) {
    Allocator& allocator = heap();
    for (auto _ : state) {
        TextureAsset texture(allocator);
        const int result = decode_image(kind, bytes.data(), uint32_t(bytes.size()), false, texture, allocator);
        if (result != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(texture.texels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_DecodePng_Engine(benchmark::State& state) { decode_engine(state, EFileType::Png, fixtures().png); }
void BM_DecodeJpg_Engine(benchmark::State& state) { decode_engine(state, EFileType::Jpg, fixtures().jpg); }
void BM_DecodeHdr_Engine(benchmark::State& state) { decode_engine(state, EFileType::Hdr, fixtures().hdr); }
void BM_DecodeExrHalf_Engine(benchmark::State& state) { decode_engine(state, EFileType::Exr, fixtures().exr); }
void BM_DecodeDdsBc3_Engine(benchmark::State& state) { decode_engine(state, EFileType::Dds, fixtures().bc3); }

void decode_environment_engine(benchmark::State& state, EFileType kind, const Bytes& bytes) {
    Allocator& allocator = heap();
    for (auto _ : state) {
        TextureAsset texture(allocator);
        if (decode_environment_image(kind, bytes.data(), uint32_t(bytes.size()), texture, allocator) != 0 ||
            texture.format != ETextureFormat::RGBA16_Float) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(texture.texels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_DecodeEnvironmentHdr_Engine(benchmark::State& state) {
    decode_environment_engine(state, EFileType::Hdr, fixtures().hdr);
}
void BM_DecodeEnvironmentExrHalf_Engine(benchmark::State& state) {
    decode_environment_engine(state, EFileType::Exr, fixtures().exr);
}
void BM_DecodeEnvironmentExrFloat_Engine(benchmark::State& state) {
    decode_environment_engine(state, EFileType::Exr, fixtures().exrFloat);
}

void stb_8bit(benchmark::State& state, const Bytes& bytes) {
    for (auto _ : state) {
        int w, h, c;
        stbi_uc* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &c, 4);
        if (pixels == nullptr) state.SkipWithError("stb failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// The peer followed by the copy into a fresh block that decode_image makes: the cost the
// engine adds on top of the peer is this copy (a second image-sized block, first touched here).
template <typename Pixel, Pixel* (*Load)(const stbi_uc*, int, int*, int*, int*, int), size_t ChannelBytes>
void stb_then_copy(benchmark::State& state, const Bytes& bytes) {
    for (auto _ : state) {
        int w, h, c;
        Pixel* pixels = Load(bytes.data(), int(bytes.size()), &w, &h, &c, 4);
        const size_t size = size_t(w) * size_t(h) * 4 * ChannelBytes;
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
        std::memcpy(copy, pixels, size);
        benchmark::DoNotOptimize(copy);
        std::free(copy);
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_DecodePng_Stb(benchmark::State& state) { stb_8bit(state, fixtures().png); }
void BM_DecodePng_StbThenCopy(benchmark::State& state) {
    stb_then_copy<stbi_uc, stbi_load_from_memory, 1>(state, fixtures().png);
}
void BM_DecodeJpg_StbThenCopy(benchmark::State& state) {
    stb_then_copy<stbi_uc, stbi_load_from_memory, 1>(state, fixtures().jpg);
}
void BM_DecodeHdr_StbThenCopy(benchmark::State& state) {
    stb_then_copy<float, stbi_loadf_from_memory, 4>(state, fixtures().hdr);
}
void BM_DecodeJpg_Stb(benchmark::State& state) { stb_8bit(state, fixtures().jpg); }

void BM_DecodeHdr_Stb(benchmark::State& state) {
    const Bytes& bytes = fixtures().hdr;
    for (auto _ : state) {
        int w, h, c;
        float* pixels = stbi_loadf_from_memory(bytes.data(), int(bytes.size()), &w, &h, &c, 4);
        if (pixels == nullptr) state.SkipWithError("stb failed");
        benchmark::DoNotOptimize(pixels);
        stbi_image_free(pixels);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// tinyexr's planes of the EXR fixture interleaved as RGBA halves (alpha 1): the engine's texels.
bool engine_matches_tinyexr(const Bytes& bytes) {
    EXRVersion version;
    ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size());
    EXRHeader header;
    InitEXRHeader(&header);
    const char* err = nullptr;
    EXRImage image;
    InitEXRImage(&image);
    if (ParseEXRHeaderFromMemory(&header, &version, bytes.data(), bytes.size(), &err) != TINYEXR_SUCCESS ||
        LoadEXRImageFromMemory(&image, &header, bytes.data(), bytes.size(), &err) != TINYEXR_SUCCESS) {
        return false;
    }
    std::vector<uint16_t> expected(size_t(image.width) * size_t(image.height) * 4, 0x3C00);
    for (int c = 0; c < header.num_channels; ++c) {
        const int slot = std::string("RGB").find(header.channels[c].name[0]);
        const uint16_t* plane = reinterpret_cast<const uint16_t*>(image.images[c]);
        for (size_t i = 0; i < expected.size() / 4; ++i) expected[i * 4 + size_t(slot)] = plane[i];
    }
    FreeEXRImage(&image);
    FreeEXRHeader(&header);
    TextureAsset texture(heap());
    return decode_image(EFileType::Exr, bytes.data(), uint32_t(bytes.size()), false, texture, heap()) == 0 &&
           texture.texels.size() == expected.size() * 2 &&
           std::memcmp(texture.texels.data(), expected.data(), texture.texels.size()) == 0;
}

void BM_DecodeExrHalf_Tinyexr(benchmark::State& state) {
    const Bytes& bytes = fixtures().exr;
    if (!engine_matches_tinyexr(bytes)) state.SkipWithError("the engine's texels differ from tinyexr's");
    for (auto _ : state) {
        EXRVersion version;
        ParseEXRVersionFromMemory(&version, bytes.data(), bytes.size());
        EXRHeader header;
        InitEXRHeader(&header);
        const char* err = nullptr;
        ParseEXRHeaderFromMemory(&header, &version, bytes.data(), bytes.size(), &err);
        EXRImage image;
        InitEXRImage(&image);
        if (LoadEXRImageFromMemory(&image, &header, bytes.data(), bytes.size(), &err) != TINYEXR_SUCCESS) {
            state.SkipWithError("tinyexr failed");
        }
        benchmark::DoNotOptimize(image.images);
        FreeEXRImage(&image);
        FreeEXRHeader(&header);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

// ---- Mips ------------------------------------------------------------------------------------

std::vector<uint8_t>& mip_source() {
    static std::vector<uint8_t> texels = photo_rgba(4096, 4096);
    return texels;
}

// The same filters and clamping as generate_mips, one thread, into a plain vector.
void plain_mips(std::vector<uint32_t>& chain, uint32_t w, uint32_t h, bool srgb) {
    size_t src = 0, dst = size_t(w) * h;
    for (;;) {
        const uint32_t w2 = w > 1 ? w / 2 : 1, h2 = h > 1 ? h / 2 : 1;
        for (uint32_t y = 0; y < h2; ++y) {
            const uint32_t y0 = std::min(h - 1, 2 * y), y1 = std::min(h - 1, 2 * y + 1);
            for (uint32_t x = 0; x < w2; ++x) {
                const uint32_t x0 = std::min(w - 1, 2 * x), x1 = std::min(w - 1, 2 * x + 1);
                const uint32_t a = chain[src + size_t(y0) * w + x0], b = chain[src + size_t(y0) * w + x1];
                const uint32_t c = chain[src + size_t(y1) * w + x0], d = chain[src + size_t(y1) * w + x1];
                chain[dst + size_t(y) * w2 + x] = srgb ? downsample_rgba8_srgb(a, b, c, d) : downsample_rgba8(a, b, c, d);
            }
        }
        if (w2 == 1 && h2 == 1) break;
        src = dst;
        dst += size_t(w2) * h2;
        w = w2;
        h = h2;
    }
}

void mips_engine(benchmark::State& state, bool srgb, bool oneThread) {
    const int threads = omp_get_max_threads();
    if (oneThread) omp_set_num_threads(1);
    Allocator& allocator = heap();
    const std::vector<uint8_t>& source = mip_source();
    for (auto _ : state) {
        state.PauseTiming();
        TextureAsset texture(allocator);
        texture.type = ETextureType::Tex2D;
        texture.format = srgb ? ETextureFormat::RGBA8_SRGB : ETextureFormat::RGBA8_UNorm;
        texture.width = texture.height = 4096;
        texture.depth = texture.mips = 1;
        texture.texels.resize(uint32_t(source.size()));
        std::memcpy(texture.texels.data(), source.data(), source.size());
        // Room for the chain up front and already touched, as the plain loop has it.
        texture.texels.reserve(uint32_t(source.size() / 3 * 4 + 64));
        std::memset(texture.texels.data() + texture.texels.size(), 0,
                    texture.texels.capacity() - texture.texels.size());
        state.ResumeTiming();
        if (!TextureProcessor::generate_mips(texture)) state.SkipWithError("generate_mips failed");
        benchmark::DoNotOptimize(texture.texels.data());
    }
    omp_set_num_threads(threads);
}

void mips_plain(benchmark::State& state, bool srgb) {
    const std::vector<uint8_t>& source = mip_source();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint32_t> chain(source.size() / 4 / 3 * 4 + 64);
        std::memcpy(chain.data(), source.data(), source.size());
        state.ResumeTiming();
        plain_mips(chain, 4096, 4096, srgb);
        benchmark::DoNotOptimize(chain.data());
    }
}

void BM_Mips_Rgba8_Engine_OneThread(benchmark::State& state) { mips_engine(state, false, true); }
void BM_Mips_Rgba8_Engine_AllThreads(benchmark::State& state) { mips_engine(state, false, false); }
void BM_Mips_Rgba8_PlainLoop(benchmark::State& state) { mips_plain(state, false); }
void BM_Mips_Srgb_Engine_OneThread(benchmark::State& state) { mips_engine(state, true, true); }
void BM_Mips_Srgb_Engine_AllThreads(benchmark::State& state) { mips_engine(state, true, false); }
void BM_Mips_Srgb_PlainLoop(benchmark::State& state) { mips_plain(state, true); }

}  // namespace

BENCHMARK(BM_DecodePng_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng_Stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodePng_StbThenCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJpg_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJpg_Stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeJpg_StbThenCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHdr_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHdr_Stb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHdr_StbThenCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeExrHalf_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeExrHalf_Tinyexr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDdsBc3_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEnvironmentHdr_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEnvironmentExrHalf_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEnvironmentExrFloat_Engine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mips_Rgba8_Engine_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mips_Rgba8_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mips_Rgba8_Engine_AllThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mips_Srgb_Engine_OneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mips_Srgb_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mips_Srgb_Engine_AllThreads)->Unit(benchmark::kMillisecond);
