// The video operations of the Vulkan backend: the software encode session of gpu/vk_video.h.
//
// The encoder is set up as the device sessions are: Main profile, level 4.1 or the lowest above it
// that allows the frame (gpu/video_frame_size.h), CABAC, one
// reference picture, no B frames, IDR frames only where the session's GOP position is 0 (the
// encoder's own intra period and scene-change detection are off), and no frame skipping, so
// that every encode gives exactly one access unit. Its rate control is off: each frame is coded
// at the QP the session's constant-bitrate control gives it (set through the encoder's layer
// QP, which changes without a restart of the encoder). The stream signals the colour conversion
// of shaders/render/video_nv12.md in its VUI. OpenH264's level table ends at 5.2, and its SPS has
// no timing: the session's header is its SPS rewritten (gpu/video_header.h).
#include "gpu/vk_video.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "gpu/graphics_api.h"
#include "gpu/video_frame_size.h"
#include "gpu/video_header.h"
#include "gpu/vk_backend.h"
#include "gpu/vk_command_buffer.h"
#include "gpu/vk_device.h"
#include "gpu/vk_resources.h"

namespace qel {

VideoSession::VideoSession(Allocator& allocator)
    : mAllocator(&allocator), mEncoderHeader(allocator), mHeader(allocator), mChroma(allocator) {}

namespace vk_backend {

namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalFiller = 12;

uint64_t nv12_bytes(const VideoSession* session) {
    const uint64_t luma = uint64_t(session->mWidth) * session->mHeight;
    return luma + luma / 2;
}

// The NAL unit type of an Annex B unit that starts with a 3- or 4-byte start code.
uint8_t nal_type(const uint8_t* unit, int length) {
    const int at = length > 3 && unit[2] == 0 ? 4 : 3;
    return at < length ? uint8_t(unit[at] & 0x1F) : 0;
}

// The encoder's parameters at QP qp. The bitrate and frame rate are the session's first ones:
// the encoder derives its level from them, and a change of frame rate would restart it.
void fill_parameters(const VideoSession* session, int qp, SEncParamExt& p) {
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = int(session->mWidth);
    p.iPicHeight = int(session->mHeight);
    p.iTargetBitrate = int(std::min<uint32_t>(session->mEncoderBitrate, INT32_MAX));
    p.iMaxBitrate = p.iTargetBitrate;
    p.iRCMode = RC_OFF_MODE;
    p.fMaxFrameRate = float(session->mEncoderFrameRate);
    p.uiIntraPeriod = 0;  // IDR frames come from the GOP position only
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;  // every IDR frame uses the header's parameter sets
    p.bPrefixNalAddingCtrl = false;
    p.bEnableFrameSkip = false;
    p.bEnableSceneChangeDetect = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableLongTermReference = false;
    p.bEnableAdaptiveQuant = false;  // quantisation for PSNR, not for perceived detail
    p.iEntropyCodingModeFlag = 1;  // CABAC
    p.iLoopFilterDisableIdc = 0;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.iMultipleThreadIdc = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.iDLayerQp = qp;
    layer.uiProfileIdc = PRO_MAIN;
    // Levels 6 to 6.2 are the header's only: the encoder's table ends at 5.2, whose limits on its
    // coding (motion vector range, references) levels 6 to 6.2 keep.
    layer.uiLevelIdc = ELevelIdc(std::min(video_level_idc(session->mWidth, session->mHeight,
                                                          session->mEncoderFrameRate, session->mEncoderBitrate),
                                          uint32_t(LEVEL_5_2)));
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    // The conversion of shaders/render/video_nv12.md: BT.709 matrix and primaries, sRGB
    // transfer, limited range.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = 5;  // unspecified
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
    layer.uiColorMatrix = CM_BT709;
}

// The header for the session's rates: the encoder's parameter sets, the SPS declaring the level
// and frame rate (gpu/video_header.h); the rate control counts it in front of each IDR frame. A
// frame rate no level allows declares the highest level and is warned of once.
void make_header(VideoSession* session) {
    const uint32_t level = video_level_idc(session->mWidth, session->mHeight, session->mFrameRate, session->mBitrate);
    if (!video_header_rewrite(session->mEncoderHeader.data(), session->mEncoderHeader.size(), level,
                              session->mFrameRate, session->mHeader)) {
        QEL_REPORT("Vulkan API: The video encoder's SPS could not be read; the stream declares the encoder's level and "
                   "no frame rate.");
    }
    if (session->mFrameRate > kVideoMaxLevelFrameRate && !session->mLevelRateReported) {
        session->mLevelRateReported = true;
        QEL_LOG_WARNING("Vulkan API",
                        "The video frame rate %u is above the %u pictures a second H.264's highest level (6.2) "
                        "allows (pictures at least 1/%u s apart): the stream declares level 6.2, which it exceeds; "
                        "reported once.",
                        session->mFrameRate, kVideoMaxLevelFrameRate, kVideoMaxLevelFrameRate);
    }
    session->mHeaderLevelIdc = level;
    session->mHeaderFrameRate = session->mFrameRate;
    session->mRate.mHeaderBytes = uint32_t(session->mHeader.size());
}

// Whether the next frame's rates need a new coded sequence: the header no longer tells the
// stream's frame rate, or declares a level that does not allow the rates (and a higher one
// would). Judged on the rates the frame is coded at, not on each change: changes that come back
// to the header's rates before the next frame keep the header and the GOP.
bool new_sequence_due(const VideoSession* session) {
    const uint32_t w = session->mWidth, h = session->mHeight, rate = session->mFrameRate;
    return rate != session->mHeaderFrameRate ||
           (!video_level_allows(session->mHeaderLevelIdc, w, h, rate, session->mBitrate) &&
            video_level_idc(w, h, rate, session->mBitrate) != session->mHeaderLevelIdc);
}

// Removes the session from the list of its command buffer or queue.
template <size_t N>
void remove_from(VideoSession* (&list)[N], uint32_t& count, const VideoSession* session) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] != session) list[kept++] = list[i];
    }
    for (uint32_t i = kept; i < count; ++i) list[i] = nullptr;
    count = kept;
}

void detach_job(VideoSession* session) {
    if (session->mJob == EVideoJob::Recorded && session->mJobCommandBuffer != nullptr) {
        remove_from(session->mJobCommandBuffer->mVideoEncodes, session->mJobCommandBuffer->mVideoEncodeCount, session);
    } else if (session->mJob == EVideoJob::Submitted && session->mJobQueue != nullptr) {
        remove_from(session->mJobQueue->mVideoEncodes, session->mJobQueue->mVideoEncodeCount, session);
    }
    session->mJob = EVideoJob::None;
    session->mJobCommandBuffer = nullptr;
    session->mJobQueue = nullptr;
    session->mJobBitstream = nullptr;
}

// Maps the whole memory of a buffer the host may touch (the picture's Readback buffer, a
// software bitstream buffer); null with a report when it cannot be mapped.
uint8_t* map_memory(GraphicsBuffer* buffer) {
    void* data = nullptr;
    if (buffer->mMemory == VK_NULL_HANDLE ||
        !vk_check(vkMapMemory(buffer->mDevice->mDevice, buffer->mMemory, 0, VK_WHOLE_SIZE, 0, &data),
                  "Vulkan API: Failed to map memory.")) {
        return nullptr;
    }
    return static_cast<uint8_t*>(data);
}

// One filler data unit of `bytes` bytes (at least kVideoFillerMinBytes): start code, NAL header
// (no reference, type 12), 0xFF bytes, then the RBSP trailing bits. Neither byte value can form
// a start code, so the payload needs no emulation prevention.
void write_filler(uint8_t* out, uint64_t bytes) {
    constexpr uint8_t kHead[] = {0, 0, 0, 1, kNalFiller};
    static_assert(sizeof kHead + 1 == kVideoFillerMinBytes);
    std::memcpy(out, kHead, sizeof kHead);
    std::memset(out + sizeof kHead, 0xFF, size_t(bytes - sizeof kHead - 1));
    out[bytes - 1] = 0x80;
}

// The bytes of the access unit the encoder wrote, without its parameter sets: those are the
// session's header.
uint64_t coded_bytes(const SFrameBSInfo& info) {
    uint64_t size = 0;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        const uint8_t* unit = layer.pBsBuf;
        for (int n = 0; n < layer.iNalCount; ++n) {
            const uint8_t type = nal_type(unit, layer.pNalLengthInByte[n]);
            if (type != kNalSps && type != kNalPps) size += uint64_t(layer.pNalLengthInByte[n]);
            unit += layer.pNalLengthInByte[n];
        }
    }
    return size;
}

// Sets the encoder to code at qp; false when it refused.
bool set_qp(VideoSession* session, int qp) {
    if (qp == session->mQp) return true;
    SEncParamExt parameters{};
    session->mEncoder->GetDefaultParams(&parameters);
    fill_parameters(session, qp, parameters);
    if (session->mEncoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &parameters) != cmResultSuccess) return false;
    session->mQp = qp;
    return true;
}

// A frame that was not encoded: its encoded size stays 0, and an IDR frame stays due, so that
// the next frame starts the stream (or the GOP) again instead of referring to a missing one.
// A frame the encoder had coded (`coded`) has moved the encoder's reference on to a picture the
// caller never gets: the next frame is an IDR frame whatever its GOP position, and the virtual
// buffer gets back the bits the frame took (its fill before the frame, `fill`).
void frame_failed(VideoSession* session, bool idr, bool coded = false, double fill = 0.0) {
    session->mEncodedSize = 0;
    if (idr || coded) session->mGopPosition = 0;
    if (coded) session->mRate.mBufferFill = fill;
}

// Encodes the picture of the frame in flight into its bitstream buffer; the size of what was
// written becomes the session's encoded size (0 when nothing was).
void encode_job(VideoSession* session) {
    GraphicsBuffer* bitstream = session->mJobBitstream;
    const uint32_t gopPosition = session->mJobGopPosition;
    const bool idr = gopPosition == 0;
    const bool rateControl = session->mJobRateControl;
    detach_job(session);
    session->mEncodedSize = 0;
    ISVCEncoder* encoder = session->mEncoder;

    if (rateControl) rate_control_set(session->mRate, session->mBitrate, session->mFrameRate);

    // The encoder takes planar 4:2:0: the NV12 chroma pairs are split into two planes.
    const uint8_t* picture = map_memory(session->mPicture);
    if (picture == nullptr) return frame_failed(session, idr);
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = session->mPicture->mMemory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(session->mDevice->mDevice, 1, &range);
    const uint32_t w = session->mWidth, h = session->mHeight;
    const uint64_t luma = uint64_t(w) * h;
    const uint64_t quarter = luma / 4;
    uint8_t* cb = session->mChroma.data();
    uint8_t* cr = cb + quarter;
    const uint8_t* pairs = picture + luma;
    for (uint64_t i = 0; i < quarter; ++i) {
        cb[i] = pairs[2 * i];
        cr[i] = pairs[2 * i + 1];
    }
    SSourcePicture source{};
    source.iColorFormat = videoFormatI420;
    source.iPicWidth = int(w);
    source.iPicHeight = int(h);
    source.iStride[0] = int(w);
    source.iStride[1] = int(w / 2);
    source.iStride[2] = int(w / 2);
    source.pData[0] = const_cast<uint8_t*>(picture);
    source.pData[1] = cb;
    source.pData[2] = cr;
    // Time stamps in milliseconds, at the session's frame rate.
    const uint64_t rate = session->mFrameRate != 0 ? session->mFrameRate : 1;
    source.uiTimeStamp = int64_t(session->mFramesEncoded * 1000 / rate);
    ++session->mFramesEncoded;

    // The frame's QP: from the rate control, no finer than the picture's detail allows and no
    // coarser than the virtual buffer needs. A frame that still does not fit the buffer is coded
    // again, coarser: an IDR frame as an IDR frame, a P frame (content that changed at once, a cut)
    // as an IDR frame too, as its P coding moved the encoder's reference on. The encoder's
    // reference is then the picture coded last, and the pictures decoded after it are those of a
    // stream where it was coded once. A P frame coded again as an IDR frame carries the
    // parameter sets in front of it; the GOP's IDR frames stay where they were due.
    VideoPictureDetail& detail = session->mDetail;
    video_picture_detail(detail, picture, w, cb, cr, w / 2, w, h);
    const int minQp = video_qp_floor(detail);
    int qp = rate_control_frame_qp(session->mRate, idr, gopPosition, minQp, &detail);
    SFrameBSInfo info{};
    int result = cmResultSuccess;
    bool intra = idr;
    for (uint32_t coding = 1;; ++coding) {
        const bool set = set_qp(session, qp);
        if (intra) encoder->ForceIntraFrame(true);
        info = SFrameBSInfo{};
        result = encoder->EncodeFrame(&source, &info);
        if (!set || coding >= kVideoIdrCodings || result != cmResultSuccess || info.eFrameType == videoFrameTypeInvalid) {
            break;
        }
        if (intra) {
            qp = rate_control_idr_retry_qp(session->mRate, &detail, session->mQp, coded_bytes(info), coding);
        } else {
            qp = rate_control_p_retry_qp(session->mRate, &detail, session->mQp, coded_bytes(info));
            intra = qp >= 0;
        }
        if (qp < 0) break;
    }
    vkUnmapMemory(session->mDevice->mDevice, session->mPicture->mMemory);
    if (result != cmResultSuccess || info.eFrameType == videoFrameTypeInvalid) {
        QEL_REPORT("Vulkan API: The software video encoder failed to encode a frame.");
        return frame_failed(session, idr, true, session->mRate.mBufferFill);
    }

    // A P frame coded again as an IDR frame: the header goes in front of its slice.
    const uint64_t prefix = intra && !idr ? session->mHeader.size() : 0;
    const uint64_t size = prefix + coded_bytes(info);
    const double fill = session->mRate.mBufferFill;
    if (size > bitstream->mSize) {
        QEL_REPORT("Vulkan API: The encoded frame (%llu bytes) does not fit the bitstream buffer (%llu bytes).",
                   (unsigned long long)size, (unsigned long long)bitstream->mSize);
        return frame_failed(session, idr, true, fill);
    }
    // The frame leaves the virtual buffer with the header the caller puts in front of an IDR
    // frame; one that even the coarsest QP leaves larger than the buffer's fill is the content's.
    const uint64_t taken = size + (idr ? session->mRate.mHeaderBytes : 0);
    if (rate_control_underflow(session->mRate, taken) && session->mQp >= kVideoMaxQp && !session->mBufferReported) {
        session->mBufferReported = true;
        QEL_LOG_WARNING("Vulkan API",
                        "Video frame %llu needs %llu bytes even at the coarsest quantiser, more than the rate buffer "
                        "(%u ms of %u bits per second) holds when it is due (%llu bytes): a receiver following the "
                        "stream's constant-bitrate model waits for it; reported once.",
                        (unsigned long long)(session->mFramesEncoded - 1), (unsigned long long)taken,
                        unsigned(kVideoBufferSeconds * video_buffer_scale(session->mFrameRate) * 1000.0 + 0.5),
                        session->mBitrate,
                        (unsigned long long)(session->mRate.mBufferFill / 8.0));
    }
    // Filler data after the slice where the finest QP leaves the virtual buffer over full; it
    // stays within the bitstream buffer.
    const uint64_t filler =
        rate_control_filler_bytes(session->mRate, minQp, session->mQp, taken, bitstream->mSize - size);
    uint8_t* out = map_memory(bitstream);
    if (out == nullptr) return frame_failed(session, idr, true, fill);
    std::memcpy(out, session->mHeader.data(), size_t(prefix));
    uint64_t at = prefix;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        const uint8_t* unit = layer.pBsBuf;
        for (int n = 0; n < layer.iNalCount; ++n) {
            const int length = layer.pNalLengthInByte[n];
            const uint8_t type = nal_type(unit, length);
            if (type != kNalSps && type != kNalPps) {
                std::memcpy(out + at, unit, size_t(length));
                at += uint64_t(length);
            }
            unit += length;
        }
    }
    if (filler > 0) write_filler(out + at, filler);
    vkUnmapMemory(session->mDevice->mDevice, bitstream->mMemory);
    session->mEncodedSize = uint32_t(size + filler);

    if (rate_control_frame_done(session->mRate, intra, session->mQp, (size - prefix) * 8, &detail) &&
        !session->mOvershootReported) {
        session->mOvershootReported = true;
        QEL_LOG_WARNING("Vulkan API",
                        "The video content needs more than %u bits per second even at the coarsest quantisation: the "
                        "stream is larger than the bitrate while such content lasts; no frame is dropped.",
                        session->mBitrate);
    }
}

void release_session(VideoSession* session) {
    if (session->mEncoder != nullptr) {
        session->mEncoder->Uninitialize();
        WelsDestroySVCEncoder(session->mEncoder);
    }
    if (session->mPicture != nullptr) destroy_buffer(session->mPicture);
    allocator_delete(*session->mAllocator, session);
}

}  // namespace

bool software_video_available() { return true; }

void submit_video_encodes(CommandQueue* queue, CommandBuffer* cmdb) {
    for (uint32_t i = 0; i < cmdb->mVideoEncodeCount; ++i) {
        VideoSession* session = cmdb->mVideoEncodes[i];
        if (queue->mVideoEncodeCount == kMaxVideoEncodes) {
            QEL_REPORT("Vulkan API: More than %u video encodes wait for one queue; the frame is dropped.", kMaxVideoEncodes);
            session->mJob = EVideoJob::None;
            continue;
        }
        queue->mVideoEncodes[queue->mVideoEncodeCount++] = session;
        session->mJob = EVideoJob::Submitted;
        session->mJobQueue = queue;
        session->mJobCommandBuffer = nullptr;
        cmdb->mVideoEncodes[i] = nullptr;
    }
    cmdb->mVideoEncodeCount = 0;
}

void run_video_encodes(CommandQueue* queue) {
    while (queue->mVideoEncodeCount > 0) encode_job(queue->mVideoEncodes[0]);
}

void drop_video_encodes(CommandBuffer* cmdb) {
    while (cmdb->mVideoEncodeCount > 0) detach_job(cmdb->mVideoEncodes[0]);
}

// ---- The table's video operations ----

VideoSession* create_video_session(GraphicsDevice* device, uint32_t width, uint32_t height, uint32_t bitrate,
                                   uint32_t frameRate, uint32_t gopSize) {
    if (device == nullptr || bitrate == 0) {
        QEL_REPORT("Vulkan API: Failed to create video session.");
        return nullptr;
    }
    if (!device->mSoftwareVideo) {
        // No queue serves VideoEncode on this device (choose_video_queue).
        QEL_REPORT("Vulkan API: Failed to create video session: the device has no video-encode queue.");
        return nullptr;
    }
    if (gopSize == 0) {
        // Reported, and the session goes on as one of GOP size 1: every frame an IDR frame.
        QEL_REPORT("Vulkan API: gopSize must be at least 1.");
        gopSize = 1;
    }
    // 4:2:0 pictures have whole chroma samples only for even sizes.
    if (width == 0 || height == 0 || (width & 1) != 0 || (height & 1) != 0 || width > kVideoMaxFrameSide ||
        height > kVideoMaxFrameSide) {
        QEL_REPORT("Vulkan API: Failed to create video session.");
        return nullptr;
    }

    Allocator* allocator = GraphicsAPI::get_allocator();
    VideoSession* session = allocator_new<VideoSession>(*allocator, *allocator);
    if (session == nullptr) return nullptr;
    session->mDevice = device;
    session->mWidth = width;
    session->mHeight = height;
    session->mGopSize = gopSize;
    session->mBitrate = bitrate;
    session->mFrameRate = frameRate;
    session->mEncoderBitrate = bitrate;
    session->mEncoderFrameRate = frameRate;
    session->mChroma.resize(uint64_t(width) * height / 2);
    rate_control_init(session->mRate, bitrate, frameRate, gopSize, width, height);
    session->mQp = rate_control_frame_qp(session->mRate, /* idr= */ true, 0, kVideoMinQp);

    SEncParamExt parameters{};
    bool made = WelsCreateSVCEncoder(&session->mEncoder) == 0 && session->mEncoder != nullptr;
    if (made) {
        int quiet = WELS_LOG_QUIET;
        session->mEncoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        session->mEncoder->GetDefaultParams(&parameters);
        fill_parameters(session, session->mQp, parameters);
        made = session->mEncoder->InitializeExt(&parameters) == cmResultSuccess;
    } else {
        session->mEncoder = nullptr;
    }
    if (!made) {
        QEL_REPORT("Vulkan API: Failed to create video session.");
        release_session(session);
        return nullptr;
    }

    // The header: the parameter sets as the encoder writes them in front of its IDR frames, the
    // SPS made to declare the stream's level and frame rate.
    SFrameBSInfo info{};
    if (session->mEncoder->EncodeParameterSets(&info) == cmResultSuccess) {
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            uint64_t bytes = 0;
            for (int n = 0; n < layer.iNalCount; ++n) bytes += uint64_t(layer.pNalLengthInByte[n]);
            const uint64_t at = session->mEncoderHeader.size();
            session->mEncoderHeader.resize(at + bytes);
            std::memcpy(session->mEncoderHeader.data() + at, layer.pBsBuf, bytes);
        }
    }
    make_header(session);

    session->mPicture =
        create_buffer(device, nv12_bytes(session), 1, EBufferType::Readback, EBufferFlags::None, "video picture");
    if (session->mPicture == nullptr || session->mPicture->mMemory == VK_NULL_HANDLE) {
        QEL_REPORT("Vulkan API: Failed to create video session.");
        release_session(session);
        return nullptr;
    }
    return session;
}

void destroy_video_session(VideoSession* session) {
    if (session == nullptr) return;
    detach_job(session);
    release_session(session);
}

void cmdb_encode_video_frame(CommandBuffer* cmdb, VideoSession* session, Texture* source, GraphicsBuffer* bitstream) {
    if (cmdb == nullptr || session == nullptr || source == nullptr || bitstream == nullptr) {
        QEL_REPORT("Vulkan API: cmdb_encode_video_frame needs a command buffer, a session, a source and a bitstream.");
        return;
    }
    if (source->mWidth != session->mWidth || source->mHeight != session->mHeight) {
        QEL_REPORT("Vulkan API: The provided image is not the right resolution for the video encoder.");
    }
    if (!has_flag(bitstream->mFlags, EBufferFlags::VideoBitstream)) {
        QEL_REPORT("Vulkan API: The bitstream buffer was not created as a video bitstream; the encode is refused.");
        return;
    }
    if (session->mJob != EVideoJob::None) {
        QEL_REPORT("Vulkan API: The previous frame of this video session was not waited for; the encode is refused.");
        return;
    }
    if (cmdb->mVideoEncodeCount == kMaxVideoEncodes) {
        QEL_REPORT("Vulkan API: A command buffer records at most %u video encodes; the encode is refused.", kMaxVideoEncodes);
        return;
    }

    // Rate control: everything on the first encode (the reset), then only what changed.
    bool rateControl = false;
    if (session->mResetPending != 0) {
        session->mResetPending = 0;
        session->mRateControlChanged = 0;
        rateControl = true;
    } else if (session->mRateControlChanged != 0) {
        session->mRateControlChanged = 0;
        rateControl = true;
    }

    // The picture leaves the device through the session's Readback buffer; the copy's barrier
    // makes it visible to the host, which reads it after the queue's wait.
    cmdb_copy_texture_subresource_to_buffer(cmdb, source, 0, 0, session->mPicture, 0);

    // A new coded sequence after a change of rates starts here, with its own header; the GOP counts
    // from it.
    if (new_sequence_due(session)) {
        session->mGopPosition = 0;
        make_header(session);
    }
    const uint32_t p = session->mGopPosition;
    session->mJob = EVideoJob::Recorded;
    session->mJobCommandBuffer = cmdb;
    session->mJobBitstream = bitstream;
    session->mJobGopPosition = p;  // 0: an IDR frame
    session->mJobRateControl = rateControl;
    cmdb->mVideoEncodes[cmdb->mVideoEncodeCount++] = session;
    session->mGopPosition = (p + 1) % session->mGopSize;
}

uint32_t get_video_encoded_size(VideoSession* session) {
    if (session == nullptr) return 0;
    if (session->mJob == EVideoJob::Submitted) {
        // The feedback of a submitted frame: wait for its queue, whose wait encodes it.
        wait_command_queue(session->mJobQueue);
    } else if (session->mJob == EVideoJob::Recorded) {
        QEL_REPORT("Vulkan API: Failing retrieving video encode stats.");
    }
    return session->mEncodedSize;
}

const uint8_t* get_video_session_header(VideoSession* session, uint32_t* size) {
    if (session == nullptr) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    if (size != nullptr) *size = uint32_t(session->mHeader.size());
    return session->mHeader.data();
}

void set_video_bitrate(VideoSession* session, uint32_t bitrate) {
    if (session == nullptr) return;
    session->mBitrate = bitrate;
    session->mRateControlChanged = 1;
}

void set_video_frame_rate(VideoSession* session, uint32_t frameRate) {
    if (session == nullptr) return;
    session->mFrameRate = frameRate;
    session->mRateControlChanged = 1;
}

void force_video_idr(VideoSession* session) {
    if (session != nullptr) session->mGopPosition = 0;
}

bool video_next_frame_is_idr(VideoSession* session) {
    return session != nullptr && (session->mGopPosition == 0 || new_sequence_due(session));
}

}  // namespace vk_backend
}  // namespace qel
