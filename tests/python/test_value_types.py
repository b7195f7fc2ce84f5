"""The vector and quaternion value classes: construction, conversion, properties, repr and indexing."""

import math
import weakref

import numpy as np
import pytest

import qel_py_sdk as sdk
from record_cases import f32

# class, component Python type, component count, default components
CLASSES = [
    (sdk.uint2, int, 2, (0, 0)),
    (sdk.uint3, int, 3, (0, 0, 0)),
    (sdk.uint4, int, 4, (0, 0, 0, 0)),
    (sdk.float2, float, 2, (0.0, 0.0)),
    (sdk.float3, float, 3, (0.0, 0.0, 0.0)),
    (sdk.float4, float, 4, (0.0, 0.0, 0.0, 0.0)),
    (sdk.quaternion, float, 4, (0.0, 0.0, 0.0, 1.0)),
]
UINT_CLASSES = [c for c in CLASSES if c[1] is int]
FLOAT_CLASSES = [c for c in CLASSES if c[1] is float]
NAMES = "xyzw"


def ids(cases):
    return [c[0].__name__ for c in cases]


def components(v):
    return tuple(getattr(v, name) for name in NAMES[: len(v)])


@pytest.mark.parametrize("cls, ctype, n, default", CLASSES, ids=ids(CLASSES))
class TestEveryClass:
    def test_zero_form_gives_defaults(self, cls, ctype, n, default):
        v = cls()
        assert components(v) == default
        assert all(type(c) is ctype for c in components(v))

    def test_component_form_positional_and_keyword(self, cls, ctype, n, default):
        values = tuple(ctype(i + 1) for i in range(n))
        positional = cls(*values)
        keyword = cls(**dict(zip(NAMES, values)))
        reordered = cls(**dict(reversed(list(zip(NAMES, values)))))
        assert components(positional) == components(keyword) == components(reordered) == values

    @pytest.mark.parametrize("count", [1, "n-1", "n+1"])
    def test_wrong_argument_count_is_type_error(self, cls, ctype, n, default, count):
        count = {1: 1, "n-1": n - 1, "n+1": n + 1}[count]
        with pytest.raises(TypeError, match="incompatible function arguments"):
            cls(*([ctype(1)] * count))

    def test_unknown_keyword_is_type_error(self, cls, ctype, n, default):
        with pytest.raises(TypeError):
            cls(**{name: ctype(1) for name in NAMES[: n - 1]}, q=ctype(1))

    def test_properties_read_and_write_each_component(self, cls, ctype, n, default):
        v = cls()
        for i, name in enumerate(NAMES[:n]):
            setattr(v, name, ctype(10 + i))
        assert components(v) == tuple(ctype(10 + i) for i in range(n))
        with pytest.raises(TypeError):
            v.x = None
        assert v.x == ctype(10)

    def test_no_other_attributes_and_no_weak_references(self, cls, ctype, n, default):
        v = cls()
        with pytest.raises(AttributeError):
            v.other = 1
        if n < 4:
            with pytest.raises(AttributeError):
                v.w = ctype(1)
        with pytest.raises(TypeError):
            weakref.ref(v)

    def test_indexing_maps_to_components(self, cls, ctype, n, default):
        v = cls(*(ctype(i + 1) for i in range(n)))
        assert len(v) == n
        assert [v[i] for i in range(n)] == [getattr(v, name) for name in NAMES[:n]]
        v[n - 1] = ctype(42)
        assert getattr(v, NAMES[n - 1]) == ctype(42)

    def test_index_past_end_is_index_error_with_empty_message(self, cls, ctype, n, default):
        v = cls(*(ctype(i + 1) for i in range(n)))
        before = components(v)
        for index in (n, 4, 2**64 - 1):
            with pytest.raises(IndexError) as read:
                v[index]
            assert str(read.value) == ""
            with pytest.raises(IndexError) as write:
                v[index] = ctype(9)
            assert str(write.value) == ""
        assert components(v) == before

    @pytest.mark.parametrize("index", [-1, 1.0, 2**64, None, "0"])
    def test_index_that_does_not_convert_is_type_error(self, cls, ctype, n, default, index):
        v = cls()
        before = components(v)
        with pytest.raises(TypeError):
            v[index]
        with pytest.raises(TypeError):
            v[index] = ctype(1)
        assert components(v) == before

    def test_python_sequence_fallback(self, cls, ctype, n, default):
        values = [ctype(i + 1) for i in range(n)]
        v = cls(*values)
        assert list(v) == values
        assert tuple(v) == tuple(values)
        assert list(reversed(v)) == values[::-1]
        assert ctype(n) in v and ctype(n + 1) not in v
        first, *rest = v
        assert [first, *rest] == values

    def test_identity_semantics(self, cls, ctype, n, default):
        a, b = cls(), cls()
        assert a != b and not (a == b)
        assert a == a
        assert len({a, b}) == 2

    def test_repr_and_str(self, cls, ctype, n, default):
        v = cls(*(ctype(i + 1) for i in range(n)))
        text = ", ".join("%f" % (i + 1) if ctype is float else str(i + 1) for i in range(n))
        assert repr(v) == f"{cls.__name__}({text})"
        assert str(v) == repr(v)

    def test_python_subclass_is_accepted(self, cls, ctype, n, default):
        sub = type("Sub", (cls,), {})
        v = sub(*(ctype(i + 1) for i in range(n)))
        v.extra = "subclasses may carry a dict"
        assert isinstance(v, cls)
        assert components(v) == tuple(ctype(i + 1) for i in range(n))
        assert repr(v).startswith(cls.__name__ + "(")


# Unsigned components: what converts and what is refused.
UINT_ACCEPTED = [
    (0, 0),
    (4294967295, 4294967295),
    (True, 1),
    (False, 0),
    (np.uint32(7), 7),
    (np.int64(4294967295), 4294967295),
]
UINT_REFUSED = [-1, 4294967296, 2**64, 1.0, 0.0, np.float32(1.0), None, [1]]


@pytest.mark.parametrize("cls", [c[0] for c in UINT_CLASSES], ids=ids(UINT_CLASSES))
class TestUnsignedComponents:
    @pytest.mark.parametrize("value, stored", UINT_ACCEPTED)
    def test_accepted_everywhere(self, cls, value, stored):
        n = len(cls())
        v = cls(*([value] * n))
        assert components(v) == (stored,) * n
        v = cls()
        v.x = value
        v[n - 1] = value
        assert (v.x, v[n - 1]) == (stored, stored)
        assert type(v.x) is int

    @pytest.mark.parametrize("value", UINT_REFUSED)
    def test_refused_everywhere(self, cls, value):
        n = len(cls())
        with pytest.raises(TypeError):
            cls(*([value] + [1] * (n - 1)))
        v = cls(*([5] * n))
        with pytest.raises(TypeError):
            v.x = value
        with pytest.raises(TypeError):
            v[0] = value
        assert components(v) == (5,) * n


def test_uint2_mixed_bool_and_maximum():
    v = sdk.uint2(True, 4294967295)
    assert components(v) == (1, 4294967295)
    assert repr(v) == "uint2(1, 4294967295)"
    assert repr(sdk.uint4(0, 1, 2, 3)) == "uint4(0, 1, 2, 3)"
    assert repr(sdk.uint3(1, 2, 4294967295)) == "uint3(1, 2, 4294967295)"


class Floatish:
    def __float__(self):
        return 2.5


class Indexish:
    def __index__(self):
        return 3


# Float components: the single-precision value that is stored, as read back.
FLOAT_ACCEPTED = [
    (0.1, 0.10000000149011612),
    (1, 1.0),
    (True, 1.0),
    (16777217, 16777216.0),
    (1e39, math.inf),
    (-1e39, -math.inf),
    (math.inf, math.inf),
    (-0.0, -0.0),
    (1e-46, 0.0),
    (np.float64(0.5), 0.5),
    (np.float32(0.25), 0.25),
    (Floatish(), 2.5),
    (Indexish(), 3.0),
]
FLOAT_REFUSED = [None, "1.0", 2**1024, [1.0], 1j]


@pytest.mark.parametrize("cls", [c[0] for c in FLOAT_CLASSES], ids=ids(FLOAT_CLASSES))
class TestFloatComponents:
    @pytest.mark.parametrize("value, stored", FLOAT_ACCEPTED, ids=lambda c: repr(c)[:20])
    def test_accepted_everywhere(self, cls, value, stored):
        n = len(cls())
        from_init = cls(*([value] * n))
        v = cls()
        v.x = value
        v[n - 1] = value
        for read in (*components(from_init), v.x, v[n - 1]):
            assert read == stored and math.copysign(1, read) == math.copysign(1, stored)
            assert type(read) is float

    def test_nan_stays_nan(self, cls):
        n = len(cls())
        v = cls(*([math.nan] * n))
        assert all(math.isnan(c) for c in components(v))

    @pytest.mark.parametrize("value", FLOAT_REFUSED, ids=lambda c: repr(c)[:20])
    def test_refused_everywhere(self, cls, value):
        n = len(cls())
        with pytest.raises(TypeError):
            cls(*([value] + [1.0] * (n - 1)))
        v = cls(*([5.0] * n))
        with pytest.raises(TypeError):
            v.x = value
        with pytest.raises(TypeError):
            v[0] = value
        assert components(v) == (5.0,) * n


def test_reads_return_the_exact_double_of_the_stored_single():
    rng = np.random.default_rng(7)
    values = rng.standard_normal(64) * 10.0 ** rng.integers(-30, 30, 64)
    for value in values:
        v = sdk.float2(float(value), 0)
        assert v.x == float(np.float32(value)) == f32(float(value))


@pytest.mark.parametrize(
    "value, expected",
    [
        (sdk.float2(-0.0, 1e-7), "float2(-0.000000, 0.000000)"),
        (sdk.float2(-1e-7, 0.0000005), "float2(-0.000000, 0.000000)"),
        (sdk.float2(0.0000006, -2.5), "float2(0.000001, -2.500000)"),
        (sdk.float3(1, 2.5, -3), "float3(1.000000, 2.500000, -3.000000)"),
        (sdk.float4(0.1, 1e10, 16777217, -7), "float4(0.100000, 10000000000.000000, 16777216.000000, -7.000000)"),
        (sdk.float2(3.4028234663852886e38, 1), "float2(340282346638528859811704183484516925440.000000, 1.000000)"),
        (sdk.float2(math.inf, -math.inf), "float2(inf, -inf)"),
        (sdk.float2(math.nan, 0), "float2(nan, 0.000000)"),
        (sdk.quaternion(), "quaternion(0.000000, 0.000000, 0.000000, 1.000000)"),
        (sdk.quaternion(0, 0, 0, 0), "quaternion(0.000000, 0.000000, 0.000000, 0.000000)"),
        (sdk.uint2(), "uint2(0, 0)"),
    ],
    ids=lambda c: c if isinstance(c, str) else "",
)
def test_repr_texts(value, expected):
    assert repr(value) == expected


def test_quaternion_components_are_stored_as_given():
    q = sdk.quaternion(0, 0, 0, 0)
    assert components(q) == (0.0, 0.0, 0.0, 0.0)
    q = sdk.quaternion(3, 0, 0, 4)
    assert components(q) == (3.0, 0.0, 0.0, 4.0)


def test_no_conversion_from_sequences():
    with pytest.raises(TypeError):
        sdk.float3((1, 2, 3))
    with pytest.raises(TypeError):
        sdk.float3([1, 2, 3])
    with pytest.raises(TypeError):
        sdk.uint2(sdk.uint2(1, 2))


def test_classes_work_without_startup():
    # Nothing here touches the engine's memory system or string table.
    v = sdk.float3(1, 2, 3)
    v.z = 4
    assert list(sdk.float3_z_up_to_y_up_a(v)) == [2.0, 4.0, 1.0]
