#include "python/renderer_module/tensor_inputs.h"

#include <string>

#include "gpu/cuda_backend.h"
#include "python/renderer_module/renderer_runtime.h"

namespace qel::renderer_py {

const PayloadField kPayloadFields[kPayloadFieldCount] = {
    {"camPosPtr", &BridgeUpdateData::camPosPtr, &BridgeUpdateData::numCameras, "numCameras", 3, true, false},
    {"camRotPtr", &BridgeUpdateData::camRotPtr, &BridgeUpdateData::numCameras, "numCameras", 4, true, false},
    {"rigidGeomPosPtr", &BridgeUpdateData::rigidGeomPosPtr, &BridgeUpdateData::numRigidGeom, "numRigidGeom", 3, true,
     false},
    {"rigidGeomRotPtr", &BridgeUpdateData::rigidGeomRotPtr, &BridgeUpdateData::numRigidGeom, "numRigidGeom", 4, true,
     false},
    {"deformVertexPosPtr", &BridgeUpdateData::deformVertexPosPtr, &BridgeUpdateData::numDeformVertices,
     "numDeformVertices", 3, true, false},
    {"deformVertexUVsPtr", &BridgeUpdateData::deformVertexUVsPtr, &BridgeUpdateData::numDeformVertices,
     "numDeformVertices", 2, false, false},
    {"deformTriangleIndicesPtr", &BridgeUpdateData::deformTriangleIndicesPtr, &BridgeUpdateData::numDeformTriangles,
     "numDeformTriangles", 3, true, true},
};

namespace {

std::string dtype_name(nb::dlpack::dtype t) {
    using Code = nb::dlpack::dtype_code;
    const Code code = Code(t.code);
    if (code == Code::Bool) return "bool";
    const char* kind = nullptr;
    if (code == Code::Int) kind = "int";
    if (code == Code::UInt) kind = "uint";
    if (code == Code::Float) kind = "float";
    if (code == Code::Bfloat) kind = "bfloat";
    if (code == Code::Complex) kind = "complex";
    if (kind == nullptr) return "DLPack type " + std::to_string(unsigned(t.code)) + " of " + std::to_string(unsigned(t.bits)) + " bits";
    std::string name = kind + std::to_string(unsigned(t.bits));
    if (t.lanes != 1) name += "x" + std::to_string(unsigned(t.lanes));
    return name;
}

std::string device_name(int32_t type, int32_t id) {
    if (type == int32_t(nb::device::cpu::value)) return "cpu";
    if (type == int32_t(nb::device::cuda::value)) return "cuda:" + std::to_string(id);
    return "DLPack device " + std::to_string(type) + ":" + std::to_string(id);
}

// Row-major without gaps: the renderer reads the elements as one block. Dimensions of extent 1
// may carry any stride.
bool contiguous(const AnyTensor& a) {
    int64_t expected = 1;
    for (size_t i = a.ndim(); i-- > 0;) {
        if (a.shape(i) != 1 && a.stride(i) != expected) return false;
        expected *= int64_t(a.shape(i));
    }
    return true;
}

bool is_float32(nb::dlpack::dtype t) { return t == nb::dtype<float>(); }

bool is_index(nb::dlpack::dtype t) { return t == nb::dtype<uint32_t>() || t == nb::dtype<int32_t>(); }

const char* element_text(const PayloadField& f) { return f.indices ? "uint32 (or int32)" : "float32"; }

// "(numEnvs, numCameras, 3)" or "(numDeformVertices, 2)".
std::string shape_names(const PayloadField& f) {
    std::string text = "(";
    if (f.perEnv) text += "numEnvs, ";
    text += f.countName;
    text += ", " + std::to_string(f.lanes) + ")";
    return text;
}

std::string shape_values(const PayloadField& f, uint32_t envs, uint32_t count) {
    std::string text = "(";
    if (f.perEnv) text += std::to_string(envs) + ", ";
    text += std::to_string(count) + ", " + std::to_string(f.lanes) + ")";
    return text;
}

// Whether the upload reads the field at all (see GPUBridge::update_scene): not for a count of 0,
// nor the deformable fields without deformable objects.
bool field_read(const PayloadField& f, const BridgeUpdateData& counts) {
    const bool deformable = f.count == &BridgeUpdateData::numDeformVertices ||
                            f.count == &BridgeUpdateData::numDeformTriangles;
    if (deformable && counts.numDeformObjects == 0) return false;
    return counts.*f.count != 0;
}

std::string shape_text(const AnyTensor& a) {
    std::string text = "(";
    for (size_t i = 0; i < a.ndim(); ++i) text += (i ? ", " : "") + std::to_string(a.shape(i));
    return text + (a.ndim() == 1 ? ",)" : ")");
}

// The shapes the upload's layout takes: (numEnvs, count, lanes), (numEnvs x count, lanes) and
// (numEnvs x count x lanes,); for a field shared by the environments (count, lanes) and
// (count x lanes,). Nothing else: a tensor of another shape holds its values in another order
// or more of them than the upload reads.
bool shape_accepted(const AnyTensor& a, const PayloadField& f, uint32_t envs, uint32_t count) {
    const uint64_t rows = (f.perEnv ? uint64_t(envs) : 1) * count;
    if (a.ndim() == 1) return uint64_t(a.shape(0)) == rows * f.lanes;
    if (a.ndim() == 2) return uint64_t(a.shape(0)) == rows && uint64_t(a.shape(1)) == f.lanes;
    return f.perEnv && a.ndim() == 3 && uint64_t(a.shape(0)) == envs && uint64_t(a.shape(1)) == count &&
           uint64_t(a.shape(2)) == f.lanes;
}

std::string accepted_shapes(const PayloadField& f, uint32_t envs, uint32_t count) {
    const uint64_t rows = (f.perEnv ? uint64_t(envs) : 1) * count;
    std::string text = shape_names(f) + " = " + shape_values(f, envs, count);
    if (f.perEnv) text += ", or (" + std::to_string(rows) + ", " + std::to_string(f.lanes) + ")";
    return text + " or (" + std::to_string(rows * f.lanes) + ",)";
}

PayloadInputs& kept() {
    // Never destroyed: the tensors may only be released while the interpreter runs.
    static PayloadInputs* inputs = new PayloadInputs();
    return *inputs;
}

}  // namespace

namespace {

// Whether the current exception is an ordinary error (an Exception other than MemoryError): the
// object could not do what was asked, and the refusal says so. Any other (KeyboardInterrupt from
// Ctrl-C, which the interpreter raises inside the object's own Python code; SystemExit;
// MemoryError) is the caller's or the interpreter's and propagates.
bool ordinary_error() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Clears the current exception, if any, when it is an ordinary error; raises any other.
void clear_ordinary_error() {
    if (!PyErr_Occurred()) return;
    if (!ordinary_error()) throw nb::python_error();
    PyErr_Clear();
}

// str(value), or "" (an ordinary error cleared); takes the reference.
std::string text_of(PyObject* value) {
    std::string text;
    if (value != nullptr) {
        if (PyObject* str = PyObject_Str(value)) {
            if (const char* utf8 = PyUnicode_AsUTF8(str)) text = utf8;
            Py_DECREF(str);
        }
        Py_DECREF(value);
    }
    clear_ordinary_error();
    return text;
}

// The refusal of the current exception (an ordinary error, cleared): its message, or "".
std::string refusal_text() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return text_of(value);
}

// The DLPack export of `object`, asked for once: `__dlpack__(max_version=(1, 1))` for a versioned
// capsule, then, as nanobind's own import does, a plain `__dlpack__()` when the exporter refuses
// that request (BufferError) or predates it (TypeError). The capsule goes to nanobind's import as
// it is, so that nanobind never calls the exporter itself: it clears whatever an export raises,
// and an exception raised once (KeyboardInterrupt from Ctrl-C in the exporter's Python code) would
// be lost. An invalid object with `refusal` set when the exporter refuses (an ordinary error);
// any other exception propagates as it is.
nb::object dlpack_export(PyObject* object, std::string& refusal) {
    nb::object method = nb::steal(PyObject_GetAttrString(object, "__dlpack__"));
    if (!method.is_valid()) {
        if (!ordinary_error()) throw nb::python_error();
        refusal = refusal_text();
        return nb::object();
    }
    nb::object request = nb::steal(Py_BuildValue("{s(II)}", "max_version", unsigned(nb::dlpack::major_version),
                                                 unsigned(nb::dlpack::minor_version)));
    nb::object noArguments = nb::steal(PyTuple_New(0));
    if (!request.is_valid() || !noArguments.is_valid()) throw nb::python_error();
    nb::object capsule = nb::steal(PyObject_Call(method.ptr(), noArguments.ptr(), request.ptr()));
    if (!capsule.is_valid() && (PyErr_ExceptionMatches(PyExc_BufferError) || PyErr_ExceptionMatches(PyExc_TypeError))) {
        PyErr_Clear();
        capsule = nb::steal(PyObject_CallNoArgs(method.ptr()));
    }
    if (!capsule.is_valid()) {
        if (!ordinary_error()) throw nb::python_error();
        refusal = refusal_text();
    }
    return capsule;
}

}  // namespace

AnyTensor import_tensor(const TensorArgument& argument, const std::string& what) {
    AnyTensor tensor;
    PyObject* object = argument.object.ptr();
    std::string refusal;
    if (!nb::hasattr(argument.object, "__dlpack__")) {
        if (nb::try_cast(argument.object, tensor)) return tensor;
        refusal = "a read-only buffer, or one of an element type DLPack lacks";
    } else if (nb::object capsule = dlpack_export(object, refusal); capsule.is_valid()) {
        if (nb::try_cast(capsule, tensor)) return tensor;
    } else if (PyObject_CheckBuffer(object)) {
        // Refused by DLPack, read through the buffer protocol (a view, which has no __dlpack__).
        nb::object view = nb::steal(PyMemoryView_FromObject(object));
        if (view.is_valid() && nb::try_cast(view, tensor)) return tensor;
    }
    clear_ordinary_error();
    const auto [deviceType, deviceId] = renderer_device();
    const std::string device = text_of(PyObject_GetAttrString(object, "device"));
    throw nb::value_error((what + " cannot be read as a tensor" + (device.empty() ? "" : " on " + device) +
                           (refusal.empty() ? "" : " (" + refusal + ")") + "; the renderer reads tensors on " +
                           device_name(deviceType, deviceId) + ".")
                              .c_str());
}

std::pair<int32_t, int32_t> renderer_device() {
    if (backend::device_memory_is_host()) return {int32_t(nb::device::cpu::value), 0};
    return {int32_t(nb::device::cuda::value), int32_t(renderer_module::cuda_device_ordinal())};
}

void assign_payload_field(UpdatePayload& payload, uint32_t index, const PointerOrTensor& value) {
    const PayloadField& f = kPayloadFields[index];
    TensorInput& input = payload.inputs[index];
    if (const uint64_t* pointer = std::get_if<uint64_t>(&value)) {
        payload.*f.pointer = *pointer;
        input = TensorInput{};
        return;
    }
    const AnyTensor tensor = import_tensor(std::get<TensorArgument>(value), std::string("BridgeUpdateData.") + f.name);
    const bool dtypeOk = f.indices ? is_index(tensor.dtype()) : is_float32(tensor.dtype());
    if (!dtypeOk || !contiguous(tensor))
        throw nb::value_error((std::string("BridgeUpdateData.") + f.name + " takes a contiguous " + element_text(f) +
                               " tensor of shape " + shape_names(f) + " (or a raw device pointer as an int); got a " +
                               (contiguous(tensor) ? "" : "non-contiguous ") + dtype_name(tensor.dtype()) +
                               " tensor.")
                                  .c_str());
    payload.*f.pointer = uint64_t(uintptr_t(tensor.data()));
    input.tensor = tensor;
}

void check_payload(const char* method, const PayloadInputs& inputs, const BridgeUpdateData& counts, uint32_t envs) {
    const auto [deviceType, deviceId] = renderer_device();
    for (uint32_t i = 0; i < kPayloadFieldCount; ++i) {
        const TensorInput& input = inputs[i];
        if (!input.tensor.is_valid()) continue;
        const PayloadField& f = kPayloadFields[i];
        if (!field_read(f, counts)) continue;
        const AnyTensor& tensor = input.tensor;
        if (tensor.device_type() != deviceType || tensor.device_id() != deviceId)
            throw nb::value_error((std::string(method) + ": " + f.name + " is a tensor on " +
                                   device_name(tensor.device_type(), tensor.device_id()) +
                                   ", but the renderer reads it on " + device_name(deviceType, deviceId) + ".")
                                      .c_str());
        if (!shape_accepted(tensor, f, envs, counts.*f.count))
            throw nb::value_error((std::string(method) + ": " + f.name + " is a tensor of shape " + shape_text(tensor) +
                                   "; the renderer reads a " + element_text(f) + " tensor of shape " +
                                   accepted_shapes(f, envs, counts.*f.count) + ".")
                                      .c_str());
    }
}

uint64_t checked_destination(const AnyTensor& out, uint64_t bytes) {
    const auto [deviceType, deviceId] = renderer_device();
    const std::string expected = "render_batch: color_output must be a contiguous 1-D uint8 tensor of at least " +
                                 std::to_string(bytes) + " bytes (color_output_size()) on " +
                                 device_name(deviceType, deviceId);
    if (out.dtype() != nb::dtype<uint8_t>() || !contiguous(out))
        throw nb::value_error((expected + "; got a " + (contiguous(out) ? "" : "non-contiguous ") +
                               dtype_name(out.dtype()) + " tensor.")
                                  .c_str());
    if (out.ndim() != 1)
        throw nb::value_error((expected + "; got a tensor of shape " + shape_text(out) + ".").c_str());
    if (out.device_type() != deviceType || out.device_id() != deviceId)
        throw nb::value_error(
            (expected + "; got a tensor on " + device_name(out.device_type(), out.device_id()) + ".").c_str());
    if (out.nbytes() < bytes)
        throw nb::value_error((expected + "; got " + std::to_string(out.nbytes()) + " bytes.").c_str());
    return uint64_t(uintptr_t(out.data()));
}

void keep_payload(const PayloadInputs& inputs) { kept() = inputs; }

const PayloadInputs& kept_payload() { return kept(); }

void clear_kept_payload() { kept() = PayloadInputs(); }

}  // namespace qel::renderer_py
