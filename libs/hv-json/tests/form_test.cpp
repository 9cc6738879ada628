// One form table writing and reading a struct: members in table order, presence rules, the
// reader rules of read_struct (object and array forms, from bytes and from held values), and
// nested forms and lists as codecs.

#include <hv/json/json.hpp>

#include <gtest/gtest.h>

namespace hv::json {
namespace {

// The defaulted equality compares member by member, so a test can check a whole struct read back
// with one EXPECT_EQ.
struct Inner {
  std::string name;
  std::uint64_t count = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string title;
  bool flag = false;
  std::optional<std::string> note;  // always written, may be missing
  std::optional<Inner> extra;       // left out when none
  std::vector<Inner> items;         // left out when empty
  std::vector<std::string> tags;
  friend bool operator==(const Outer&, const Outer&) = default;
};

// The order of the entries is the order of writing and also the position of each member in the
// array form. Neither entry names a presence, so both keys are required. The table is constexpr at
// namespace scope because kOuterForm passes it to FormCodec as a template argument.
constexpr Form kInnerForm{"Inner", UnknownKeys::Reject, field<TextCodec>("name", &Inner::name),
                          field<U64Codec>("count", &Inner::count)};

// Three presence rules meet here. An entry without one is always written and must be present;
// Optional writes null for none and may be missing; Omitted drops the key for none or an empty
// list and may be missing too.
constexpr Form kOuterForm{
    "Outer",
    UnknownKeys::Reject,
    field<TextCodec>("title", &Outer::title),
    field<BoolCodec>("flag", &Outer::flag),
    field<OptionalCodec<TextCodec>>("note", &Outer::note, Presence::Optional),
    field<OptionalCodec<FormCodec<kInnerForm>>>("extra", &Outer::extra, Presence::Omitted),
    field<ListCodec<FormCodec<kInnerForm>>>("items", &Outer::items, Presence::Omitted),
    field<ListCodec<TextCodec>>("tags", &Outer::tags)};

// EXPECT_TRUE doesn't stop the function, so a failed write still returns the text produced so far
// and the caller's comparison fails as well.
std::string written(const Outer& o) {
  std::string out;
  Writer w(out);
  EXPECT_TRUE(write_form(w, kOuterForm, o));
  return out;
}

Result<Outer> read_text(std::string_view text) {
  return read_document(text, [](Reader& r) { return read_form(r, kOuterForm); });
}

TEST(JsonForm, WritesMembersInTableOrderAndLeavesOutOmittedOnes) {
  // With nothing set, note still appears as null and tags as an empty list, while extra and items
  // vanish.
  const Outer bare{"t", true, std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(written(bare), R"({"title":"t","flag":true,"note":null,"tags":[]})");
  const Outer full{"t", false, "n", Inner{"x", 7}, {Inner{"a", 1}, Inner{"b", 2}}, {"p", "q"}};
  EXPECT_EQ(written(full),
            R"({"title":"t","flag":false,"note":"n","extra":{"name":"x","count":7},)"
            R"("items":[{"name":"a","count":1},{"name":"b","count":2}],"tags":["p","q"]})");
  // For bare, the text has no extra or items, so the round trip also shows that missing keys leave
  // those members at their defaults.
  for (const Outer& o : {bare, full}) {
    auto back = read_text(written(o));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, o);
  }
}

TEST(JsonForm, TheShapeCarriesKeysAndWhichAreRequired) {
  const StructShape shape = kOuterForm.shape();
  EXPECT_EQ(shape.name, "Outer");
  ASSERT_EQ(shape.fields.size(), 6u);
  // Indexes follow the table: title, flag and tags at 0, 1 and 5 are required; the Optional note
  // and the Omitted extra and items aren't.
  const bool required[] = {true, true, false, false, false, true};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(shape.fields[i].required, required[i]) << i;
  EXPECT_EQ(shape.fields[3].key, "extra");
}

TEST(JsonForm, ReadingFollowsTheStructRules) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // Keys may come in another order than the table's, but the array form goes by position and needs
  // a place for all six fields, with null standing for an absent note or extra.
  const Case cases[] = {
      {R"({"title":"t","flag":true,"tags":[]})", ""},
      {R"({"tags":[],"flag":false,"title":"t","note":null})", ""},
      {R"(["t",true,null,null,[],[]])", ""},
      {R"({"title":"t","tags":[]})", "missing field `flag`"},
      {R"({"title":"t","title":"u","flag":true,"tags":[]})", "duplicate field `title`"},
      {R"({"title":"t","flag":true,"tags":[],"other":1})", "unknown field `other`"},
      {R"({"title":5,"flag":true,"tags":[]})", "invalid type: integer `5`, expected a string"},
      {R"({"title":"t","flag":true,"tags":[],"extra":{"name":"x"}})", "missing field `count`"},
      {R"(["t",true])", "invalid length 2, expected struct Outer with 6 elements"},
  };
  for (const Case& c : cases) {
    auto r = read_text(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.text;
      // A substring is enough here, so a case needn't spell out what follows, such as the list of
      // known keys.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << ": " << r.error().message;
    }
  }
}

TEST(JsonForm, HeldValuesReadThroughTheSameTable) {
  // The keys stand in the reverse of table order, so the value 3 reaches count by its key and not
  // by its place.
  Reader r(R"({"count":3,"name":"n"})");
  auto held = r.read_value(ObjectMode::KeepAll);
  ASSERT_TRUE(held);
  auto inner = form_from_value(*held, kInnerForm, ExtraElements::ElementsInSequence);
  ASSERT_TRUE(inner) << inner.error().message;
  EXPECT_EQ(*inner, (Inner{"n", 3}));

  // One element more than the two in kInnerForm. The error gives the length found, 3, in the
  // wording chosen by FewerElementsInArray.
  Reader longer(R"(["n",3,4])");
  auto three = longer.read_value(ObjectMode::KeepAll);
  ASSERT_TRUE(three);
  EXPECT_EQ(
      form_from_value(*three, kInnerForm, ExtraElements::FewerElementsInArray).error().message,
      "invalid length 3, expected fewer elements in array");
}

}  // namespace
}  // namespace hv::json
