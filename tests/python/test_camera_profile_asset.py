"""CameraProfileAsset with its records and EToneMapper; the field of view, the repr and the profile
files (import_camera_profile_file, export_camera_profile_file).

Defaults and conversions of every record property are in test_record_binding.py (from the tables
of record_cases.py)."""

import enum
import json
import math
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import qel_py_sdk as sdk
from record_cases import (
    CAMERA_PROFILE_RECORDS, DEFAULT_FOCAL_LENGTH, JSON_MAX_DEPTH, NOT_STARTED, TOO_DEEP, VALUE_CLASSES, f32,
    nested_json, plain, run_in_threads, write,
)

T = sdk.EToneMapper
LUT_WITHOUT_URI = "color_management: The camera profile specified a LUT as a tonemapper without an URI."


def parse_warning(path, text):
    return f"[WARNING][CameraProfileAsset] {path}: Error while parsing the json data: {text}\n"


def tree(record):
    """Every property of a record, nested records as dicts, values as plain tuples."""
    out = {}
    for name, attribute in vars(type(record)).items():
        if isinstance(attribute, property):
            value = getattr(record, name)
            is_record = not isinstance(value, VALUE_CLASSES) and any(
                isinstance(a, property) for a in vars(type(value)).values()
            )
            out[name] = tree(value) if is_record else plain(value)
    return out


# ---- Classes, enumeration and defaults ---------------------------------------------------------

def test_tone_mapper_enumeration():
    assert issubclass(T, enum.Enum) and not issubclass(T, (int, enum.Flag))
    assert [(m.name, m.value, m.__doc__) for m in T] == [
        ("Off", 0, "No tone mapping; output is linear HDR."),
        ("Reinhard", 1, "Reinhard tone mapping operator."),
        ("Neutral", 2, "Neutral tone mapping operator (follows the Khronos PBR Neutral curve)."),
        ("ACES_1_3", 3, "ACES 1.3 tone mapping operator."),
        ("LUT", 4, "Use a Look Up Table for tone mapping and grading."),
    ]
    # Every member is set on the module; the camera's anti-aliasing, registered later, takes Off.
    assert (sdk.Reinhard, sdk.Neutral, sdk.ACES_1_3, sdk.LUT) == (T.Reinhard, T.Neutral, T.ACES_1_3, T.LUT)
    assert sdk.Off is not T.Off


PROFILE_CLASSES = [
    sdk.LensOpticalData, sdk.LensDistortionData, sdk.ChromaticAberrationData, sdk.LensVignetteData,
    sdk.LensApertureData, sdk.LensData, sdk.SensorExposureData, sdk.SensorNoiseData, sdk.SensorData,
    sdk.ColorManagementData, sdk.CameraProfileAsset,
]


@pytest.mark.parametrize("cls", PROFILE_CLASSES, ids=[c.__name__ for c in PROFILE_CLASSES])
def test_constructors_take_no_argument(cls):
    with pytest.raises(TypeError):
        cls(1)


def test_every_record_starts_with_the_one_default_focal_length():
    assert CAMERA_PROFILE_RECORDS[0][1][0][2] == DEFAULT_FOCAL_LENGTH
    assert (
        sdk.LensOpticalData().focalLength == sdk.LensData().optical.focalLength
        == sdk.CameraProfileAsset().lens.optical.focalLength == DEFAULT_FOCAL_LENGTH
    )


def test_a_new_profile_is_the_tree_of_new_records():
    profile = tree(sdk.CameraProfileAsset())
    assert profile["lens"] == tree(sdk.LensData())
    assert profile["sensor"] == tree(sdk.SensorData())
    assert profile["colorManagement"] == {"toneMapper": T.Off, "lutURI": ""}


@pytest.mark.parametrize("value, stored", [(1e40, math.inf), (-1e40, -math.inf), (1e-50, 0.0), (0.1, f32(0.1))])
def test_floats_are_stored_in_single_precision(value, stored):
    exposure = sdk.SensorExposureData()
    exposure.iso = value
    assert exposure.iso == stored


# ---- Nested records are live views ------------------------------------------------------------

# owner class, record property, a number inside it (dotted path), a value for it
NESTED = [
    (sdk.LensData, "optical", "focalLength", 35.0),
    (sdk.LensData, "distortion", "k2", -0.25),
    (sdk.LensData, "chromaticAberration", "lateralBScale", 0.5),
    (sdk.LensData, "vignette", "tint.x", 0.5),
    (sdk.LensData, "aperture", "apertureFStops", 1.5),
    (sdk.SensorData, "exposure", "maxISO", 6400.0),
    (sdk.SensorData, "noise", "baseISO", 200.0),
    (sdk.CameraProfileAsset, "lens", "vignette.strength", 0.75),
    (sdk.CameraProfileAsset, "sensor", "exposure.iso", 800.0),
    (sdk.CameraProfileAsset, "colorManagement", "toneMapper", T.Neutral),
]


def get_path(record, path):
    for part in path.split("."):
        record = getattr(record, part)
    return record


def set_path(record, path, value):
    *parents, leaf = path.split(".")
    for part in parents:
        record = getattr(record, part)
    setattr(record, leaf, value)


@pytest.mark.parametrize("owner_cls, name, path, value", NESTED, ids=[f"{r[0].__name__}.{r[1]}" for r in NESTED])
class TestNestedRecords:
    def test_writes_through_a_view_reach_the_owner(self, owner_cls, name, path, value):
        owner = owner_cls()
        set_path(getattr(owner, name), path, value)
        assert get_path(getattr(owner, name), path) == value

    def test_assignment_copies_the_whole_record_and_views_see_it(self, owner_cls, name, path, value):
        owner = owner_cls()
        view = getattr(owner, name)
        before = get_path(view, path)
        replacement = type(view)()
        set_path(replacement, path, value)
        setattr(owner, name, replacement)
        assert get_path(view, path) == value  # the view refers into the owner
        set_path(replacement, path, before)
        assert get_path(getattr(owner, name), path) == value
        setattr(owner, name, type(view)())
        assert get_path(view, path) == before

    def test_a_view_keeps_its_owner_alive(self, owner_cls, name, path, value):
        view = getattr(owner_cls(), name)
        set_path(view, path, value)
        assert get_path(view, path) == value

    def test_only_the_record_class_is_assigned(self, owner_cls, name, path, value):
        owner = owner_cls()
        wrong = sdk.SensorNoiseData() if name != "noise" else sdk.SensorData()
        for bad in (None, wrong, sdk.float3(), {}):
            with pytest.raises(TypeError):
                setattr(owner, name, bad)
        assert tree(getattr(owner, name)) == tree(getattr(owner_cls(), name))


# ---- Field of view ----------------------------------------------------------------------------

def test_field_of_view_of_the_defaults_and_of_a_right_angle():
    profile = sdk.CameraProfileAsset()
    assert profile.fov_y() == f32(math.pi / 3)
    profile.set_fov_y(math.pi / 2)
    assert profile.lens.optical.focalLength == 12.0
    assert profile.fov_y() == f32(math.pi / 2)
    profile.set_fov_y(fov_y=1)  # an int converts; the argument has its name
    assert abs(profile.fov_y() - 1.0) < 1e-6


# (sensor height, focal length) -> fov_y
@pytest.mark.parametrize(
    "height, focal, fov",
    [(24.0, 0.0, f32(math.pi)), (0.0, 0.0, math.nan), (36.0, 18.0, f32(math.pi / 2)), (24.0, math.inf, 0.0)],
)
def test_field_of_view_follows_ieee_arithmetic(height, focal, fov):
    profile = sdk.CameraProfileAsset()
    profile.sensor.sensorHeight = height
    profile.lens.optical.focalLength = focal
    assert profile.fov_y() == fov or (math.isnan(fov) and math.isnan(profile.fov_y()))


# (sensor height, fov_y) -> the focal length set_fov_y stores
@pytest.mark.parametrize("height, fov, focal", [(24.0, 0.0, math.inf), (0.0, 1.0, 0.0), (24.0, -math.pi / 2, -12.0)])
def test_set_fov_y_tests_no_range(height, fov, focal):
    profile = sdk.CameraProfileAsset()
    profile.sensor.sensorHeight = height
    profile.set_fov_y(fov)
    assert profile.lens.optical.focalLength == focal


def test_set_fov_y_takes_only_a_float():
    c = sdk.CameraProfileAsset
    for value in ("1", None, sdk.float2()):
        with pytest.raises(TypeError):
            c().set_fov_y(value)


# ---- Representation ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "focal, height, mapper, text",
    [
        (None, None, None, "CameraProfileAsset(focalLength=20.7846, sensorHeight=24, toneMapper=none)"),
        (0.5, 1e-7, T.Reinhard, "CameraProfileAsset(focalLength=0.5, sensorHeight=1e-07, toneMapper=reinhard)"),
        (123456789.0, -36.0, T.Neutral, "CameraProfileAsset(focalLength=1.23457e+08, sensorHeight=-36, toneMapper=neutral)"),
        (math.inf, math.nan, T.ACES_1_3, "CameraProfileAsset(focalLength=inf, sensorHeight=nan, toneMapper=aces_1_3)"),
        (12.0, 24.0, T.LUT, "CameraProfileAsset(focalLength=12, sensorHeight=24, toneMapper=lut)"),
    ],
)
def test_repr(focal, height, mapper, text):
    profile = sdk.CameraProfileAsset()
    if focal is not None:
        profile.lens.optical.focalLength = focal
        profile.sensor.sensorHeight = height
        profile.colorManagement.toneMapper = mapper
    assert repr(profile) == text and str(profile) == text


def test_repr_of_a_tone_mapper_that_is_no_member(probe_modules, capfd):
    # Another engine copy can store any number; the repr names it unknown and reports it.
    profile = sdk.CameraProfileAsset()
    probe_modules("qel_record_probe").store_raw(profile.colorManagement, "toneMapper", 9)
    assert repr(profile) == "CameraProfileAsset(focalLength=20.7846, sensorHeight=24, toneMapper=unknown)"
    assert capfd.readouterr().out == (
        "[ERROR][QEL][ASSERT_FAILURE] tone_map_type_to_string: Unkown tone mapper type 9\n"
    )


# ---- Profile files ----------------------------------------------------------------------------

DEFAULT_TEXT = """{
    "version": 1,
    "lens": {
        "focal_length": 20.784610748291017,
        "distortion": {
            "k1": 0.0,
            "k2": 0.0,
            "k3": 0.0
        },
        "chromatic_aberration": {
            "lateral_r_scale": 0.0,
            "lateral_b_scale": 0.0
        },
        "vignette": {
            "strength": 0.0,
            "k1": 0.0,
            "k2": 0.0,
            "tint": [
                1.0,
                1.0,
                1.0
            ]
        },
        "aperture": {
            "f_stops": 4.0
        }
    },
    "sensor": {
        "height": 24.0,
        "resolution_y": 1440,
        "exposure": {
            "iso": 32000.0,
            "min_iso": 50.0,
            "max_iso": 51200.0,
            "shutter_speed": 0.0416666679084301,
            "exposure_compensation": 0.0
        },
        "noise": {
            "base_iso": 100.0,
            "strength": 0.0
        }
    },
    "color_management": {
        "tone_mapper": "none"
    }
}"""


def authored_profile(mapper=T.LUT):
    """A profile whose every property differs from its default."""
    p = sdk.CameraProfileAsset()
    lens, sensor = p.lens, p.sensor
    lens.optical.focalLength = 35.5
    lens.distortion.k1, lens.distortion.k2, lens.distortion.k3 = 0.1, -0.05, 1e-3
    lens.chromaticAberration.lateralRScale, lens.chromaticAberration.lateralBScale = 0.25, -0.125
    lens.vignette.strength, lens.vignette.k1, lens.vignette.k2 = 0.5, 0.3, -0.2
    lens.vignette.tint = sdk.float3(0.75, 1, 1)
    lens.aperture.apertureFStops = 2.8
    sensor.sensorHeight = 15.6
    sensor.sensorResolutionY = 4294967295
    e = sensor.exposure
    e.iso, e.minISO, e.maxISO, e.shutterSpeed, e.exposureCompensation = 400, 100, 12800, 1 / 250, -0.7
    sensor.noise.baseISO, sensor.noise.strength = 64, 1.5
    p.colorManagement.toneMapper = mapper
    p.colorManagement.lutURI = "luts/d\u00e9j\u00e0 vu.cube"
    return p


def test_the_default_profile_file(folder, capfd):
    path = str(folder / "default.json")
    assert sdk.export_camera_profile_file(path, sdk.CameraProfileAsset()) is None
    assert pathlib.Path(path).read_bytes() == DEFAULT_TEXT.encode()
    profile = authored_profile()
    assert sdk.import_camera_profile_file(path, profile) is True
    # Everything comes back to the defaults but the lookup-table path, which is written for LUT only.
    expected = tree(sdk.CameraProfileAsset())
    expected["colorManagement"]["lutURI"] = "luts/d\u00e9j\u00e0 vu.cube"
    assert tree(profile) == expected
    assert capfd.readouterr().out == ""


def test_a_key_the_reader_does_not_know_is_said_with_the_file(folder, capfd):
    # The profile reader shares the scene reader's walk: an unknown key is ignored and said once,
    # with the object that holds it.
    path = str(folder / "typo.json")
    pathlib.Path(path).write_text(json.dumps({
        "version": 1, "lens": {"focal_lenght": 20}, "sensr": {},
        "color_management": {"tone_mapper": "reinhard", "lut": "a.cube"}}), encoding="utf-8")
    profile = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(path, profile) is True
    assert profile.lens.optical.focalLength == sdk.CameraProfileAsset().lens.optical.focalLength
    assert profile.colorManagement.toneMapper == T.Reinhard
    said = capfd.readouterr().out.splitlines()
    assert sorted(said) == sorted(f'[WARNING][CameraProfileAssetParser:] {path}: {place}unknown key "{key}" ignored.'
                                  for place, key in (("lens: ", "focal_lenght"), ("", "sensr"),
                                                     ("color_management: ", "lut")))


@pytest.mark.parametrize("mapper", list(T), ids=[m.name for m in T])
def test_every_property_survives_a_round_trip(folder, mapper):
    path = str(folder / "profile.json")
    written = authored_profile(mapper)
    sdk.export_camera_profile_file(path=path, camera_profile=written)
    read = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(path=path, camera_profile=read)
    expected = tree(written)
    if mapper is not T.LUT:
        expected["colorManagement"]["lutURI"] = ""
        assert "lut_uri" not in json.loads(pathlib.Path(path).read_text(encoding="utf-8"))["color_management"]
    assert tree(read) == expected


def test_exporting_again_leaves_only_the_new_text(folder):
    path = str(folder / "twice.json")
    sdk.export_camera_profile_file(path, authored_profile())
    sdk.export_camera_profile_file(path, sdk.CameraProfileAsset())
    assert pathlib.Path(path).read_text(encoding="utf-8") == DEFAULT_TEXT
    assert os.listdir(folder) == ["twice.json"]


WRONG = ' is of the wrong kind: ignored.'


# A value of another kind is ignored and said once, as in scene files, with the object that holds
# its key; "version" is not read.
@pytest.mark.parametrize(
    "text, changes, said",
    [
        ("{}", {}, []),
        ('{"version": 7, "extra": [1, 2], "lens": 3, "sensor": [], "color_management": null}', {},
         ['"lens": 3' + WRONG, '"sensor": []' + WRONG, 'unknown key "extra" ignored.',
          '"color_management": null' + WRONG]),
        ('{"sensor": {"height": 36}}', {("sensor", "sensorHeight"): 36.0}, []),
        ('{"sensor": {"resolution_y": 2000.0}}', {}, ['sensor: "resolution_y": 2000.0' + WRONG]),
        ('{"sensor": {"resolution_y": -1}}', {}, ['sensor: "resolution_y": -1' + WRONG]),
        ('{"sensor": {"resolution_y": 4294967296}}', {}, ['sensor: "resolution_y": 4294967296' + WRONG]),
        ('{"sensor": {"resolution_y": 2000}}', {("sensor", "sensorResolutionY"): 2000}, []),
        ('{"lens": {"focal_length": "50", "aperture": {"f_stops": 2}}}', {("lens", "aperture", "apertureFStops"): 2.0},
         ['lens: "focal_length": "50"' + WRONG]),
        ('{"lens": {"vignette": {"tint": [0.5, 0.5]}}}', {}, ['lens.vignette: "tint": [0.5,0.5]' + WRONG]),
        ('{"lens": {"vignette": {"tint": [0.5, 0.25, 1]}}}', {("lens", "vignette", "tint"): (0.5, 0.25, 1.0)}, []),
        # Two objects hold "k1", and two "strength": the report says which.
        ('{"lens": {"distortion": {"k1": "0.1"}, "vignette": {"k1": 0.25}}, "sensor": {"noise": {"strength": true}}}',
         {("lens", "vignette", "k1"): 0.25}, ['lens.distortion: "k1": "0.1"' + WRONG,
                                              'sensor.noise: "strength": true' + WRONG]),
        ('{"color_management": {"tone_mapper": ["reinhard"]}}', {}, ['color_management: "tone_mapper": ["reinhard"]' + WRONG]),
        ('\ufeff{"sensor": {"noise": {"strength": 2}}}', {("sensor", "noise", "strength"): 2.0}, []),
    ],
    ids=["empty", "unknown-and-wrong-kinds", "height", "float-for-int", "negative-int", "int-too-large", "int",
         "string-for-number", "short-tint", "tint", "keys-of-two-objects", "tone-mapper-kind", "byte-order-mark"],
)
def test_import_takes_only_values_of_the_expected_kind(folder, capfd, text, changes, said):
    path = write(folder, "partial.json", text)
    profile = authored_profile()
    expected = tree(profile)
    for keys, value in changes.items():
        node = expected
        for key in keys[:-1]:
            node = node[key]
        node[keys[-1]] = value
    assert sdk.import_camera_profile_file(path, profile) is True
    assert tree(profile) == expected
    assert capfd.readouterr().out.splitlines() == [f"[WARNING][CameraProfileAssetParser:] {path}: {s}" for s in said]


BEFORE_URI = "luts/before.cube"


# color_management object -> tone mapper, lut path, what the reader says after the file's name
@pytest.mark.parametrize(
    "management, mapper, uri, said",
    [
        ({"tone_mapper": "reinhard"}, T.Reinhard, BEFORE_URI, None),
        ({"tone_mapper": "neutral", "lut_uri": "other.cube"}, T.Neutral, BEFORE_URI, None),
        ({"tone_mapper": "none"}, T.Off, BEFORE_URI, None),
        # A misspelt tone mapper reads as none, as designed, and is said.
        ({"tone_mapper": "Reinhard"}, T.Off, BEFORE_URI,
         'color_management: "tone_mapper": "Reinhard" names no tone mapper: read as "none".'),
        ({"tone_mapper": "aces"}, T.Off, BEFORE_URI, 'color_management: "tone_mapper": "aces" names no tone mapper: read as "none".'),
        ({"tone_mapper": "lut", "lut_uri": "grade.cube"}, T.LUT, "grade.cube", None),
        ({"tone_mapper": "lut", "lut_uri": ""}, T.LUT, "", None),
        ({"tone_mapper": "lut"}, T.Off, BEFORE_URI, LUT_WITHOUT_URI),
        ({"tone_mapper": "lut", "lut_uri": 5}, T.Off, BEFORE_URI, LUT_WITHOUT_URI),
        ({"tone_mapper": 4, "lut_uri": "grade.cube"}, T.ACES_1_3, BEFORE_URI,
         'color_management: "tone_mapper": 4 is of the wrong kind: ignored.'),
        ({"lut_uri": "grade.cube"}, T.ACES_1_3, BEFORE_URI, None),
    ],
)
def test_tone_mapper_and_lookup_table_combinations(folder, capfd, management, mapper, uri, said):
    path = write(folder, "mapper.json", json.dumps({"color_management": management}))
    profile = sdk.CameraProfileAsset()
    profile.colorManagement.toneMapper = T.ACES_1_3
    profile.colorManagement.lutURI = BEFORE_URI
    assert sdk.import_camera_profile_file(path, profile) is True
    assert (profile.colorManagement.toneMapper, profile.colorManagement.lutURI) == (mapper, uri)
    assert capfd.readouterr().out == (f"[WARNING][CameraProfileAssetParser:] {path}: {said}\n" if said else "")


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "The document is empty."),
        ("", "The document is empty."),
        ('{"sensor": {"height": 36}', "Missing a comma or '}' after an object member."),
        ('{"sensor": {"height": 36}} {}', "The document root must not be followed by other values."),
        ("[]", "The document root must be an object."),
        ('[{"sensor": {"height": 36}}]', "The document root must be an object."),
        ("36", "The document root must be an object."),
        ('"text"', "The document root must be an object."),
        ("null", "The document root must be an object."),
        # 200,000 levels (about 400 KB) used to overflow the stack and end the process.
        (nested_json("lens", JSON_MAX_DEPTH + 1), TOO_DEEP),
        (nested_json("lens", 200000), TOO_DEEP),
        (nested_json("lens", 200000, closed=False), TOO_DEEP),
    ],
    ids=["missing", "empty", "cut", "trailing", "empty-array", "array", "number", "string", "null",
         "one-level-too-deep", "200000-deep", "200000-open"],
)
def test_a_file_that_is_not_a_profile_changes_nothing(folder, capfd, content, message):
    path = str(folder / "profile.json") if content is None else write(folder, "profile.json", content)
    profile = authored_profile()
    expected = tree(profile)
    assert sdk.import_camera_profile_file(path, profile) is False
    assert tree(profile) == expected
    assert capfd.readouterr().out == parse_warning(path, message)


def test_a_file_nested_just_to_the_bound_is_read(folder, capfd):
    # "lens" holds nested arrays, not an object: said on one line and skipped, the profile stays as it was.
    profile = authored_profile()
    expected = tree(profile)
    path = write(folder, "deep.json", nested_json("lens", JSON_MAX_DEPTH))
    assert sdk.import_camera_profile_file(path, profile)
    assert tree(profile) == expected
    assert capfd.readouterr().out == (
        f'[WARNING][CameraProfileAssetParser:] {path}: "lens": {"[" * 80}... is of the wrong kind: ignored.\n')


def test_file_functions_work_from_other_threads(folder, capfd):
    profile = authored_profile()
    sdk.export_camera_profile_file(str(folder / "main.json"), profile)
    expected_text = (folder / "main.json").read_text()
    read = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(str(folder / "main.json"), read)
    expected = tree(read)

    def export_then_import(i):
        path = folder / f"thread{i}.json"
        sdk.export_camera_profile_file(str(path), profile)
        read = sdk.CameraProfileAsset()
        return sdk.import_camera_profile_file(str(path), read), path.read_text(), tree(read)

    assert run_in_threads(export_then_import, 4) == [(True, expected_text, expected)] * 4
    assert capfd.readouterr().out == ""


def test_a_directory_reads_as_an_empty_document(folder, capfd):
    assert sdk.import_camera_profile_file(str(folder), sdk.CameraProfileAsset()) is False
    assert capfd.readouterr().out == parse_warning(folder, "The document is empty.")


@pytest.mark.parametrize("field", ["lens.optical.focalLength", "lens.vignette.tint.y", "sensor.exposure.shutterSpeed"])
@pytest.mark.parametrize("number", [math.nan, math.inf, -math.inf])
def test_a_number_json_cannot_hold_refuses_the_export(folder, capfd, field, number):
    path = write(folder, "good.json", DEFAULT_TEXT)
    profile = sdk.CameraProfileAsset()
    set_path(profile, field, number)
    with pytest.raises(ValueError) as error:
        sdk.export_camera_profile_file(path, profile)
    assert str(error.value) == (
        "export_camera_profile_file: the camera profile holds a number JSON cannot store (NaN or infinity); "
        "nothing was written."
    )
    key = {"lens.optical.focalLength": "focal_length", "lens.vignette.tint.y": "tint",
           "sensor.exposure.shutterSpeed": "shutter_speed"}[field]
    assert capfd.readouterr().out == (
        f'[ERROR][CameraProfileAsset] Error while writing the json data: "{key}" is not a finite number.\n'
    )
    assert pathlib.Path(path).read_text(encoding="utf-8") == DEFAULT_TEXT
    assert os.listdir(folder) == ["good.json"]
    # A new path is not created either.
    with pytest.raises(ValueError):
        sdk.export_camera_profile_file(str(folder / "new.json"), profile)
    assert os.listdir(folder) == ["good.json"]


@pytest.mark.parametrize(
    "name, error",
    [("missing/profile.json", FileNotFoundError), ("good.json/profile.json", NotADirectoryError),
     ("sub", IsADirectoryError), ("", FileNotFoundError)],
)
def test_a_failed_export_raises_and_touches_nothing(folder, name, error):
    write(folder, "good.json", DEFAULT_TEXT)
    (folder / "sub").mkdir()
    path = str(folder / name) if name else ""
    with pytest.raises(error) as raised:
        sdk.export_camera_profile_file(path, authored_profile())
    assert raised.value.filename == path
    assert sorted(os.listdir(folder)) == ["good.json", "sub"] and os.listdir(folder / "sub") == []
    assert pathlib.Path(folder / "good.json").read_text(encoding="utf-8") == DEFAULT_TEXT


def test_a_write_failing_midway_keeps_the_old_file(folder):
    # With the file-size limit below the profile's size every write stops early: the text goes to
    # a file beside the target, so the target keeps its bytes and nothing else stays behind.
    path = write(folder, "good.json", "{}")
    script = textwrap.dedent(
        """
        import resource, signal, sys
        import qel_py_sdk as sdk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        sdk.startup()
        resource.setrlimit(resource.RLIMIT_FSIZE, (100, resource.RLIM_INFINITY))
        try:
            sdk.export_camera_profile_file(sys.argv[1], sdk.CameraProfileAsset())
        except OSError as error:
            print(type(error).__name__, error.errno, error.filename)
        sdk.shutdown()
        """
    )
    done = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, check=True)
    assert done.stdout == f"OSError 27 {path}\n"  # EFBIG
    assert pathlib.Path(path).read_text(encoding="utf-8") == "{}"
    assert os.listdir(folder) == ["good.json"]


def test_paths_are_str_and_used_as_given(folder, monkeypatch):
    monkeypatch.chdir(folder)
    profile = authored_profile()
    Path = type("Path", (str,), {})
    sdk.export_camera_profile_file(Path("relative.json"), profile)
    sdk.export_camera_profile_file("d\u00e9j\u00e0 vu.json", profile)
    assert sorted(os.listdir(folder)) == ["d\u00e9j\u00e0 vu.json", "relative.json"]
    read = sdk.CameraProfileAsset()
    assert sdk.import_camera_profile_file(str(folder / "d\u00e9j\u00e0 vu.json"), read)
    assert tree(read) == tree(profile)
    for bad in (pathlib.Path("relative.json"), b"relative.json", None, 3):
        for function in (sdk.import_camera_profile_file, sdk.export_camera_profile_file):
            with pytest.raises(TypeError):
                function(bad, profile)
    for function in (sdk.import_camera_profile_file, sdk.export_camera_profile_file):
        with pytest.raises(TypeError):
            function("relative.json", None)
        with pytest.raises(TypeError):
            function("relative.json", sdk.LensData())


def test_a_path_with_a_nul_names_no_file(folder):
    good = write(folder, "good.json", "{}")
    profile = sdk.CameraProfileAsset()
    for function in (sdk.export_camera_profile_file, sdk.import_camera_profile_file):
        with pytest.raises(ValueError, match="^embedded null character in path$"):
            function(good + "\0.bak", profile)
    assert pathlib.Path(good).read_text(encoding="utf-8") == "{}"
    assert os.listdir(folder) == ["good.json"]


def test_file_functions_need_a_started_sdk(tmp_path):
    path = str(tmp_path / "profile.json")
    profile = sdk.CameraProfileAsset()
    for function in (sdk.export_camera_profile_file, sdk.import_camera_profile_file):
        with pytest.raises(RuntimeError) as error:
            function(path, profile)
        assert str(error.value) == NOT_STARTED
    assert os.listdir(tmp_path) == []
