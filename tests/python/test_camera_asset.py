"""CameraAsset: EAntiAliasing and the repr."""

import enum

import pytest

import qel_py_sdk as sdk

A = sdk.EAntiAliasing
DEFAULT_REPR = (
    "CameraAsset(uuid=18446744073709551615, position=(0, 0, 0), rotation=(0, 0, 0, 1), resolution=(256, 256), "
    "nearPlane=0.1, farPlane=100, spp=1, denoise=False, antiAliasing=none, cameraProfile=)"
)


def test_anti_aliasing_enumeration():
    assert issubclass(A, enum.Enum) and not issubclass(A, (int, enum.Flag))
    assert [(m.name, m.value, m.__doc__) for m in A.__members__.values()] == [
        ("Off", 0, "Anti-aliasing disabled."),
        ("FXAA", 1, "Fast Approximate Anti-Aliasing."),
        ("SMAA", 2, "Subpixel Morphological Anti-Aliasing."),
        ("MSAA_2X", 3, "Multisample Anti-Aliasing, 2 samples per pixel."),
        ("MSAA_4X", 4, "Multisample Anti-Aliasing, 4 samples per pixel."),
        ("MSAA_8X", 5, "Multisample Anti-Aliasing, 8 samples per pixel."),
    ]


def camera(**fields):
    c = sdk.CameraAsset()
    for name, value in fields.items():
        setattr(c, name, value)
    return c


@pytest.mark.parametrize(
    "fields, text",
    [
        ({}, DEFAULT_REPR),
        ({"antiAliasing": A.MSAA_4X}, DEFAULT_REPR.replace("antiAliasing=none", "antiAliasing=msaa_4x")),
        ({"antiAliasing": 1}, DEFAULT_REPR.replace("antiAliasing=none", "antiAliasing=fxaa")),
        ({"nearPlane": 0.001, "farPlane": 100000}, DEFAULT_REPR.replace("nearPlane=0.1, farPlane=100", "nearPlane=0.001, farPlane=100000")),
        ({"nearPlane": 1e-7, "farPlane": 1000000}, DEFAULT_REPR.replace("nearPlane=0.1, farPlane=100", "nearPlane=1e-07, farPlane=1e+06")),
        (
            {
                "uuid": 0, "position": sdk.float3(1234567, -0.5, 3), "rotation": sdk.quaternion(0, 0.70710678, 0, 0.70710678),
                "resolution": sdk.uint2(4294967295, 1), "spp": 64, "denoise": True,
            },
            "CameraAsset(uuid=0, position=(1.23457e+06, -0.5, 3), rotation=(0, 0.707107, 0, 0.707107), "
            "resolution=(4294967295, 1), nearPlane=0.1, farPlane=100, spp=64, denoise=True, antiAliasing=none, "
            "cameraProfile=)",
        ),
    ],
    ids=["default", "msaa4", "int-member", "planes", "exponents", "fields"],
)
def test_repr(fields, text):
    c = camera(**fields)
    assert repr(c) == text and str(c) == text


def test_repr_follows_a_view_of_the_resolution():
    c = sdk.CameraAsset()
    c.resolution.x = 1920
    assert "resolution=(1920, 256)" in repr(c)
    c.resolution = sdk.uint2(640, 480)
    assert "resolution=(640, 480)" in repr(c)


def test_repr_shows_the_profile_text_unquoted():
    sdk.startup()
    try:
        c = camera(cameraProfileURI="profiles/wide.json")
        assert c.cameraProfileURI == "profiles/wide.json"
        assert repr(c).endswith(", cameraProfile=profiles/wide.json)")
        c.cameraProfileURI = ""
        assert repr(c) == DEFAULT_REPR
    finally:
        sdk.shutdown()


@pytest.mark.parametrize("field, value", [("antiAliasing", 6), ("denoise", 1), ("spp", -1), ("uuid", 2**64)])
def test_refused_values_leave_the_camera_as_it_was(field, value):
    c = sdk.CameraAsset()
    with pytest.raises(TypeError):
        setattr(c, field, value)
    assert repr(c) == DEFAULT_REPR
