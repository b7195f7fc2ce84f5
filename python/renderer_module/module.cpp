// The qel_py_renderer extension module: QelRenderer over GPUBridge, the bridge records, ERenderMode,
// EDebugView and kMainCameraIndex. Importing it only registers them; the engine state exists from
// QelRenderer.startup to QelRenderer.shutdown, or to the started renderer's deallocation on its
// thread. The value types float2, float3 and uint2 are the SDK's, found through nanobind's shared
// type registry (qel_py_sdk is imported first).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <Python.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "core/log.h"
#include "core/singleton.h"
#include "core/string_cache.h"
#include "importers/usd/usd_stage.h"
#include "python/common/engine_calls.h"
#include "python/common/freed_without_shutdown.h"
#include "python/common/module_startup.h"
#include "python/common/owner_thread.h"
#include "python/common/path_argument.h"
#include "python/common/value_types.h"
#include "python/renderer_module/index_argument.h"
#include "python/renderer_module/renderer_runtime.h"
#include "python/renderer_module/tensor_inputs.h"
#include "renderer/camera_set.h"
#include "renderer/render_pipeline.h"

namespace nb = nanobind;

namespace qel::renderer_py {

namespace {

// Message of the RuntimeErrors that two record calls raise while no engine runs: setting a
// non-empty nodeName, which needs the StringCache, and a reference_resize that would need a first
// array. The renderer's own operations do not use it here; they pass on the bridge's result.
constexpr const char* kNotStarted = "The renderer is not started, call QelRenderer.startup first.";

// The thread that started the renderer owns the module's engine state until shutdown; every call
// that reaches that state is checked first (the records' calls that use the module's allocator or
// its interned names too).
py::OwnerThread gOwner("QelRenderer", "renderer");
// The calls that run without the interpreter lock, for the process's end.
py::EngineCalls gCalls;


// Runs pending signal handlers after a native call; an exception one of them raised propagates.
void check_signals() {
    // Must be called with the interpreter lock held, so callers do it after their ReleasedCall
    // block has ended. CPython runs handlers on the main thread alone; on another thread this
    // returns 0 and nothing happens. A nonzero return means that the error indicator is set, and
    // nb::python_error takes that error over and carries it through the C++ frames back to Python.
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

// load_scene_from_file. The load runs on this thread without the interpreter lock; the USD importer
// takes it back for each call into the stage reader, whose code the interpreter runs on this
// thread's own state, so Ctrl-C's KeyboardInterrupt (on the main thread), another signal
// handler's exception or any other exception that is not OpenUSD's own error can be raised inside it. The importer keeps such an exception,
// the load stops and leaves no scene (usd_stage.h, AssetDB::interrupt), and it is raised here,
// in place of the result.
bool load_scene_from_file(GPUBridge& bridge, const std::string& path) {
    const char* file = py::path_argument(path);
    // Declared outside the block so that the result survives the return of the interpreter lock at
    // the closing brace; the error handling below touches Python state and needs that lock.
    bool loaded;
    {
        py::ReleasedCall release(gCalls);
        loaded = bridge.load_scene_from_file(file);
    }
    // Comes before the result is looked at: an interrupted load also leaves no scene, and
    // returning its result would hide a KeyboardInterrupt behind a plain False. When this is true
    // the kept exception is the current Python error again, which nb::python_error picks up.
    if (usd_stage::restore_interruption()) throw nb::python_error();
    return loaded;
}

// Names are interned in the module's StringCache, which exists only while the renderer runs.
std::string node_name(const SceneReference& r) {
    // Reading needs the owner thread as well as writing, because the text comes from the
    // StringCache that the running engine uses.
    gOwner.check("SceneReference.nodeName");
    // An id of 0 is the empty name, as set_node_name stores it. With no cache there is nothing to
    // resolve an id against, so a record that outlives the renderer reads as '' instead of
    // raising.
    if (r.nodeName == 0 || !Singleton<StringCache>::exists()) return std::string();
    const StringCache* cache = Singleton<StringCache>::get();
    // A record can still carry an id from before a shutdown and restart, which the present cache
    // may not hold. Asking contains first keeps such an id away from lookup and gives ''.
    if (!cache->contains(r.nodeName)) return std::string();
    const char* text = cache->lookup(r.nodeName);
    // Copied into a std::string because the text belongs to the cache, which goes away with the
    // engine, while the Python string made from the result has to outlast it.
    return text != nullptr ? std::string(text) : std::string();
}

// Stores an id and not the text: the name is interned in the running engine's cache, and the
// record keeps the number that node_name later resolves. The id therefore has a meaning only for
// as long as that cache exists.
void set_node_name(SceneReference& r, const std::string& name) {
    gOwner.check("SceneReference.nodeName");
    // Handled before the cache is asked for, so that a name can be cleared, or set to '' on a
    // fresh record, with no renderer started. A non-empty name at that time raises RuntimeError
    // instead.
    if (name.empty()) {
        r.nodeName = 0;
        return;
    }
    if (!Singleton<StringCache>::exists()) throw std::runtime_error(kNotStarted);
    // The length passed is in bytes, not characters: nanobind hands Python text over as UTF-8, so
    // a name of three ASCII letters gives 3 and a name with one two-byte letter gives one more
    // than its character count.
    r.nodeName = Singleton<StringCache>::get()->intern(name.c_str(), uint32_t(name.size()));
}

// Each frame tensor keeps the staging block alive: a reallocation or shutdown only drops the
// bridge's reference.
nb::object frame_tensor(GPUBridge& bridge, uint64_t pointer, uint32_t camera) {
    // Taken after the render, with the lock held again. The pointer is an address in the staging
    // memory and the block is the owner to retain; lacking either there is no frame to show, and
    // the result is None.
    CudaSharedMemory* block = bridge.frame_staging();
    if (pointer == 0 || block == nullptr) return nb::none();
    const uint2 r = bridge.camera_resolution(camera);
    // The reference is taken before the capsule exists, since the capsule's deleter gives back
    // exactly this one. From here on the block's life no longer depends on the bridge: it ends
    // when the last tensor sharing the capsule is freed and the other holders have released
    // theirs.
    backend::cu_shared_retain(block);
    nb::capsule owner(block, [](void* p) noexcept { backend::cu_shared_release(static_cast<CudaSharedMemory*>(p)); });
    // Rows come first: a camera of 640 by 480 pixels gives {480, 640, 3}, which is 921600 bytes of
    // uint8. Swapping x and y would keep the size and shear the image.
    const size_t shape[3] = {r.y, r.x, 3};
    const auto [deviceType, deviceId] = renderer_device();
    // The capsule goes in as owner, and the null strides declare the rows tightly packed in C
    // order, so a frame with row padding could not be described this way. Device type and id are
    // passed along because the address lies in device memory; without them nanobind would describe
    // it as CPU memory.
    nb::ndarray<nb::pytorch, uint8_t, nb::ndim<3>, nb::c_contig> frame(
        reinterpret_cast<void*>(uintptr_t(pointer)), 3, shape, owner, nullptr, nb::dtype<uint8_t>(), deviceType,
        deviceId);
    // The reference policy makes the Python tensor a view of the staging memory. A copy would
    // break the promise of render_frame that the next frame overwrites this one and that .clone()
    // is what keeps a frame.
    return nb::cast(frame, nb::rv_policy::reference);
}

// Shared end of both Python overloads, which have done the thread check and, for a tensor, turned
// it into an address. A pointer of 0 is passed through and means no copy.
bool render_batch(GPUBridge& bridge, uint64_t pointer, uint64_t stream) {
    bool ok;
    {
        // Gives up the interpreter lock for the length of the block, so other Python threads run
        // while the batch renders. Nothing inside may touch a Python object; the assertion on the
        // next line checks that the lock really is gone.
        py::ReleasedCall release(gCalls);
        py::assert_lock_released();
        ok = bridge.render_batch(pointer, stream);
    }
    // Outside the block because signal handlers are Python code. If one raises, its exception
    // replaces the result, although the batch has already been rendered by then.
    check_signals();
    return ok;
}

// A pointer field of BridgeUpdateData: read as the int it holds, written as an int (a raw pointer,
// taken as it is) or a tensor (checked, and kept alive by the record).
template <uint32_t I>
void def_pointer(nb::class_<UpdatePayload>& cls, const char* doc) {
    cls.def_prop_rw(
        kPayloadFields[I].name, [](const UpdatePayload& d) { return d.*(kPayloadFields[I].pointer); },
        [](UpdatePayload& d, const PointerOrTensor& value) { assign_payload_field(d, I, value); }, doc);
}

// Registers the plain data classes that Python fills in and hands to the renderer. Most members
// map straight onto the C++ fields; the exceptions are nodeName, which goes through the string
// cache, the reference array, and the pointer fields, which also take tensors.
void bind_records(nb::module_& m) {
    nb::class_<SceneReference>(m, "SceneReference",
                               "Reference to a specific node inside a loaded scene by target UUID and node name.")
        .def(nb::init<>(), "Construct an empty scene reference.")
        .def_rw("targetUUID", &SceneReference::targetUUID, "UUID of the referenced asset.")
        .def_prop_rw("nodeName", &node_name, &set_node_name, "Name of the referenced node within the target asset.");

    // The counts are independent fields: setting numRigidGeom or numDeformObjects does not resize
    // the reference array, so a caller calls reference_resize too before filling the entries with
    // set_reference.
    nb::class_<BridgeUpdateDesc>(
        m, "BridgeUpdateDesc",
        "Describes the GPU buffers the renderer must allocate to be driven from Python (counts of cameras, geometry, "
        "references). The references name the scene nodes the slots drive: the first 'numRigidGeom' are the rigid "
        "slots, the next 'numDeformObjects' the deformable objects in order, each a DynamicMesh instance of the scene "
        "(its uuid and name) whose vertex and triangle counts add up to 'numDeformVertices' and "
        "'numDeformTriangles'. A deformable object without such a reference draws nothing: the calls still return "
        "True, and one warning says that the deformable passes are disabled. trace_ray and pick_pixel return a "
        "reference only for an instance bound here.")
        .def(nb::init<>(), "Construct an empty BridgeUpdateDesc using the SDK's default allocator.")
        .def_rw("numRigidGeom", &BridgeUpdateDesc::numRigidGeom,
                "Number of rigid-body geometry instances driven from Python.")
        .def("get_reference", &BridgeUpdateDesc::get_reference, nb::arg("index"),
             "Return the reference at the given index. A SceneReference identifies which node in the loaded scene "
             "each rigid geometry slot (then each deformable object) drives.")
        .def("set_reference", &BridgeUpdateDesc::set_reference, nb::arg("index"), nb::arg("value"),
             "Replace the reference at the given index. A SceneReference identifies which node in the loaded scene "
             "each rigid geometry slot (then each deformable object) drives.")
        .def(
            "reference_resize",
            [](BridgeUpdateDesc& d, uint32_t size) {
                // Resizing can reach the module's allocator, which is engine state, so this method
                // has the thread check that the plain fields of the record do without.
                gOwner.check("BridgeUpdateDesc.reference_resize");
                // Raises only when three things hold together: the size exceeds the capacity, the
                // record has no array yet, and no engine runs. With capacity 0 and no array before
                // startup, a resize to 4 raises RuntimeError while a resize to 0 goes through.
                if (size > d.reference_capacity() && d.references() == nullptr && !renderer_module::engine_started())
                    throw std::runtime_error(kNotStarted);
                // The record reports failure as false; nanobind translates std::bad_alloc to
                // Python's MemoryError, so a script cannot go on with an array shorter than it
                // asked for.
                if (!d.reference_resize(size)) throw std::bad_alloc();
            },
            nb::arg("size"), "Resize the reference array to the given length.")
        .def("reference_size", &BridgeUpdateDesc::reference_size, "Return the number of reference entries.")
        .def_rw("numCameras", &BridgeUpdateDesc::numCameras,
                "Number of cameras driven from Python: 0 (none), or the scene's camera count (all of them, in the "
                "scene's order).")
        .def_rw("numDeformVertices", &BridgeUpdateDesc::numDeformVertices,
                "Total number of deformable mesh vertices across all deformable objects.")
        .def_rw("numDeformTriangles", &BridgeUpdateDesc::numDeformTriangles,
                "Total number of deformable mesh triangles across all deformable objects.")
        .def_rw("numDeformObjects", &BridgeUpdateDesc::numDeformObjects,
                "Number of deformable mesh objects driven from Python.")
        .def_rw("numEnvs", &BridgeUpdateDesc::numEnvs,
                "Number of parallel environments. Rigid, camera, deformable position and deformable index buffers "
                "hold one block per env (env-major); UVs are shared. Defaults to 1; 0 is taken as 1.");

    // Python's BridgeUpdateData is the C++ UpdatePayload, which adds the tensors held for the
    // pointer fields to the bridge's own struct; hence the counts below are bound through
    // BridgeUpdateData members. As an example of the shapes, 4 environments with 2 cameras take
    // positions as (4, 2, 3), (8, 3) or (24,).
    nb::class_<UpdatePayload> data(m, "BridgeUpdateData",
                                   "Per-frame update payload: CUDA device pointers (as uint64) and counts that the "
                                   "renderer reads to refresh GPU scene state. A pointer field also takes a tensor: "
                                   "contiguous float32 (uint32 or int32 for the triangle indices), on the renderer's "
                                   "device, of shape (numEnvs, count, lanes), (numEnvs * count, lanes) or (numEnvs * "
                                   "count * lanes,); the UVs, shared by the environments, (numDeformVertices, 2) or "
                                   "(numDeformVertices * 2,). Any other shape raises ValueError naming the field and "
                                   "the shapes it takes, at update_scene_buffers. A raw pointer is taken unchecked.");
    data.def(nb::init<>(), "Construct a zero-initialized BridgeUpdateData.");
    // The numbers 0 to 6 used from here on are rows of kPayloadFields. A wrong number still
    // compiles and would put this description on another field's property.
    def_pointer<0>(data, "CUDA device pointer to camera position array (float3 per camera).");
    def_pointer<1>(data, "CUDA device pointer to camera rotation array (quaternion per camera).");
    // Counts are per environment, not totals: with 4 environments of 2 cameras this is 2.
    // update_scene_buffers compares it with the bridge's own count before it checks the tensors.
    data.def_rw("numCameras", &BridgeUpdateData::numCameras, "Number of cameras referenced by 'camPosPtr' / 'camRotPtr'.")
        .def_rw("cudaStream", &BridgeUpdateData::cudaStream,
                "Raw CUDA stream handle (e.g. torch.cuda.current_stream().cuda_stream) the source tensors are written "
                "on. Uploads and the color readback are enqueued on it and only that stream is waited on. 0 is the "
                "legacy default stream, i.e. torch's default stream.")
        .def_rw("numRigidGeom", &BridgeUpdateData::numRigidGeom,
                "Number of rigid geometry transforms in the rigid pointers.");
    def_pointer<2>(data, "CUDA device pointer to rigid geometry positions (float3 per rigid).");
    def_pointer<3>(data, "CUDA device pointer to rigid geometry rotations (quaternion per rigid).");
    def_pointer<4>(data, "CUDA device pointer to packed deformable vertex positions (float3 per vertex).");
    def_pointer<5>(data, "CUDA device pointer to packed deformable vertex UVs (float2 per vertex).");
    def_pointer<6>(data, "CUDA device pointer to packed deformable triangle indices (uint3 per triangle).");
    // The triangle count may be lower than the allocated one, unlike the camera, rigid and vertex
    // counts: update_scene_buffers checks payloads whose triangles are at most those of the
    // buffers.
    data.def_rw("numDeformVertices", &BridgeUpdateData::numDeformVertices,
                "Total number of deformable vertices in the packed buffer.")
        .def_rw("numDeformTriangles", &BridgeUpdateData::numDeformTriangles,
                "Total number of deformable triangles in the packed buffer.")
        .def_rw("numDeformObjects", &BridgeUpdateData::numDeformObjects,
                "Number of deformable objects whose data is packed in the buffers.");
}

// The values are taken from the C++ enumerators, so Python and engine cannot disagree on a number.
// The enums are not declared arithmetic, so a plain int is not accepted where a mode or a view is
// expected. Count is registered as well and can be passed; refusing it is left to the bridge.
void bind_enums(nb::module_& m) {
    nb::enum_<ERenderMode>(m, "ERenderMode", "Renderer execution mode.")
        .value("Forward", ERenderMode::Forward, "Rasterized forward renderer.")
        .value("FastPathTracer", ERenderMode::FastPathTracer, "Real-time biased path tracer.")
        .value("RefPathTracer", ERenderMode::RefPathTracer, "Offline reference path tracer.")
        .value("Debug", ERenderMode::Debug, "Debug visualization mode (see EDebugView).")
        .value("Count", ERenderMode::Count, "Sentinel value; not a valid render mode.");

    nb::enum_<EDebugView>(m, "EDebugView", "Channel visualized when ERenderMode.Debug is active.")
        .value("Meshlet", EDebugView::Meshlet, "Per-meshlet color.")
        .value("Triangle", EDebugView::Triangle, "Per-triangle color.")
        .value("UVChecker", EDebugView::UVChecker, "UV checker pattern.")
        .value("Albedo", EDebugView::Albedo, "Material albedo.")
        .value("Alpha", EDebugView::Alpha, "Material alpha channel.")
        .value("Cutoff", EDebugView::Cutoff, "Alpha cutoff test result.")
        .value("GeoNormalWS", EDebugView::GeoNormalWS, "Geometric normal, world space.")
        .value("InvGeoNormalWS", EDebugView::InvGeoNormalWS, "Inverted geometric normal, world space.")
        .value("GeoTangentWS", EDebugView::GeoTangentWS, "Geometric tangent, world space.")
        .value("NormalWS", EDebugView::NormalWS, "Shading normal, world space.")
        .value("NormalTS", EDebugView::NormalTS, "Shading normal, tangent space.")
        .value("AO", EDebugView::AO, "Ambient occlusion channel of the ARM texture.")
        .value("Roughness", EDebugView::Roughness, "Roughness channel of the ARM texture.")
        .value("Metalness", EDebugView::Metalness, "Metalness channel of the ARM texture.")
        .value("VertexColor", EDebugView::VertexColor, "Per-vertex color attribute.")
        .value("Count", EDebugView::Count, "Sentinel value; not a valid debug view.");
}

// The struct holds mode and view as 32-bit numbers, so their properties convert in both directions
// and Python sees enum members. The setter of cudaDevice takes a uint32_t, which makes nanobind
// refuse a negative ordinal or one of 2^32 and above with TypeError before the field is touched.
void bind_startup_params(nb::module_& m) {
    nb::class_<BridgeStartupParams>(m, "BridgeStartupParams", "Parameters passed to QelRenderer.startup.")
        .def(nb::init<>(), "Construct BridgeStartupParams with default values.")
        // Read as the 64-bit word it is, written as a 32-bit ordinal.
        .def_prop_rw(
            "cudaDevice", [](const BridgeStartupParams& p) { return p.cudaDevice; },
            [](BridgeStartupParams& p, uint32_t ordinal) { p.cudaDevice = ordinal; },
            "Index of the CUDA device the renderer should use.")
        .def_rw("maxViewportWidth", &BridgeStartupParams::maxViewportWidth, "Maximum supported viewport width in pixels.")
        .def_rw("maxViewportHeight", &BridgeStartupParams::maxViewportHeight,
                "Maximum supported viewport height in pixels.")
        .def_prop_rw(
            "renderMode", [](const BridgeStartupParams& p) { return ERenderMode(p.renderMode); },
            [](BridgeStartupParams& p, ERenderMode mode) { p.renderMode = uint32_t(mode); },
            "Initial render mode. Defaults to ERenderMode.FastPathTracer (traced, noisy at few samples); "
            "ERenderMode.Forward is the fast rasterised mode.")
        .def_prop_rw(
            "debugView", [](const BridgeStartupParams& p) { return EDebugView(p.debugView); },
            [](BridgeStartupParams& p, EDebugView view) { p.debugView = uint32_t(view); },
            "Initial debug view when 'renderMode' is Debug.")
        .def_rw("openWindow", &BridgeStartupParams::openWindow,
                "If True, open a native window for the renderer (off-screen otherwise).")
        .def_rw("maxBatchDevices", &BridgeStartupParams::maxBatchDevices,
                "Most devices one render_batch is spread over; 0 lets the machine decide (the QEL_RENDER_DEVICES "
                "environment variable caps it too).");
}

// QelRenderer's shutdown after the thread check: the bridge and, when it was the running one, the
// engine state; the payload tensors kept for the uploads go with it.
void shut_down(GPUBridge& bridge) {
    {
        // The lock is free while the engine comes down and is held again after the block, when the
        // payload tensors, which can own Python memory, are dropped.
        py::ReleasedCall release(gCalls);
        py::assert_lock_released();
        renderer_module::shutdown(bridge);
    }
    // Shutting down a renderer that is not the running one leaves the engine started, and the kept
    // tensors then still belong to the running renderer's uploads. They may be dropped only after
    // the engine is gone, since until then the bridge can read their memory again.
    if (!renderer_module::engine_started()) clear_kept_payload();
    // Ownership follows the engine and not this object: the state is asked for again after the
    // shutdown, so the owner thread is let go when the engine has ended and stays when another
    // renderer still runs.
    gOwner.keep_while(renderer_module::engine_started());
}

// The object behind a Python QelRenderer: a renderer freed while started shuts down, where that is
// safe (py::shut_down_when_freed), so that the next one can start.
class PyRenderer final : public GPUBridge {
public:
    PyRenderer() = default;
    ~PyRenderer() {
        // A renderer that was never started, or was already shut down, has nothing to do here. The
        // work sits in this destructor because the GPUBridge base is still whole while it runs;
        // the helper is given the owner so that it can judge the thread, and shut_down otherwise
        // takes the same path as the explicit method.
        if (started()) py::shut_down_when_freed(gOwner, kBridgeCategory, [this] { shut_down(*this); });
    }
};

// The bridge's operations as methods: the thread check first, then the native call, without the
// interpreter lock (`Released`) or with it.
template <bool Released, typename R, typename... A>
auto checked(const char* method, R (GPUBridge::*operation)(A...)) {
    // A is deduced from the member function, references included, so output arguments such as
    // position_ws and scene_ref reach the bridge as the caller's own objects and are filled in
    // place. The object is taken as PyRenderer because that is the class registered with nanobind.
    // The method name is kept as a bare pointer and must be a string literal or live as long.
    return [method, operation](PyRenderer& bridge, A... args) -> R {
        // Comes before the release in both branches: the check can throw, and a call from the
        // wrong thread must not get as far as the bridge.
        gOwner.check(method);
        if constexpr (Released) {
            // Lasts until the return value has been computed. nanobind converts that value to a
            // Python object after the lambda has returned, when the lock is held again.
            py::ReleasedCall release(gCalls);
            return (bridge.*operation)(args...);
        } else {
            // Keeps the lock for the whole call, which holds up other Python threads meanwhile.
            // set_deform_entity_active_triangles and set_env_map are bound this way.
            return (bridge.*operation)(args...);
        }
    };
}

// update_scene_buffers: the payload's tensors are checked against what the upload reads, and those
// of a payload the bridge took are kept while it may read them again.
bool update_scene_buffers(PyRenderer& bridge, const UpdatePayload& data) {
    gOwner.check("update_scene_buffers");
    // Only a payload the bridge would take is checked: the bridge refuses the others with its own
    // reports (not started, no buffers, another structure than allocated).
    const BridgeUpdateData& taken = bridge.update_data();
    // This and the update data above are references into the bridge, not copies: they show the
    // allocated state now and the state after the upload further down, which is what the pointer
    // comparison relies on.
    const BridgeSceneBuffers& buffers = bridge.scene_buffers();
    // The tensor check raises ValueError before the bridge has seen the payload, so a bad tensor
    // changes nothing. Triangles may be fewer than allocated: with buffers for 1000, a payload of
    // 600 is checked and one of 1200 is left to the bridge. Without a color buffer nothing is
    // allocated and there are no sizes to check against.
    if (bridge.started() && buffers.colorBuffer != nullptr && data.numCameras == taken.numCameras &&
        data.numRigidGeom == taken.numRigidGeom && data.numDeformVertices == taken.numDeformVertices &&
        data.numDeformTriangles <= buffers.numDeformTriangles)
        check_payload("update_scene_buffers", data.inputs, data, buffers.numEnvs);
    bool ok;
    {
        // Starts after the tensor check, which works on Python-owned objects, and ends before
        // keep_payload, which replaces the tensors held so far.
        py::ReleasedCall release(gCalls);
        ok = bridge.update_scene_buffers(data);
    }
    // The result alone does not tell whether the payload was taken, so the pointers are compared:
    // if the bridge now holds the same addresses as this record, it may read them again and their
    // tensors must live on. After a refusal that left other addresses in place, the tensors kept
    // earlier stay, because those are the ones still in use.
    bool same = true;
    for (const PayloadField& f : kPayloadFields) same = same && taken.*f.pointer == data.*f.pointer;
    // The started test keeps tensors from being held for a bridge without an engine, where no
    // later shutdown of a running engine would be due to drop them.
    if (same && bridge.started()) keep_payload(data.inputs);
    return ok;
}

// Takes no payload from Python: the bridge works from the pointers of the last accepted update,
// whose tensors keep_payload has held since then.
bool update_scene(PyRenderer& bridge) {
    gOwner.check("update_scene");
    // The kept tensors are checked anew because the buffers can have been reallocated since they
    // were accepted. Tensors shaped for 2 environments no longer fit after an allocation for 4,
    // and the upload would read past their end; this raises ValueError instead.
    if (bridge.started() && bridge.scene_buffers().colorBuffer != nullptr)
        check_payload("update_scene", kept_payload(), bridge.update_data(), bridge.scene_buffers().numEnvs);
    // Declared after the check and not at the top, since the check needs the lock; it then holds
    // to the end of the function.
    py::ReleasedCall release(gCalls);
    return bridge.update_scene();
}

// Operations that map one to one onto the bridge go through checked; the others have a lambda or
// function of their own because they convert arguments, build a Python result or look after
// tensors. A new method that reaches engine state must start with gOwner.check in either form.
void bind_renderer(nb::module_& m) {
    nb::class_<PyRenderer>(
        m, "QelRenderer",
        "GPU rendering bridge. Owns a Vulkan rendering server and exposes CUDA-interop frame buffers to Python.")
        .def(nb::init<>(), "Construct an uninitialized renderer; call 'startup' before use.")
        .def(
            "startup",
            [](PyRenderer& bridge, const BridgeStartupParams& params) {
                // Once the lock is released another Python thread could change params in the
                // middle of the startup; the copy gives the engine one consistent set of values.
                const BridgeStartupParams copy = params;  // taken while the lock is held
                // The helper gets the owner and the call list along with the started test and the
                // message for a second renderer, so the refusal and the taking of ownership happen
                // around the one startup call. The lambda borrows bridge and copy from this frame
                // and so must not be kept beyond the call.
                py::start_owned(gOwner, gCalls, bridge, renderer_module::kOneRenderer, renderer_module::engine_started,
                                [&] { return renderer_module::startup(bridge, copy); });
            },
            nb::arg("params"),
            "Initialize the renderer with the given BridgeStartupParams, retain the requested CUDA device, and load "
            "shipped shader/asset resources.")
        .def(
            "shutdown",
            [](PyRenderer& bridge) {
                // shut_down itself has no thread check, because the destructor path also uses it;
                // an explicit shutdown therefore has to check here first.
                gOwner.check("shutdown");
                shut_down(bridge);
            },
            "Release all renderer, CUDA-interop and SDK global resources. Asserts that no memory was leaked.")
        .def(
            "load_scene_from_file",
            [](PyRenderer& bridge, const std::string& path) {
                // Done here because the helper of the same name has no check of its own; it goes
                // straight on to releasing the lock.
                gOwner.check("load_scene_from_file");
                return load_scene_from_file(bridge, path);
            },
            nb::arg("file_path"), "Load a scene file from disk into the renderer. Returns True on success.")
        .def("update_scene", &update_scene,
             "Apply pending CPU-side scene edits to the GPU rendering state. Returns True on success.")
        .def("unload_scene", checked<true>("unload_scene", &GPUBridge::unload_scene),
             "Unload the currently loaded scene and free its GPU resources.")
        .def("allocate_scene_buffers", checked<true>("allocate_scene_buffers", &GPUBridge::allocate_scene_buffers),
             nb::arg("desc"),
             "Allocate the GPU buffers needed to drive the scene from Python according to the given "
             "BridgeUpdateDesc. A description it cannot make (a buffer of 4 GB or more, fewer references than "
             "'numRigidGeom') returns False with the reason logged, and the buffers allocated before stay as they "
             "were.")
        .def("update_scene_buffers", &update_scene_buffers, nb::arg("data"),
             "Update the GPU scene buffers from CUDA pointers carried by a BridgeUpdateData.")
        .def("set_deform_entity_active_triangles",
             checked<false>("set_deform_entity_active_triangles", &GPUBridge::set_deform_entity_active_triangles),
             "Draw only the first triangles of a deformable object: (object index, triangle count), the count at "
             "most the triangles its DynamicMesh instance was authored with. Returns False, with the reason logged, "
             "for an object index or a count out of range.")
        .def(
            "render_batch",
            [](PyRenderer& bridge, uint64_t pointer, uint64_t stream) {
                // Overload for a raw address, taken as it is: neither its size nor its device is
                // checked, so the caller answers for color_output_size() bytes being there. Use
                // the tensor overload for a checked destination.
                gOwner.check("render_batch");
                return render_batch(bridge, pointer, stream);
            },
            nb::arg("color_output_ptr"), nb::arg("cuda_stream"),
            "Render every (env, camera) pair of the scene into the packed color buffer, then copy it to "
            "'color_output_ptr' (a CUDA allocation of at least 'color_output_size()' bytes) on 'cuda_stream'. "
            "Camera c of env e is stored at 'offset + e * stride' with '(offset, stride) = color_slot(c)', as "
            "tightly packed (H, W, 3) uint8 rows. Pass 0 as the pointer to skip the copy.")
        .def(
            "render_batch",
            [](PyRenderer& bridge, const TensorArgument& out, uint64_t stream) {
                // nanobind tries the overloads without conversions first, so a tensor arrives here
                // before the integer overload could try to convert it. The thread check still
                // precedes the import, and a call from the wrong thread fails before its tensor is
                // looked at.
                gOwner.check("render_batch");
                // The import holds the tensor in this local until the call returns, so its memory
                // stays valid while the batch renders and copies without the lock, even if Python
                // drops its own reference. The text is the prefix that import errors carry.
                const AnyTensor tensor = import_tensor(out, "render_batch: color_output");
                // The size is asked for at this moment, after any reallocation, so a tensor that
                // was large enough for earlier buffers is refused here if the scene's output has
                // grown.
                return render_batch(bridge, checked_destination(tensor, bridge.color_output_size()), stream);
            },
            nb::arg("color_output").noconvert(), nb::arg("cuda_stream"),
            "As above, into a contiguous 1-D uint8 tensor on the renderer's device of at least "
            "'color_output_size()' bytes; another tensor raises ValueError saying what it takes.")
        .def(
            "color_output_size",
            [](const PyRenderer& bridge) {
                gOwner.check("color_output_size");
                return bridge.color_output_size();
            },
            "Size in bytes of the packed color buffer filled by 'render_batch'.")
        .def(
            "color_slot",
            [](const PyRenderer& bridge, int64_t index) {
                // The index is signed so that -1 reaches the check and raises IndexError; a
                // uint32_t parameter would end in nanobind's TypeError.
                gOwner.check("color_slot");
                // With 2 cameras the indices 0 and 1 pass, and 2 or -1 raise. With no camera there
                // is no valid index, and the error says so instead of printing a range. Past this
                // line the index is known to be one of the bridge's cameras.
                const uint32_t camera = checked_index("color_slot", "camera_index", index, bridge.camera_count(),
                                                      "cameras");
                // Both numbers are bytes into the packed buffer. A result of (24, 96), for
                // example, puts the camera's image for env 2 at 24 + 2 * 96 = 216.
                return std::make_tuple(bridge.color_slot_offset(camera), bridge.color_slot_stride(camera));
            },
            nb::arg("camera_index"),
            "(offset, stride) in bytes of the given camera inside the packed color buffer: env 0 starts at "
            "'offset', consecutive envs are 'stride' apart. An index that is not a camera of the scene raises "
            "IndexError naming the valid range.")
        .def(
            "update",
            [](PyRenderer& bridge) {
                // The check needs no engine to be running in order to pass on to the bridge;
                // whether a scene is loaded is the bridge's decision and comes back as False.
                gOwner.check("update");
                py::ReleasedCall release(gCalls);
                py::assert_lock_released();
                return bridge.update();
            },
            "Advance per-frame renderer bookkeeping. Call once per frame before 'render_frame'. Returns False, with "
            "the reason logged, when no scene is loaded.")
        .def(
            "render_frame",
            [](PyRenderer& bridge, int64_t index) -> nb::object {
                // Two kinds of bad index are told apart below: a negative one, or one beyond
                // kMainCameraIndex, raises before anything is rendered, while one that merely
                // exceeds the scene's cameras goes on to the bridge and comes back as pointer 0.
                gOwner.check("render_frame");
                // An index no camera can have raises; a camera index the scene lacks is the
                // bridge's logged refusal (None).
                if (index < 0 || index > int64_t(kMainCameraIndex))
                    throw nb::index_error(index_out_of_range("render_frame", "camera_index", index,
                                                             bridge.camera_count(), "cameras", "kMainCameraIndex")
                                              .c_str());
                // The narrowing loses nothing, because the range test above has bounded the index
                // by 0 and kMainCameraIndex.
                const uint32_t camera = uint32_t(index);
                // Kept outside the block so that the tensor is built after the lock has come back;
                // frame_tensor creates Python objects.
                uint64_t pointer;
                {
                    py::ReleasedCall release(gCalls);
                    py::assert_lock_released();
                    pointer = bridge.render_frame(camera);
                }
                // Runs before the tensor is made, so an exception from a signal handler leaves no
                // reference on the staging block to give back.
                check_signals();
                // Pointer 0 is the bridge's refusal. The main camera has been rendered by now too,
                // but its image is not handed out as a tensor, so success and refusal look the
                // same to the caller for that index.
                if (pointer == 0 || camera == kMainCameraIndex) return nb::none();
                return frame_tensor(bridge, pointer, camera);
            },
            nb::arg("camera_index"),
            "Render the scene from the given camera. For non-main cameras returns the color buffer as an (H, W, 3) "
            "uint8 CUDA tensor (DLPack); for the main camera returns None. The tensor is a view of the renderer's one "
            "frame buffer, without a copy: the next render_frame (of any camera) overwrites it, and .clone() keeps a "
            "frame. After a reallocation, unload or shutdown it stays readable with its last frame (it keeps its "
            "memory alive). A camera index the scene does not have returns None with one logged line; a negative "
            "index raises IndexError.")
        .def("trace_ray", checked<true>("trace_ray", &GPUBridge::trace_ray), nb::arg("origin"), nb::arg("direction"),
             nb::arg("range"), nb::arg("position_ws"), nb::arg("scene_ref"),
             "Trace a ray against the scene. On hit, fills 'position_ws' with the world-space hit position and "
             "'scene_ref' with the reference the hit instance is bound to in BridgeUpdateDesc; an instance not bound "
             "there gives the empty reference (targetUUID all ones, nodeName ''). To get a reference for any object, "
             "bind it as a rigid slot posed as the scene places it. A miss returns False with 'position_ws' at "
             "3.4e38 (FLT_MAX) in each component and the empty reference. Values that describe no ray (a non-finite "
             "origin or direction, a direction of length 0, a range that is not finite, starts below 0 or ends "
             "before it starts) return False with one logged line naming them, and leave both outputs as they were. "
             "The ray is origin + t * direction for t in 'range': t counts lengths of 'direction', so a direction of "
             "length 2 reaches twice as far as a unit one. It meets the faces the images show: the front of a "
             "single-sided face (the side its corners turn counter-clockwise about, taken after the instance's "
             "transform, so a mirroring scale turns it round), and a face of a double-sided material from either "
             "side; it passes through the back of a single-sided face, as from inside a closed single-sided mesh. "
             "The ray sees the scene as the last render posed it: after "
             "render_batch the last environment's poses (environment numEnvs - 1), after render_frame environment "
             "0's, before any render the scene file's; poses uploaded since (update_scene_buffers, update_scene) "
             "count from the next render on.")
        .def("pick_pixel", checked<true>("pick_pixel", &GPUBridge::pick_pixel), nb::arg("camera_index"),
             nb::arg("pixel"), nb::arg("position_ws"), nb::arg("scene_ref"),
             "Pick the scene object visible under 'pixel' from the given camera: the pixel centre's ray over the "
             "view depths between the camera's near and far planes, meeting faces by trace_ray's rule, so that it "
             "hits what every render mode's image shows there (the sky: a miss). Fills 'position_ws' and 'scene_ref' "
             "on success, as 'trace_ray' does: the reference only for an instance bound in BridgeUpdateDesc; a miss "
             "(the sky) returns False with the outputs as trace_ray's miss. kMainCameraIndex picks through the main "
             "camera, whose image is the maximum viewport. A camera index the scene does not have, or a pixel outside "
             "the camera's image, returns False with one logged line naming the camera count or the image size, and "
             "leaves both outputs as they were. Like trace_ray it sees the scene, and a scene camera's pose, as the "
             "last render posed them.")
        .def(
            "set_render_mode",
            [](PyRenderer& b, ERenderMode mode) {
                // Setting the mode is short enough to be done with the interpreter lock held; a
                // lambda is used instead of checked because the bridge takes a number and Python
                // passes the enum.
                gOwner.check("set_render_mode");
                return b.set_render_mode(uint32_t(mode));
            },
            nb::arg("render_mode"),
            "Select the render mode used by the next rendered frames. Returns False if the renderer is not started or "
            "the mode is invalid.")
        .def(
            "set_debug_view",
            [](PyRenderer& b, EDebugView view) {
                // Independent of the render mode: the view is handed to the bridge whichever mode
                // is active, and it shows once the mode is Debug.
                gOwner.check("set_debug_view");
                return b.set_debug_view(uint32_t(view));
            },
            nb::arg("debug_view"),
            "Select the view visualized when the render mode is ERenderMode.Debug. Returns False if the renderer is "
            "not started or the view is invalid.")
        .def("set_env_map", checked<false>("set_env_map", &GPUBridge::set_env_map), nb::arg("env_map_index"),
             "Select the active environment map by index in the scene's environment map array. The map holds for "
             "'render_frame' and for every view of every 'render_batch' until the next scene load; without a choice "
             "env e of a batch sees map min(e, count - 1). Returns False, with the valid range logged, for an index "
             "outside the scene's maps (negative ones included), and, with its file logged, for a map whose image "
             "did not load.");
}

}  // namespace

}  // namespace qel::renderer_py

// Runs at import and starts no engine, so importing needs no GPU work. Argument types are looked
// up when a method is called, which is why the renderer can be registered before the records and
// enums that its methods take; a default argument of such a type would need its class registered
// earlier.
NB_MODULE(qel_py_renderer, m) {
    using namespace qel::renderer_py;
    m.attr("__doc__") =
        "Qel GPU renderer bindings: bridges a Vulkan scene to CUDA tensors for use from Python. A started renderer "
        "belongs to the thread that called 'startup', until 'shutdown': a call from another thread raises "
        "RuntimeError. Any thread may start one (it need not be the main thread). Errors: a wrong argument type raises "
        "TypeError; a misused argument (a tensor of the wrong dtype, shape or device, a color_slot index outside the "
        "cameras, a negative render_frame index) raises ValueError or IndexError naming the argument and what it "
        "takes; a call from another thread, a startup while another renderer runs (one renderer per process) and, in a "
        "forked child, a call on the renderer its parent started raise RuntimeError with the reason. A call the engine "
        "refuses (not started, no scene loaded, a camera, environment map or triangle count the scene lacks, a camera "
        "larger than the maximum viewport, a pick_pixel pixel outside the camera's image, trace_ray arguments that "
        "describe no ray) returns False or None and writes one line naming the reason to the log (with no scene "
        "loaded, trace_ray and pick_pixel log nothing); a refused call changes nothing, its output arguments included. "
        "An asset of a scene file that cannot be read (a missing mesh file) or a SceneReference that names no node is "
        "left out with a warning naming it (for a mesh, the renderer's 'Failed to fetch mesh.' follows), and the call "
        "returns True. The engine writes its log lines '[LEVEL][Category] text' to the process's standard output (file "
        "descriptor 1, not Python's sys.stdout): redirect that descriptor to route them. See the error model in "
        "docs/python.md.";
    m.attr("__version__") = QEL_VERSION;  // defined by the build from the package metadata
    // Placed ahead of the bindings, so the call tracking is in place before Python can reach a
    // method that releases the lock through gCalls.
    gCalls.install();
    bind_renderer(m);
    bind_records(m);
    bind_enums(m);
    bind_startup_params(m);
    // Exposed as a plain int, which is what render_frame and pick_pixel take as camera_index.
    // color_slot does not accept it as a special value: there it is an ordinary index, checked
    // against the camera count.
    m.attr("kMainCameraIndex") = qel::kMainCameraIndex;
}
