/*
 * Reads and writes the small values that forms share: UUIDs and the enum texts that serve as tags.
 * A read from the stream peeks first, so that a value of the wrong kind is refused before any of
 * it is consumed, then takes the string and converts it. The UUID reader for held values does the
 * same conversion but has no stream, so its errors carry no position.
 */
#include <hv/app/forms/json_fields.hpp>

namespace hv::app {

namespace {

constexpr std::string_view kUuidExpected = "a formatted UUID string";

json::Result<hv::Uuid> parse_uuid_text(const std::string& text) {
  auto id = domain::parse_uuid(text);
  if (!id) return hv::fail(json::custom_error("UUID parsing failed: " + id.error().description));
  return *id;
}

template <class E>
json::Result<E> read_tag(json::Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(json::JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != '"') return hv::fail(r.unexpected("variant identifier"));
  // Kept before parse_string moves the reader, so that an unknown text is reported at the string
  // itself and not behind it.
  const std::size_t at = r.position();
  HV_TRY(const std::string text, r.parse_string());
  auto e = identify_enum_text<E>(text);
  if (!e) return hv::fail(r.error_at(at, std::move(e).error()));
  return *e;
}

}  // namespace

json::Result<hv::Uuid> read_json_uuid(json::Reader& r) {
  const auto c = r.peek();
  if (!c) return hv::fail(r.error(json::JsonErrorKind::EndOfInput, "EOF while parsing a value"));
  if (*c != '"') return hv::fail(r.unexpected(kUuidExpected));
  const std::size_t at = r.position();
  HV_TRY(const std::string text, r.parse_string());
  auto id = parse_uuid_text(text);
  if (!id) return hv::fail(r.error_at(at, std::move(id).error()));
  return *id;
}

json::Result<hv::Uuid> uuid_from_value(const json::Value& v) {
  const std::string* s = v.as_string();
  if (s == nullptr) return hv::fail(json::invalid_type(json::describe_value(v), kUuidExpected));
  return parse_uuid_text(*s);
}

void write_json_uuid(json::Writer& w, const hv::Uuid& id) {
  w.string_value(domain::format_entity_id(id));
}

json::Result<domain::RecordKind> identify_record_tag(std::string_view text) {
  return identify_enum_text<domain::RecordKind>(text);
}

json::Result<domain::RecordKind> read_record_kind_tag(json::Reader& r) {
  return read_tag<domain::RecordKind>(r);
}

json::Result<domain::ChangeType> read_change_type_tag(json::Reader& r) {
  return read_tag<domain::ChangeType>(r);
}

}  // namespace hv::app
