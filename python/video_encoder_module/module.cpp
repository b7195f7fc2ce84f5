// The qel_py_video_encoder extension module: GPUVideoEncoder and VideoEncoderStartupParams.
// Importing it only registers them; the engine state exists from GPUVideoEncoder.startup to
// GPUVideoEncoder.shutdown, or to the started encoder's deallocation on its thread. Every method
// must be called from the thread that started the encoder (OwnerThread); startup, shutdown and
// encode_frame_srgb_to_cpu run without the interpreter lock.
#include <nanobind/nanobind.h>

#include <Python.h>

#include <stdexcept>
#include <string>

#include "core/log.h"
#include "python/common/engine_calls.h"
#include "python/common/freed_without_shutdown.h"
#include "python/common/module_startup.h"
#include "python/common/owner_thread.h"
#include "python/video_encoder_module/gpu_video_encoder.h"
#include "python/video_encoder_module/video_encoder_runtime.h"

namespace nb = nanobind;

namespace qel::video_encoder_py {

namespace {

// The thread that started the running encoder; the engine state is process-wide.
py::OwnerThread gOwner("GPUVideoEncoder", "encoder");
// The calls that run without the interpreter lock, for the process's end.
py::EngineCalls gCalls;


// GPUVideoEncoder's shutdown after the thread check: the encoder and, when it was the running one,
// the engine state.
void shut_down(GPUVideoEncoder& encoder) {
    {
        // The braces end the released section before gOwner is updated, so the ownership change
        // happens with the interpreter lock held again.
        py::ReleasedCall release(gCalls);
        py::assert_lock_released();
        video_encoder_module::shutdown(encoder);
    }
    // Ownership follows the process-wide engine state, not this encoder. Shutting down an encoder
    // that was never started, while another one runs, leaves the engine up, and the running
    // encoder's thread stays the owner.
    gOwner.keep_while(video_encoder_module::engine_started());
}

// The object behind a Python GPUVideoEncoder: an encoder freed while started shuts down, where that
// is safe (py::shut_down_when_freed), so that the next one can start.
class PyEncoder final : public GPUVideoEncoder {
public:
    PyEncoder() = default;
    ~PyEncoder() {
        // An encoder that is not started has nothing to release. The shutdown has to be triggered
        // here, while the whole object still exists, because the base class has no destructor that
        // would release its GPU objects.
        if (started()) py::shut_down_when_freed(gOwner, kVideoEncoderCategory, [this] { shut_down(*this); });
    }
};

// Binds PyEncoder and not GPUVideoEncoder, so that Python objects get the destructor above. Apart
// from startup, which hands gOwner to start_owned, each method checks the calling thread before it
// touches the encoder. A new method has to do the same, because the native class checks no thread
// itself.
void bind_encoder(nb::module_& m) {
    nb::class_<PyEncoder>(m, "GPUVideoEncoder",
                                "GPU video encoder. Consumes CUDA frame buffers and produces compressed bitstreams on "
                                "the CPU.")
        .def(nb::init<>(), "Construct an uninitialized encoder; call 'startup' before use.")
        .def(
            "startup",
            [](PyEncoder& encoder, const VideoEncoderStartupParams& params) {
                // Without the copy, another Python thread could change the object while start-up
                // runs unlocked. It also leaves the caller's object alone: cudaDevice becomes a
                // pointer inside start-up, while the Python object still shows the ordinal and can
                // be used for another start.
                const VideoEncoderStartupParams copy = params;  // taken while the lock is held
                // The callable captures `copy` by reference, so it has to finish before this call
                // returns.
                py::start_owned(gOwner, gCalls, encoder, video_encoder_module::kOneEncoder,
                                video_encoder_module::engine_started,
                                [&] { return video_encoder_module::startup(encoder, copy); });
            },
            nb::arg("params"),
            "Initialize the encoder with the given VideoEncoderStartupParams, retain the requested CUDA device, and "
            "load shipped resources.")
        .def(
            "shutdown",
            [](PyEncoder& encoder) {
                // Comes first because shut_down does no thread check of its own: a call from a
                // wrong thread must raise before anything is released.
                gOwner.check("shutdown");
                shut_down(encoder);
            },
            "Release all encoder, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
        .def(
            "max_buffer_size",
            [](PyEncoder& encoder) {
                // Checks the thread only. An encoder that is not started still reaches the native
                // method, which logs a line and returns 0.
                gOwner.check("max_buffer_size");
                return encoder.max_buffer_size();
            },
            "Return the size in bytes of the largest CPU output buffer the encoder may produce for a single frame.")
        .def(
            "set_encoding_parameters",
            [](PyEncoder& encoder, uint32_t bitrate, uint32_t frameRate) {
                // The rates are tested here to raise an exception, since the native method would
                // only log the refusal. The test is skipped for an encoder that is not started, so
                // even a bitrate of 0 then gives the not-started log line and no ValueError.
                gOwner.check("set_encoding_parameters");
                // The start-up's rule; a refused change keeps the encoder's rates.
                if (char reason[kRefusalCapacity]; encoder.started() && rates_refused(bitrate, frameRate, reason))
                    throw nb::value_error((std::string("set_encoding_parameters: ") + reason).c_str());
                // The result can be dropped: with refused rates already raised, false is left only
                // for an encoder that is not started, which the native method logs.
                encoder.set_encoding_parameters(bitrate, frameRate);
            },
            nb::arg("bitrate"), nb::arg("frame_rate"),
            "Update the target bitrate (bits per second) and frame rate of the encoder at runtime. Rates that "
            "startup refuses (a bitrate of 0, a frame rate of 0 or above the bitrate) raise ValueError with the "
            "reason, and the encoder keeps its rates. The stream's SPS declares its frame rate (VUI timing) and the "
            "lowest H.264 level from 4.1 up that allows its frame size, frame rate (macroblocks and pictures a "
            "second) and bitrate, 6.2 with one warning where none does (above 300 frames per second). Rates are "
            "judged when the next frame is encoded: a frame rate other than the SPS's, or rates its level does not "
            "allow, make that frame an IDR frame (next_frame_is_idr() returns True, and the GOP counts from it) whose "
            "SPS declares the new frame rate and the level for the new rates, as at a startup with them: a new coded "
            "sequence. Rates the SPS still allows, however many calls led to them, keep the SPS and the GOP.")
        .def(
            "force_next_frame_as_idr",
            [](PyEncoder& encoder) {
                // Before startup the request is logged and not remembered, so it has no effect on
                // a later start.
                gOwner.check("force_next_frame_as_idr");
                encoder.force_next_frame_as_idr();
            },
            "Force the next encoded frame to be an IDR (instantaneous decoder refresh) keyframe.")
        .def(
            "next_frame_is_idr",
            [](PyEncoder& encoder) {
                // False has two sources: the next frame is not due as an IDR frame, or the encoder
                // is not started, which also leaves a log line.
                gOwner.check("next_frame_is_idr");
                return encoder.next_frame_is_idr();
            },
            "Return True if the next encoded frame will be an IDR frame (either scheduled by GOP or forced, or after a "
            "frame that failed). False does not rule one out: a P frame that would overflow the 200 ms rate buffer (a "
            "scene cut) is coded again as an IDR frame, with the SPS and PPS in its own access unit.")
        .def(
            "encode_frame_srgb_to_cpu",
            [](PyEncoder& encoder, uint64_t input, uint64_t output) {
                // Thread, started state and pointers are tested in this order, each with its own
                // exception. The native method answers the last two with 0, which could not be
                // told from a frame that failed to code.
                gOwner.check("encode_frame_srgb_to_cpu");
                if (!encoder.started())
                    throw std::runtime_error("encode_frame_srgb_to_cpu: Video Encoder not started, call startup first.");
                if (input == 0 || output == 0) {
                    throw nb::value_error("encode_frame_srgb_to_cpu: the input and output pointers must not be 0.");
                }
                // Declared outside the block so that the count outlives the released section and
                // the failure below is raised with the lock held.
                uint32_t written = 0;
                {
                    // Other Python threads run while the frame is coded. The arguments are plain
                    // integers and hold no reference to the tensor or the buffer behind them, so
                    // the caller must keep both alive, and the input unchanged, until the call
                    // returns.
                    py::ReleasedCall release(gCalls);
                    py::assert_lock_released();
                    written = encoder.encode_frame_srgb_to_cpu(input, output);
                }
                // A coded frame is never empty: 0 is a frame the encoder failed to code (logged).
                if (written == 0)
                    throw std::runtime_error("encode_frame_srgb_to_cpu: the frame could not be encoded; nothing was "
                                             "written.");
                // The count includes the header of an IDR frame, so the caller can append exactly
                // this many bytes, from the start of the output buffer, to its stream.
                return written;
            },
            nb::arg("input_cuda_ptr"), nb::arg("output_cpu_ptr"),
            "Encode one sRGB frame located at 'input_cuda_ptr' (CUDA device pointer) and write the bitstream to "
            "'output_cpu_ptr' (host pointer). Returns the number of bytes written.\n\n"
            "The input is packed 8-bit sRGB RGB, height x width x 3 bytes, rows top to bottom with no padding (a "
            "contiguous uint8 tensor of shape (frameHeight, frameWidth, 3)). The pointers are raw addresses, so "
            "nothing checks what they point at: RGBA input (4 bytes a pixel) or another size encodes a wrong "
            "picture without an error. 'output_cpu_ptr' must hold max_buffer_size() bytes. Raises RuntimeError "
            "before startup and when the frame could not be encoded (nothing is written then, and an IDR frame stays "
            "due), and ValueError for a null pointer.\n\n"
            "An interrupt (KeyboardInterrupt from Ctrl-C, caught by a program to finish its file) can arrive while "
            "the call runs and be raised as it returns, after the frame was coded: its bytes were written but their "
            "count is lost, and the next frame would be predicted from a picture the program never stored (the "
            "rest of the stream then decodes wrong). After such an interrupt, call force_next_frame_as_idr() before "
            "coding on.");
}

// Assignment checks only the type: a gopSize of 0 is stored without complaint and refused later by
// startup, while -1 raises TypeError because it does not fit the unsigned field. The device
// selection and device index of the struct are not exposed, so Python code cannot set them here.
void bind_startup_params(nb::module_& m) {
    // A new object describes 1920 x 1080 at 60 frames and 40,000,000 bits per second, which is
    // about 666,667 bits a frame, with a GOP of 60 frames, or one second.
    nb::class_<VideoEncoderStartupParams>(m, "VideoEncoderStartupParams", "Parameters passed to GPUVideoEncoder.startup.")
        .def(nb::init<>(), "Construct VideoEncoderStartupParams with default values.")
        // Read as the 64-bit word it is, written as a 32-bit ordinal.
        .def_prop_rw(
            "cudaDevice", [](const VideoEncoderStartupParams& p) { return p.cudaDevice; },
            [](VideoEncoderStartupParams& p, uint32_t ordinal) { p.cudaDevice = ordinal; },
            "Index of the CUDA device the encoder should use.")
        .def_rw("frameWidth", &VideoEncoderStartupParams::frameWidth,
                "Encoded frame width in pixels: even, from 16 to 16384. A frame holds at most 36,864 macroblocks of "
                "16 x 16 pixels (4096 x 2304).")
        .def_rw("frameHeight", &VideoEncoderStartupParams::frameHeight,
                "Encoded frame height in pixels: even, from 16 to 16384. A frame holds at most 36,864 macroblocks of "
                "16 x 16 pixels (4096 x 2304).")
        .def_rw("bitrate", &VideoEncoderStartupParams::bitrate,
                "Target bitrate in bits per second; at least 1. Above what the frames can carry (one NV12 frame, 12 "
                "bits a pixel, each) the stream stays below it.")
        .def_rw("frameRate", &VideoEncoderStartupParams::frameRate,
                "Target frame rate in frames per second; from 1 to the bitrate (each frame gets at least one bit).")
        .def_rw("gopSize", &VideoEncoderStartupParams::gopSize,
                "Group-of-pictures size: number of frames between IDR keyframes; at least 1.");
}

}  // namespace

}  // namespace qel::video_encoder_py

// The first argument must match the extension's file name, because Python derives the name of the
// init function from it at import. The using-directive also makes the binders in the unnamed
// namespace visible here.
NB_MODULE(qel_py_video_encoder, m) {
    using namespace qel::video_encoder_py;
    // Users rely on this text as the error contract. The exceptions it lists come from the bound
    // methods above and the helpers they call, so a change to either side needs the other updated.
    m.attr("__doc__") =
        "Qel GPU video encoder bindings: encodes CUDA sRGB frame buffers into H.264/H.265 bitstreams via NVENC. This "
        "build writes H.264 only (Main profile, constant bitrate), encoded in software with OpenH264 after the "
        "conversion to NV12 on the Vulkan device. A started encoder belongs to the thread that called 'startup', "
        "until 'shutdown': a call from another thread raises RuntimeError. Any thread may start one (it need not be "
        "the main thread). Errors: a wrong argument type raises TypeError; a call from another thread or, in a forked "
        "child, on the encoder its parent started, and an encode before startup raise RuntimeError; a startup that "
        "fails or is refused (parameters it cannot encode: a frame size that is odd, has a side below 16 or above "
        "16384 or more than 36,864 macroblocks of 16 x 16 pixels (4096 x 2304), a bitrate of 0, a frame rate "
        "of 0 or above the bitrate, a GOP size of 0; another encoder running: one encoder per process) raises "
        "RuntimeError naming the reason; a null pointer, and rates set_encoding_parameters refuses, raise ValueError "
        "with the reason; the other calls before startup return an empty result (0, False or None) with one logged "
        "line. The engine's log lines '[LEVEL][Category] text' go to the process's standard output (file descriptor "
        "1, not Python's sys.stdout). See the error model in docs/python.md.";
    // Has no fallback: a build that does not define the macro fails to compile here.
    m.attr("__version__") = QEL_VERSION;  // defined by the build from the package metadata
    // Done before the classes are bound, so that no encoder can make an unlocked call before
    // gCalls is installed.
    gCalls.install();
    // The signature of startup uses VideoEncoderStartupParams before that class is registered.
    // This works because nanobind looks up argument types when a call is made; a default value of
    // that type would be converted at binding time and would need the other order.
    bind_encoder(m);
    bind_startup_params(m);
}
