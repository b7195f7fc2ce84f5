"""Another extension module takes the SDK's value types through the shared type registry."""

import pytest

import qel_py_sdk as sdk

@pytest.fixture(scope="module")
def probe(probe_modules):
    """A small module that registers none of the classes."""
    return probe_modules("qel_value_type_probe")


def test_output_argument_is_written_in_place(probe):
    position = sdk.float3()
    assert probe.write_position(sdk.float2(1.5, 2), position) is True
    assert tuple(position) == (1.5, 2.0, 3.5)

    sub = type("Position", (sdk.float3,), {})()
    probe.write_position(pixel=sdk.float2(1, 1), position=sub)
    assert tuple(sub) == (1.0, 1.0, 2.0)


def test_inputs_and_results_are_the_sdk_classes(probe):
    assert probe.pixel_sum(sdk.uint2(3, 4294967290)) == 4294967293
    rotation = probe.rotation()
    assert type(rotation) is sdk.quaternion and tuple(rotation) == (1.0, 2.0, 3.0, 4.0)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.write_position((1.0, 2.0), sdk.float3()),
        lambda p: p.write_position(sdk.float2(), (0.0, 0.0, 0.0)),
        lambda p: p.write_position(sdk.float2(), sdk.float4()),
        lambda p: p.pixel_sum([1, 2]),
        lambda p: p.pixel_sum(sdk.float2()),
    ],
)
def test_no_sequence_or_look_alike_conversion(probe, call):
    with pytest.raises(TypeError):
        call(probe)
