// Binding helpers for the SDK's record classes. Each Python class wraps one scene-description
// record held inline in its Python object; with these helpers a class is a list of declarations:
//
//   RecordClass<CameraAsset>(m, "CameraAsset", "A view of the scene ...")
//       .init("Construct a default-initialized camera asset.")
//       .field("position", &CameraAsset::position, "World-space position of the camera.")
//       .text("cameraProfileURI", &CameraAsset::cameraProfileURI, "URI of the camera profile ...");
//
// Field kinds:
// - field(): a record field as a read-write property. Numbers, bools and enumerations are copied
//   out and converted in by nanobind: an integer out of range for the field's width, a float for
//   an integer, anything but True or False for a bool, or a value of another class is refused
//   with TypeError before the record is touched; a float field also takes what Python turns into
//   a float, and an enumeration field an int equal to one of its members' values. Value types
//   (float3, quaternion, ...) and nested records are live views: the getter returns a reference
//   into the record that keeps its Python owner alive, the setter copies a whole value in.
//   Declare every enumeration field with its own enum type at its stored width: reading a stored
//   number that is no member then raises ValueError "<number> is not a valid <EName>.".
// - text(): a StringId field as a str property. Reading gives the interned text ("" for 0 and
//   for an id the StringCache does not hold; any other id needs a started SDK, RuntimeError
//   otherwise); writing takes a str only (TypeError for anything else, None and bytes
//   included, and for a str without a UTF-8 form), cut at its first NUL;
//   the empty text stores 0, any other is interned, which needs a started SDK (RuntimeError
//   otherwise, with the field unchanged).
// - variant(): a field of one variant of a union, selected by a discriminant field. The value
//   is converted first, then the guard is checked (RuntimeError with the guard's text on a
//   mismatch), then it is read or stored. The getter returns a copy, never a view. With the
//   guard kUnchecked the accessor checks nothing (fields documented as valid for one type only).
//   A text of one variant is a text() with the variant's guard, checked after the conversion.
// - The discriminant of variants that share storage (RecordFields<T>::kVariantData) reads as a
//   field; writing a new value gives the shared storage its default (set_variant_discriminant).
//
// - array(): a Vector field as the accessor family get_<name>, set_<name>, <name>_resize and
//   <name>_size. Indices and sizes are unsigned 32-bit (TypeError for a negative number, one of
//   2**32 or more, a float or None); an index not below the size raises IndexError "Index out of
//   range" after every argument converted. The getter returns a copy, the setter copy-assigns
//   (elements that own arrays copy them element by element), resizing gives new elements their
//   defaults and keeps the storage when shrinking. Growth that the allocator cannot supply raises
//   MemoryError with the array unchanged.
//
// A field nested in unions or records is named by a path of member pointers (field_path, in
// asset_system/scene/record_fields.h).
//
// - fields(): every property of the record's field description (record_fields.h), in its order,
//   each declared as field(), text() or variant() as the description says.
//
// Enumerations: bind_enum registers the members in the order given (which need not follow their
// values), each with its doc string, and can set every member as a module attribute right after
// (a name exported twice stays bound to the member exported last).
//
// Records that own memory take sdk::record_allocator() (sdk_runtime.h) and call
// require_started() before anything that may allocate.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "asset_system/scene/record_fields.h"
#include "core/string_cache.h"
#include "core/vector.h"

namespace qel::sdk {

// ---- Lifecycle -------------------------------------------------------------------------------

// Raises RuntimeError "Qel Python SDK: The SDK is not started, call startup() first." unless the
// SDK is started. Call it before anything that allocates from the SDK's memory system.
void require_started();

// ---- Texts -----------------------------------------------------------------------------------

// The text of a StringId: "" for 0, for an id the StringCache does not hold and while the SDK is
// not started.
const char* text_of(StringId id);
// The text a text property reads: as text_of, but raises as require_started() for an id other
// than 0 while the SDK is not started.
const char* read_text(StringId id);
// The StringId a text property stores for `text`: 0 for a text that is empty before its first
// NUL, else the interned id. Raises as require_started() for a non-empty text.
StringId intern_text(const std::string& text);

// Raises MemoryError "<what>: not enough memory for <count> elements.".
[[noreturn]] void raise_out_of_memory(const char* what, uint32_t count);

// ---- Variant guards --------------------------------------------------------------------------

// Passes when the record's discriminant holds `value`; raises RuntimeError `message` otherwise.
template <typename T, typename E>
struct VariantGuard {
    E T::*discriminant;
    E value;
    const char* message;

    void check(const T& record) const {
        if (record.*discriminant != value) throw std::runtime_error(message);
    }
};

// The guard of accessors that are documented as valid for one variant but check nothing.
struct Unchecked {
    template <typename T>
    void check(const T&) const {}
};
inline constexpr Unchecked kUnchecked{};

// ---- Enumerations ----------------------------------------------------------------------------

template <typename E>
struct EnumMember {
    const char* name;
    E value;
    const char* doc;
};

enum class EEnumKind : uint32_t {
    Plain,    // a Python enum.Enum
    IntFlag,  // a Python enum.IntFlag: members combine with | & ^ ~ and compute like ints
};

enum class EModuleExport : uint32_t {
    None,     // members are reached through their enumeration only
    Members,  // each member is also set as an attribute of the module, right after the members
};

template <typename E>
nanobind::enum_<E> bind_enum(nanobind::module_& m, const char* name, const char* doc, EEnumKind kind,
                             EModuleExport exported, std::initializer_list<EnumMember<E>> members) {
    static_assert(std::is_unsigned_v<std::underlying_type_t<E>>, "the SDK's enumerations are unsigned");
    nanobind::enum_<E> e = kind == EEnumKind::IntFlag
                               ? nanobind::enum_<E>(m, name, doc, nanobind::is_flag(), nanobind::is_arithmetic())
                               : nanobind::enum_<E>(m, name, doc);
    for (const EnumMember<E>& member : members) e.value(member.name, member.value, member.doc);
    if (exported == EModuleExport::Members) e.export_values();
    return e;
}

// ---- Record classes --------------------------------------------------------------------------

template <typename T>
class RecordClass {
public:
    RecordClass(nanobind::handle scope, const char* name, const char* doc) : mClass(scope, name, doc) {}

    // The argument-less __init__: the record's default constructor, in place.
    RecordClass& init(const char* doc) {
        mClass.def(nanobind::init<>(), doc);
        return *this;
    }

    // `extra` goes to nanobind as it is (a signature for the typed stubs, for instance).
    template <typename D, typename... Extra>
    RecordClass& field(const char* name, D T::*member, const char* doc, const Extra&... extra) {
        // nanobind's field getter returns references into the owner (reference_internal): a live
        // view for class types, a plain copy for numbers, bools and enumerations.
        mClass.def_rw(name, member, doc, extra...);
        return *this;
    }

    template <typename Access, typename Guard = Unchecked>
    RecordClass& text(const char* name, Access access, const char* doc, Guard guard = kUnchecked) {
        static_assert(std::is_same_v<std::remove_cvref_t<decltype(field_at(std::declval<T&>(), access))>, StringId>,
                      "a text property stores a StringId");
        mClass.def_prop_rw(
            name,
            [guard, access](const T& record) {
                guard.check(record);
                return read_text(field_at(record, access));
            },
            [guard, access](T& record, const std::string& text) {
                guard.check(record);
                field_at(record, access) = intern_text(text);
            },
            doc);
        return *this;
    }

    template <typename Guard, typename Access>
    RecordClass& variant(const char* name, Guard guard, Access access, const char* doc) {
        using D = std::remove_cvref_t<decltype(field_at(std::declval<T&>(), access))>;
        mClass.def_prop_rw(
            name,
            [guard, access](const T& record) -> D {
                guard.check(record);
                return field_at(record, access);
            },
            // nanobind converts the value before this runs: a wrong type is a TypeError whatever
            // the discriminant holds.
            [guard, access](T& record, D value) {
                guard.check(record);
                field_at(record, access) = value;
            },
            doc);
        return *this;
    }

    // The properties of T's field description, in its order.
    RecordClass& fields() {
        for_each_field<T>([this](const auto& f) { declare(f); });
        return *this;
    }

    // The doc strings of an array family, one per method.
    struct ArrayDocs {
        const char* get;
        const char* set;
        const char* resize;
        const char* size;
    };

    template <typename E>
    RecordClass& array(const char* name, Vector<E> T::*member, const ArrayDocs& docs) {
        namespace nb = nanobind;
        // Copying an element that owns arrays allocates from the SDK's memory.
        constexpr bool kOwnsMemory = !std::is_trivially_copyable_v<E>;
        const std::string n(name);
        mClass.def(
            ("get_" + n).c_str(),
            [member](const T& record, uint32_t index) -> E {
                const Vector<E>& elements = record.*member;
                if (index >= elements.size()) throw nb::index_error("Index out of range");
                if constexpr (kOwnsMemory) require_started();
                return elements[index];
            },
            nb::arg("index"), docs.get);
        mClass.def(
            ("set_" + n).c_str(),
            [member](T& record, uint32_t index, const E& value) {
                Vector<E>& elements = record.*member;
                if (index >= elements.size()) throw nb::index_error("Index out of range");
                if constexpr (kOwnsMemory) require_started();
                elements[index] = value;
            },
            nb::arg("index"), nb::arg("value"), docs.set);
        const std::string resizeName = n + "_resize";
        mClass.def(
            resizeName.c_str(),
            [member, resizeName](T& record, uint32_t size) {
                Vector<E>& elements = record.*member;
                if (size > elements.capacity()) {
                    require_started();
                    // Grow first, as resize would: a refused growth leaves the array as it was
                    // instead of filling what little storage there is.
                    if (!elements.try_grow(size)) raise_out_of_memory(resizeName.c_str(), size);
                }
                elements.resize(size);
            },
            nb::arg("size"), docs.resize);
        mClass.def(
            (n + "_size").c_str(), [member](const T& record) { return (record.*member).size(); }, docs.size);
        return *this;
    }

    // For what is particular to one class: methods, __repr__.
    nanobind::class_<T>& cls() { return mClass; }

private:
    template <typename Access>
    void declare(const FieldDesc<Access>& f) {
        using D = std::remove_cvref_t<decltype(field_at(std::declval<T&>(), f.access))>;
        switch (f.property) {
            case EPropertyForm::Variant:
                if constexpr (HasVariants<T>::value) {
                    const auto& v = RecordFields<T>::kVariants[f.variant];
                    using E = std::remove_cvref_t<decltype(v.value)>;
                    const VariantGuard<T, E> guard{v.discriminant, v.value, v.message};
                    if constexpr (std::is_same_v<D, StringId>) {
                        text(f.name, f.access, f.doc, guard);
                    } else {
                        variant(f.name, guard, f.access, f.doc);
                    }
                } else {
                    variant(f.name, kUnchecked, f.access, f.doc);
                }
                return;
            case EPropertyForm::Text:
                if constexpr (std::is_same_v<D, StringId>) {
                    text(f.name, f.access, f.doc);
                    return;
                }
                break;
            case EPropertyForm::Field:
                if constexpr (std::is_member_object_pointer_v<Access>) {
                    if constexpr (std::is_same_v<Access, typename VariantDiscriminant<T>::type>) {
                        if (f.access == RecordFields<T>::kVariants[0].discriminant) {
                            discriminant(f.name, f.access, f.doc);
                            return;
                        }
                    }
                    field(f.name, f.access, f.doc);
                    return;
                }
                break;
        }
        throw std::logic_error(std::string("the field description of ") + f.name + " has no property of its kind");
    }

    // The discriminant of variants that share storage (kVariantData): read as a field, written
    // with set_variant_discriminant.
    template <typename E>
    void discriminant(const char* name, E T::*member, const char* doc) {
        mClass.def_prop_rw(
            name, [member](const T& record) { return record.*member; },
            [member](T& record, E value) { set_variant_discriminant(record, member, value); }, doc);
    }

    nanobind::class_<T> mClass;
};

// ---- Representations -------------------------------------------------------------------------

// Appends in the forms of a standard text stream with default settings.
struct ReprText {
    std::string text;

    ReprText& operator<<(const char* part) {
        text += part;
        return *this;
    }
    ReprText& operator<<(uint64_t value);
    ReprText& operator<<(uint32_t value) { return *this << uint64_t(value); }
    // Six significant digits, fixed or exponent form by magnitude, no trailing zeros ("%g").
    ReprText& operator<<(float value);
    // "True" or "False".
    ReprText& operator<<(bool value);

    // The components of a value type, separated by ", ".
    template <typename V>
    ReprText& components(const V& value) {
        constexpr uint32_t count = sizeof(V) / sizeof(value[0]);
        for (uint32_t i = 0; i < count; ++i) {
            if (i != 0) text += ", ";
            *this << value[i];
        }
        return *this;
    }
};

}  // namespace qel::sdk
