#pragma once
// Field readers and writers of the stored JSON forms that need domain types:
// UUIDs, record kind and change type tags, and the enumeration text codec.

#include <hv/base/types.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/ids.hpp>
#include <hv/json/json.hpp>

#include <string_view>

namespace hv::app {

// A JSON string holding a UUID in any of its four text forms. A non-string
// expects "a formatted UUID string"; a bad text fails with "UUID parsing
// failed: " and the parser's description.
json::Result<hv::Uuid> read_json_uuid(json::Reader& r);
json::Result<hv::Uuid> uuid_from_value(const json::Value& v);
// The 36-character lower-case hyphenated form, as a JSON string.
void write_json_uuid(json::Writer& w, const hv::Uuid& id);

// The kind text of a record ("condition" .. "triage"), exactly, or the
// unknown-variant error listing the seven texts.
json::Result<domain::RecordKind> identify_record_tag(std::string_view text);
// A JSON string resolved with identify_record_tag; another value expects
// "variant identifier".
json::Result<domain::RecordKind> read_record_kind_tag(json::Reader& r);
// As read_record_kind_tag for "created", "amended", "enteredInError".
json::Result<domain::ChangeType> read_change_type_tag(json::Reader& r);

// ---- Codecs of the form tables (hv/json/form.hpp) ---------------------------------

struct UuidCodec {
  static json::Result<void> write(json::Writer& w, const hv::Uuid& id) {
    write_json_uuid(w, id);
    return {};
  }
  static json::Result<hv::Uuid> read(json::Reader& r) { return read_json_uuid(r); }
  static json::Result<hv::Uuid> from_value(const json::Value& v) { return uuid_from_value(v); }
};

// An identifier type over a UUID (domain::VaultId, domain::StaffId), in the UUID's form.
template <class Id>
struct IdCodec {
  static json::Result<void> write(json::Writer& w, const Id& id) {
    write_json_uuid(w, id.uuid);
    return {};
  }
  static json::Result<Id> read(json::Reader& r) {
    HV_TRY(const hv::Uuid id, read_json_uuid(r));
    return Id{id};
  }
  static json::Result<Id> from_value(const json::Value& v) {
    HV_TRY(const hv::Uuid id, uuid_from_value(v));
    return Id{id};
  }
};

// ---- Enumeration text codec ----------------------------------------------------

// Writes the value's text as a JSON string.
template <class E>
void encode_enum_text(json::Writer& w, E value) {
  w.string_value(domain::to_text(value));
}

// The value whose text equals `text` exactly, or the unknown-variant error.
template <class E>
json::Result<E> identify_enum_text(std::string_view text) {
  HV_TRY(const std::size_t i, json::identify_text(text, domain::enum_texts<E>()));
  return static_cast<E>(i);
}

// From bytes: the text, or an object whose only member is the text with null.
template <class E>
json::Result<E> read_enum_value(json::Reader& r) {
  HV_TRY(const std::size_t i, json::read_enum(r, domain::enum_texts<E>()));
  return static_cast<E>(i);
}

// From a held value: the text, or an object whose only member is the text
// with null or {}.
template <class E>
json::Result<E> decode_buffered_enum(const json::Value& v) {
  HV_TRY(const std::size_t i, json::enum_from_value(v, domain::enum_texts<E>()));
  return static_cast<E>(i);
}

// An enumeration by its text.
template <class E>
struct EnumCodec {
  static json::Result<void> write(json::Writer& w, E value) {
    encode_enum_text(w, value);
    return {};
  }
  static json::Result<E> read(json::Reader& r) { return read_enum_value<E>(r); }
  static json::Result<E> from_value(const json::Value& v) { return decode_buffered_enum<E>(v); }
};

}  // namespace hv::app
