"""
Qel GPU video encoder bindings: encodes CUDA sRGB frame buffers into H.264/H.265 bitstreams via NVENC. This build writes H.264 only (Main profile, constant bitrate), encoded in software with OpenH264 after the conversion to NV12 on the Vulkan device. A started encoder belongs to the thread that called 'startup', until 'shutdown': a call from another thread raises RuntimeError. Any thread may start one (it need not be the main thread). Errors: a wrong argument type raises TypeError; a call from another thread or, in a forked child, on the encoder its parent started, and an encode before startup raise RuntimeError; a startup that fails or is refused (parameters it cannot encode: a frame size that is odd, has a side below 16 or above 16384 or more than 36,864 macroblocks of 16 x 16 pixels (4096 x 2304), a bitrate of 0, a frame rate of 0 or above the bitrate, a GOP size of 0; another encoder running: one encoder per process) raises RuntimeError naming the reason; a null pointer, and rates set_encoding_parameters refuses, raise ValueError with the reason; the other calls before startup return an empty result (0, False or None) with one logged line. The engine's log lines '[LEVEL][Category] text' go to the process's standard output (file descriptor 1, not Python's sys.stdout). See the error model in docs/python.md.
"""



class GPUVideoEncoder:
    """
    GPU video encoder. Consumes CUDA frame buffers and produces compressed bitstreams on the CPU.
    """

    def __init__(self) -> None:
        """Construct an uninitialized encoder; call 'startup' before use."""

    def startup(self, params: VideoEncoderStartupParams) -> None:
        """
        Initialize the encoder with the given VideoEncoderStartupParams, retain the requested CUDA device, and load shipped resources.
        """

    def shutdown(self) -> None:
        """
        Release all encoder, CUDA-interop and SDK global resources. Asserts that no memory was leaked.
        """

    def max_buffer_size(self) -> int:
        """
        Return the size in bytes of the largest CPU output buffer the encoder may produce for a single frame.
        """

    def set_encoding_parameters(self, bitrate: int, frame_rate: int) -> None:
        """
        Update the target bitrate (bits per second) and frame rate of the encoder at runtime. Rates that startup refuses (a bitrate of 0, a frame rate of 0 or above the bitrate) raise ValueError with the reason, and the encoder keeps its rates. The stream's SPS declares its frame rate (VUI timing) and the lowest H.264 level from 4.1 up that allows its frame size, frame rate (macroblocks and pictures a second) and bitrate, 6.2 with one warning where none does (above 300 frames per second). Rates are judged when the next frame is encoded: a frame rate other than the SPS's, or rates its level does not allow, make that frame an IDR frame (next_frame_is_idr() returns True, and the GOP counts from it) whose SPS declares the new frame rate and the level for the new rates, as at a startup with them: a new coded sequence. Rates the SPS still allows, however many calls led to them, keep the SPS and the GOP.
        """

    def force_next_frame_as_idr(self) -> None:
        """
        Force the next encoded frame to be an IDR (instantaneous decoder refresh) keyframe.
        """

    def next_frame_is_idr(self) -> bool:
        """
        Return True if the next encoded frame will be an IDR frame (either scheduled by GOP or forced, or after a frame that failed). False does not rule one out: a P frame that would overflow the 200 ms rate buffer (a scene cut) is coded again as an IDR frame, with the SPS and PPS in its own access unit.
        """

    def encode_frame_srgb_to_cpu(self, input_cuda_ptr: int, output_cpu_ptr: int) -> int:
        """
        Encode one sRGB frame located at 'input_cuda_ptr' (CUDA device pointer) and write the bitstream to 'output_cpu_ptr' (host pointer). Returns the number of bytes written.

        The input is packed 8-bit sRGB RGB, height x width x 3 bytes, rows top to bottom with no padding (a contiguous uint8 tensor of shape (frameHeight, frameWidth, 3)). The pointers are raw addresses, so nothing checks what they point at: RGBA input (4 bytes a pixel) or another size encodes a wrong picture without an error. 'output_cpu_ptr' must hold max_buffer_size() bytes. Raises RuntimeError before startup and when the frame could not be encoded (nothing is written then, and an IDR frame stays due), and ValueError for a null pointer.

        An interrupt (KeyboardInterrupt from Ctrl-C, caught by a program to finish its file) can arrive while the call runs and be raised as it returns, after the frame was coded: its bytes were written but their count is lost, and the next frame would be predicted from a picture the program never stored (the rest of the stream then decodes wrong). After such an interrupt, call force_next_frame_as_idr() before coding on.
        """

class VideoEncoderStartupParams:
    """Parameters passed to GPUVideoEncoder.startup."""

    def __init__(self) -> None:
        """Construct VideoEncoderStartupParams with default values."""

    @property
    def cudaDevice(self) -> int:
        """Index of the CUDA device the encoder should use."""

    @cudaDevice.setter
    def cudaDevice(self, arg: int, /) -> None: ...

    @property
    def frameWidth(self) -> int:
        """
        Encoded frame width in pixels: even, from 16 to 16384. A frame holds at most 36,864 macroblocks of 16 x 16 pixels (4096 x 2304).
        """

    @frameWidth.setter
    def frameWidth(self, arg: int, /) -> None: ...

    @property
    def frameHeight(self) -> int:
        """
        Encoded frame height in pixels: even, from 16 to 16384. A frame holds at most 36,864 macroblocks of 16 x 16 pixels (4096 x 2304).
        """

    @frameHeight.setter
    def frameHeight(self, arg: int, /) -> None: ...

    @property
    def bitrate(self) -> int:
        """
        Target bitrate in bits per second; at least 1. Above what the frames can carry (one NV12 frame, 12 bits a pixel, each) the stream stays below it.
        """

    @bitrate.setter
    def bitrate(self, arg: int, /) -> None: ...

    @property
    def frameRate(self) -> int:
        """
        Target frame rate in frames per second; from 1 to the bitrate (each frame gets at least one bit).
        """

    @frameRate.setter
    def frameRate(self, arg: int, /) -> None: ...

    @property
    def gopSize(self) -> int:
        """
        Group-of-pictures size: number of frames between IDR keyframes; at least 1.
        """

    @gopSize.setter
    def gopSize(self, arg: int, /) -> None: ...
