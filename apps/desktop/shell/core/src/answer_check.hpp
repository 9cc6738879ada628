#pragma once
// The check of a reply form against the description of its answer (hv/shell/answers.hpp,
// generated from apps/desktop/shell/answers.json): the same keys in the same order, each with the
// described JSON type, null where the description allows it, and a nested form where the
// description names one. Used in static assertions beside each form:
//   static_assert(answer_check::form_is_described<kRecordViewForm>());
// Each codec of a checked form has its JSON shape in JsonOf; a codec without one does not compile.

#include <hv/app/forms/json_fields.hpp>
#include <hv/json/form.hpp>

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "hv/shell/answers.hpp"

namespace hv::shell::answer_check {

using answers::Json;

struct Shape {
  Json json;
  bool nullable = false;
  // The described answer of a nested form, or of an array's nested forms.
  std::string_view type = {};
};

template <class C>
struct JsonOf;  // the JSON shape codec C writes

template <>
struct JsonOf<json::TextCodec> {
  static constexpr Shape kShape{Json::String};
};
template <>
struct JsonOf<json::BoolCodec> {
  static constexpr Shape kShape{Json::Boolean};
};
template <>
struct JsonOf<json::U64Codec> {
  static constexpr Shape kShape{Json::Number};
};
template <>
struct JsonOf<json::U32Codec> {
  static constexpr Shape kShape{Json::Number};
};
template <>
struct JsonOf<json::CountCodec> {
  static constexpr Shape kShape{Json::Number};
};
template <>
struct JsonOf<json::TimestampCodec> {
  static constexpr Shape kShape{Json::String};
};
template <>
struct JsonOf<json::DateCodec> {
  static constexpr Shape kShape{Json::String};
};
template <>
struct JsonOf<app::UuidCodec> {
  static constexpr Shape kShape{Json::String};
};
template <class Id>
struct JsonOf<app::IdCodec<Id>> {
  static constexpr Shape kShape{Json::String};
};
template <class E>
struct JsonOf<app::EnumCodec<E>> {
  static constexpr Shape kShape{Json::String};
};
template <class C>
struct JsonOf<json::OptionalCodec<C>> {
  static constexpr Shape kShape{JsonOf<C>::kShape.json, true, JsonOf<C>::kShape.type};
};
template <class C>
struct JsonOf<json::ListCodec<C>> {
  static constexpr Shape kShape{Json::Array, false, JsonOf<C>::kShape.type};
};
template <const auto& kForm, json::ExtraElements kExtra>
struct JsonOf<json::FormCodec<kForm, kExtra>> {
  static constexpr Shape kShape{Json::Object, false, kForm.name()};
};

// Reached only while a check fails: not constant, so the assertion that called it does not compile,
// and the compiler names the form and the key.
inline void answer_key_differs_from_its_description(std::string_view form, std::string_view key) {
  (void)form;
  (void)key;
}

consteval const answers::Answer* find_answer(std::string_view name) {
  for (const answers::Answer& a : answers::kAnswers)
    if (a.name == name) return &a;
  return nullptr;
}

template <class Field>
consteval bool same_member(std::string_view form, const Field& field,
                           const answers::Member& described) {
  constexpr Shape kShape = JsonOf<typename Field::Codec>::kShape;
  if (field.key != described.key || kShape.json != described.json ||
      kShape.nullable != described.nullable || kShape.type != described.type) {
    answer_key_differs_from_its_description(form, field.key);
    return false;
  }
  return true;
}

template <const auto& kForm, std::size_t... I>
consteval bool members_match(const answers::Answer& described, std::index_sequence<I...>) {
  return (same_member(kForm.name(), std::get<I>(kForm.fields()), described.members[I]) && ...);
}

// The form `kForm` writes the answer described under the form's name.
template <const auto& kForm>
consteval bool form_is_described() {
  const answers::Answer* described = find_answer(kForm.name());
  constexpr std::size_t kSize = std::tuple_size_v<std::decay_t<decltype(kForm.fields())>>;
  if (described == nullptr || described->members.size() != kSize) {
    answer_key_differs_from_its_description(kForm.name(), {});
    return false;
  }
  return members_match<kForm>(*described, std::make_index_sequence<kSize>{});
}

}  // namespace hv::shell::answer_check
