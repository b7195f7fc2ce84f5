// The arrays Python hands to the renderer: the pose, camera and vertex arrays of a
// BridgeUpdateData and the destination of render_batch. Each may be a tensor (DLPack or buffer
// protocol), which is checked, or a raw device pointer as an int, which cannot be: the renderer
// reads numEnvs x count elements from a raw pointer whatever lies there.
//
// The checks raise ValueError naming the argument, the dtype and layout the renderer needs and,
// for sizes, the shape it reads:
// - when a tensor is assigned to a pointer field: its dtype (float32; uint32 or int32 for the
//   triangle indices) and that it is contiguous;
// - when update_scene_buffers or update_scene reads the arrays: that each tensor lies on the
//   renderer's device and has one of the shapes of the layout the upload copies:
//   (numEnvs, count, lanes), (numEnvs x count, lanes) or (numEnvs x count x lanes,); a field shared
//   by the environments (the UVs) (count, lanes) or (count x lanes,). Any other shape is refused,
//   smaller or larger: its values would be read in another order, or some not at all.
//
// A tensor assigned to a field is kept alive by the record, and the tensors of the payload the
// renderer last took are kept alive by the module until the next payload or shutdown, since
// update_scene reads them again.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/variant.h>

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "python/renderer_module/gpu_bridge.h"

namespace qel::renderer_py {

namespace nb = nanobind;

// A tensor from Python, of any dtype, layout and device (checked by the callers). Typed as a
// PyTorch tensor in the signatures and stubs; any array with DLPack or the buffer protocol converts.
using AnyTensor = nb::ndarray<nb::pytorch>;

// The pointer fields of BridgeUpdateData, in their registration order.
inline constexpr uint32_t kPayloadFieldCount = 7;

// A pointer field's source: the tensor it came from (null for a raw pointer).
struct TensorInput {
    AnyTensor tensor;  // keeps the tensor's memory alive
};

// A tensor argument as Python gave it: any object with DLPack or the buffer protocol. It is
// imported by import_tensor, which says why when it cannot be (a tensor on PyTorch's meta device,
// whose export DLPack refuses), where a conversion in the signature would only say "incompatible
// function arguments". Typed as a PyTorch tensor in the signatures and stubs.
struct TensorArgument {
    nb::object object;
};

// What a pointer field takes: a raw pointer or a tensor.
using PointerOrTensor = std::variant<uint64_t, TensorArgument>;

using PayloadInputs = std::array<TensorInput, kPayloadFieldCount>;

// The Python class BridgeUpdateData: the native record and the tensors behind its pointers.
struct UpdatePayload : BridgeUpdateData {
    PayloadInputs inputs;
};

// The element layout of one pointer field.
struct PayloadField {
    const char* name;
    uint64_t BridgeUpdateData::*pointer;
    uint32_t BridgeUpdateData::*count;
    const char* countName;
    uint32_t lanes;   // values per element
    bool perEnv;      // one block per environment, or shared by all
    bool indices;     // uint32 (int32 accepted) instead of float32
};

extern const PayloadField kPayloadFields[kPayloadFieldCount];

// `argument` as a tensor, or ValueError "<what> cannot be read as a tensor on <device> (<the
// exporter's reason>); ..." naming `what` (the method or field) and the renderer's device.
AnyTensor import_tensor(const TensorArgument& argument, const std::string& what);

// The DLPack device of frames and destination tensors: decided by the CUDA layer from the loaded
// driver (host memory with the host-memory driver), never from what PyTorch supports.
std::pair<int32_t, int32_t> renderer_device();

// Field `index` of `payload` := `value`, an int (a raw pointer) or a tensor (checked).
void assign_payload_field(UpdatePayload& payload, uint32_t index, const PointerOrTensor& value);

// Raises ValueError when a tensor of the payload is off the renderer's device or not of a shape of
// the layout the upload of `counts` for `envs` environments reads. `method` prefixes the message.
void check_payload(const char* method, const PayloadInputs& inputs,
                   const BridgeUpdateData& counts, uint32_t envs);

// The destination of render_batch: a contiguous 1-D uint8 tensor on the renderer's device of at
// least `bytes` bytes; its data pointer, or ValueError.
uint64_t checked_destination(const AnyTensor& out, uint64_t bytes);

// The tensors of the payload the renderer now reads, kept until replaced or cleared.
void keep_payload(const PayloadInputs& inputs);
const PayloadInputs& kept_payload();
void clear_kept_payload();

}  // namespace qel::renderer_py

namespace nanobind::detail {

template <>
struct type_caster<qel::renderer_py::TensorArgument> {
    NB_TYPE_CASTER(qel::renderer_py::TensorArgument, const_name("torch.Tensor[]"))

    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        if (!hasattr(src, "__dlpack__") && !PyObject_CheckBuffer(src.ptr())) return false;
        value.object = borrow(src);
        return true;
    }

    static handle from_cpp(const qel::renderer_py::TensorArgument& v, rv_policy, cleanup_list*) noexcept {
        return v.object.inc_ref();
    }
};

}  // namespace nanobind::detail
