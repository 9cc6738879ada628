#pragma once
// One table per stored form: each field's key, the struct member that holds it and its codec.
// The same table writes the form (members in table order) and reads it, from bytes or from a
// held value, through read_struct / read_struct_from_value.
//
// A codec is a type with static members, of which a form needs only those it uses:
//   Result<void> write(Writer&, const T&)
//   Result<T>    read(Reader&)            reading from bytes
//   Result<T>    from_value(const Value&) reading from a held value

#include <hv/json/fields.hpp>
#include <hv/json/reader.hpp>
#include <hv/json/time.hpp>
#include <hv/json/writer.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace hv::json {

// ---- Codecs ---------------------------------------------------------------------------------

struct TextCodec {
  static Result<void> write(Writer& w, std::string_view v) {
    w.string_value(v);
    return {};
  }
  static Result<std::string> read(Reader& r) { return read_json_string(r); }
  static Result<std::string> from_value(const Value& v) { return string_from_value(v); }
};

struct BoolCodec {
  static Result<void> write(Writer& w, bool v) {
    w.bool_value(v);
    return {};
  }
  static Result<bool> read(Reader& r) { return read_json_bool(r); }
  static Result<bool> from_value(const Value& v) { return bool_from_value(v); }
};

struct U64Codec {
  static Result<void> write(Writer& w, std::uint64_t v) {
    w.u64_value(v);
    return {};
  }
  static Result<std::uint64_t> read(Reader& r) { return read_json_u64(r); }
  static Result<std::uint64_t> from_value(const Value& v) { return u64_from_value(v); }
};

struct U32Codec {
  static Result<void> write(Writer& w, std::uint32_t v) {
    w.u64_value(v);
    return {};
  }
  static Result<std::uint32_t> read(Reader& r) { return read_json_u32(r); }
};

// A machine-word count: written as any unsigned number, named "usize" in errors.
struct CountCodec {
  static Result<void> write(Writer& w, std::uint64_t v) {
    w.u64_value(v);
    return {};
  }
  static Result<std::uint64_t> read(Reader& r) { return read_json_count(r); }
};

struct TimestampCodec {
  static Result<void> write(Writer& w, const hv::Timestamp& t) {
    auto text = format_timestamp(t);
    if (!text) return hv::fail(custom_error(std::move(text).error()));
    w.string_value(*text);
    return {};
  }
  static Result<hv::Timestamp> read(Reader& r) { return read_json_timestamp(r); }
  static Result<hv::Timestamp> from_value(const Value& v) { return timestamp_from_value(v); }
};

struct DateCodec {
  static Result<void> write(Writer& w, const hv::CivilDate& d) {
    auto text = format_civil_date(d);
    if (!text) return hv::fail(custom_error(std::move(text).error()));
    w.string_value(*text);
    return {};
  }
  static Result<hv::CivilDate> read(Reader& r) { return read_json_civil_date(r); }
  static Result<hv::CivilDate> from_value(const Value& v) { return civil_date_from_value(v); }
};

// Held values, each written as it stands.
struct ValueArrayCodec {
  static Result<void> write(Writer& w, const std::vector<Value>& items) {
    w.begin_array();
    for (const Value& v : items) w.value(v);
    w.end_array();
    return {};
  }
  static Result<std::vector<Value>> read(Reader& r) { return read_json_value_array(r); }
};

// null when none; otherwise the inner codec's form.
template <class C>
struct OptionalCodec {
  template <class T>
  static Result<void> write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.null_value();
      return {};
    }
    return C::write(w, *v);
  }
  static auto read(Reader& r) { return read_json_optional(r, C::read); }
  static auto from_value(const Value& v) {
    using T = typename decltype(C::from_value(v))::value_type;
    using R = Result<std::optional<T>>;
    if (v.is_null()) return R(std::optional<T>{});
    auto inner = C::from_value(v);
    if (!inner) return R(hv::fail(std::move(inner).error()));
    return R(std::optional<T>(std::move(*inner)));
  }
};

// An array, each element in the inner codec's form.
template <class C>
struct ListCodec {
  // Any range of elements (a vector, a span).
  template <class R>
  static Result<void> write(Writer& w, const R& items) {
    w.begin_array();
    for (const auto& item : items) HV_TRY_VOID(C::write(w, item));
    w.end_array();
    return {};
  }
  static auto read(Reader& r) { return read_json_list(r, C::read); }
};

// ---- Fields and forms -----------------------------------------------------------------------

enum class Presence : std::uint8_t {
  // Always written; must be there when read.
  Required = 0,
  // Always written; may be missing when read.
  Optional = 1,
  // Written only when it holds something (an optional with a value, a list with elements);
  // may be missing when read.
  Omitted = 2,
};

template <class S, class M, class C>
struct Field {
  using Struct = S;
  using Codec = C;
  std::string_view key;
  M S::*member;
  Presence presence = Presence::Required;
};

// The field `key` of `S` kept in `member`, in codec C's form.
template <class C, class S, class M>
constexpr Field<S, M, C> field(std::string_view key, M S::*member,
                               Presence presence = Presence::Required) {
  return {key, member, presence};
}

namespace detail {
// Whether an Omitted field is left out: an optional without a value, an empty list.
template <class T>
bool holds_nothing(const T& v) {
  if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

template <class T, class R>
Result<void> store(T& target, R&& result) {
  if (!result) return hv::fail(std::forward<R>(result).error());
  target = std::move(*result);
  return {};
}
}  // namespace detail

template <class S, class... F>
class Form {
 public:
  using Struct = S;
  static constexpr std::size_t kSize = sizeof...(F);
  static_assert(kSize >= 1 && kSize <= 64, "a form has 1 to 64 fields");

  constexpr Form(std::string_view name, UnknownKeys unknown, F... fields)
      : m_name(name),
        m_unknown(unknown),
        m_fields(fields...),
        m_shapes{FieldShape{fields.key, fields.presence == Presence::Required}...} {}

  // The reader's table: the name in errors, the keys and which are required.
  constexpr StructShape shape() const { return {m_name, m_shapes, m_unknown}; }
  constexpr std::string_view name() const { return m_name; }
  // The fields, in table order (for checks of a form against a description of it).
  constexpr const std::tuple<F...>& fields() const { return m_fields; }

  // The members, in table order, inside an object the caller has begun.
  Result<void> write_members(Writer& w, const S& s) const {
    return std::apply(
        [&](const F&... f) -> Result<void> {
          Result<void> out{};
          (void)((out = write_member(w, s, f)) && ...);
          return out;
        },
        m_fields);
  }

  // Reads the value of the field at `index` into `s`, from bytes or from a held value.
  Result<void> read_field(std::size_t index, Reader& r, S& s) const {
    return visit(index, [&](const auto& f) -> Result<void> {
      using C = typename std::decay_t<decltype(f)>::Codec;
      return detail::store(s.*(f.member), C::read(r));
    });
  }
  Result<void> field_from_value(std::size_t index, const Value& v, S& s) const {
    return visit(index, [&](const auto& f) -> Result<void> {
      using C = typename std::decay_t<decltype(f)>::Codec;
      return detail::store(s.*(f.member), C::from_value(v));
    });
  }

 private:
  template <class Fd>
  static Result<void> write_member(Writer& w, const S& s, const Fd& f) {
    const auto& value = s.*(f.member);
    if (f.presence == Presence::Omitted && detail::holds_nothing(value)) return {};
    w.key(f.key);
    return Fd::Codec::write(w, value);
  }

  template <class V>
  Result<void> visit(std::size_t index, V&& visit_field) const {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Result<void> out{};
      (void)((index == I ? (out = visit_field(std::get<I>(m_fields)), true) : false) || ...);
      return out;
    }
    (std::index_sequence_for<F...>{});
  }

  std::string_view m_name;
  UnknownKeys m_unknown;
  std::tuple<F...> m_fields;
  std::array<FieldShape, kSize> m_shapes;
};

template <class S, class M, class C, class... F>
Form(std::string_view, UnknownKeys, Field<S, M, C>, F...) -> Form<S, Field<S, M, C>, F...>;

// The whole object: braces and members.
template <class S, class... F>
Result<void> write_form(Writer& w, const Form<S, F...>& form, const S& s) {
  w.begin_object();
  HV_TRY_VOID(form.write_members(w, s));
  w.end_object();
  return {};
}

// Reads the form from bytes (object or array form, as read_struct).
template <class S, class... F>
Result<S> read_form(Reader& r, const Form<S, F...>& form) {
  S s{};
  HV_TRY_VOID(read_struct(r, form.shape(),
                          [&](std::size_t i, Reader& rr) { return form.read_field(i, rr, s); }));
  return s;
}

// Reads the form from a held value (as read_struct_from_value).
template <class S, class... F>
Result<S> form_from_value(const Value& v, const Form<S, F...>& form, ExtraElements extra) {
  S s{};
  HV_TRY_VOID(read_struct_from_value(v, form.shape(), extra, [&](std::size_t i, const Value& fv) {
    return form.field_from_value(i, fv, s);
  }));
  return s;
}

// A nested form as the codec of a field. `kForm` must have static storage.
template <const auto& kForm, ExtraElements kExtra = ExtraElements::ElementsInSequence>
struct FormCodec {
  using S = typename std::decay_t<decltype(kForm)>::Struct;
  static Result<void> write(Writer& w, const S& s) { return write_form(w, kForm, s); }
  static Result<S> read(Reader& r) { return read_form(r, kForm); }
  static Result<S> from_value(const Value& v) { return form_from_value(v, kForm, kExtra); }
};

}  // namespace hv::json
