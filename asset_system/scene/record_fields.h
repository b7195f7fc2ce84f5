// Field descriptions of the scene-description records. Each record's fields are listed once, in
// one place (scene_record_fields.h, camera_profile_fields.h): the name of the property the SDK
// binds, the member it reaches, its doc text, how Python reaches it, its JSON key and the form of
// its value in files. The scene and camera-profile JSON readers and writers (record_json.h) and
// the SDK's record classes (python/sdk_module/record_binding.h) walk these lists, so a field
// added, renamed or documented once is added, renamed or documented everywhere.
//
// A description is a specialisation of RecordFields<R> holding
//   kFields      a tuple of FieldDesc, in the order the SDK's class lists its properties;
//   kFileOrder   indices into kFields, in the order files are written and read (fields whose
//                form is EFileForm::None are left out); absent for a record not in files;
//   kReadOrder   (optional) the reading order where it differs from the writing order;
//   kVariants    (optional) the variants its Variant and kVariantOnly fields belong to, indexed by
//                FieldDesc::variant; without it variant fields are valid whatever the record holds;
//   kVariantData (optional) the member whose storage the variants share (a union): a write of
//                the variants' discriminant that changes it gives this member the value of a
//                default-constructed record, so that no variant reads the bytes another wrote;
//   kPresence    (optional) the record's mask member whose FieldDesc::presence bits say which
//                fields are set: a reader sets a field's bit when it reads the field, a writer
//                writes only the fields whose bit is set.
// Whatever a record does beyond these lists (the members that decide whether an element is a
// record at all, a flag derived from another field, lists of records) stays with its reader and
// writer, which walk the lists for the rest. Defaults stay with the records' constructors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>

namespace qel {

// ---- Member paths ------------------------------------------------------------------------------

// A field nested in unions or records, named by a path of member pointers:
//   field_path<&InstanceAsset::data, &InstanceData::primitive, &PrimitiveData::type>
template <auto... Members>
struct FieldPath {
    static_assert(sizeof...(Members) > 0, "a field path names at least one member");

    template <typename R>
    static constexpr auto& at(R& record) {
        return follow<Members...>(record);
    }

private:
    template <auto Member, auto... Rest, typename R>
    static constexpr auto& follow(R& record) {
        if constexpr (sizeof...(Rest) == 0) {
            return record.*Member;
        } else {
            return follow<Rest...>(record.*Member);
        }
    }
};

template <auto... Members>
inline constexpr FieldPath<Members...> field_path{};

// The field a member pointer or a FieldPath names in `record`.
template <typename R, typename D, typename C>
constexpr auto& field_at(R& record, D C::*member) {
    return record.*member;
}
template <typename R, auto... Members>
constexpr auto& field_at(R& record, FieldPath<Members...>) {
    return FieldPath<Members...>::at(record);
}

// ---- Field descriptions ------------------------------------------------------------------------

// How Python reaches a field.
enum class EPropertyForm : uint8_t {
    Field,    // a read-write property: numbers and enumerations copied, value types and nested
              // records as live views (the access must be a plain member pointer)
    Text,     // a StringId as a str
    Variant,  // a copy, reached only while the record's discriminant holds the variant's value
              // (RecordFields<R>::kVariants); without variants, reached always
};

// How a field's value is kept in files.
enum class EFileForm : uint8_t {
    None,         // not in files
    Value,        // the member's own JSON form: bool, integer, float, vector, quaternion
    ValueOrOnes,  // a float3 that reads as (1, 1, 1) where the file gives another count of numbers
    Text,         // a StringId as its text; with kOmitEmpty the empty text is not written
    Enum,         // an enumeration as the text of its value (EnumTexts)
    Record,       // a nested record: an object of its own fields under the key, or without a key its
                  // fields among the members of the record's own object
    Flag,         // an enumeration of two values kept as a bool: true for value 1
    ColorAlpha,   // a float4 colour: red, green and blue under the key, alpha under alphaKey (read
                  // with json_read_color_alpha, each member of another kind reported on its own)
};

// File flags of a field.
inline constexpr uint8_t kOmitEmpty = 1;    // not written for the empty text (Text) or false (bool)
inline constexpr uint8_t kVariantOnly = 2;  // read and written only while the variant is selected
inline constexpr uint8_t kRequired = 4;     // a reader reports a record without it (see record_json.h)

// What a writer does with an enumeration value outside its table.
enum class EUnknownWrite : uint8_t {
    Omit,    // the key is left out
    First,   // the first text is written
    Report,  // "<writeFunction>: Unkown <writeKind> <value>" is reported and "unknown" written
};

// The texts of an enumeration in files, indexed by value, with what a reader does with a text that
// names no value and what a writer does with a value outside the table.
struct EnumTexts {
    const char* const* texts;
    uint32_t count;
    // What a reader's report calls a value ("light unit": "... names no light unit").
    const char* kind;
    // Reading a text that names no value (reported, record_json.h): the field becomes value 0 when
    // set, else keeps what it held.
    bool unknownIsFirst;
    // Writing a value outside the table.
    EUnknownWrite unknownWrite;
    const char* writeFunction;  // Report only
    const char* writeKind;
};

template <size_t N>
constexpr EnumTexts enum_texts(const char* const (&texts)[N], const char* kind, bool unknownIsFirst,
                               EUnknownWrite unknownWrite, const char* writeFunction = nullptr,
                               const char* writeKind = nullptr) {
    return EnumTexts{texts, uint32_t(N), kind, unknownIsFirst, unknownWrite, writeFunction, writeKind};
}

template <typename Access>
struct FieldDesc {
    const char* name;  // the SDK's property
    Access access;     // member pointer or FieldPath
    const char* doc;
    EPropertyForm property;
    const char* key;  // the JSON key; null when not in files
    EFileForm form;
    uint8_t flags;
    const EnumTexts* texts;  // Enum only
    uint8_t variant;         // index into RecordFields<R>::kVariants (Variant and kVariantOnly fields)
    uint32_t presence = 0;   // the field's bit in the record's kPresence mask; 0 for none
    const char* alphaKey = nullptr;  // ColorAlpha only
};

// A field kept in files in its own form (or in none without a key).
template <typename Access>
constexpr FieldDesc<Access> value_field(const char* name, Access access, const char* doc, const char* key,
                                        EPropertyForm property = EPropertyForm::Field, uint8_t flags = 0) {
    return {name, access, doc, property, key, key != nullptr ? EFileForm::Value : EFileForm::None, flags, nullptr, 0};
}
// A field of variant `variant`, kept in files in its own form.
template <typename Access>
constexpr FieldDesc<Access> variant_field(const char* name, Access access, const char* doc, const char* key,
                                          uint8_t flags = 0, uint8_t variant = 0) {
    FieldDesc<Access> field = value_field(name, access, doc, key, EPropertyForm::Variant, flags);
    field.variant = variant;
    return field;
}
// A float3 colour that reads as ones where the file gives another count of numbers.
template <typename Access>
constexpr FieldDesc<Access> ones_field(const char* name, Access access, const char* doc, const char* key) {
    return {name, access, doc, EPropertyForm::Field, key, EFileForm::ValueOrOnes, 0, nullptr, 0};
}
// A StringId, a str in Python and its text in files.
template <typename Access>
constexpr FieldDesc<Access> text_field(const char* name, Access access, const char* doc, const char* key,
                                       uint8_t flags = 0) {
    return {name, access, doc, EPropertyForm::Text, key, key != nullptr ? EFileForm::Text : EFileForm::None, flags,
            nullptr, 0};
}
// `field` as a member of variant `variant`: read and written only while the variant is selected
// and, as a Variant property, reached only then (`property` keeps another form).
template <typename Access>
constexpr FieldDesc<Access> in_variant(FieldDesc<Access> field, uint8_t variant,
                                       EPropertyForm property = EPropertyForm::Variant, uint8_t flags = 0) {
    field.property = property;
    field.flags = uint8_t(field.flags | kVariantOnly | flags);
    field.variant = variant;
    return field;
}
// `field` with its bit in the record's presence mask (kPresence).
template <typename Access, typename Bit>
constexpr FieldDesc<Access> with_presence(FieldDesc<Access> field, Bit bit) {
    field.presence = uint32_t(bit);
    return field;
}
// An enumeration of two values kept as a bool in files.
template <typename Access>
constexpr FieldDesc<Access> flag_field(const char* name, Access access, const char* doc, const char* key) {
    return {name, access, doc, EPropertyForm::Field, key, EFileForm::Flag, 0, nullptr, 0};
}
// A float4 colour kept as three numbers under `key` and the alpha under `alphaKey`.
template <typename Access>
constexpr FieldDesc<Access> color_alpha_field(const char* name, Access access, const char* doc, const char* key,
                                              const char* alphaKey) {
    FieldDesc<Access> field{name, access, doc, EPropertyForm::Field, key, EFileForm::ColorAlpha, 0, nullptr, 0};
    field.alphaKey = alphaKey;
    return field;
}
// An enumeration, its value's text in files.
template <typename Access>
constexpr FieldDesc<Access> enum_field(const char* name, Access access, const char* doc, const char* key,
                                       const EnumTexts* texts) {
    return {name, access, doc, EPropertyForm::Field, key, EFileForm::Enum, 0, texts, 0};
}
// A nested record, an object of its own fields in files.
template <typename Access>
constexpr FieldDesc<Access> record_field(const char* name, Access access, const char* doc, const char* key) {
    return {name, access, doc, EPropertyForm::Field, key, EFileForm::Record, 0, nullptr, 0};
}

// The variant a record's Variant fields belong to: they are valid while `discriminant` holds
// `value`; `message` is the text of the error raised when they are reached otherwise.
template <typename R, typename E>
struct RecordVariant {
    E R::*discriminant;
    E value;
    const char* message;

    bool selected(const R& record) const { return record.*discriminant == value; }
};

// Specialised once per described record (see the top of this file).
template <typename R>
struct RecordFields;

// ---- Walking -----------------------------------------------------------------------------------

// Calls `visit(field)` for each field of R's description, in the SDK's order.
template <typename R, typename Visit>
void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, RecordFields<R>::kFields);
}

// Calls `visit(field)` for the field at `index` of R's description.
template <typename R, typename Visit>
void visit_field(size_t index, Visit&& visit) {
    size_t i = 0;
    std::apply([&](const auto&... fields) { ((i++ == index ? visit(fields) : void()), ...); },
               RecordFields<R>::kFields);
}

template <typename R, typename = void>
struct IsDescribed : std::false_type {};
template <typename R>
struct IsDescribed<R, std::void_t<decltype(RecordFields<R>::kFields)>> : std::true_type {};

template <typename R, typename = void>
struct HasVariants : std::false_type {};
template <typename R>
struct HasVariants<R, std::void_t<decltype(RecordFields<R>::kVariants)>> : std::true_type {};

template <typename R, typename = void>
struct HasVariantData : std::false_type {};
template <typename R>
struct HasVariantData<R, std::void_t<decltype(RecordFields<R>::kVariantData)>> : std::true_type {};

// The member pointer type of the discriminant of R's variants that share kVariantData (void
// without kVariantData).
template <typename R, typename = void>
struct VariantDiscriminant {
    using type = void;
};
template <typename R>
struct VariantDiscriminant<R, std::enable_if_t<HasVariantData<R>::value>> {
    using type = decltype(RecordFields<R>::kVariants[0].discriminant);
};

// Writes the discriminant of R's variants; a new value gives the shared storage its default.
template <typename R, typename E>
void set_variant_discriminant(R& record, E R::*discriminant, E value) {
    if (record.*discriminant == value) return;
    record.*discriminant = value;
    record.*RecordFields<R>::kVariantData = R().*RecordFields<R>::kVariantData;
}

template <typename R, typename = void>
struct HasPresence : std::false_type {};
template <typename R>
struct HasPresence<R, std::void_t<decltype(RecordFields<R>::kPresence)>> : std::true_type {};

// Whether a field with presence bit `presence` is set in the record (always, without a bit or a
// mask).
template <typename R>
bool field_present(const R& record, uint32_t presence) {
    if constexpr (HasPresence<R>::value) {
        return presence == 0 || (record.*RecordFields<R>::kPresence & presence) != 0;
    } else {
        return true;
    }
}

// Marks a field with presence bit `presence` as set.
template <typename R>
void mark_present(R& record, uint32_t presence) {
    if constexpr (HasPresence<R>::value) record.*RecordFields<R>::kPresence |= presence;
}

template <typename R, typename = void>
struct HasFileOrder : std::false_type {};
template <typename R>
struct HasFileOrder<R, std::void_t<decltype(RecordFields<R>::kFileOrder)>> : std::true_type {};

// Whether variant `variant` of the record is selected (always, for a record without variants).
template <typename R>
bool variant_selected(const R& record, uint8_t variant) {
    if constexpr (HasVariants<R>::value) {
        return RecordFields<R>::kVariants[variant].selected(record);
    } else {
        return true;
    }
}

template <typename R, typename = void>
struct HasReadOrder : std::false_type {};
template <typename R>
struct HasReadOrder<R, std::void_t<decltype(RecordFields<R>::kReadOrder)>> : std::true_type {};

// The fields in files, in writing order.
template <typename R, typename Visit>
void for_each_written_field(Visit&& visit) {
    if constexpr (HasFileOrder<R>::value) {
        for (size_t index : RecordFields<R>::kFileOrder) visit_field<R>(index, visit);
    }
}

// The fields in files, in reading order.
template <typename R, typename Visit>
void for_each_read_field(Visit&& visit) {
    if constexpr (HasReadOrder<R>::value) {
        for (size_t index : RecordFields<R>::kReadOrder) visit_field<R>(index, visit);
    } else {
        for_each_written_field<R>(visit);
    }
}

}  // namespace qel
