"""
Qel GPU renderer bindings: bridges a Vulkan scene to CUDA tensors for use from Python. A started renderer belongs to the thread that called 'startup', until 'shutdown': a call from another thread raises RuntimeError. Any thread may start one (it need not be the main thread). Errors: a wrong argument type raises TypeError; a misused argument (a tensor of the wrong dtype, shape or device, a color_slot index outside the cameras, a negative render_frame index) raises ValueError or IndexError naming the argument and what it takes; a call from another thread, a startup while another renderer runs (one renderer per process) and, in a forked child, a call on the renderer its parent started raise RuntimeError with the reason. A call the engine refuses (not started, no scene loaded, a camera, environment map or triangle count the scene lacks, a camera larger than the maximum viewport, a pick_pixel pixel outside the camera's image, trace_ray arguments that describe no ray) returns False or None and writes one line naming the reason to the log (with no scene loaded, trace_ray and pick_pixel log nothing); a refused call changes nothing, its output arguments included. An asset of a scene file that cannot be read (a missing mesh file) or a SceneReference that names no node is left out with a warning naming it (for a mesh, the renderer's 'Failed to fetch mesh.' follows), and the call returns True. The engine writes its log lines '[LEVEL][Category] text' to the process's standard output (file descriptor 1, not Python's sys.stdout): redirect that descriptor to route them. See the error model in docs/python.md.
"""

import enum
from typing import overload

import qel_py_sdk
import torch


__version__: str

class QelRenderer:
    """
    GPU rendering bridge. Owns a Vulkan rendering server and exposes CUDA-interop frame buffers to Python.
    """

    def __init__(self) -> None:
        """Construct an uninitialized renderer; call 'startup' before use."""

    def startup(self, params: BridgeStartupParams) -> None:
        """
        Initialize the renderer with the given BridgeStartupParams, retain the requested CUDA device, and load shipped shader/asset resources.
        """

    def shutdown(self) -> None:
        """
        Release all renderer, CUDA-interop and SDK global resources. Asserts that no memory was leaked.
        """

    def load_scene_from_file(self, file_path: str) -> bool:
        """
        Load a scene file from disk into the renderer. Returns True on success.
        """

    def update_scene(self) -> bool:
        """
        Apply pending CPU-side scene edits to the GPU rendering state. Returns True on success.
        """

    def unload_scene(self) -> bool:
        """Unload the currently loaded scene and free its GPU resources."""

    def allocate_scene_buffers(self, desc: BridgeUpdateDesc) -> bool:
        """
        Allocate the GPU buffers needed to drive the scene from Python according to the given BridgeUpdateDesc. A description it cannot make (a buffer of 4 GB or more, fewer references than 'numRigidGeom') returns False with the reason logged, and the buffers allocated before stay as they were.
        """

    def update_scene_buffers(self, data: BridgeUpdateData) -> bool:
        """
        Update the GPU scene buffers from CUDA pointers carried by a BridgeUpdateData.
        """

    def set_deform_entity_active_triangles(self, arg0: int, arg1: int, /) -> bool:
        """
        Draw only the first triangles of a deformable object: (object index, triangle count), the count at most the triangles its DynamicMesh instance was authored with. Returns False, with the reason logged, for an object index or a count out of range.
        """

    @overload
    def render_batch(self, color_output_ptr: int, cuda_stream: int) -> bool:
        """
        Render every (env, camera) pair of the scene into the packed color buffer, then copy it to 'color_output_ptr' (a CUDA allocation of at least 'color_output_size()' bytes) on 'cuda_stream'. Camera c of env e is stored at 'offset + e * stride' with '(offset, stride) = color_slot(c)', as tightly packed (H, W, 3) uint8 rows. Pass 0 as the pointer to skip the copy.
        """

    @overload
    def render_batch(self, color_output: torch.Tensor, cuda_stream: int) -> bool:
        """
        As above, into a contiguous 1-D uint8 tensor on the renderer's device of at least 'color_output_size()' bytes; another tensor raises ValueError saying what it takes.
        """

    def color_output_size(self) -> int:
        """Size in bytes of the packed color buffer filled by 'render_batch'."""

    def color_slot(self, camera_index: int) -> tuple[int, int]:
        """
        (offset, stride) in bytes of the given camera inside the packed color buffer: env 0 starts at 'offset', consecutive envs are 'stride' apart. An index that is not a camera of the scene raises IndexError naming the valid range.
        """

    def update(self) -> bool:
        """
        Advance per-frame renderer bookkeeping. Call once per frame before 'render_frame'. Returns False, with the reason logged, when no scene is loaded.
        """

    def render_frame(self, camera_index: int) -> torch.Tensor | None:
        """
        Render the scene from the given camera. For non-main cameras returns the color buffer as an (H, W, 3) uint8 CUDA tensor (DLPack); for the main camera returns None. The tensor is a view of the renderer's one frame buffer, without a copy: the next render_frame (of any camera) overwrites it, and .clone() keeps a frame. After a reallocation, unload or shutdown it stays readable with its last frame (it keeps its memory alive). A camera index the scene does not have returns None with one logged line; a negative index raises IndexError.
        """

    def trace_ray(self, origin: qel_py_sdk.float3, direction: qel_py_sdk.float3, range: qel_py_sdk.float2, position_ws: qel_py_sdk.float3, scene_ref: SceneReference) -> bool:
        """
        Trace a ray against the scene. On hit, fills 'position_ws' with the world-space hit position and 'scene_ref' with the reference the hit instance is bound to in BridgeUpdateDesc; an instance not bound there gives the empty reference (targetUUID all ones, nodeName ''). To get a reference for any object, bind it as a rigid slot posed as the scene places it. A miss returns False with 'position_ws' at 3.4e38 (FLT_MAX) in each component and the empty reference. Values that describe no ray (a non-finite origin or direction, a direction of length 0, a range that is not finite, starts below 0 or ends before it starts) return False with one logged line naming them, and leave both outputs as they were. The ray is origin + t * direction for t in 'range': t counts lengths of 'direction', so a direction of length 2 reaches twice as far as a unit one. It meets the faces the images show: the front of a single-sided face (the side its corners turn counter-clockwise about, taken after the instance's transform, so a mirroring scale turns it round), and a face of a double-sided material from either side; it passes through the back of a single-sided face, as from inside a closed single-sided mesh. The ray sees the scene as the last render posed it: after render_batch the last environment's poses (environment numEnvs - 1), after render_frame environment 0's, before any render the scene file's; poses uploaded since (update_scene_buffers, update_scene) count from the next render on.
        """

    def pick_pixel(self, camera_index: int, pixel: qel_py_sdk.uint2, position_ws: qel_py_sdk.float3, scene_ref: SceneReference) -> bool:
        """
        Pick the scene object visible under 'pixel' from the given camera: the pixel centre's ray over the view depths between the camera's near and far planes, meeting faces by trace_ray's rule, so that it hits what every render mode's image shows there (the sky: a miss). Fills 'position_ws' and 'scene_ref' on success, as 'trace_ray' does: the reference only for an instance bound in BridgeUpdateDesc; a miss (the sky) returns False with the outputs as trace_ray's miss. kMainCameraIndex picks through the main camera, whose image is the maximum viewport. A camera index the scene does not have, or a pixel outside the camera's image, returns False with one logged line naming the camera count or the image size, and leaves both outputs as they were. Like trace_ray it sees the scene, and a scene camera's pose, as the last render posed them.
        """

    def set_render_mode(self, render_mode: ERenderMode) -> bool:
        """
        Select the render mode used by the next rendered frames. Returns False if the renderer is not started or the mode is invalid.
        """

    def set_debug_view(self, debug_view: EDebugView) -> bool:
        """
        Select the view visualized when the render mode is ERenderMode.Debug. Returns False if the renderer is not started or the view is invalid.
        """

    def set_env_map(self, env_map_index: int) -> bool:
        """
        Select the active environment map by index in the scene's environment map array. The map holds for 'render_frame' and for every view of every 'render_batch' until the next scene load; without a choice env e of a batch sees map min(e, count - 1). Returns False, with the valid range logged, for an index outside the scene's maps (negative ones included), and, with its file logged, for a map whose image did not load.
        """

class SceneReference:
    """
    Reference to a specific node inside a loaded scene by target UUID and node name.
    """

    def __init__(self) -> None:
        """Construct an empty scene reference."""

    @property
    def targetUUID(self) -> int:
        """UUID of the referenced asset."""

    @targetUUID.setter
    def targetUUID(self, arg: int, /) -> None: ...

    @property
    def nodeName(self) -> str:
        """Name of the referenced node within the target asset."""

    @nodeName.setter
    def nodeName(self, arg: str, /) -> None: ...

class BridgeUpdateDesc:
    """
    Describes the GPU buffers the renderer must allocate to be driven from Python (counts of cameras, geometry, references). The references name the scene nodes the slots drive: the first 'numRigidGeom' are the rigid slots, the next 'numDeformObjects' the deformable objects in order, each a DynamicMesh instance of the scene (its uuid and name) whose vertex and triangle counts add up to 'numDeformVertices' and 'numDeformTriangles'. A deformable object without such a reference draws nothing: the calls still return True, and one warning says that the deformable passes are disabled. trace_ray and pick_pixel return a reference only for an instance bound here.
    """

    def __init__(self) -> None:
        """Construct an empty BridgeUpdateDesc using the SDK's default allocator."""

    @property
    def numRigidGeom(self) -> int:
        """Number of rigid-body geometry instances driven from Python."""

    @numRigidGeom.setter
    def numRigidGeom(self, arg: int, /) -> None: ...

    def get_reference(self, index: int) -> SceneReference:
        """
        Return the reference at the given index. A SceneReference identifies which node in the loaded scene each rigid geometry slot (then each deformable object) drives.
        """

    def set_reference(self, index: int, value: SceneReference) -> None:
        """
        Replace the reference at the given index. A SceneReference identifies which node in the loaded scene each rigid geometry slot (then each deformable object) drives.
        """

    def reference_resize(self, size: int) -> None:
        """Resize the reference array to the given length."""

    def reference_size(self) -> int:
        """Return the number of reference entries."""

    @property
    def numCameras(self) -> int:
        """
        Number of cameras driven from Python: 0 (none), or the scene's camera count (all of them, in the scene's order).
        """

    @numCameras.setter
    def numCameras(self, arg: int, /) -> None: ...

    @property
    def numDeformVertices(self) -> int:
        """
        Total number of deformable mesh vertices across all deformable objects.
        """

    @numDeformVertices.setter
    def numDeformVertices(self, arg: int, /) -> None: ...

    @property
    def numDeformTriangles(self) -> int:
        """
        Total number of deformable mesh triangles across all deformable objects.
        """

    @numDeformTriangles.setter
    def numDeformTriangles(self, arg: int, /) -> None: ...

    @property
    def numDeformObjects(self) -> int:
        """Number of deformable mesh objects driven from Python."""

    @numDeformObjects.setter
    def numDeformObjects(self, arg: int, /) -> None: ...

    @property
    def numEnvs(self) -> int:
        """
        Number of parallel environments. Rigid, camera, deformable position and deformable index buffers hold one block per env (env-major); UVs are shared. Defaults to 1; 0 is taken as 1.
        """

    @numEnvs.setter
    def numEnvs(self, arg: int, /) -> None: ...

class BridgeUpdateData:
    """
    Per-frame update payload: CUDA device pointers (as uint64) and counts that the renderer reads to refresh GPU scene state. A pointer field also takes a tensor: contiguous float32 (uint32 or int32 for the triangle indices), on the renderer's device, of shape (numEnvs, count, lanes), (numEnvs * count, lanes) or (numEnvs * count * lanes,); the UVs, shared by the environments, (numDeformVertices, 2) or (numDeformVertices * 2,). Any other shape raises ValueError naming the field and the shapes it takes, at update_scene_buffers. A raw pointer is taken unchecked.
    """

    def __init__(self) -> None:
        """Construct a zero-initialized BridgeUpdateData."""

    @property
    def camPosPtr(self) -> int:
        """CUDA device pointer to camera position array (float3 per camera)."""

    @camPosPtr.setter
    def camPosPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def camRotPtr(self) -> int:
        """CUDA device pointer to camera rotation array (quaternion per camera)."""

    @camRotPtr.setter
    def camRotPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def numCameras(self) -> int:
        """Number of cameras referenced by 'camPosPtr' / 'camRotPtr'."""

    @numCameras.setter
    def numCameras(self, arg: int, /) -> None: ...

    @property
    def cudaStream(self) -> int:
        """
        Raw CUDA stream handle (e.g. torch.cuda.current_stream().cuda_stream) the source tensors are written on. Uploads and the color readback are enqueued on it and only that stream is waited on. 0 is the legacy default stream, i.e. torch's default stream.
        """

    @cudaStream.setter
    def cudaStream(self, arg: int, /) -> None: ...

    @property
    def numRigidGeom(self) -> int:
        """Number of rigid geometry transforms in the rigid pointers."""

    @numRigidGeom.setter
    def numRigidGeom(self, arg: int, /) -> None: ...

    @property
    def rigidGeomPosPtr(self) -> int:
        """CUDA device pointer to rigid geometry positions (float3 per rigid)."""

    @rigidGeomPosPtr.setter
    def rigidGeomPosPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def rigidGeomRotPtr(self) -> int:
        """
        CUDA device pointer to rigid geometry rotations (quaternion per rigid).
        """

    @rigidGeomRotPtr.setter
    def rigidGeomRotPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def deformVertexPosPtr(self) -> int:
        """
        CUDA device pointer to packed deformable vertex positions (float3 per vertex).
        """

    @deformVertexPosPtr.setter
    def deformVertexPosPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def deformVertexUVsPtr(self) -> int:
        """
        CUDA device pointer to packed deformable vertex UVs (float2 per vertex).
        """

    @deformVertexUVsPtr.setter
    def deformVertexUVsPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def deformTriangleIndicesPtr(self) -> int:
        """
        CUDA device pointer to packed deformable triangle indices (uint3 per triangle).
        """

    @deformTriangleIndicesPtr.setter
    def deformTriangleIndicesPtr(self, arg: int | torch.Tensor, /) -> None: ...

    @property
    def numDeformVertices(self) -> int:
        """Total number of deformable vertices in the packed buffer."""

    @numDeformVertices.setter
    def numDeformVertices(self, arg: int, /) -> None: ...

    @property
    def numDeformTriangles(self) -> int:
        """Total number of deformable triangles in the packed buffer."""

    @numDeformTriangles.setter
    def numDeformTriangles(self, arg: int, /) -> None: ...

    @property
    def numDeformObjects(self) -> int:
        """Number of deformable objects whose data is packed in the buffers."""

    @numDeformObjects.setter
    def numDeformObjects(self, arg: int, /) -> None: ...

class ERenderMode(enum.Enum):
    """Renderer execution mode."""

    Forward = 0
    """Rasterized forward renderer."""

    FastPathTracer = 1
    """Real-time biased path tracer."""

    RefPathTracer = 2
    """Offline reference path tracer."""

    Debug = 3
    """Debug visualization mode (see EDebugView)."""

    Count = 4
    """Sentinel value; not a valid render mode."""

class EDebugView(enum.Enum):
    """Channel visualized when ERenderMode.Debug is active."""

    Meshlet = 0
    """Per-meshlet color."""

    Triangle = 1
    """Per-triangle color."""

    UVChecker = 2
    """UV checker pattern."""

    Albedo = 3
    """Material albedo."""

    Alpha = 4
    """Material alpha channel."""

    Cutoff = 5
    """Alpha cutoff test result."""

    GeoNormalWS = 6
    """Geometric normal, world space."""

    InvGeoNormalWS = 7
    """Inverted geometric normal, world space."""

    GeoTangentWS = 8
    """Geometric tangent, world space."""

    NormalWS = 9
    """Shading normal, world space."""

    NormalTS = 10
    """Shading normal, tangent space."""

    AO = 11
    """Ambient occlusion channel of the ARM texture."""

    Roughness = 12
    """Roughness channel of the ARM texture."""

    Metalness = 13
    """Metalness channel of the ARM texture."""

    VertexColor = 14
    """Per-vertex color attribute."""

    Count = 16
    """Sentinel value; not a valid debug view."""

class BridgeStartupParams:
    """Parameters passed to QelRenderer.startup."""

    def __init__(self) -> None:
        """Construct BridgeStartupParams with default values."""

    @property
    def cudaDevice(self) -> int:
        """Index of the CUDA device the renderer should use."""

    @cudaDevice.setter
    def cudaDevice(self, arg: int, /) -> None: ...

    @property
    def maxViewportWidth(self) -> int:
        """Maximum supported viewport width in pixels."""

    @maxViewportWidth.setter
    def maxViewportWidth(self, arg: int, /) -> None: ...

    @property
    def maxViewportHeight(self) -> int:
        """Maximum supported viewport height in pixels."""

    @maxViewportHeight.setter
    def maxViewportHeight(self, arg: int, /) -> None: ...

    @property
    def renderMode(self) -> ERenderMode:
        """
        Initial render mode. Defaults to ERenderMode.FastPathTracer (traced, noisy at few samples); ERenderMode.Forward is the fast rasterised mode.
        """

    @renderMode.setter
    def renderMode(self, arg: ERenderMode, /) -> None: ...

    @property
    def debugView(self) -> EDebugView:
        """Initial debug view when 'renderMode' is Debug."""

    @debugView.setter
    def debugView(self, arg: EDebugView, /) -> None: ...

    @property
    def openWindow(self) -> bool:
        """If True, open a native window for the renderer (off-screen otherwise)."""

    @openWindow.setter
    def openWindow(self, arg: bool, /) -> None: ...

    @property
    def maxBatchDevices(self) -> int:
        """
        Most devices one render_batch is spread over; 0 lets the machine decide (the QEL_RENDER_DEVICES environment variable caps it too).
        """

    @maxBatchDevices.setter
    def maxBatchDevices(self, arg: int, /) -> None: ...

kMainCameraIndex: int = 4294967295
