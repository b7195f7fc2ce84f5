// The video encoder without Python: the module's start-up and shutdown around GPUVideoEncoder
// (memory system, StringCache, CUDA device, device, shader library, VideoProcessorServer) under
// the sanitizers and the validation layer on the host-memory CUDA driver; frames out of CUDA
// memory with the header in front of IDR frames; the sizes; the two-plane copy into the encoder's
// source image; the refusals, which must leave nothing behind; the not-started paths.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/memory_globals.h"
#include "cuda/cuda_test_support.h"
#include "gpu/gpu_test.h"
#include "gpu/graphics_api.h"
#include "python/video_encoder_module/video_encoder_runtime.h"
#include "python/video_encoder_module/video_processor_server.h"

namespace qel {
namespace {

std::string encoder_line(const std::string& text) { return "[ERROR][GPUVideoEncoder] " + text; }

// The NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const uint8_t* s, size_t size) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < size; ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            types.push_back(s[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

// The types of an access unit's NAL units, a filler data unit (12) at its end left out.
std::vector<int> coded_types(const uint8_t* s, size_t size) {
    std::vector<int> types = nal_types(s, size);
    if (!types.empty() && types.back() == 12) types.pop_back();
    return types;
}

class VideoEncoderTest : public test::ModuleRuntimeTest {
protected:
    static VideoEncoderStartupParams params(uint32_t w = 64, uint32_t h = 48, uint32_t gop = 3) {
        VideoEncoderStartupParams p;
        p.frameWidth = w;
        p.frameHeight = h;
        p.bitrate = 2000000;
        p.frameRate = 30;
        p.gopSize = gop;
        return p;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const std::string& line : mLog.take())
            if (line.rfind("[ERROR]", 0) == 0) out.push_back(line);
        return out;
    }
    // A packed RGB8 frame that moves with t and differs left from right and top from bottom.
    static std::vector<uint8_t> frame(uint32_t w, uint32_t h, uint32_t t) {
        std::vector<uint8_t> rgb(size_t(w) * h * 3);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
                p[0] = uint8_t(x * 255 / w);
                p[1] = uint8_t((y * 3 + t * 5) & 0xFF);
                p[2] = uint8_t(((x + t) / 4 % 2) * 200 + 20);
            }
        }
        return rgb;
    }
};

// Frames go in from (host-driver) CUDA memory; IDR frames (0, 3, a forced one) start with the
// header, the others with their slice; start-up, shutdown and start-up again leave no memory and
// no driver object.
TEST_F(VideoEncoderTest, frames_carry_the_header_on_idr_frames_and_cycles_leave_nothing) {
    QEL_REQUIRE_HOST_DRIVER();
    for (int cycle = 0; cycle < 2; ++cycle) {
        GPUVideoEncoder encoder;
        video_encoder_module::startup(encoder, params(), QEL_ASSETS_DIR);
        ASSERT_TRUE(encoder.started());
        EXPECT_EQ(encoder.max_buffer_size(), 64u * 48 * 3 / 2 + 4096);
        {
        Vector<uint8_t> header(*memory_globals::default_allocator());
        const uint32_t headerSize = encoder.video_processor()->get_header(header);
        ASSERT_GT(headerSize, 8u);
        EXPECT_EQ(nal_types(header.data(), headerSize), (std::vector<int>{7, 8}));

        std::vector<uint8_t> out(encoder.max_buffer_size());
        const bool idr[] = {true, false, false, true, false, true, false};
        for (uint32_t f = 0; f < std::size(idr); ++f) {
            SCOPED_TRACE(f);
            if (f == 5) encoder.force_next_frame_as_idr();
            if (f == 4) {
                // A bitrate of 0 is refused by the start-up's rule, said once; a valid change is taken
                // (one the declared level allows, at the same frame rate: the header and GOP stay).
                EXPECT_FALSE(encoder.set_encoding_parameters(0, 30));
                EXPECT_EQ(errors(), std::vector<std::string>{encoder_line(
                                        "set_encoding_parameters: The bitrate 0 is refused: it must be at least 1 "
                                        "bit per second.")});
                EXPECT_TRUE(encoder.set_encoding_parameters(1000000, 30));
            }
            EXPECT_EQ(encoder.next_frame_is_idr(), idr[f]);
            const std::vector<uint8_t> rgb = frame(64, 48, f);
            const uint32_t n = encoder.encode_frame_srgb_to_cpu(uint64_t(uintptr_t(rgb.data())), uint64_t(uintptr_t(out.data())));
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, encoder.max_buffer_size());
            if (idr[f]) {
                ASSERT_GT(n, headerSize);
                EXPECT_EQ(std::memcmp(out.data(), header.data(), headerSize), 0);
                EXPECT_EQ(coded_types(out.data(), n), (std::vector<int>{7, 8, 5}));
            } else {
                EXPECT_EQ(coded_types(out.data(), n), std::vector<int>{1});
            }
        }
        // The rate change left the header as it was.
        Vector<uint8_t> after(*memory_globals::default_allocator());
        encoder.video_processor()->get_header(after);
        EXPECT_TRUE(after.size() == header.size() && std::memcmp(after.data(), header.data(), headerSize) == 0);
        }
        video_encoder_module::shutdown(encoder);
        EXPECT_FALSE(encoder.started());
        EXPECT_FALSE(video_encoder_module::engine_started());
        EXPECT_EQ(errors(), std::vector<std::string>{});
        EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
    }
}

// The conversion pass and the two-plane copy: "EncodeInTex" holds the NV12 buffer's luma plane,
// then its interleaved chroma plane at w / 2 x h / 2, exactly; 1920 x 1080 sizes as documented.
TEST_F(VideoEncoderTest, encode_input_holds_both_planes_of_the_converted_frame) {
    QEL_REQUIRE_HOST_DRIVER();
    GPUVideoEncoder encoder;
    video_encoder_module::startup(encoder, params(1920, 1080, 60), QEL_ASSETS_DIR);
    ASSERT_TRUE(encoder.started());
    VideoProcessorServer* server = encoder.video_processor();
    EXPECT_EQ(server->nv12_size(), 1920u * 1080 * 3 / 2);
    EXPECT_EQ(encoder.max_buffer_size(), 1920u * 1080 * 3 / 2 + 4096);

    const std::vector<uint8_t> rgb = frame(1920, 1080, 7);
    std::vector<uint8_t> out(encoder.max_buffer_size());
    ASSERT_GT(encoder.encode_frame_srgb_to_cpu(uint64_t(uintptr_t(rgb.data())), uint64_t(uintptr_t(out.data()))), 0u);

    const uint32_t s = server->nv12_size();
    GraphicsDevice* device = encoder.device();
    GraphicsBuffer* readback = GraphicsAPI::create_buffer(device, uint64_t(s) * 2, 1, EBufferType::Readback,
                                                          EBufferFlags::None, "planes");
    test::run_on(server->compute_queue(), server->compute_command_list(), [&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_copy_buffer(cmdb, server->nv12_buffer(), 0, readback, 0, s);
        GraphicsAPI::cmdb_copy_texture_subresource_to_buffer(cmdb, server->encode_input(), 0, 0, readback, s);
    });
    const std::vector<uint8_t> bytes = test::read_host_buffer(readback, uint64_t(s) * 2);
    GraphicsAPI::destroy_buffer(readback);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + s, bytes.begin() + s));
    // A spot check of the documented conversion on a grey-free pixel: Y of (x = 960, y = 0).
    const uint8_t* p = &rgb[960 * 3];
    const double yn = (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) / 255.0;
    EXPECT_NEAR(bytes[960], 16.0 + 219.0 * yn, 1.0);
    video_encoder_module::shutdown(encoder);
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
}

// Each refusal happens before anything is made, or undoes what was made: the memory system is
// down again (no leak report) and the driver holds nothing.
TEST_F(VideoEncoderTest, refused_startups_leave_the_module_not_started) {
    QEL_REQUIRE_HOST_DRIVER();
    const std::string missing = std::string(QEL_ASSETS_DIR) + "/no_such_folder";
    // A resources directory whose shader library lacks the conversion programs: the shipped
    // library with the index-table keys of 110 and 111 cleared (u32 count, then u64 keys).
    const std::string withoutPrograms = ::testing::TempDir() + "video_encoder_without_programs";
    {
        std::ifstream in(std::string(QEL_ASSETS_DIR) + "/qel_sl.slbin", std::ios::binary);
        std::vector<char> library((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(library.size(), 4u + 8u * 112);
        std::memset(&library[4 + 8 * kTextureToNV12Index], 0, 8);
        std::memset(&library[4 + 8 * kBufferToNV12Index], 0, 8);
        std::filesystem::create_directories(withoutPrograms);
        std::ofstream(withoutPrograms + "/qel_sl.slbin", std::ios::binary).write(library.data(), std::streamsize(library.size()));
    }
    const struct {
        VideoEncoderStartupParams params;
        std::string directory;
        std::string message;
    } cases[] = {
        {params(), "", "startup: Internal resources path is empty."},
        {params(), missing, "startup: Internal resources path does not exist or is not a directory: " + missing},
        {params(33, 32), QEL_ASSETS_DIR,
         "startup: The frame size 33 x 32 cannot be encoded: width and height must be even and non-zero."},
        {params(64, 0), QEL_ASSETS_DIR,
         "startup: The frame size 64 x 0 cannot be encoded: width and height must be even and non-zero."},
        // Taken before, and then every frame failed to encode.
        {params(16, 14), QEL_ASSETS_DIR,
         "startup: The frame size 16 x 14 cannot be encoded: width and height must be from 16 to 16384 pixels."},
        // The session could not be made: an assertion, then the server's failure.
        {params(8192, 4320), QEL_ASSETS_DIR,
         "startup: The frame size 8192 x 4320 cannot be encoded: it holds 138240 macroblocks of 16 x 16 pixels, more "
         "than the 36864 (4096 x 2304) the encoder codes."},
        {params(), withoutPrograms, "startup: Failed to startup video processor server."},
        {[] {
             VideoEncoderStartupParams p = params();
             p.bitrate = 0;
             return p;
         }(),
         QEL_ASSETS_DIR, "startup: The bitrate 0 is refused: it must be at least 1 bit per second."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        GPUVideoEncoder encoder;
        video_encoder_module::startup(encoder, c.params, c.directory.c_str());
        const std::vector<std::string> lines = errors();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), encoder_line(c.message));
        // A user's mistake is an error line; a shader library without the programs is a broken
        // installation, which the library asserts.
        for (const std::string& line : lines) {
            if (c.directory != withoutPrograms) {
                EXPECT_EQ(line.find("ASSERT_FAILURE"), std::string::npos) << line;
            }
        }
        EXPECT_FALSE(encoder.started());
        EXPECT_FALSE(video_encoder_module::engine_started());
        EXPECT_EQ(memory_globals::detail::gInitialized, false);
        EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
    }
}

TEST_F(VideoEncoderTest, operations_of_an_encoder_not_started_log_and_return) {
    test::MemoryScope memory;
    GPUVideoEncoder encoder;
    std::vector<uint8_t> out(16);
    EXPECT_EQ(encoder.encode_frame_srgb_to_cpu(1, uint64_t(uintptr_t(out.data()))), 0u);
    EXPECT_EQ(encoder.max_buffer_size(), 0u);
    encoder.set_encoding_parameters(1, 1);
    encoder.force_next_frame_as_idr();
    EXPECT_FALSE(encoder.next_frame_is_idr());
    EXPECT_FALSE(encoder.shutdown());
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            encoder_line("encode_frame_srgb_to_cpu: Video Encoder not started."),
                            encoder_line("max_buffer_size: Video Encoder not started."),
                            encoder_line("set_encoding_parameters: Video Encoder not started."),
                            encoder_line("force_next_frame_as_idr: Video Encoder not started."),
                            encoder_line("next_frame_is_idr: Video Encoder not started."),
                            encoder_line("shutdown: Video Encoder not started."),
                        }));
    EXPECT_EQ(out, std::vector<uint8_t>(16, 0));
}

TEST_F(VideoEncoderTest, second_startup_is_refused_and_keeps_the_running_state) {
    QEL_REQUIRE_HOST_DRIVER();
    GPUVideoEncoder encoder, other;
    video_encoder_module::startup(encoder, params(), QEL_ASSETS_DIR);
    const QelHostDriverCounts running = hostDriver->now();
    video_encoder_module::startup(encoder, params(8, 8), QEL_ASSETS_DIR);
    EXPECT_EQ(errors(), std::vector<std::string>{encoder_line("startup: Video Encoder already started, call shutdown first.")});
    video_encoder_module::startup(other, params(8, 8), QEL_ASSETS_DIR);
    EXPECT_EQ(errors(), std::vector<std::string>{encoder_line("startup: an encoder is already running in this process; "
                                                              "one encoder per process: call its shutdown first.")});
    EXPECT_EQ(hostDriver->now(), running);
    video_encoder_module::shutdown(other);
    EXPECT_EQ(errors(), std::vector<std::string>{encoder_line("shutdown: Video Encoder not started.")});
    EXPECT_TRUE(encoder.next_frame_is_idr());
    video_encoder_module::shutdown(encoder);
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(hostDriver->now(), QelHostDriverCounts{});
}

}  // namespace
}  // namespace qel
