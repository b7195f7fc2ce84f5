// The video path on lavapipe under the validation layer: the NV12 conversion programs (110 and
// 111) against the conversion of shaders/render/video_nv12.md computed here, and the software
// encode session behind the GraphicsAPI video operations (frame types, the header, the GOP
// position, sizes and the reports).
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/graphics_api.h"
#include "gpu/vk_video.h"
#include "shader_gpu_test.h"

using namespace qel;

namespace {

constexpr uint32_t kTextureToNV12 = 110, kBufferToNV12 = 111;

// The documented conversion: BT.709, limited range, on the encoded values; chroma from the
// mean of each 2 x 2 block.
uint8_t code(double v) { return uint8_t(std::fmin(255.0, std::fmax(0.0, std::floor(v + 0.5)))); }
double luma_of(const double* rgb) { return 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]; }

std::vector<uint8_t> reference_nv12(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            const double v[3] = {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0};
            out[size_t(y) * w + x] = code(16.0 + 219.0 * luma_of(v));
        }
    }
    for (uint32_t cy = 0; cy < h / 2; ++cy) {
        for (uint32_t cx = 0; cx < w / 2; ++cx) {
            double mean[3] = {0, 0, 0};
            for (uint32_t k = 0; k < 4; ++k) {
                const uint8_t* p = &rgb[(size_t(2 * cy + k / 2) * w + 2 * cx + k % 2) * 3];
                for (uint32_t c = 0; c < 3; ++c) mean[c] += p[c] / 255.0 / 4.0;
            }
            const double yn = luma_of(mean);
            uint8_t* pair = &out[size_t(w) * h + size_t(cy) * w + 2 * cx];
            pair[0] = code(128.0 + 224.0 * (mean[2] - yn) / 1.8556);
            pair[1] = code(128.0 + 224.0 * (mean[0] - yn) / 1.5748);
        }
    }
    return out;
}

// Pixels that are not mirror images of each other in either axis, with every byte value.
std::vector<uint8_t> test_frame(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i < 256 ? i : random() & 0xFF);
    return rgb;
}

using VideoProgramTest = test::EngineProgramTest;

}  // namespace

// Both programs write the documented NV12 bytes (within one code value), including sizes whose
// rows are not whole words or whole 8 x 8 tiles, and nothing past the frame.
TEST_F(VideoProgramTest, conversion_programs_write_the_documented_nv12_frame) {
    ComputeShader* fromTexture = GraphicsAPI::create_compute_shader(mDevice, engine(kTextureToNV12));
    ComputeShader* fromBuffer = GraphicsAPI::create_compute_shader(mDevice, engine(kBufferToNV12));
    ASSERT_NE(fromTexture, nullptr);
    ASSERT_NE(fromBuffer, nullptr);
    const uint32_t sizes[][2] = {{64, 48}, {100, 60}, {18, 6}, {2, 2}, {30, 14}};
    for (const auto& size : sizes) {
        const uint32_t w = size[0], h = size[1];
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        const std::vector<uint8_t> rgb = test_frame(w, h, w * 31 + h);
        const std::vector<uint8_t> expected = reference_nv12(rgb, w, h);
        const uint64_t nv12 = expected.size();
        const uint64_t padded = (nv12 + 3) / 4 * 4 + 64;  // room to see a stray write
        for (const bool texture : {false, true}) {
            SCOPED_TRACE(texture ? "texture input" : "buffer input");
            ComputeShader* program = texture ? fromTexture : fromBuffer;
            GraphicsBuffer* output =
                GraphicsAPI::create_buffer(mDevice, padded, 4, EBufferType::GPU, EBufferFlags::None, "nv12");
            std::vector<uint8_t> guard(padded, 0xA5);
            GraphicsAPI::cmdb_copy_buffer(mCmdb, upload_buffer(guard.data(), padded), 0, output, 0, padded);
            Texture* input = nullptr;
            if (texture) {
                std::vector<uint8_t> rgba(size_t(w) * h * 4, 0xFF);
                for (size_t i = 0; i < size_t(w) * h; ++i) std::memcpy(&rgba[i * 4], &rgb[i * 3], 3);
                input = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, w, h, 1, 1, false,
                                                    ETextureFormat::RGBA8_UNorm, nullptr, ETextureVideoFlags::None, "rgb");
                GraphicsAPI::cmdb_copy_buffer_to_texture(mCmdb, upload_buffer(rgba.data(), rgba.size()), 0, input);
                GraphicsAPI::cmdb_set_compute_shader_texture(mCmdb, program, "_InputTexture", input);
            } else {
                std::vector<uint8_t> words((rgb.size() + 3) / 4 * 4, 0);
                std::memcpy(words.data(), rgb.data(), rgb.size());
                GraphicsBuffer* in = upload_buffer(words.data(), words.size());
                GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, program, "_InputBuffer", in);
            }
            const uint32_t push[16] = {w, h};
            GraphicsAPI::cmdb_set_compute_shader_constants(mCmdb, program, push, sizeof push);
            GraphicsAPI::cmdb_set_compute_shader_buffer(mCmdb, program, "_NV12BufferRW", output);
            GraphicsAPI::cmdb_dispatch(mCmdb, program, (w + 7) / 8, (h + 7) / 8, 1, true);
            GraphicsAPI::cmdb_barrier_buffer(mCmdb, output);
            const std::vector<uint8_t> result = read_gpu<uint8_t>(output, uint32_t(padded));
            uint32_t off = 0;
            for (uint64_t i = 0; i < nv12; ++i) {
                if (std::abs(int(result[i]) - int(expected[i])) > 1 && off++ < 5) {
                    ADD_FAILURE() << "byte " << i << ": " << int(result[i]) << " expected " << int(expected[i]);
                }
            }
            EXPECT_EQ(off, 0u);
            // Bytes past the frame: only the last word's padding may be written.
            for (uint64_t i = (nv12 + 3) / 4 * 4; i < padded; ++i) EXPECT_EQ(result[i], 0xA5) << i;
            if (input != nullptr) GraphicsAPI::destroy_texture(input);
            GraphicsAPI::destroy_buffer(output);
        }
    }
    expect_clean_log();
    GraphicsAPI::destroy_compute_shader(fromTexture);
    GraphicsAPI::destroy_compute_shader(fromBuffer);
}

namespace {

// The NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& s) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            types.push_back(s[i + 3] & 0x1F);
            i += 3;
        }
    }
    return types;
}

// The NAL unit types of an access unit, a filler data unit (12) at its end left out: filler is
// appended where the stream needs padding to its bitrate, and nowhere else.
std::vector<int> coded_types(const std::vector<uint8_t>& unit) {
    std::vector<int> types = nal_types(unit);
    if (!types.empty() && types.back() == 12) types.pop_back();
    return types;
}

class VideoSessionTest : public test::GpuTest {
protected:
    void SetUp() override {
        test::GpuTest::SetUp();
        if (HasFatalFailure()) return;
        mVideoQueue = GraphicsAPI::get_command_queue(mDevice, EQueueType::VideoEncode, 0);
        ASSERT_NE(mVideoQueue, nullptr);
        mVideoCmdb = GraphicsAPI::create_command_buffer(mDevice, EQueueType::VideoEncode);
    }
    void TearDown() override {
        if (mSource != nullptr) GraphicsAPI::destroy_texture(mSource);
        if (mBitstream != nullptr) GraphicsAPI::destroy_buffer(mBitstream);
        if (mVideoCmdb != nullptr) GraphicsAPI::destroy_command_buffer(mVideoCmdb);
        test::GpuTest::TearDown();
    }

    // The session's source texture, filled with a moving gradient of frame `t`.
    void make_source(uint32_t w, uint32_t h, uint64_t bitstreamSize) {
        mW = w;
        mH = h;
        mSource = GraphicsAPI::create_texture(mDevice, ETextureType::Tex2D, w, h, 1, 1, false, ETextureFormat::NV12,
                                              nullptr, ETextureVideoFlags::VideoEncodeSource, "EncodeInTex");
        mBitstream = GraphicsAPI::create_buffer(mDevice, bitstreamSize, 4, EBufferType::GPU,
                                                EBufferFlags::VideoBitstream, "bitstream");
    }
    void fill_source(uint32_t t) {
        std::vector<uint8_t> nv12(size_t(mW) * mH * 3 / 2);
        for (uint32_t y = 0; y < mH; ++y) {
            for (uint32_t x = 0; x < mW; ++x) nv12[size_t(y) * mW + x] = uint8_t(16 + (x * 3 + y + t * 4) % 200);
        }
        for (size_t i = size_t(mW) * mH; i < nv12.size(); ++i) nv12[i] = uint8_t(100 + (i + t) % 50);
        GraphicsBuffer* upload =
            GraphicsAPI::create_buffer(mDevice, nv12.size(), 1, EBufferType::Upload, EBufferFlags::None, "nv12");
        GraphicsAPI::set_buffer_data(upload, nv12.data(), nv12.size(), 0);
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer_to_texture_subresource(cmdb, upload, 0, mSource, 0, 0); });
        GraphicsAPI::destroy_buffer(upload);
    }
    // One encode through the video queue; the access unit's bytes.
    std::vector<uint8_t> encode(VideoSession* session, uint32_t t) {
        fill_source(t);
        test::run_on(mVideoQueue, mVideoCmdb, [&](CommandBuffer* cmdb) {
            GraphicsAPI::cmdb_encode_video_frame(cmdb, session, mSource, mBitstream);
        });
        const uint32_t size = GraphicsAPI::get_video_encoded_size(session);
        std::vector<uint8_t> bytes(size);
        if (size == 0) return bytes;
        GraphicsBuffer* readback =
            GraphicsAPI::create_buffer(mDevice, size, 1, EBufferType::Readback, EBufferFlags::None, "readback");
        run([&](CommandBuffer* cmdb) { GraphicsAPI::cmdb_copy_buffer(cmdb, mBitstream, 0, readback, 0, size); });
        bytes = test::read_host_buffer(readback, size);
        GraphicsAPI::destroy_buffer(readback);
        return bytes;
    }

    static std::vector<uint8_t> header_of(VideoSession* session) {
        uint32_t size = 0;
        const uint8_t* header = GraphicsAPI::get_video_session_header(session, &size);
        return std::vector<uint8_t>(header, header + size);
    }

    CommandQueue* mVideoQueue = nullptr;
    CommandBuffer* mVideoCmdb = nullptr;
    Texture* mSource = nullptr;
    GraphicsBuffer* mBitstream = nullptr;
    uint32_t mW = 0, mH = 0;
};

}  // namespace

// The header is the SPS (Main, level 4.1) and PPS; IDR frames come at GOP position 0 and after
// force_video_idr, carry no parameter sets of their own, and P frames fill the rest.
TEST_F(VideoSessionTest, gop_position_decides_idr_frames_and_the_header_holds_the_parameter_sets) {
    make_source(64, 48, 64 * 48 * 3 / 2);
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 64, 48, 2000000, 30, 3);
    ASSERT_NE(session, nullptr);
    uint32_t headerSize = 0;
    const uint8_t* header = GraphicsAPI::get_video_session_header(session, &headerSize);
    ASSERT_GT(headerSize, 8u);
    const std::vector<uint8_t> h(header, header + headerSize);
    EXPECT_EQ(nal_types(h), (std::vector<int>{7, 8}));
    EXPECT_EQ(h[4], 0x67);  // SPS
    EXPECT_EQ(h[5], 77);    // profile_idc: Main
    EXPECT_EQ(h[7], 41);    // level_idc: 4.1, the lowest the session declares

    // Positions 0 1 2 0 1, forced IDR, then 1 2 0.
    const bool expectIdr[] = {true, false, false, true, false, true, false, false, true};
    for (uint32_t f = 0; f < std::size(expectIdr); ++f) {
        SCOPED_TRACE(f);
        if (f == 5) GraphicsAPI::force_video_idr(session);
        EXPECT_EQ(GraphicsAPI::video_next_frame_is_idr(session), expectIdr[f]);
        const std::vector<uint8_t> unit = encode(session, f);
        ASSERT_FALSE(unit.empty());
        EXPECT_EQ(coded_types(unit), std::vector<int>{expectIdr[f] ? 5 : 1});
        const uint8_t nal = unit[2] == 1 ? unit[3] : unit[4];
        EXPECT_NE(nal & 0x60, 0);  // nal_ref_idc: every picture is the next one's reference
    }
    // A bitrate the declared level allows leaves the header and the GOP as they were.
    GraphicsAPI::set_video_bitrate(session, 500000);
    GraphicsAPI::set_video_frame_rate(session, 30);
    EXPECT_FALSE(GraphicsAPI::video_next_frame_is_idr(session));
    EXPECT_EQ(coded_types(encode(session, 20)), std::vector<int>{1});
    EXPECT_EQ(header_of(session), h);
    GraphicsAPI::destroy_video_session(session);
    EXPECT_TRUE(mLog.take().empty());
}

// The header tells the frame rate and a level that allows the rates: a new frame rate (the level
// still allowing it), or a bitrate the level does not allow, makes the next frame an IDR frame
// whose header is the one a session made at the new rates has, and the GOP counts from it. Where
// no level allows the rates (above level 6.2's bitrate), the highest is declared and a change
// within it keeps the header.
TEST_F(VideoSessionTest, rates_the_header_does_not_tell_start_a_new_sequence_with_the_header_of_those_rates) {
    make_source(64, 48, 64 * 48 * 3 / 2);
    struct Change {
        uint32_t bitrate, frameRate;
        bool newSequence;
    };
    // From 2 Mbit/s at 30 frames/s (level 4.1, to 50 Mbit/s).
    const Change changes[] = {{3000000, 30, false}, {3000000, 60, true}, {60000000, 60, true},
                              {100000000, 60, false}, {900000000, 60, true}, {1000000000, 60, false},
                              {1000000000, 24, true}, {2000000, 24, false}};
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 64, 48, 2000000, 30, 1000);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(coded_types(encode(session, 0)), std::vector<int>{5});
    EXPECT_EQ(coded_types(encode(session, 1)), std::vector<int>{1});
    for (const Change& c : changes) {
        SCOPED_TRACE(testing::Message() << c.bitrate << " bit/s, " << c.frameRate << " frames/s");
        const std::vector<uint8_t> before = header_of(session);
        GraphicsAPI::set_video_bitrate(session, c.bitrate);
        GraphicsAPI::set_video_frame_rate(session, c.frameRate);
        EXPECT_EQ(GraphicsAPI::video_next_frame_is_idr(session), c.newSequence);
        EXPECT_EQ(coded_types(encode(session, 2)), std::vector<int>{c.newSequence ? 5 : 1});
        EXPECT_EQ(header_of(session) != before, c.newSequence);
        if (c.newSequence) {
            VideoSession* fresh = GraphicsAPI::create_video_session(mDevice, 64, 48, c.bitrate, c.frameRate, 1000);
            ASSERT_NE(fresh, nullptr);
            EXPECT_EQ(header_of(session), header_of(fresh));
            GraphicsAPI::destroy_video_session(fresh);
        }
        EXPECT_EQ(coded_types(encode(session, 3)), std::vector<int>{1});  // the GOP counts from the change
    }
    GraphicsAPI::destroy_video_session(session);
    EXPECT_TRUE(mLog.take().empty());
}

// GOP size 1: every frame is an IDR frame, and each stays a reference picture.
TEST_F(VideoSessionTest, gop_size_one_and_zero_code_every_frame_as_idr) {
    make_source(32, 32, 32 * 32 * 3 / 2);
    for (const uint32_t gop : {1u, 0u}) {
        SCOPED_TRACE(gop);
        VideoSession* session = GraphicsAPI::create_video_session(mDevice, 32, 32, 1000000, 30, gop);
        ASSERT_NE(session, nullptr);
        for (uint32_t f = 0; f < 3; ++f) {
            EXPECT_TRUE(GraphicsAPI::video_next_frame_is_idr(session));
            const std::vector<uint8_t> unit = encode(session, f);
            EXPECT_EQ(coded_types(unit), std::vector<int>{5});
            ASSERT_GT(unit.size(), 4u);
            EXPECT_NE(unit[4] & 0x60, 0);  // nal_ref_idc
        }
        GraphicsAPI::destroy_video_session(session);
        const auto lines = mLog.take();
        if (gop == 0) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("Vulkan API: gopSize must be at least 1."), std::string::npos);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Sizes that cannot be 4:2:0 are refused; a source of another size is reported and the encode
// goes on; an access unit larger than the bitstream buffer is reported and nothing is written.
TEST_F(VideoSessionTest, bad_sizes_are_reported_and_never_overrun_the_bitstream) {
    for (const auto& size : {std::pair{33u, 32u}, std::pair{32u, 31u}, std::pair{0u, 32u}}) {
        EXPECT_EQ(GraphicsAPI::create_video_session(mDevice, size.first, size.second, 1000000, 30, 10), nullptr);
        const auto lines = mLog.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Vulkan API: Failed to create video session."), std::string::npos);
    }

    make_source(64, 64, 16);  // far too small for an IDR frame
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 64, 64, 4000000, 30, 10);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(encode(session, 0).empty());
    auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("does not fit the bitstream buffer (16 bytes)"), std::string::npos) << lines[0];
    EXPECT_TRUE(GraphicsAPI::video_next_frame_is_idr(session));  // the IDR frame that was not written stays due
    GraphicsAPI::destroy_video_session(session);

    session = GraphicsAPI::create_video_session(mDevice, 32, 64, 4000000, 30, 10);
    ASSERT_NE(session, nullptr);
    test::run_on(mVideoQueue, mVideoCmdb, [&](CommandBuffer* cmdb) {
        GraphicsAPI::cmdb_encode_video_frame(cmdb, session, mSource, mBitstream);
    });
    lines = mLog.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Vulkan API: The provided image is not the right resolution for the video encoder."),
              std::string::npos);
    EXPECT_NE(lines.back().find("does not fit the bitstream buffer (16 bytes)"), std::string::npos);  // it went on
    GraphicsAPI::destroy_video_session(session);
    mLog.take();
}

// A frame the encoder fails to code (OpenH264 codes nothing below one macroblock a side, so the
// encoder's start-up refuses such sizes; the session takes them) writes nothing, is reported,
// and an IDR frame stays due: the next frame does not refer to a picture the stream lacks.
TEST_F(VideoSessionTest, a_frame_that_fails_to_encode_writes_nothing_and_its_idr_frame_stays_due) {
    make_source(16, 14, 16 * 14 * 3 / 2);
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 16, 14, 1000000, 30, 10);
    ASSERT_NE(session, nullptr);
    for (uint32_t f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(GraphicsAPI::video_next_frame_is_idr(session));
        EXPECT_TRUE(encode(session, f).empty());
        const auto lines = mLog.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Vulkan API: The software video encoder failed to encode a frame."), std::string::npos)
            << lines[0];
    }
    EXPECT_TRUE(GraphicsAPI::video_next_frame_is_idr(session));
    GraphicsAPI::destroy_video_session(session);
    EXPECT_TRUE(mLog.take().empty());
}

// Whether OpenH264's decoder takes every access unit of the stream (the header in front) without
// an error and gives a picture for each: a P frame that refers to a picture the stream lacks is a
// gap in frame_num, which it reports.
bool decodes_cleanly(const std::vector<uint8_t>& header, const std::vector<std::vector<uint8_t>>& units) {
    ISVCDecoder* decoder = nullptr;
    if (WelsCreateDecoder(&decoder) != 0 || decoder == nullptr) return false;
    SDecodingParam parameters{};
    parameters.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    bool clean = decoder->Initialize(&parameters) == cmResultSuccess;
    size_t pictures = 0;
    uint8_t* planes[3] = {};
    SBufferInfo info{};
    for (size_t i = 0; clean && i < units.size(); ++i) {
        std::vector<uint8_t> unit = i == 0 ? header : std::vector<uint8_t>{};
        unit.insert(unit.end(), units[i].begin(), units[i].end());
        info = SBufferInfo{};
        clean = decoder->DecodeFrameNoDelay(unit.data(), int(unit.size()), planes, &info) == dsErrorFree;
        pictures += info.iBufferStatus == 1 ? 1 : 0;
    }
    info = SBufferInfo{};
    if (clean && decoder->FlushFrame(planes, &info) == dsErrorFree && info.iBufferStatus == 1) ++pictures;
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    return clean && pictures == units.size();
}

// A P frame the encoder coded but the session could not hand over (its access unit does not fit
// the bitstream buffer) moved the encoder's reference on: the next frame is an IDR frame, so the
// stream of the frames the caller got decodes without a missing reference, and the virtual buffer
// gets back the bits the frame took.
TEST_F(VideoSessionTest, a_frame_that_fails_after_it_was_coded_makes_the_next_one_an_idr_frame) {
    make_source(64, 64, 64 * 64 * 3 / 2);
    GraphicsBuffer* small =
        GraphicsAPI::create_buffer(mDevice, 16, 4, EBufferType::GPU, EBufferFlags::VideoBitstream, "small bitstream");
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 64, 64, 1000000, 30, 10);
    ASSERT_NE(session, nullptr);
    std::vector<std::vector<uint8_t>> units;
    for (uint32_t f = 0; f < 3; ++f) units.push_back(encode(session, f));
    EXPECT_FALSE(GraphicsAPI::video_next_frame_is_idr(session));
    const double fill = session->mRate.mBufferFill;
    std::swap(mBitstream, small);
    EXPECT_TRUE(encode(session, 3).empty());
    std::swap(mBitstream, small);
    const auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("does not fit the bitstream buffer (16 bytes)"), std::string::npos) << lines[0];
    EXPECT_EQ(session->mRate.mBufferFill, fill);
    EXPECT_TRUE(GraphicsAPI::video_next_frame_is_idr(session));
    for (uint32_t f = 4; f < 7; ++f) units.push_back(encode(session, f));
    EXPECT_EQ(coded_types(units[3]), std::vector<int>{5});
    EXPECT_EQ(coded_types(units[4]), std::vector<int>{1});
    uint32_t headerSize = 0;
    const uint8_t* header = GraphicsAPI::get_video_session_header(session, &headerSize);
    EXPECT_TRUE(decodes_cleanly(std::vector<uint8_t>(header, header + headerSize), units));
    GraphicsAPI::destroy_video_session(session);
    GraphicsAPI::destroy_buffer(small);
    EXPECT_TRUE(mLog.take().empty());
}

// The feedback of an encode that was recorded but never submitted cannot be read, and a second
// frame is refused while one is in flight; once submitted, the feedback waits for the queue.
TEST_F(VideoSessionTest, feedback_of_an_unsubmitted_encode_is_reported) {
    make_source(32, 32, 32 * 32 * 3 / 2);
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 32, 32, 1000000, 30, 10);
    ASSERT_NE(session, nullptr);
    GraphicsAPI::reset_command_buffer(mVideoCmdb);
    GraphicsAPI::cmdb_encode_video_frame(mVideoCmdb, session, mSource, mBitstream);
    EXPECT_EQ(GraphicsAPI::get_video_encoded_size(session), 0u);
    GraphicsAPI::cmdb_encode_video_frame(mVideoCmdb, session, mSource, mBitstream);  // one frame in flight
    const auto lines = mLog.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Vulkan API: Failing retrieving video encode stats."), std::string::npos);
    EXPECT_NE(lines[1].find("was not waited for"), std::string::npos);
    GraphicsAPI::close_command_buffer(mVideoCmdb);
    GraphicsAPI::submit_command_buffer(mVideoQueue, mVideoCmdb);
    EXPECT_GT(GraphicsAPI::get_video_encoded_size(session), 0u);
    EXPECT_EQ(mVideoQueue->mVideoEncodeCount, 0u);
    GraphicsAPI::destroy_video_session(session);
    EXPECT_TRUE(mLog.take().empty());
}

// A bitrate far beyond what the finest QP spends on a small picture: once the virtual buffer
// (100 ms of the rate at the start, 200 ms at most) is full, every access unit is padded with one
// filler unit after its slice, up to the bitstream buffer and never past it. The filler unit is
// a start code, the NAL header of type 12 with nal_ref_idc 0, 0xFF bytes and the trailing bits.
TEST_F(VideoSessionTest, frames_that_cannot_spend_the_rate_are_padded_with_filler_up_to_the_bitstream_buffer) {
    const uint64_t capacity = 32 * 32 * 3 / 2;
    make_source(32, 32, capacity);
    // 30 frames/s of 1536 bytes is 368640 bit/s: the buffer of 2 Mbit/s (400000 bits, 200000 at
    // the start, 66667 more a frame less the frame) first overflows at the fourth frame.
    VideoSession* session = GraphicsAPI::create_video_session(mDevice, 32, 32, 2000000, 30, 10);
    ASSERT_NE(session, nullptr);
    for (uint32_t f = 0; f < 12; ++f) {
        SCOPED_TRACE(f);
        const std::vector<uint8_t> unit = encode(session, f);
        ASSERT_FALSE(unit.empty());
        const std::vector<int> types = nal_types(unit);
        if (f < 3) {
            EXPECT_EQ(types, std::vector<int>{f % 10 == 0 ? 5 : 1});  // the buffer is not full yet
            continue;
        }
        EXPECT_EQ(types, (std::vector<int>{f % 10 == 0 ? 5 : 1, 12}));
        EXPECT_EQ(unit.size(), capacity);
        // The filler unit runs from its start code to the end of the access unit.
        const uint8_t head[] = {0, 0, 0, 1, 0x0C};
        size_t at = unit.size();
        while (at > 0 && unit[at - 1] != 0x0C) --at;
        ASSERT_GE(at, sizeof head);
        at -= sizeof head;
        EXPECT_EQ(std::memcmp(&unit[at], head, sizeof head), 0);
        for (size_t i = at + sizeof head; i + 1 < unit.size(); ++i) ASSERT_EQ(unit[i], 0xFF) << i;
        EXPECT_EQ(unit.back(), 0x80);
    }
    GraphicsAPI::destroy_video_session(session);
    EXPECT_TRUE(mLog.take().empty());
}
