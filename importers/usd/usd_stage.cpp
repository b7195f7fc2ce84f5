#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "importers/usd/usd_stage.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <type_traits>

#include "importers/usd/usd_stage_reader_source.h"

namespace qel::usd_stage {

namespace {

double gAccessSeconds = 0.0;

// The interruption: the exception (type, value, traceback) that stopped a call and is not an
// ordinary error, kept from the call that met it until restore_interruption hands it back. The
// first one is kept; another met before it is handed back is dropped. Touched under the lock;
// `gInterrupted` says whether one is kept, for readers without it.
PyObject* gInterruption[3] = {nullptr, nullptr, nullptr};
std::atomic<bool> gInterrupted{false};

// Keeps the current exception as the interruption (or drops it when one is kept). Lock held.
void keep_interruption() {
    if (gInterrupted.load()) {
        PyErr_Clear();
        return;
    }
    PyErr_Fetch(&gInterruption[0], &gInterruption[1], &gInterruption[2]);
    PyErr_NormalizeException(&gInterruption[0], &gInterruption[1], &gInterruption[2]);
    gInterrupted.store(true);
}

// What OpenUSD's own errors are told apart by, taken from the reader module at its import: the
// error type of its bindings (pxr.Tf.ErrorException) and the directory of the pxr package, whose
// Python files count as OpenUSD's code. Null / empty before the import.
PyObject* gOpenUsdErrors = nullptr;
std::string gPxrDirectory;

// The file of the code the current exception was raised in: that of the innermost frame of its
// traceback; "" when it has none (raised by C code the bridge called directly). Lock held.
std::string raised_in(PyObject* traceback) {
    if (traceback == nullptr || !PyTraceBack_Check(traceback)) return std::string();
    PyTracebackObject* tb = reinterpret_cast<PyTracebackObject*>(traceback);
    while (tb->tb_next != nullptr) tb = tb->tb_next;
    PyCodeObject* code = PyFrame_GetCode(tb->tb_frame);
    std::string file;
    if (code != nullptr && code->co_filename != nullptr && PyUnicode_Check(code->co_filename)) {
        Py_ssize_t size = 0;
        if (const char* chars = PyUnicode_AsUTF8AndSize(code->co_filename, &size)) file.assign(chars, size_t(size));
    }
    Py_XDECREF(code);
    return file;
}

// Whether the current exception (an Exception other than MemoryError) is OpenUSD's own error,
// the failure of the reader call that met it: it is of OpenUSD's error type, or it was raised in
// the reader's or OpenUSD's own code (the reader's Python lines, or a call into OpenUSD they made,
// which raises in the frame that called it, whatever type it chooses), or by C code with no frame
// (a value the reader returned that the bridge cannot copy). Anything else was raised by other
// Python code while the reader ran, and that is a signal handler's: the interpreter runs the
// Python handler of a signal that arrives during a load inside the reader's code (at its next
// check, often while OpenUSD's call in progress returns), in a frame of the handler's own, which
// is the innermost frame of what it raises. So SIGALRM's handler raising TimeoutError, or a
// program's own exception from a SIGINT handler, is never taken for a failed call. Not told
// apart: a handler that is a C function (its exception carries the reader's frame only; the
// interpreter's own SIGINT handler raises KeyboardInterrupt, which is not an Exception), and a
// handler that raises OpenUSD's error type. Lock held.
bool openusd_error() {
    if (gOpenUsdErrors != nullptr && PyErr_ExceptionMatches(gOpenUsdErrors)) return true;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    const std::string file = raised_in(traceback);
    PyErr_Restore(type, value, traceback);
    return file.empty() || file == "usd_stage_reader.py" ||
           (!gPxrDirectory.empty() && file.compare(0, gPxrDirectory.size(), gPxrDirectory) == 0);
}

// Ends the current exception, if any: OpenUSD's own error (openusd_error) is the failure of the
// call that raised it and is cleared; anything else (KeyboardInterrupt, SystemExit, MemoryError, a
// signal handler's exception of any kind) is kept as the interruption. Lock held.
void settle_error() {
    if (!PyErr_Occurred()) return;
    if (PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError) && openusd_error()) {
        PyErr_Clear();
        return;
    }
    keep_interruption();
}

// The interpreter lock for one call, with the time spent counted as reader access.
class Locked {
public:
    Locked() : mState(PyGILState_Ensure()), mStart(std::chrono::steady_clock::now()) {}
    ~Locked() {
        settle_error();
        gAccessSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
        PyGILState_Release(mState);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyGILState_STATE mState;
    std::chrono::steady_clock::time_point mStart;
};

// Owned reference inside a locked call.
struct Owned {
    PyObject* p = nullptr;
    explicit Owned(PyObject* o) : p(o) {}
    ~Owned() { Py_XDECREF(p); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    PyObject* release() {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
};

bool interpreter_running() { return Py_IsInitialized() != 0; }

// `result` (a new reference or null) with the exception of a null one settled. Lock held.
PyObject* settled(PyObject* result) {
    if (result == nullptr) settle_error();
    return result;
}

std::string text(PyObject* o) {
    if (o == nullptr || !PyUnicode_Check(o)) return std::string();
    Py_ssize_t size = 0;
    const char* chars = PyUnicode_AsUTF8AndSize(o, &size);
    if (chars == nullptr) {
        settle_error();
        return std::string();
    }
    return std::string(chars, size_t(size));
}

// The reader module, imported at the first use; null when it cannot be. Only an ImportError (pxr
// or one of its modules not found) says that pxr is missing, and is remembered: every later call
// fails at once and the importer reports the plugins missing. Any other exception of the import
// (KeyboardInterrupt, or whatever a signal handler raises while pxr's modules are first imported)
// says nothing of pxr: it is kept as the interruption, and the next call imports again. Lock held.
PyObject* reader() {
    static PyObject* module = nullptr;
    static bool missing = false;
    if (module != nullptr || missing) return module;
    Owned code(Py_CompileString(kUsdStageReaderSource, "usd_stage_reader.py", Py_file_input));
    if (code.p != nullptr) module = PyImport_ExecCodeModule("qel_usd_stage_reader", code.p);
    if (module != nullptr) {
        Owned errors(PyObject_GetAttrString(module, "OPENUSD_ERRORS"));
        Owned directory(PyObject_GetAttrString(module, "PXR_DIRECTORY"));
        if (errors.p != nullptr && directory.p != nullptr) {
            gOpenUsdErrors = errors.release();
            gPxrDirectory = text(directory.p);
        }
    }
    if (!PyErr_Occurred()) return module;
    Py_CLEAR(module);
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        missing = true;
        PyErr_Clear();
    } else {
        keep_interruption();
    }
    return nullptr;
}

// reader().name(args...) with a new reference to the result, or null (exception settled); null at
// once while an interruption is kept.
template <typename... A>
PyObject* call(const char* name, const char* format, A... args) {
    if (gInterrupted.load()) return nullptr;
    PyObject* module = reader();
    if (module == nullptr) return nullptr;
    Owned fn(settled(PyObject_GetAttrString(module, name)));
    if (fn.p == nullptr) return nullptr;
    Owned arguments(settled(Py_BuildValue(format, args...)));
    if (arguments.p == nullptr) return nullptr;
    return settled(PyObject_CallObject(fn.p, arguments.p));
}

// Copies a contiguous array of 4-byte items of `format` ('f' or 'i'), `components` per element,
// as one block. None or an array of another form leaves out empty; false only for a failed
// allocation.
template <typename Container>
bool copy_array(PyObject* array, char format, uint32_t components, Container& out) {
    using T = std::remove_reference_t<decltype(*out.data())>;
    out.clear();
    if (array == nullptr || array == Py_None) return true;
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        settle_error();
        return true;
    }
    bool ok = true;
    const char* f = view.format != nullptr ? view.format : "B";
    if (f[0] == '<' || f[0] == '=' || f[0] == '@') ++f;
    const uint64_t elementBytes = uint64_t(sizeof(T));
    if (f[0] == format && f[1] == 0 && view.itemsize == 4 && elementBytes == 4ull * components &&
        uint64_t(view.len) % elementBytes == 0 && uint64_t(view.len) / elementBytes <= 0xFFFFFFFFull) {
        const uint32_t n = uint32_t(uint64_t(view.len) / elementBytes);
        out.resize(n);
        ok = out.size() == n;
        if (ok && n > 0) std::memcpy(static_cast<void*>(out.data()), view.buf, size_t(view.len));
    }
    PyBuffer_Release(&view);
    return ok;
}

UsdTextureRef texture_ref(PyObject* tuple) {
    UsdTextureRef ref;
    if (tuple == nullptr || !PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) != 5) return ref;
    ref.path = text(PyTuple_GET_ITEM(tuple, 0));
    ref.resolved = text(PyTuple_GET_ITEM(tuple, 1));
    ref.packageOuter = text(PyTuple_GET_ITEM(tuple, 2));
    ref.packageInner = text(PyTuple_GET_ITEM(tuple, 3));
    ref.shaderPath = text(PyTuple_GET_ITEM(tuple, 4));
    return ref;
}

// A typed value of the reader (a tuple of floats, or a bool) into up to three floats / a flag.
bool read_value(PyObject* value, float out[3], bool* flag) {
    if (value == nullptr || value == Py_None) return false;
    if (PyBool_Check(value)) {
        if (flag != nullptr) *flag = value == Py_True;
        return flag != nullptr;
    }
    if (!PyTuple_Check(value)) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(value);
    for (Py_ssize_t i = 0; i < n && i < 3; ++i) out[i] = float(PyFloat_AsDouble(PyTuple_GET_ITEM(value, i)));
    return true;
}

PyObject* input_list_preview() {
    const uint32_t count = uint32_t(EUsdPreviewInput::Count);
    PyObject* list = PyList_New(count);
    for (uint32_t i = 0; i < count; ++i) {
        const EUsdPreviewInput input = EUsdPreviewInput(i);
        const bool colour = input == EUsdPreviewInput::DiffuseColor || input == EUsdPreviewInput::EmissiveColor ||
                            input == EUsdPreviewInput::Normal;
        PyList_SET_ITEM(list, i,
                        Py_BuildValue("(si)", usd_importer::usd_preview_input_name(input),
                                      int(colour ? EUsdValueType::Float3 : EUsdValueType::Float)));
    }
    return list;
}

PyObject* input_list_omni() {
    const uint32_t count = uint32_t(EUsdOmniInput::Count);
    PyObject* list = PyList_New(count);
    for (uint32_t i = 0; i < count; ++i) {
        const EUsdOmniInput input = EUsdOmniInput(i);
        PyList_SET_ITEM(list, i,
                        Py_BuildValue("(si)", usd_importer::usd_omni_input_name(input),
                                      int(usd_importer::usd_omni_input_type(input))));
    }
    return list;
}

}  // namespace

bool start_embedded_python(const char* sitePackages) {
    if (interpreter_running()) return true;
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.install_signal_handlers = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) return false;
    if (sitePackages != nullptr && sitePackages[0] != 0) {
        Owned site(PyImport_ImportModule("site"));
        if (site.p != nullptr) {
            Owned added(PyObject_CallMethod(site.p, "addsitedir", "s", sitePackages));
        }
        if (PyErr_Occurred()) PyErr_Clear();  // no site directory: the reader reports pxr missing
    }
    PyEval_SaveThread();  // every later call takes the lock through PyGILState_Ensure
    return true;
}

PyRef::PyRef(const PyRef& other) : mObject(other.mObject) {
    if (mObject != nullptr) {
        PyGILState_STATE state = PyGILState_Ensure();
        Py_INCREF(static_cast<PyObject*>(mObject));
        PyGILState_Release(state);
    }
}

PyRef& PyRef::operator=(const PyRef& other) {
    if (this != &other) {
        PyRef copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PyRef& PyRef::operator=(PyRef&& other) noexcept {
    if (this != &other) {
        reset();
        mObject = other.mObject;
        other.mObject = nullptr;
    }
    return *this;
}

PyRef::~PyRef() { reset(); }

void PyRef::reset() {
    if (mObject == nullptr) return;
    PyGILState_STATE state = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(mObject));
    PyGILState_Release(state);
    mObject = nullptr;
}

std::vector<std::string> missing_plugins(const char* const* names, uint32_t count) {
    std::vector<std::string> missing(names, names + count);
    if (!interpreter_running()) return missing;
    Locked lock;
    Owned list(PyList_New(count));
    for (uint32_t i = 0; i < count; ++i) PyList_SET_ITEM(list.p, i, PyUnicode_FromString(names[i]));
    Owned result(call("missing_plugins", "(O)", list.p));
    if (result.p == nullptr || !PyList_Check(result.p)) return missing;
    missing.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.p); ++i) missing.push_back(text(PyList_GET_ITEM(result.p, i)));
    return missing;
}

PyRef open_stage(const char* path) {
    Locked lock;
    Owned stage(call("open_stage", "(s)", path));
    if (stage.p == nullptr || stage.p == Py_None) return PyRef();
    return PyRef(stage.release());
}

bool stage_info(const PyRef& stage, StageInfo& out) {
    Locked lock;
    Owned info(call("stage_info", "(O)", static_cast<PyObject*>(stage.get())));
    if (info.p == nullptr || !PyTuple_Check(info.p) || PyTuple_GET_SIZE(info.p) != 3) return false;
    out.displayName = text(PyTuple_GET_ITEM(info.p, 0));
    out.zUp = PyTuple_GET_ITEM(info.p, 1) == Py_True;
    out.metersPerUnit = PyFloat_AsDouble(PyTuple_GET_ITEM(info.p, 2));
    return !PyErr_Occurred();
}

bool list_meshes(const PyRef& stage, MeshList& out) {
    Locked lock;
    Owned listed(call("mesh_prims", "(O)", static_cast<PyObject*>(stage.get())));
    if (listed.p == nullptr || !PyTuple_Check(listed.p) || PyTuple_GET_SIZE(listed.p) != 2) return false;
    PyObject* leftOut = PyTuple_GET_ITEM(listed.p, 1);
    if (!PyList_Check(leftOut)) return false;
    out.leftOut.clear();
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(leftOut); ++k) {
        PyObject* entry = PyList_GET_ITEM(leftOut, k);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 2) return false;
        out.leftOut.push_back(LeftOut{text(PyTuple_GET_ITEM(entry, 0)),
                                      uint32_t(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(entry, 1)))});
    }
    Owned prims(PyTuple_GET_ITEM(listed.p, 0));
    Py_INCREF(prims.p);
    if (!PyList_Check(prims.p)) return false;
    PyObject* module = reader();
    Owned geom(settled(PyImport_ImportModule("pxr.UsdGeom")));
    if (module == nullptr || geom.p == nullptr) return false;
    Owned cache(settled(PyObject_CallMethod(geom.p, "XformCache", nullptr)));
    if (cache.p == nullptr) return false;
    out.count = uint32_t(PyList_GET_SIZE(prims.p));
    out.prims = PyRef(prims.release());
    out.xformCache = PyRef(cache.release());
    return true;
}

bool read_mesh(const MeshList& meshes, uint32_t i, UsdMeshData& data, std::string& path) {
    Locked lock;
    PyObject* prim = PyList_GetItem(static_cast<PyObject*>(meshes.prims.get()), Py_ssize_t(i));
    if (prim == nullptr) return false;
    if (gInterrupted.load()) return false;
    Owned primPath(settled(PyObject_CallMethod(prim, "GetPath", nullptr)));
    Owned primText(primPath.p != nullptr ? settled(PyObject_Str(primPath.p)) : nullptr);
    path = text(primText.p);
    Owned r(call("read_mesh", "(OO)", prim, static_cast<PyObject*>(meshes.xformCache.get())));
    if (r.p == nullptr || !PyTuple_Check(r.p) || PyTuple_GET_SIZE(r.p) != 10) return false;
    path = text(PyTuple_GET_ITEM(r.p, 0));
    if (!copy_array(PyTuple_GET_ITEM(r.p, 1), 'f', 3, data.points) ||
        !copy_array(PyTuple_GET_ITEM(r.p, 2), 'i', 1, data.faceVertexCounts) ||
        !copy_array(PyTuple_GET_ITEM(r.p, 3), 'i', 1, data.faceVertexIndices) ||
        !copy_array(PyTuple_GET_ITEM(r.p, 4), 'f', 3, data.normals) ||
        !copy_array(PyTuple_GET_ITEM(r.p, 6), 'f', 2, data.texcoords)) {
        return false;
    }
    data.normalsInterpolation = EUsdInterpolation(PyLong_AsLong(PyTuple_GET_ITEM(r.p, 5)) & 3);
    data.texcoordsInterpolation = EUsdInterpolation(PyLong_AsLong(PyTuple_GET_ITEM(r.p, 7)) & 3);
    Py_buffer view;  // the matrix's 16 doubles, row by row
    if (PyObject_GetBuffer(PyTuple_GET_ITEM(r.p, 8), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        settle_error();
        return false;
    }
    const bool matrix = view.len == Py_ssize_t(sizeof data.world) && view.format != nullptr &&
                        std::strcmp(view.format, "d") == 0;
    if (matrix) std::memcpy(data.world, view.buf, sizeof data.world);
    PyBuffer_Release(&view);
    if (!matrix) return false;
    const double(*m)[4] = data.world;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    data.flipWinding = (det < 0.0) != (PyTuple_GET_ITEM(r.p, 9) == Py_True);
    return !data.points.empty() && !data.faceVertexCounts.empty() && !data.faceVertexIndices.empty();
}

bool face_materials(const MeshList& meshes, uint32_t i, std::vector<FaceMaterial>& subsets, FaceMaterial& own) {
    subsets.clear();
    own = FaceMaterial();
    Locked lock;
    PyObject* prim = PyList_GetItem(static_cast<PyObject*>(meshes.prims.get()), Py_ssize_t(i));
    if (prim == nullptr) return false;
    Owned r(call("face_materials", "(O)", prim));
    if (r.p == nullptr || !PyTuple_Check(r.p) || PyTuple_GET_SIZE(r.p) != 2) return false;
    PyObject* list = PyTuple_GET_ITEM(r.p, 0);
    auto material = [](PyObject* pair, FaceMaterial& out) {
        PyObject* m = PyTuple_GET_ITEM(pair, 0);
        if (m != Py_None) {
            Py_INCREF(m);
            out.material = PyRef(m);
            out.path = text(PyTuple_GET_ITEM(pair, 1));
        }
    };
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list); ++k) {
        PyObject* entry = PyList_GET_ITEM(list, k);
        FaceMaterial subset;
        material(entry, subset);
        if (!copy_array(PyTuple_GET_ITEM(entry, 2), 'i', 1, subset.indices)) return false;
        subsets.push_back(std::move(subset));
    }
    material(PyTuple_GET_ITEM(r.p, 1), own);
    return true;
}

bool read_material(void* material, UsdMaterialRecord& out) {
    Locked lock;
    Owned preview(input_list_preview());
    Owned omni(input_list_omni());
    Owned r(call("read_material", "(OOO)", static_cast<PyObject*>(material), preview.p, omni.p));
    if (r.p == nullptr || !PyTuple_Check(r.p) || PyTuple_GET_SIZE(r.p) != 6) return false;
    out.surface = EUsdSurface(PyLong_AsLong(PyTuple_GET_ITEM(r.p, 0)) & 3);
    out.materialPath = text(PyTuple_GET_ITEM(r.p, 1));
    out.shaderPath = text(PyTuple_GET_ITEM(r.p, 2));
    out.shaderName = text(PyTuple_GET_ITEM(r.p, 3));
    PyObject* previewEntries = PyTuple_GET_ITEM(r.p, 4);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(previewEntries) && k < Py_ssize_t(EUsdPreviewInput::Count); ++k) {
        PyObject* entry = PyList_GET_ITEM(previewEntries, k);
        UsdPreviewInputRecord& in = out.preview[k];
        in.source = EUsdInputSource(PyLong_AsLong(PyTuple_GET_ITEM(entry, 0)) & 3);
        in.valueRead = read_value(PyTuple_GET_ITEM(entry, 1), in.value, nullptr);
        in.texture = texture_ref(PyTuple_GET_ITEM(entry, 2));
    }
    PyObject* omniEntries = PyTuple_GET_ITEM(r.p, 5);
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(omniEntries) && k < Py_ssize_t(EUsdOmniInput::Count); ++k) {
        PyObject* entry = PyList_GET_ITEM(omniEntries, k);
        UsdOmniInputRecord& in = out.omni[k];
        if (usd_importer::usd_omni_input_type(EUsdOmniInput(k)) == EUsdValueType::Asset) {
            in.texture = texture_ref(entry);
            in.present = entry != Py_None;
        } else {
            in.present = read_value(entry, in.value, &in.flag);
        }
    }
    return !PyErr_Occurred();
}

PyRef read_package_file(const std::string& resolved, const uint8_t*& bytes, uint64_t& size) {
    bytes = nullptr;
    size = 0;
    Locked lock;
    Owned buffer(call("read_package_file", "(s)", resolved.c_str()));
    if (buffer.p == nullptr || buffer.p == Py_None) return PyRef();
    Py_buffer view;
    if (PyObject_GetBuffer(buffer.p, &view, PyBUF_C_CONTIGUOUS) != 0) {
        settle_error();
        return PyRef();
    }
    bytes = static_cast<const uint8_t*>(view.buf);
    size = uint64_t(view.len);
    PyBuffer_Release(&view);  // the object keeps its bytes while referenced
    return PyRef(buffer.release());
}

double access_seconds() { return gAccessSeconds; }

bool interrupted() { return gInterrupted.load(); }

bool check_signals() {
    if (!interpreter_running()) return false;
    Locked lock;
    // A handler's exception, whatever its kind, is what the signal asked for: never a failed call.
    if (PyErr_CheckSignals() != 0) keep_interruption();
    return gInterrupted.load();
}

bool restore_interruption() {
    if (!gInterrupted.load() || !interpreter_running()) return false;
    PyGILState_STATE state = PyGILState_Ensure();
    PyErr_Restore(gInterruption[0], gInterruption[1], gInterruption[2]);  // takes the references
    gInterruption[0] = gInterruption[1] = gInterruption[2] = nullptr;
    gInterrupted.store(false);
    PyGILState_Release(state);
    return true;
}

}  // namespace qel::usd_stage
