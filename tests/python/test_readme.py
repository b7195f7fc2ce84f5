"""The README's Python quick start runs as written and writes the image it says; the world-frame
table of the Python page (docs/python.md) is the one the marker tests check; the module texts say
the thread rule and the refusals the README and the Python page say."""

import sys

import numpy as np

from readme_quick_start import IMAGE, run_quick_start


def test_quick_start_renders_the_lit_sphere(tmp_path):
    done = run_quick_start(sys.executable, tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    data = (tmp_path / IMAGE).read_bytes()
    header = b"P6 160 120 255\n"
    assert data.startswith(header) and len(data) == len(header) + 160 * 120 * 3
    image = np.frombuffer(data[len(header):], dtype=np.uint8).reshape(120, 160, 3).astype(np.int32)
    # The unit sphere 3 m in front of the camera covers the centre; the sky the corners. The sun
    # shines along (1, -1, 1), so the sphere's lit side differs from its shadowed side.
    sky = image[0, 0]
    assert np.all(np.abs(image[[0, 0, -1, -1], [0, -1, 0, -1]] - sky) <= 40)
    centre = image[60, 80]
    assert np.abs(centre - sky).sum() > 60
    left, right = image[60, 55].sum(), image[60, 105].sum()
    assert abs(left - right) > 30


def test_the_quick_start_sets_the_mode_it_means_and_the_readme_names_the_default():
    import qel_py_renderer as qr
    from readme_quick_start import README, quick_start_source
    assert "params.renderMode = qr.ERenderMode.Forward" in quick_start_source()
    assert qr.BridgeStartupParams().renderMode == qr.ERenderMode.FastPathTracer
    assert "`BridgeStartupParams().renderMode`\nis `FastPathTracer` by default" in README.read_text(encoding="utf-8")


def test_the_world_frame_table_is_the_one_the_marker_test_checks():
    from readme_quick_start import PYTHON_PAGE
    from test_renderer_world_frame import FILE_ROWS, SPLATS, TABLE
    text = PYTHON_PAGE.read_text(encoding="utf-8")
    rows, splats, files = {}, {}, {}
    for line in text[text.index("## World frame"):].splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if line.startswith(("| USD ", "| URDF")):
            for convert in (False, True):
                if cells[1].startswith(("off or on", "on" if convert else "off ")):
                    files[(cells[0], convert)] = tuple(c.removeprefix("world ") for c in cells[2:5])
        if line.startswith("| gaussian splats: "):
            splats[cells[0].removeprefix("gaussian splats: ").lower()] = [c.removeprefix("world ") for c in cells[2:5]]
        if line.startswith("| mesh: "):
            landed = [c.removeprefix("world ") for c in cells[2:5]]
            for kind in cells[0].removeprefix("mesh: ").split(", "):
                if cells[1] == "off":
                    rows[(kind, False)] = landed
                else:
                    rows[(kind, True)] = landed
                    if cells[1].startswith("off or on"):
                        rows[(kind, False)] = landed
    assert set(rows) == {(kind, convert) for kind in ("OBJ", "STL", "glTF/GLB") for convert in (False, True)}
    for (kind, convert), landed in rows.items():
        for axis in "xyz":
            index, sign = TABLE[(axis, convert and kind != "glTF/GLB")]
            assert landed["xyz".index(axis)] == ("+" if sign > 0 else "-") + "xyz"[index], (kind, axis, convert)
    # The USD and URDF rows, against their marker test's table.
    assert files == {key: axes for key, (axes, _, _) in FILE_ROWS.items()}
    # The splat rows, against the splat marker test's table.
    assert set(splats) == set(SPLATS)
    for kind, landed in splats.items():
        for axis, (index, sign) in SPLATS[kind][1].items():
            assert landed["xyz".index(axis)] == ("+" if sign > 0 else "-") + "xyz"[index], (kind, axis)


def flat(text):
    """A text as one line without Markdown's backticks and the module texts' quotes around names."""
    return " ".join(text.split()).replace("`", "").replace("'", "")


def test_the_module_texts_say_the_thread_rule_and_the_refusals_of_the_readme_and_the_python_page():
    # The renderer's and the encoder's texts said "Every call must come from the main thread", where
    # the modules keep the thread that called startup (a worker thread may start and render); the
    # SDK's said its file functions "return their result", where an export into a missing folder
    # raises FileNotFoundError.
    import qel_py_renderer as qr
    import qel_py_sdk as sdk
    import qel_py_video_encoder as qv
    from readme_quick_start import PYTHON_PAGE, README
    readme, page = flat(README.read_text(encoding="utf-8")), flat(PYTHON_PAGE.read_text(encoding="utf-8"))
    errors = page[page.index("## Error model"):page.index("## Processes and threads")]
    rule = ("belongs to the thread that called startup, until shutdown: a call from another thread raises "
            "RuntimeError. Any thread may start one (it need not be the main thread).")
    sdk_rule = "records and file functions work from any thread; its startup and shutdown only from the thread that " \
               "called startup."
    for text in (readme, page):
        assert f"A started renderer or encoder {rule}" in text
        assert f"The SDKs {sdk_rule}" in text
    assert f"A started renderer {rule}" in flat(qr.__doc__)
    assert f"A started encoder {rule}" in flat(qv.__doc__)
    assert f"Its {sdk_rule}" in flat(sdk.__doc__)
    for words in ("FileNotFoundError", "NotADirectoryError", "IsADirectoryError", "PermissionError"):
        assert words in sdk.__doc__ and words in errors, words
    for words in ("a bitrate of 0, a frame rate of 0 or above the bitrate, a GOP size of 0",):
        assert words in qv.__doc__ and words in errors
    assert "pick_pixel pixel outside the cameras image, trace_ray arguments that describe no ray" in flat(qr.__doc__)
    assert "pick_pixel of a camera the scene lacks" in errors and "trace_ray arguments that describe no ray" in errors
