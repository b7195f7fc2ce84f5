// AnimationAsset with its keyframes (FrameAsset, TransformFrameData) and EAnimationType.
//
// None of the three classes can be made from Python: animations come out of a scene and frames
// out of an animation, each as an independent copy. An AnimationAsset owns its frame list, so the
// copies and moves nanobind makes of it are deep copies (the record's copy constructor: a new list
// on the source list's allocator, exactly as long as the source), and destroying it releases the
// list.
#include "asset_system/scene/scene_record_fields.h"
#include "python/sdk_module/record_binding.h"
#include "python/sdk_module/sdk_bindings.h"

namespace nb = nanobind;

namespace qel::sdk {

void bind_animation_asset(nb::module_& m) {
    bind_enum<EAnimationType>(m, "EAnimationType", "Kind of property animated by an AnimationAsset.",
                              EEnumKind::Plain, EModuleExport::None,
                              {
                                  {"Transform", EAnimationType::Transform,
                                   "Animates the world-space transform (position and rotation) of the target."},
                              });

    RecordClass<TransformFrameData>(m, "TransformFrameData", "Transform sample at a single animation frame.").fields();

    // A keyframe does not know its animation: the transform accessors check nothing.
    RecordClass<FrameAsset>(m, "FrameAsset",
                            "A single keyframe of an animation. The active fields depend on the parent "
                            "AnimationAsset's 'type'.")
        .fields();

    using A = AnimationAsset;
    RecordClass<A>(m, "AnimationAsset",
                   "An animation track bound to a target asset by UUID. Scene files keep their tracks and the SDK "
                   "reads and writes them, but qel_py_renderer does not play them: the instances stay where the "
                   "scene puts them. A Python program moves objects with poses from tensors instead (rigid slots "
                   "in BridgeUpdateDesc and BridgeUpdateData).")
        .fields()
        // The frame list's container has no Python class: reading or assigning the property raises
        // TypeError, and the frame accessors below are the way in. The signatures say so to type
        // checkers (the container's C++ name is no Python type).
        .field("frameArray", &A::frameArray, "Underlying vector of keyframes; prefer the indexed 'frame' accessors.",
               nb::for_getter(nb::sig("def frameArray(self, /) -> typing.NoReturn")),
               nb::for_setter(nb::sig("def frameArray(self, arg: typing.Never, /) -> None")))
        .array("frame", &A::frameArray,
               {
                   "Return the frame at the given index. A FrameAsset is a single keyframe of this animation.",
                   "Replace the frame at the given index. A FrameAsset is a single keyframe of this animation.",
                   "Resize the frame array to the given length.",
                   "Return the number of frame entries.",
               });
}

}  // namespace qel::sdk
