"""What every asset class shares: defaults, conversions of each field kind, live views and texts."""

import gc
import pathlib
import sys

import pytest

import qel_py_sdk as sdk
from record_cases import (
    NOT_STARTED, RECORDS, U64_MAX, VALUE_CLASSES, Guarded, NoMember, f32, is_enum, is_view, plain, python_type, row_id,
    rows,
)

ALL = rows()
NUMBERS = rows(lambda k: k in ("u32", "u64", "f32"))
BOOLS = rows(lambda k: k == "bool")
ENUMS = rows(is_enum)
VIEWS = rows(is_view)
TEXTS = rows(lambda k: k == "text")
GUARDED = rows(guarded=True)


@pytest.mark.parametrize("cls, table", RECORDS, ids=[c.__name__ for c, _ in RECORDS])
def test_properties_defaults_and_docs(cls, table):
    record = cls()
    for name, kind, default, doc in table:
        assert getattr(cls, name).__doc__ == doc, name
        if isinstance(kind, Guarded):
            continue  # test_guarded_accessors
        if isinstance(default, NoMember):
            with pytest.raises(ValueError) as error:
                getattr(record, name)
            assert str(error.value) == f"{default.number} is not a valid {kind.__name__}.", name
            continue
        value = getattr(record, name)
        assert type(value) is python_type(kind), name
        if default is not None:
            assert plain(value) == default, name
    # Registration order is the order Python lists the properties in.
    names = [n for n in vars(cls) if isinstance(vars(cls)[n], property)]
    assert names[: len(table)] == [name for name, *_ in table]


@pytest.mark.parametrize("cls, name, kind, default", NUMBERS, ids=[row_id(r) for r in NUMBERS])
def test_number_fields(cls, name, kind, default):
    record = cls()
    if kind == "f32":
        accepted = [(0.1, f32(0.1)), (2, 2.0), (-3.5, -3.5), (True, 1.0)]
        refused = ["1", None, sdk.float2()]
    else:
        top = 2**32 - 1 if kind == "u32" else U64_MAX
        accepted = [(0, 0), (top, top), (7, 7)]
        refused = [-1, top + 1, 1.0, "1", None]
    for value, stored in accepted:
        setattr(record, name, value)
        assert getattr(record, name) == stored
    setattr(record, name, default)
    for value in refused:
        with pytest.raises(TypeError):
            setattr(record, name, value)
        assert getattr(record, name) == default


@pytest.mark.parametrize("cls, name, kind, default", BOOLS, ids=[row_id(r) for r in BOOLS])
def test_bool_fields_take_only_true_and_false(cls, name, kind, default):
    record = cls()
    for value in (not default, default):
        setattr(record, name, value)
        assert getattr(record, name) is value
    for value in (1, 0, None, "True", 1.0):
        with pytest.raises(TypeError):
            setattr(record, name, value)
        assert getattr(record, name) is default


@pytest.mark.parametrize("cls, name, kind, default", ENUMS, ids=[row_id(r) for r in ENUMS])
def test_enumeration_fields(cls, name, kind, default):
    record = cls()
    members = list(kind.__members__.values())
    for member in reversed(members):
        setattr(record, name, member)
        assert getattr(record, name) is member
    # An int converts when it equals a member's value.
    setattr(record, name, members[-1].value)
    assert getattr(record, name) is members[-1]
    other = sdk.EMaterialOpacity.Transparent if kind is not sdk.EMaterialOpacity else sdk.EMaterialClipping.On
    for value in (max(m.value for m in members) + 1, -1, other, str(members[0].name), None):
        with pytest.raises(TypeError):
            setattr(record, name, value)
        assert getattr(record, name) is members[-1]


@pytest.mark.parametrize("cls, name, kind, default", VIEWS, ids=[row_id(r) for r in VIEWS])
class TestLiveViews:
    def test_a_view_edits_its_owner_and_assignment_copies(self, cls, name, kind, default):
        record = cls()
        view = getattr(record, name)
        first = type(view.x)(3)
        view.x = first
        assert getattr(record, name).x == first
        # A view held across an assignment of the field sees the new value.
        replacement = kind()
        replacement.y = type(view.x)(5)
        setattr(record, name, replacement)
        assert view.y == replacement.y and view.x == replacement.x
        # The assigned value was copied: later edits of it stay out of the record.
        replacement.y = type(view.x)(9)
        assert getattr(record, name).y == type(view.x)(5)

    def test_a_view_keeps_its_owner_alive(self, cls, name, kind, default):
        record = cls()
        base = sys.getrefcount(record)
        view = getattr(record, name)
        assert sys.getrefcount(record) == base + 1
        view.x = type(view.x)(4)
        del record
        gc.collect()
        assert sys.getrefcount(view) == 2
        assert plain(view) == (type(view.x)(4),) + plain(default)[1:]

    def test_only_the_field_class_is_assigned(self, cls, name, kind, default):
        record = cls()
        wrong = sdk.float3() if kind is not sdk.float3 else sdk.float4()
        for value in (wrong, tuple(plain(default)) if isinstance(default, tuple) else 0, None):
            with pytest.raises(TypeError):
                setattr(record, name, value)
        assert plain(getattr(record, name)) == plain(default)


@pytest.mark.parametrize("cls, name, kind, default", TEXTS, ids=[row_id(r) for r in TEXTS])
class TestTexts:
    @pytest.mark.parametrize(
        "text, stored",
        [
            ("textures/albedo.png", "textures/albedo.png"),
            ("", ""),
            ("before\0after", "before"),
            ("\0hidden", ""),
            ("d\u00e9j\u00e0 vu/\u6587\u5b57.png", "d\u00e9j\u00e0 vu/\u6587\u5b57.png"),
        ],
    )
    def test_written_texts_read_back(self, started, cls, name, kind, default, text, stored):
        record = cls()
        setattr(record, name, text)
        assert getattr(record, name) == stored

    def test_refused_values_keep_the_old_text(self, started, cls, name, kind, default):
        record = cls()
        setattr(record, name, "kept")
        for value in (None, b"bytes", pathlib.Path("a/b"), 3, "\udc80"):
            with pytest.raises(TypeError):
                setattr(record, name, value)
            assert getattr(record, name) == "kept"

    def test_a_str_subclass_is_taken(self, started, cls, name, kind, default):
        record = cls()
        setattr(record, name, type("Path", (str,), {})("sub/class"))
        assert getattr(record, name) == "sub/class"

    def test_interning_needs_a_started_sdk(self, cls, name, kind, default):
        record = cls()
        with pytest.raises(RuntimeError) as error:
            setattr(record, name, "no cache")
        assert str(error.value) == NOT_STARTED
        assert getattr(record, name) == ""
        setattr(record, name, "")  # stores 0, needs nothing
        assert getattr(record, name) == ""

    def test_ids_outlive_a_restart_and_name_their_text_once_interned_again(self, cls, name, kind, default, capfd):
        sdk.startup()
        a, b = cls(), cls()
        setattr(a, name, "shared/text")
        setattr(b, name, "shared/text")
        sdk.shutdown()
        sdk.startup()
        try:
            assert getattr(a, name) == getattr(b, name) == ""
            setattr(a, name, "shared/text")
            assert getattr(a, name) == getattr(b, name) == "shared/text"
        finally:
            sdk.shutdown()
        assert capfd.readouterr().out == ""

    def test_reading_a_stored_id_without_a_cache_raises(self, cls, name, kind, default, capfd):
        sdk.startup()
        record = cls()
        setattr(record, name, "written while started")
        sdk.shutdown()
        with pytest.raises(RuntimeError) as error:
            getattr(record, name)
        assert str(error.value) == NOT_STARTED
        assert capfd.readouterr().out == ""
        sdk.startup()
        try:
            assert getattr(record, name) == ""  # the new cache does not hold the text
        finally:
            sdk.shutdown()


# For each kind a guarded accessor reads: a value of the right type other than the default, and
# values that do not convert.
SAMPLE = {
    "text": "meshes/robot.glb",
    "u32": 4294967295,
    "bool": True,
    "f32": 2.5,
    sdk.float3: sdk.float3(1.5, -2, 3),
    sdk.quaternion: sdk.quaternion(0.5, -0.5, 0.5, 0.25),
}
REFUSED = {
    "text": (b"bytes", None, 1),
    "u32": (-1, None, 1.5),
    "bool": (1, None, 1.5),
    "f32": ("1", None, sdk.float2()),
    sdk.float3: (sdk.float4(), None, (1.0, 2.0, 3.0)),
    sdk.quaternion: (sdk.float4(), None, (0.0, 0.0, 0.0, 1.0)),
}


def sample(kind, default):
    if is_enum(kind):
        return [m for m in kind.__members__.values() if m is not default][-1]
    return SAMPLE[kind]


def refused(kind):
    return ("Sphere", None, 1.5) if is_enum(kind) else REFUSED[kind]


GUARDED_VALUES = [r for r in GUARDED if r[2].kind in VALUE_CLASSES]


@pytest.mark.parametrize("cls, name, guard, default", GUARDED, ids=[row_id(r) for r in GUARDED])
class TestGuardedAccessors:
    @pytest.fixture(autouse=True)
    def texts_need_a_started_sdk(self, request, guard):
        if guard.kind == "text":
            request.getfixturevalue("started")

    def other_variants(self, guard):
        return [m for m in type(guard.variant).__members__.values() if m is not guard.variant]

    def select(self, record, guard, variant):
        setattr(record, guard.discriminant, variant)

    def test_the_matching_variant_reads_and_writes_plain_values(self, cls, name, guard, default):
        record = cls()
        self.select(record, guard, guard.variant)
        assert plain(getattr(record, name)) == default
        assert type(getattr(record, name)) is python_type(guard.kind)
        value = sample(guard.kind, default)
        setattr(record, name, value)
        assert plain(getattr(record, name)) == plain(value)

    def test_other_variants_raise_the_exact_text_and_change_nothing(self, cls, name, guard, default):
        record = cls()
        self.select(record, guard, guard.variant)
        value = sample(guard.kind, default)
        for other in self.other_variants(guard):
            self.select(record, guard, other)
            with pytest.raises(RuntimeError) as error:
                getattr(record, name)
            assert str(error.value) == guard.message
            with pytest.raises(RuntimeError) as error:
                setattr(record, name, value)
            assert str(error.value) == guard.message
        self.select(record, guard, guard.variant)
        assert plain(getattr(record, name)) == default

    def test_a_value_that_does_not_convert_is_a_type_error_on_any_variant(self, cls, name, guard, default):
        record = cls()
        for variant in [guard.variant] + self.other_variants(guard):
            self.select(record, guard, variant)
            for value in refused(guard.kind):
                with pytest.raises(TypeError):
                    setattr(record, name, value)
        self.select(record, guard, guard.variant)
        assert plain(getattr(record, name)) == default


@pytest.mark.parametrize("cls, name, guard, default", GUARDED_VALUES, ids=[row_id(r) for r in GUARDED_VALUES])
def test_guarded_values_are_copies(cls, name, guard, default):
    record = cls()
    setattr(record, guard.discriminant, guard.variant)
    value = getattr(record, name)
    value.x = 7
    assert plain(getattr(record, name)) == default
    # The copy stays usable after its source is gone.
    del record
    assert value.x == 7.0
