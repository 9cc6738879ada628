/*
 * Checks how ids are parsed, printed and made (name-based, random and time-ordered), the SHA-1
 * under the name-based kind, and the rules for usernames and staff profiles. Hashes and name-based
 * ids are compared with Python: a test writes a script, run_python runs it, and the output is read
 * line by line in the order of the cases. Tests of the live generators check properties such as
 * version bits and order, while exact bytes are pinned where time and random input are passed in.
 */
#include <hv/domain/ids.hpp>
#include <hv/domain/staff.hpp>
#include <hv/test_support/process.hpp>

#include "sha1.hpp"
#include "time_ordered.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace hv::domain {
namespace {

// Returns what the script printed. If the file can't be created the result is empty, and the
// callers then stop at their first getline. A non-zero exit status marks the test as failed, but
// the output is still returned.
std::string run_python(const std::string& script) {
  // ctest runs the test cases as parallel processes: each one gets a script file of its own.
  std::string path = ::testing::TempDir() + "hv_domain_oracle_XXXXXX.py";
  // The 3 is the length of the ".py" suffix after the placeholder. The call writes the real name
  // into path, which the command and the removal below rely on.
  const int fd = mkstemps(path.data(), 3);
  // The ASSERT macros return void and can't be used in a function with a result, so each check is
  // an EXPECT followed by an early return.
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  FILE* f = fdopen(fd, "w");
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  std::fputs(script.c_str(), f);
  // Closing flushes the script to disk and also closes fd; the interpreter must not start before
  // that.
  std::fclose(f);
  const std::string cmd = std::string(HV_PYTHON3) + " " + path;
  int status = -1;
  std::string out = test_support::run_command(cmd, &status);
  EXPECT_EQ(status, 0);
  std::remove(path.c_str());
  return out;
}

// Lower case, high half of the byte first, as hexdigest prints it: 0xA9 becomes "a9".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A view without a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha1, PublishedVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The 56-byte input needs a second block: with one marker byte and the eight-byte length it no
  // longer fits into 64. The empty input is padding alone.
  const Case cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // RFC 3174 test 4: "0123456701234567..." (64 bytes) ten times.
      {[] {
         std::string s;
         // 80 times 8 bytes make 640, which is ten full blocks.
         for (int i = 0; i < 80; ++i) s += "01234567";
         return s;
       }(),
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(detail::sha1(bytes_of(c.input))), c.digest);
}

TEST(Sha1, MatchesHashlibAcrossBlockBoundariesAndSplitUpdates) {
  // Lengths around the 55/56/64-byte padding edges and several blocks.
  std::ostringstream script;
  // The byte formula must stay the same as in the loop below, and so must the count of 200: output
  // line n belongs to length n. With n in the formula the content changes along with the length.
  script << "import hashlib\nfor n in range(0, 200):\n"
            "    print(hashlib.sha1(bytes((i * 7 + n) % 256 for i in range(n))).hexdigest())\n";
  std::istringstream expected(run_python(script.str()));
  for (std::size_t n = 0; n < 200; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>((i * 7 + n) % 256);
    std::string line;
    ASSERT_TRUE(std::getline(expected, line)) << n;
    EXPECT_EQ(hex(detail::sha1(data)), line) << n;
    // The same bytes fed in uneven pieces.
    detail::Sha1 h;
    std::size_t pos = 0;
    // The piece sizes run 1, 4, 13, 40, 54, 29 and so on, always between 1 and 67, so pos moves on
    // each turn and pieces fall short of, across and beyond a block. For n = 0 the loop is skipped
    // and finish gives the digest of no input.
    for (std::size_t step = 1; pos < n; step = step * 3 % 67 + 1) {
      const std::size_t take = std::min(step, n - pos);
      h.update(std::span(data).subspan(pos, take));
      pos += take;
    }
    EXPECT_EQ(hex(h.finish()), line) << n;
  }
}

TEST(NameBasedId, MatchesPythonUuid5) {
  // The namespaces come with and without hyphens. The names include an empty one and one in
  // Cyrillic that is longer than a SHA-1 block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"},
      {"6ba7b811-9dad-11d1-80b4-00c04fd430c8", "https://example.org/a"},
      {"00000000-0000-0000-0000-000000000000", ""},
      {"68616c766f7269756d66686972763031", "00000000-0000-0000-0000-000000000000/blood-type"},
      {"68616c766f7269756d66686972763031", "0190f5a3-1c2b-7d4e-8f60-123456789abc/blood-type"},
      {"68616c766f7269756d66686972763031", "Київ — ім'я з юнікодом, довше за один блок SHA-1"},
  };
  std::ostringstream script;
  script << "import uuid\n";
  for (const auto& [ns, name] : cases) {
    // Names go into the script as hex, so no quoting is needed: the apostrophe in the Cyrillic
    // name would otherwise end the Python string.
    script << "print(uuid.uuid5(uuid.UUID('" << ns << "'), bytes.fromhex('" << hex(bytes_of(name))
           << "').decode('utf-8')))\n";
  }
  std::istringstream expected(run_python(script.str()));
  for (const auto& [ns, name] : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(format_entity_id(make_name_based_id(*parse_uuid(ns), name)), line) << name;
  }
  // The namespace of the blood-type observation is the ASCII text "halvoriumfhirv01".
  hv::Uuid ns;
  std::string_view text = "halvoriumfhirv01";
  // Each character fills one byte, 'h' being 0x68 and 'a' 0x61, and 16 of them fill the UUID. No
  // version or variant bits are forced into it.
  for (std::size_t i = 0; i < 16; ++i) ns.bytes[i] = static_cast<std::uint8_t>(text[i]);
  EXPECT_EQ(format_entity_id(ns), "68616c76-6f72-6975-6d66-686972763031");
}

TEST(UuidText, AcceptedFormsGiveTheSameBytes) {
  const std::string canonical = "0190f5a3-1c2b-7d4e-8f60-123456789abc";
  // Four spellings in any letter case: hyphenated, 32 bare digits, hyphenated in braces and
  // hyphenated after "urn:uuid:". Output is always the lower-case hyphenated form.
  const char* forms[] = {
      "0190f5a3-1c2b-7d4e-8f60-123456789abc",
      "0190F5A3-1C2B-7D4E-8F60-123456789ABC",
      "0190f5a31c2b7d4e8f60123456789abc",
      "0190F5A31C2B7D4E8F60123456789AbC",
      "{0190f5a3-1c2b-7d4e-8f60-123456789abc}",
      "urn:uuid:0190f5a3-1c2b-7d4e-8f60-123456789abc",
      "URN:UUID:0190F5A3-1C2B-7D4E-8F60-123456789ABC",
      "Urn:Uuid:0190f5a3-1c2b-7d4e-8f60-123456789abc",
  };
  for (const char* form : forms) {
    auto v = parse_vault_id(form);
    ASSERT_TRUE(v) << form;
    EXPECT_EQ(format_entity_id(*v), canonical) << form;
    auto s = parse_staff_id(form);
    ASSERT_TRUE(s) << form;
    EXPECT_EQ(s->uuid, v->uuid);
  }
  EXPECT_EQ(parse_uuid("00000000-0000-0000-0000-000000000000")->bytes, hv::Uuid{}.bytes);
  EXPECT_TRUE(parse_uuid("ffffffff-ffff-ffff-ffff-ffffffffffff"));  // no version check
}

TEST(UuidText, RefusedForms) {
  // Nothing is trimmed, and braces or the URN prefix require hyphens inside and can't be combined.
  // The form with "+" has the right length of 32, so it must be refused for its character, as a
  // sign-accepting number parser would let it through.
  const char* refused[] = {
      " 0190f5a3-1c2b-7d4e-8f60-123456789abc",
      "0190f5a3-1c2b-7d4e-8f60-123456789abc ",
      "0190f5a31-c2b-7d4e-8f60-123456789abc",  // hyphen moved by one
      "0190f5a3-1c2b-7d4e-8f60-123456789abg",
      "0190f5a3_1c2b_7d4e_8f60_123456789abc",
      "{0190f5a3-1c2b-7d4e-8f60-123456789abc",
      "(0190f5a3-1c2b-7d4e-8f60-123456789abc)",
      "{0190f5a31c2b7d4e8f60123456789abc}",
      "urn:uuid:0190f5a31c2b7d4e8f60123456789abc",
      "uuid:0190f5a3-1c2b-7d4e-8f60-123456789abc",
      "urn:uuid:{0190f5a3-1c2b-7d4e-8f60-123456789abc}",
      "0190f5a31c2b7d4e8f60123456789ab",
      "0190f5a31c2b7d4e8f60123456789abc0",
      "+190f5a31c2b7d4e8f60123456789abc",
      "",
  };
  for (const char* text : refused) {
    auto v = parse_vault_id(text);
    ASSERT_FALSE(v) << text;
    // Vault and staff ids share the message and differ in the field, which tells the user
    // interface or log which id was bad.
    EXPECT_EQ(v.error(), (ValidationError{"VaultId", "not a UUID"}));
    auto s = parse_staff_id(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error(), (ValidationError{"StaffId", "not a UUID"}));
    auto u = parse_uuid(text);
    ASSERT_FALSE(u);
    EXPECT_FALSE(u.error().description.empty());
  }
}

TEST(RandomId, IsVersion4AndDistinct) {
  std::set<hv::Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = generate_random_id();
    ASSERT_TRUE(id);
    // The version is the high half of byte 6. The variant is the top two bits of byte 8, binary
    // 10, hence 2.
    EXPECT_EQ(id->bytes[6] >> 4, 4);
    EXPECT_EQ(id->bytes[8] >> 6, 2);
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

TEST(TimeOrderedId, FromGivenInputs) {
  std::array<std::uint8_t, 10> ff{};
  ff.fill(0xFF);
  // Version and variant overwrite random bits: the first 0xFF becomes 0x7F and the third 0xBF.
  EXPECT_EQ(format_entity_id(make_time_ordered_id(0, ff)), "00000000-0000-7fff-bfff-ffffffffffff");
  // 0xA1 keeps its low half and becomes 0x71, and 0xC3 keeps its low six bits and becomes 0x83.
  // The other bytes go in as they are.
  const std::array<std::uint8_t, 10> r{0xA1, 0xB2, 0xC3, 0xD4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  EXPECT_EQ(format_entity_id(make_time_ordered_id(0x0123456789ABull, r)),
            "01234567-89ab-71b2-83d4-010203040506");
  // Only the low 48 bits of the time are used.
  EXPECT_EQ(make_time_ordered_id(0xFFFF000000000001ull, r).bytes, make_time_ordered_id(1, r).bytes);
}

TEST(TimeOrderedId, GeneratedIdsStrictlyIncrease) {
  auto prev = generate_time_ordered_id();
  ASSERT_TRUE(prev);
  // Calls this close together can share a millisecond, so the time alone can't keep them in order.
  for (int i = 0; i < 2000; ++i) {
    auto next = generate_time_ordered_id();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->bytes[6] >> 4, 7);
    EXPECT_EQ(next->bytes[8] >> 6, 2);
    // Arrays compare byte by byte from the front, which puts the time first and the counter after
    // it.
    ASSERT_LT(prev->bytes, next->bytes) << i;
    prev = next;
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::uint64_t ms = 0;
  // The first six bytes are the milliseconds, highest byte first.
  for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | prev->bytes[i];
  // The last id may be up to a second ahead of the clock or a minute behind it; the casts keep the
  // comparison signed.
  EXPECT_LE(static_cast<std::int64_t>(ms), now_ms + 1000);
  EXPECT_GE(static_cast<std::int64_t>(ms), now_ms - 60000);
}

TEST(TimeOrderedId, StateKeepsOrderAcrossClockStepsAndCounterExhaustion) {
  std::array<std::uint8_t, 10> ones{};
  ones.fill(0xFF);  // the largest seed: counter starts at 2^41 - 1
  std::array<std::uint8_t, 10> zeros{};
  // The order holds within one state object, which carries the last time and counter from call to
  // call, so the calls below depend on their sequence.
  detail::TimeOrderedIdState state;
  const auto time_of = [](const hv::Uuid& id) {
    std::uint64_t ms = 0;
    for (std::size_t i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
    return ms;
  };
  auto a = state.next(1000, ones);
  ASSERT_TRUE(a);
  EXPECT_EQ(time_of(*a), 1000u);
  // Same millisecond: the counter goes on, random bytes do not reorder.
  auto b = state.next(1000, zeros);
  ASSERT_TRUE(b);
  EXPECT_LT(a->bytes, b->bytes);
  // The clock steps back: the time stays, the order holds.
  auto c = state.next(500, ones);
  ASSERT_TRUE(c);
  EXPECT_EQ(time_of(*c), 1000u);
  EXPECT_LT(b->bytes, c->bytes);
  // A later millisecond reseeds the counter, still above.
  auto d = state.next(1001, zeros);
  // The zero seed gives a low counter, yet the id sorts above c because the time bytes are
  // compared first.
  ASSERT_TRUE(d);
  EXPECT_EQ(time_of(*d), 1001u);
  EXPECT_LT(c->bytes, d->bytes);
  // The 48-bit time cannot be exceeded.
  detail::TimeOrderedIdState top;
  EXPECT_FALSE(top.next(detail::TimeOrderedIdState::kMaxMillis + 1, zeros));
  // The same object is used after the refusal, so a failed call must leave it usable; the limit
  // itself is still accepted.
  EXPECT_TRUE(top.next(detail::TimeOrderedIdState::kMaxMillis, zeros));
}

TEST(TimeOrderedId, CounterCarriesAcrossItsBitFields) {
  // The counter spans the low nibble of byte 6, byte 7, the low six bits of
  // byte 8 and bytes 9 to 11; a fresh counter has its top bit clear.
  detail::TimeOrderedIdState state;
  std::array<std::uint8_t, 10> ones{};
  ones.fill(0xFF);
  // The fields hold 4 + 8 + 6 + 24 = 42 bits. With the top one clear, byte 6 is version 7 plus
  // 0111, and byte 8 is the variant 10 plus six ones.
  auto first = state.next(7, ones);
  ASSERT_TRUE(first);
  // Counter bits of the first id: 2^41 - 1 (top counter bit clear).
  EXPECT_EQ(first->bytes[6], 0x77);
  EXPECT_EQ(first->bytes[7], 0xFF);
  EXPECT_EQ(first->bytes[8], 0xBF);
  // Stepping past 2^41 - 1 sets the top bit and clears the ones below it, and the carry has to
  // pass around the variant bits in byte 8 without touching them.
  auto second = state.next(7, ones);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes[6], 0x78);  // carry into the top counter bit
  EXPECT_EQ(second->bytes[7], 0x00);
  EXPECT_EQ(second->bytes[8], 0x80);
  EXPECT_LT(first->bytes, second->bytes);
}

TEST(Username, Cases) {
  const std::string rule = "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'";
  struct Simple {
    std::string input;
    std::optional<std::string> normalised;
  };
  // 7 + 25 characters reach the upper limit of 32 and include each of the three allowed
  // punctuation marks.
  const std::string thirty_two = "a.b_c-d" + std::string(25, 'x');
  // Trimming comes before the length check, so 32 characters with a space on either side pass.
  // Unicode spaces such as U+3000 and U+00A0 are trimmed too, and ASCII letters are lowered.
  // Accented or Cyrillic letters are refused, not converted.
  const Simple simple[] = {
      {"  Dr.Ivanenko \t", "dr.ivanenko"},
      {"abc", "abc"},
      {thirty_two, thirty_two},
      {" " + thirty_two + " ", thirty_two},
      {"ab", std::nullopt},
      {std::string(33, 'a'), std::nullopt},
      {"1abc", std::nullopt},
      {"_abc", std::nullopt},
      {"ab c", std::nullopt},
      {"abc\u0434", std::nullopt},
      {"\u00C9mile", std::nullopt},
      {"\u00E9mile", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\u3000nurse1\u00A0", "nurse1"},
      {"ADMIN", "admin"},
  };
  for (const Simple& c : simple) {
    auto r = normalize_username(c.input);
    // The variant that takes over a string must agree with the other one on each input, in result
    // and in error.
    auto owned = normalize_owned_username(std::string(c.input));
    if (c.normalised) {
      ASSERT_TRUE(r) << c.input;
      EXPECT_EQ(*r, *c.normalised);
      ASSERT_TRUE(owned);
      EXPECT_EQ(*owned, *c.normalised);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().field, "username");
      // One message states the whole rule, whichever part of it was broken.
      EXPECT_EQ(r.error().message, rule);
      ASSERT_FALSE(owned);
      EXPECT_EQ(owned.error(), r.error());
    }
  }
}

TEST(StaffProfile, Checks) {
  struct Case {
    const char* what;
    std::string display_name;
    Role role;
    std::optional<Department> department;
    std::optional<ValidationError> error;
  };
  // The display name is checked before the department: a nurse with 101 characters and no
  // department gets "too long". Doctors and nurses need a department, an admin does not.
  const Case cases[] = {
      {"doctor", "Д-р Іваненко", Role::Doctor, Department::Surgery, std::nullopt},
      {"nurse without department", "Оксана", Role::Nurse, std::nullopt,
       ValidationError{"department", "required for clinical staff"}},
      {"doctor without department", "Петро", Role::Doctor, std::nullopt,
       ValidationError{"department", "required for clinical staff"}},
      {"admin without department", "Адмін", Role::Admin, std::nullopt, std::nullopt},
      {"display name 101 before department", std::string(101, 'n'), Role::Nurse, std::nullopt,
       ValidationError{"displayName", "too long"}},
      {"display name blank", "  ", Role::Admin, std::nullopt,
       ValidationError{"displayName", "required"}},
      {"display name with line break", "a\nb", Role::Admin, std::nullopt,
       ValidationError{"displayName", "control character"}},
  };
  for (const Case& c : cases) {
    StaffProfile p{StaffId{}, "user", c.display_name, c.role, c.department};
    auto r = check_staff_profile(p);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
  EXPECT_EQ((ValidationError{"reason", "too short"}).display_text(), "invalid reason: too short");
}

}  // namespace
}  // namespace hv::domain
