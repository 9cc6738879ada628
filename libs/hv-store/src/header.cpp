/*
 * Converts the vault header between its struct and JSON text and keeps it on disk as a primary and
 * a backup copy. Declarative form tables name the members and their codecs, and both reading and
 * writing run through them. A write goes through validation, encoding and a size check before
 * either file is replaced. A read goes through a size-bounded file read, decoding and the same
 * validation, and turns to the backup when the primary fails at any of these. The functions share
 * no state beyond the two files.
 */
#include <hv/base/base64.hpp>
#include <hv/json/json.hpp>
#include <hv/store/header.hpp>

#include "file_io.hpp"
#include "sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <array>

namespace hv::store {

namespace {

namespace fs = std::filesystem;
using json::Reader;

constexpr std::string_view kMalformed = "malformed vault header";

// ---- The form --------------------------------------------------------------

// Bytes as standard base64 text (strict on reading).
struct Base64Codec {
  static json::Result<void> write(json::Writer& w, const std::vector<std::uint8_t>& bytes) {
    w.string_value(base64_encode(bytes));
    return {};
  }
  // The position is taken before the string is consumed, so that a decoding error points at the
  // start of the value and not behind it.
  static json::Result<std::vector<std::uint8_t>> read(Reader& r) {
    const std::size_t at = r.position();
    HV_TRY(const std::string text, json::read_json_string(r));
    auto bytes = base64_decode_strict(text);
    if (!bytes) return hv::fail(r.error_at(at, json::custom_error("invalid base64")));
    return std::move(*bytes);
  }
};

struct U8Codec {
  static json::Result<void> write(json::Writer& w, std::uint8_t v) {
    w.u64_value(v);
    return {};
  }
  // Reads a wider integer first and then narrows it: 255 passes, 256 is refused. Without the range
  // check the cast would wrap 256 to 0.
  static json::Result<std::uint8_t> read(Reader& r) {
    const std::size_t at = r.position();
    HV_TRY(const std::uint32_t v, json::read_json_u32(r));
    if (v > 0xFF) return hv::fail(r.error_at(at, json::invalid_value("integer", "u8")));
    return static_cast<std::uint8_t>(v);
  }
};

using json::field;
using json::Presence;
using json::TextCodec;
using json::U32Codec;
constexpr auto kReject = json::UnknownKeys::Reject;

constexpr json::Form kKdfForm{"SlotKdf", kReject,
                              field<U32Codec>("memoryKib", &SlotKdf::memory_kib),
                              field<U32Codec>("iterations", &SlotKdf::iterations),
                              field<U32Codec>("parallelism", &SlotKdf::parallelism)};

constexpr json::Form kSlotForm{"KeySlot",
                               kReject,
                               field<TextCodec>("slotId", &KeySlot::slotId),
                               field<TextCodec>("staffId", &KeySlot::staffId),
                               field<json::FormCodec<kKdfForm>>("kdf", &KeySlot::kdf),
                               field<Base64Codec>("salt", &KeySlot::salt),
                               field<Base64Codec>("sealed", &KeySlot::sealed)};

constexpr json::Form kGrantForm{"KeyGrant",
                                kReject,
                                field<TextCodec>("recipient", &KeyGrant::recipient),
                                field<U8Codec>("keys", &KeyGrant::keys),
                                field<Base64Codec>("enc", &KeyGrant::enc),
                                field<Base64Codec>("sealed", &KeyGrant::sealed)};
using GrantCodec = json::FormCodec<kGrantForm>;

// The order of the fields is part of the format: in the array form a value is known only by its
// index here, 0 for format up to 8 for recovery. Moving or inserting a field changes the meaning
// of existing arrays.
constexpr json::Form kHeaderForm{
    "VaultHeader",
    kReject,
    field<TextCodec>("format", &VaultHeader::format),
    field<U32Codec>("version", &VaultHeader::version),
    field<TextCodec>("vaultId", &VaultHeader::vaultId),
    field<json::OptionalCodec<TextCodec>>("genesis", &VaultHeader::genesis, Presence::Omitted),
    field<json::U64Codec>("generation", &VaultHeader::generation),
    field<json::BoolCodec>("demo", &VaultHeader::demo),
    field<json::ListCodec<json::FormCodec<kSlotForm>>>("slots", &VaultHeader::slots),
    field<json::ListCodec<GrantCodec>>("grants", &VaultHeader::grants, Presence::Omitted),
    field<json::OptionalCodec<GrantCodec>>("recovery", &VaultHeader::recovery, Presence::Omitted)};
// Counts the fields before grants, indices 0 to 6. It includes genesis, which an object may omit
// but which needs its place in an array. It must follow any change to the fields of kHeaderForm.
constexpr std::size_t kHeaderRequiredInArray = 7;  // grants and recovery may be left off

// Accepts the header as an object or as an array. Format and version are cleared first, so that
// nothing the struct starts with can pass for a value that was read.
json::Result<VaultHeader> read_header(Reader& r) {
  VaultHeader h;
  h.format.clear();
  h.version = 0;
  if (r.peek() == '[') {
    // The array form, in which the trailing grants and recovery may be left
    // off.
    HV_TRY_VOID(r.enter('['));
    bool first = true;
    for (std::size_t i = 0; i < kHeaderForm.kSize; ++i) {
      HV_TRY(const bool more, r.next_element(first));
      if (!more) {
        // Here i is the number of elements already read. An array of seven ends at i = 7 and is
        // accepted with no grants and no recovery; one of six ends at i = 6 and is refused.
        if (i >= kHeaderRequiredInArray) return h;
        return hv::fail(r.error(json::invalid_length(
            i, json::struct_length_expectation(kHeaderForm.name(), kHeaderForm.kSize))));
      }
      HV_TRY_VOID(kHeaderForm.read_field(i, r, h));
    }
    HV_TRY_VOID(r.end_array());
    return h;
  }
  // The callback gets the index of the matched field, so both forms fill h through the same
  // read_field.
  HV_TRY_VOID(json::read_struct(r, kHeaderForm.shape(), [&](std::size_t i, Reader& rr) {
    return kHeaderForm.read_field(i, rr, h);
  }));
  return h;
}

// ---- Checks ------------------------------------------------------------------

bool grant_is_sound(const KeyGrant& g) noexcept {
  // The key count or mask is held to 1 through 7, so 0 and 8 are both refused. The length of enc
  // is exact, while sealed has only an upper limit.
  return g.enc.size() == 32 && g.keys >= 1 && g.keys <= 7 && g.sealed.size() <= kMaxGrantSealed;
}

// Only lower-case hex digits pass, so a given hash has a single accepted spelling.
bool is_genesis_text(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Has to be called directly after the failing system call, since a later call may overwrite errno.
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

bool grant_texts_are_utf8(const KeyGrant& g) noexcept { return is_valid_utf8(g.recipient); }

// JSON text is UTF-8: a text member that is not would give a document that
// every reader refuses.
bool texts_are_utf8(const VaultHeader& h) noexcept {
  if (!is_valid_utf8(h.format) || !is_valid_utf8(h.vaultId)) return false;
  if (h.genesis && !is_valid_utf8(*h.genesis)) return false;
  for (const auto& s : h.slots) {
    if (!is_valid_utf8(s.slotId) || !is_valid_utf8(s.staffId)) return false;
  }
  for (const auto& g : h.grants) {
    if (!grant_texts_are_utf8(g)) return false;
  }
  return !h.recovery || grant_texts_are_utf8(*h.recovery);
}

}  // namespace

// Checks the text members up front; the binary ones become base64, which is plain ASCII. Limits
// and version are not checked here: write_vault_header validates before it calls this.
Result<std::vector<std::uint8_t>> encode_vault_header(const VaultHeader& h) {
  if (!texts_are_utf8(h)) return hv::fail(StoreError::corrupt("cannot serialize header"));
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Writer::Style::Pretty);
  HV_TRY_VOID(json::write_form(w, kHeaderForm, h).map_error([](const json::JsonError&) {
    return StoreError::corrupt("cannot serialize header");
  }));
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Judges only the JSON and its members; the meaning of the values is left to
// validate_vault_header. The parser's detailed error is replaced by one general message.
Result<VaultHeader> decode_vault_header(std::string_view bytes) {
  auto h = json::read_document(bytes, read_header);
  if (!h) return hv::fail(StoreError::corrupt(kMalformed));
  return std::move(*h);
}

// Runs on both the read and the write path, so a header that breaks these rules is refused before
// it reaches the disk. The first rule broken decides the message, with format and version ahead of
// the contents.
Result<void> validate_vault_header(const VaultHeader& h) {
  if (h.format != kVaultHeaderFormat)
    return hv::fail(StoreError::corrupt("not a Halvorium vault header"));
  if (h.version != kVaultHeaderVersion) {
    return hv::fail(StoreError::corrupt("unsupported vault header version"));
  }
  if (h.slots.empty() || h.slots.size() > kMaxKeySlots) {
    return hv::fail(StoreError::corrupt("invalid number of key slots"));
  }
  if (h.grants.size() > kMaxKeyGrants) return hv::fail(StoreError::corrupt("malformed key grant"));
  for (const auto& g : h.grants) {
    if (!grant_is_sound(g)) return hv::fail(StoreError::corrupt("malformed key grant"));
  }
  if (h.recovery && !grant_is_sound(*h.recovery)) {
    return hv::fail(StoreError::corrupt("malformed key grant"));
  }
  if (h.genesis && !is_genesis_text(*h.genesis)) {
    return hv::fail(StoreError::corrupt("malformed genesis hash"));
  }
  return {};
}

Result<VaultHeader> read_vault_header_file(const fs::path& path) {
  HV_TRY(const hv::UniqueFd file, io(hv::open_file(path, O_RDONLY)));
  const int fd = file.get();
  struct stat st {};
  // The size is asked of the open descriptor, not of the path, so it belongs to the file being
  // read even if a rename replaces the path meanwhile.
  if (::fstat(fd, &st) != 0) return hv::fail(StoreError::io(last_error()));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxHeaderFileSize) {
    return hv::fail(StoreError::corrupt("vault header too large"));
  }
  // The buffer starts at the file's size (one byte over, to see the end)
  // and grows up to the limit only when the file grew meanwhile.
  std::string content;
  // For a file of 500 bytes the buffer has 501: the first full read leaves one byte free, and the
  // next returns 0 and ends the loop without growing the buffer.
  content.resize(
      std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kMaxHeaderFileSize));
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // Bounds the memory used: at the limit the loop ends even if the file has grown further.
      if (content.size() == kMaxHeaderFileSize) break;
      content.resize(std::min<std::size_t>(content.size() * 2, kMaxHeaderFileSize));
    }
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(StoreError::io(last_error()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Drops the unused tail, whose zero bytes would otherwise reach the JSON parser as text.
  content.resize(used);
  HV_TRY(VaultHeader header, decode_vault_header(content));
  HV_TRY_VOID(validate_vault_header(header));
  return header;
}

// Any failure of the primary, from a missing file to a broken rule, leads to the backup; the flag
// tells the caller which copy was used. If both fail, the primary's error is the one returned.
Result<LoadedVaultHeader> read_vault_header(const VaultPaths& paths) {
  auto primary = read_vault_header_file(paths.header);
  if (primary) return LoadedVaultHeader{std::move(*primary), false};
  auto backup = read_vault_header_file(paths.header_backup);
  if (backup) return LoadedVaultHeader{std::move(*backup), true};
  return hv::fail(std::move(primary).error());
}

Result<void> write_vault_header(const VaultPaths& paths, const VaultHeader& header) {
  HV_TRY_VOID(validate_vault_header(header));
  HV_TRY(const auto bytes, encode_vault_header(header));
  // A header the readers would refuse would lock every member out.
  if (bytes.size() > kMaxHeaderFileSize) {
    return hv::fail(StoreError::corrupt("vault header too large"));
  }
  // One file is replaced at a time, so a failure on the primary leaves the backup untouched. If
  // the second write fails, the caller gets an error although the primary already holds the new
  // header.
  HV_TRY_VOID(write_file_atomic(paths.dir, paths.header, bytes));
  return write_file_atomic(paths.dir, paths.header_backup, bytes);
}

// Compares the ids byte for byte and returns the first match. The index holds only until the list
// of slots changes.
std::optional<std::size_t> find_name_position(const std::vector<KeySlot>& slots,
                                              std::string_view slot_id) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].slotId == slot_id) return i;
  }
  return std::nullopt;
}

}  // namespace hv::store
