"""The axis-convention, layout, conjugate and product functions over float3 and quaternion."""

import struct

import numpy as np
import pytest

import qel_py_sdk as sdk


def bits(v):
    """The 32-bit patterns of an instance's components."""
    return tuple(struct.unpack("<I", struct.pack("<f", c))[0] for c in v)


def from_bits(cls, patterns):
    return cls(*(struct.unpack("<f", struct.pack("<I", p))[0] for p in patterns))


# Components that arithmetic would change: signed zeros, a NaN with a payload and its sign,
# infinities, a subnormal and values that are not exact in decimal.
SPECIAL_BITS = [0x00000000, 0x80000000, 0x7FC12345, 0xFFC00001, 0x7F800000, 0xFF800000, 0x00000001, 0x3DCCCCCD, 0xC2F6E979]

PERMUTATIONS = [
    # function, class, input, result
    (sdk.float3_z_up_to_y_up_a, sdk.float3, (1, 2, 3), (2, 3, 1)),
    (sdk.float3_y_up_a_to_z_up, sdk.float3, (1, 2, 3), (3, 1, 2)),
    (sdk.quaternion_z_up_to_y_up_a, sdk.quaternion, (1, 2, 3, 4), (2, 3, 1, 4)),
    (sdk.quaternion_y_up_a_to_z_up, sdk.quaternion, (1, 2, 3, 4), (3, 1, 2, 4)),
    (sdk.quaternion_wxyz_to_xyzw, sdk.quaternion, (1, 2, 3, 4), (2, 3, 4, 1)),
    (sdk.quaternion_xyzw_to_wxyz, sdk.quaternion, (1, 2, 3, 4), (4, 1, 2, 3)),
    (sdk.quaternion_conjugate, sdk.quaternion, (1, 2, 3, 4), (-1, -2, -3, 4)),
]

INVERSE_PAIRS = [
    (sdk.float3_z_up_to_y_up_a, sdk.float3_y_up_a_to_z_up, sdk.float3),
    (sdk.quaternion_z_up_to_y_up_a, sdk.quaternion_y_up_a_to_z_up, sdk.quaternion),
    (sdk.quaternion_wxyz_to_xyzw, sdk.quaternion_xyzw_to_wxyz, sdk.quaternion),
]


@pytest.mark.parametrize("fn, cls, value, expected", PERMUTATIONS, ids=lambda c: getattr(c, "__name__", ""))
def test_component_results(fn, cls, value, expected):
    source = cls(*value)
    result = fn(source)
    assert type(result) is cls and result is not source
    assert tuple(result) == tuple(float(c) for c in expected)
    assert tuple(source) == tuple(float(c) for c in value), "the argument is left unchanged"


@pytest.mark.parametrize("forward, backward, cls", INVERSE_PAIRS, ids=lambda c: getattr(c, "__name__", ""))
def test_inverse_pairs_round_trip_bit_for_bit(forward, backward, cls):
    n = len(cls())
    rng = np.random.default_rng(3)
    for _ in range(50):
        patterns = [int(p) for p in rng.choice(SPECIAL_BITS, n)]
        v = from_bits(cls, patterns)
        assert bits(backward(forward(v))) == tuple(patterns)
        assert bits(forward(backward(v))) == tuple(patterns)


@pytest.mark.parametrize("fn, cls, value, expected", PERMUTATIONS[:-1], ids=lambda c: getattr(c, "__name__", ""))
def test_permutations_copy_bit_patterns(fn, cls, value, expected):
    # The same permutation applied to distinct special patterns moves each pattern untouched.
    n = len(cls())
    patterns = SPECIAL_BITS[2 : 2 + n]
    index = {float(c): i for i, c in enumerate(value)}
    order = [index[float(c)] for c in expected]
    assert bits(fn(from_bits(cls, patterns))) == tuple(patterns[i] for i in order)


def test_conjugate_flips_sign_bits_only():
    assert repr(sdk.quaternion_conjugate(sdk.quaternion())) == "quaternion(-0.000000, -0.000000, -0.000000, 1.000000)"
    q = from_bits(sdk.quaternion, [0x7FC12345, 0x80000000, 0xFF800000, 0xFFC00001])
    assert bits(sdk.quaternion_conjugate(q)) == (0xFFC12345, 0x00000000, 0x7F800000, 0xFFC00001)


UNITS = {"1": (0, 0, 0, 1), "i": (1, 0, 0, 0), "j": (0, 1, 0, 0), "k": (0, 0, 1, 0)}
NEG = {name: tuple(-c for c in q) for name, q in UNITS.items()}
# Hamilton's table: row times column.
HAMILTON = {
    ("1", "1"): UNITS["1"], ("1", "i"): UNITS["i"], ("1", "j"): UNITS["j"], ("1", "k"): UNITS["k"],
    ("i", "1"): UNITS["i"], ("i", "i"): NEG["1"], ("i", "j"): UNITS["k"], ("i", "k"): NEG["j"],
    ("j", "1"): UNITS["j"], ("j", "i"): NEG["k"], ("j", "j"): NEG["1"], ("j", "k"): UNITS["i"],
    ("k", "1"): UNITS["k"], ("k", "i"): UNITS["j"], ("k", "j"): NEG["i"], ("k", "k"): NEG["1"],
}


@pytest.mark.parametrize("a, b", list(HAMILTON), ids=lambda c: c)
def test_hamilton_product_table(a, b):
    product = sdk.quaternion_mul(sdk.quaternion(*UNITS[a]), sdk.quaternion(*UNITS[b]))
    assert tuple(product) == tuple(float(c) for c in HAMILTON[(a, b)])


def reference_mul(a, b):
    """The product in single precision, each operation rounded, summed in the documented order."""
    ax, ay, az, aw = (np.float32(c) for c in a)
    bx, by, bz, bw = (np.float32(c) for c in b)
    return (
        float(((aw * bx + ax * bw) + ay * bz) - az * by),
        float(((aw * by + ay * bw) + az * bx) - ax * bz),
        float(((aw * bz + az * bw) + ax * by) - ay * bx),
        float(((aw * bw - ax * bx) - ay * by) - az * bz),
    )


def test_product_is_bit_exact_in_the_documented_order():
    # Mixed magnitudes make the rounding of each step visible: another summation order or a
    # fused multiply-add gives different bits for many of these.
    rng = np.random.default_rng(11)
    values = (rng.standard_normal((2000, 2, 4)) * 10.0 ** rng.integers(-3, 4, (2000, 2, 4))).astype(np.float32)
    with np.errstate(over="ignore", invalid="ignore"):
        for a, b in values:
            product = sdk.quaternion_mul(sdk.quaternion(*map(float, a)), sdk.quaternion(*map(float, b)))
            assert bits(product) == bits(reference_mul(a, b))


def test_identity_product_keeps_q_and_nothing_is_normalised():
    rng = np.random.default_rng(5)
    for q in rng.standard_normal((100, 4)).astype(np.float32):
        product = sdk.quaternion_mul(sdk.quaternion(), sdk.quaternion(*map(float, q)))
        assert tuple(product) == tuple(float(c) for c in q)
    # Two unit rotations whose exact product is a unit rotation: the float result is left as it comes out.
    half = 0.7071067811865476
    a = sdk.quaternion(half, 0, 0, half)
    b = sdk.quaternion(0, half, 0, half)
    assert tuple(sdk.quaternion_mul(a, b)) == reference_mul(tuple(a), tuple(b))
    assert sum(c * c for c in sdk.quaternion_mul(a, b)) != 1.0


def test_same_instance_for_both_arguments():
    q = sdk.quaternion(1, 2, 3, 4)
    product = sdk.quaternion_mul(q, q)
    assert tuple(q) == (1.0, 2.0, 3.0, 4.0)
    assert tuple(product) == reference_mul((1, 2, 3, 4), (1, 2, 3, 4)) == (8.0, 16.0, 24.0, 2.0)


def test_nan_and_infinity_propagate():
    product = sdk.quaternion_mul(sdk.quaternion(float("inf"), 0, 0, 1), sdk.quaternion(0, 0, 0, 1))
    # x = inf * 1; every other component takes an inf * 0 term.
    assert product.x == float("inf") and all(np.isnan(c) for c in (product.y, product.z, product.w))
    product = sdk.quaternion_mul(sdk.quaternion(float("nan"), 0, 0, 1), sdk.quaternion())
    assert all(np.isnan(c) for c in product)


@pytest.mark.parametrize(
    "call",
    [
        lambda: sdk.float3_z_up_to_y_up_a((1, 2, 3)),
        lambda: sdk.float3_z_up_to_y_up_a([1, 2, 3]),
        lambda: sdk.float3_z_up_to_y_up_a(sdk.float4()),
        lambda: sdk.float3_z_up_to_y_up_a(None),
        lambda: sdk.float3_z_up_to_y_up_a(),
        lambda: sdk.quaternion_conjugate(sdk.float4(0, 0, 0, 1)),
        lambda: sdk.quaternion_conjugate((0, 0, 0, 1)),
        lambda: sdk.quaternion_xyzw_to_wxyz(sdk.float3()),
        lambda: sdk.quaternion_mul(sdk.quaternion()),
        lambda: sdk.quaternion_mul(sdk.quaternion(), sdk.quaternion(), sdk.quaternion()),
        lambda: sdk.quaternion_mul(a=sdk.quaternion(), c=sdk.quaternion()),
    ],
)
def test_arguments_of_other_types_are_type_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_keyword_forms_and_subclasses():
    assert tuple(sdk.float3_z_up_to_y_up_a(v=sdk.float3(1, 2, 3))) == (2.0, 3.0, 1.0)
    assert tuple(sdk.quaternion_mul(b=sdk.quaternion(0, 1, 0, 0), a=sdk.quaternion(1, 0, 0, 0))) == (0.0, 0.0, 1.0, 0.0)
    sub = type("Rotation", (sdk.quaternion,), {})
    assert type(sdk.quaternion_conjugate(sub(1, 2, 3, 4))) is sdk.quaternion
