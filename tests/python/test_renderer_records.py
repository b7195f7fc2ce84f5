"""The bridge records of qel_py_renderer: defaults, documentation, conversion rules and the
reference list of BridgeUpdateDesc."""

import gc

import pytest

import qel_py_renderer as qr
from renderer_support import assert_driver_idle, output, params, renderer  # noqa: F401 (fixture)

U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1

UPDATE_DATA_DOCS = {
    "numCameras": "Number of cameras referenced by 'camPosPtr' / 'camRotPtr'.",
    "camPosPtr": "CUDA device pointer to camera position array (float3 per camera).",
    "camRotPtr": "CUDA device pointer to camera rotation array (quaternion per camera).",
    "numRigidGeom": "Number of rigid geometry transforms in the rigid pointers.",
    "rigidGeomPosPtr": "CUDA device pointer to rigid geometry positions (float3 per rigid).",
    "rigidGeomRotPtr": "CUDA device pointer to rigid geometry rotations (quaternion per rigid).",
    "deformVertexPosPtr": "CUDA device pointer to packed deformable vertex positions (float3 per vertex).",
    "deformVertexUVsPtr": "CUDA device pointer to packed deformable vertex UVs (float2 per vertex).",
    "deformTriangleIndicesPtr": "CUDA device pointer to packed deformable triangle indices (uint3 per triangle).",
    "numDeformVertices": "Total number of deformable vertices in the packed buffer.",
    "numDeformTriangles": "Total number of deformable triangles in the packed buffer.",
    "numDeformObjects": "Number of deformable objects whose data is packed in the buffers.",
    "cudaStream": "Raw CUDA stream handle (e.g. torch.cuda.current_stream().cuda_stream) the source tensors are "
                  "written on. Uploads and the color readback are enqueued on it and only that stream is waited "
                  "on. 0 is the legacy default stream, i.e. torch's default stream.",
}
DESC_DOCS = {
    "numRigidGeom": "Number of rigid-body geometry instances driven from Python.",
    "numCameras": "Number of cameras driven from Python: 0 (none), or the scene's camera count (all of them, in the "
                  "scene's order).",
    "numDeformVertices": "Total number of deformable mesh vertices across all deformable objects.",
    "numDeformTriangles": "Total number of deformable mesh triangles across all deformable objects.",
    "numDeformObjects": "Number of deformable mesh objects driven from Python.",
    "numEnvs": "Number of parallel environments. Rigid, camera, deformable position and deformable index buffers "
               "hold one block per env (env-major); UVs are shared. Defaults to 1; 0 is taken as 1.",
}
STARTUP_DOCS = {
    "cudaDevice": "Index of the CUDA device the renderer should use.",
    "maxViewportWidth": "Maximum supported viewport width in pixels.",
    "maxViewportHeight": "Maximum supported viewport height in pixels.",
    "renderMode": "Initial render mode. Defaults to ERenderMode.FastPathTracer (traced, noisy at few samples); "
                  "ERenderMode.Forward is the fast rasterised mode.",
    "debugView": "Initial debug view when 'renderMode' is Debug.",
    "openWindow": "If True, open a native window for the renderer (off-screen otherwise).",
}


def test_class_and_constructor_texts():
    cases = [
        (qr.BridgeStartupParams, "Parameters passed to QelRenderer.startup.",
         "Construct BridgeStartupParams with default values."),
        (qr.BridgeUpdateDesc, "Describes the GPU buffers the renderer must allocate to be driven from Python "
         "(counts of cameras, geometry, references). The references name the scene nodes the slots drive: the first "
         "'numRigidGeom' are the rigid slots, the next 'numDeformObjects' the deformable objects in order, each a "
         "DynamicMesh instance of the scene (its uuid and name) whose vertex and triangle counts add up to "
         "'numDeformVertices' and 'numDeformTriangles'. A deformable object without such a reference draws nothing: "
         "the calls still return True, and one warning says that the deformable passes are disabled. trace_ray and "
         "pick_pixel return a reference only for an instance bound here.",
         "Construct an empty BridgeUpdateDesc using the SDK's default allocator."),
        (qr.BridgeUpdateData, "Per-frame update payload: CUDA device pointers (as uint64) and counts that the "
         "renderer reads to refresh GPU scene state. A pointer field also takes a tensor: contiguous float32 (uint32 "
         "or int32 for the triangle indices), on the renderer's device, of shape (numEnvs, count, lanes), (numEnvs * "
         "count, lanes) or (numEnvs * count * lanes,); the UVs, shared by the environments, (numDeformVertices, 2) or "
         "(numDeformVertices * 2,). Any other shape raises ValueError naming the field and the shapes it takes, at "
         "update_scene_buffers. A raw pointer is taken unchecked.", "Construct a zero-initialized BridgeUpdateData."),
        (qr.SceneReference, "Reference to a specific node inside a loaded scene by target UUID and node name.",
         "Construct an empty scene reference."),
    ]
    for cls, doc, init_doc in cases:
        assert cls.__doc__ == doc
        assert str(cls.__init__.__doc__).endswith(init_doc)


@pytest.mark.parametrize("cls, docs", [(qr.BridgeUpdateData, UPDATE_DATA_DOCS), (qr.BridgeUpdateDesc, DESC_DOCS),
                                       (qr.BridgeStartupParams, STARTUP_DOCS)])
def test_property_texts(cls, docs):
    for name, doc in docs.items():
        assert getattr(cls, name).__doc__ == doc, name


def test_defaults():
    data = qr.BridgeUpdateData()
    assert {name: getattr(data, name) for name in UPDATE_DATA_DOCS} == dict.fromkeys(UPDATE_DATA_DOCS, 0)
    desc = qr.BridgeUpdateDesc()
    assert {name: getattr(desc, name) for name in DESC_DOCS} == dict.fromkeys(DESC_DOCS, 0) | {"numEnvs": 1}
    assert desc.reference_size() == 0
    p = qr.BridgeStartupParams()
    assert (p.cudaDevice, p.maxViewportWidth, p.maxViewportHeight, p.renderMode, p.debugView, p.openWindow) == (
        0, 1024, 1024, qr.ERenderMode.FastPathTracer, qr.EDebugView.Meshlet, False)
    ref = qr.SceneReference()
    assert (ref.targetUUID, ref.nodeName) == (U64_MAX, "")


@pytest.mark.parametrize("obj, field, bits", [
    (qr.BridgeUpdateData(), "numCameras", 32), (qr.BridgeUpdateData(), "camPosPtr", 64),
    (qr.BridgeUpdateData(), "cudaStream", 64), (qr.BridgeUpdateDesc(), "numEnvs", 32),
    (qr.BridgeStartupParams(), "maxViewportWidth", 32), (qr.SceneReference(), "targetUUID", 64),
    # Written as a 32-bit ordinal, read as the 64-bit word it is stored in.
    (qr.BridgeStartupParams(), "cudaDevice", 32),
])
def test_unsigned_fields_take_their_full_range_and_refuse_the_rest(obj, field, bits):
    top = 2**bits - 1
    setattr(obj, field, top)
    assert getattr(obj, field) == top
    for bad in (-1, top + 1, 1.0, "1"):
        with pytest.raises(TypeError):
            setattr(obj, field, bad)
    assert getattr(obj, field) == top


def test_open_window_takes_only_true_and_false():
    p = qr.BridgeStartupParams()
    p.openWindow = True
    assert p.openWindow is True
    for bad in (1, 0, None, "yes"):
        with pytest.raises(TypeError):
            p.openWindow = bad  # type: ignore[assignment]
    assert p.openWindow is True


def test_startup_params_take_enum_members_or_their_values():
    p = qr.BridgeStartupParams()
    p.renderMode = 0  # type: ignore[assignment]  # a member's value, taken at run time
    p.debugView = qr.EDebugView.VertexColor
    assert (p.renderMode, p.debugView) == (qr.ERenderMode.Forward, qr.EDebugView.VertexColor)
    for field, bad in (("renderMode", 7), ("debugView", 15), ("renderMode", qr.EDebugView.Albedo)):
        with pytest.raises(TypeError):
            setattr(p, field, bad)


def test_reference_list_grows_with_empty_entries_and_checks_its_range(renderer):
    desc = qr.BridgeUpdateDesc()
    desc.reference_resize(3)
    assert desc.reference_size() == 3
    empty = desc.get_reference(2)
    assert (empty.targetUUID, empty.nodeName) == (U64_MAX, "")
    for call in (lambda: desc.get_reference(3), lambda: desc.set_reference(3, qr.SceneReference())):
        with pytest.raises(IndexError, match="^Index out of range$"):
            call()
    with pytest.raises(TypeError):
        desc.get_reference(-1)

    # get_reference hands out a copy: the list changes only through set_reference.
    ref = desc.get_reference(1)
    ref.targetUUID, ref.nodeName = 42, "wheel"
    assert desc.get_reference(1).targetUUID == U64_MAX
    desc.set_reference(1, ref)
    stored = desc.get_reference(1)
    assert (stored.targetUUID, stored.nodeName) == (42, "wheel")

    desc.reference_resize(1)
    desc.reference_resize(2)
    assert desc.get_reference(1).targetUUID == U64_MAX
    del desc, ref, stored, empty


def test_node_names_are_interned_while_started(renderer):
    ref = qr.SceneReference()
    ref.nodeName = "arm/link_2"
    assert ref.nodeName == "arm/link_2"
    ref.nodeName = ""
    assert ref.nodeName == ""


def test_records_outside_a_run_refuse_what_needs_the_renderer(capfd):
    ref = qr.SceneReference()
    with pytest.raises(RuntimeError, match="not started"):
        ref.nodeName = "wheel"
    ref.nodeName = ""
    desc = qr.BridgeUpdateDesc()
    with pytest.raises(RuntimeError, match="not started"):
        desc.reference_resize(2)
    desc.reference_resize(0)
    assert desc.reference_size() == 0
    assert output(capfd) == ""


def test_a_description_alive_at_shutdown_is_reported_and_stays_usable(capfd):
    r = qr.QelRenderer()
    r.startup(params())
    empty, filled, second = qr.BridgeUpdateDesc(), qr.BridgeUpdateDesc(), qr.BridgeUpdateDesc()
    filled.reference_resize(2)
    second.reference_resize(1)
    ref = qr.SceneReference()
    ref.targetUUID, ref.nodeName = 77, "wheel"
    filled.set_reference(1, ref)
    r.shutdown()
    # The report names what is held and how many.
    assert output(capfd) == (
        "[ERROR][QEL][ASSERT_FAILURE] QelRendererImplPy: Memory leak detected. Still held: 2 BridgeUpdateDesc "
        "reference lists (delete them before shutdown; node names read from them afterwards are '').\n"
        "[ERROR][QEL][ASSERT_FAILURE] Memory Globals: Leak detected at shutdown.\n")
    # Read after shutdown: the list itself (its allocator outlives the engine for it), but not the
    # names, which lived in the engine's StringCache.
    assert filled.get_reference(1).targetUUID == 77 and filled.get_reference(1).nodeName == ""
    del second
    gc.collect()

    # The filled list still lives in the allocator that made it; the empty one has no allocator to
    # lose, and takes the next run's.
    filled.reference_resize(40)
    assert filled.get_reference(39).targetUUID == U64_MAX
    r.startup(params())
    empty.reference_resize(3)
    del empty
    gc.collect()
    r.shutdown()
    assert output(capfd) == ""
    del filled
    gc.collect()
    assert_driver_idle()
