#include <hv/base/base64.hpp>
#include <hv/json/json.hpp>
#include <hv/store/header.hpp>

#include "sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <array>

namespace hv::store {

namespace {

namespace fs = std::filesystem;
using json::Reader;

constexpr std::string_view kMalformed = "malformed vault header";

// ---- Writing -----------------------------------------------------------------

void write_bytes(json::Writer& w, std::string_view key, const std::vector<std::uint8_t>& bytes) {
  w.key(key);
  w.string_value(base64_encode(bytes));
}

void write_grant(json::Writer& w, const KeyGrant& g) {
  w.begin_object();
  w.key("recipient");
  w.string_value(g.recipient);
  w.key("keys");
  w.u64_value(g.keys);
  write_bytes(w, "enc", g.enc);
  write_bytes(w, "sealed", g.sealed);
  w.end_object();
}

void write_slot(json::Writer& w, const KeySlot& s) {
  w.begin_object();
  w.key("slotId");
  w.string_value(s.slotId);
  w.key("staffId");
  w.string_value(s.staffId);
  w.key("kdf");
  w.begin_object();
  w.key("memoryKib");
  w.u64_value(s.kdf.memory_kib);
  w.key("iterations");
  w.u64_value(s.kdf.iterations);
  w.key("parallelism");
  w.u64_value(s.kdf.parallelism);
  w.end_object();
  write_bytes(w, "salt", s.salt);
  write_bytes(w, "sealed", s.sealed);
  w.end_object();
}

// ---- Reading -----------------------------------------------------------------

json::Result<std::vector<std::uint8_t>> read_base64(Reader& r) {
  const std::size_t at = r.position();
  HV_TRY(const std::string text, json::read_json_string(r));
  auto bytes = base64_decode_strict(text);
  if (!bytes) return hv::fail(r.error_at(at, json::custom_error("invalid base64")));
  return std::move(*bytes);
}

json::Result<std::uint8_t> read_u8(Reader& r) {
  const std::size_t at = r.position();
  HV_TRY(const std::uint32_t v, json::read_json_u32(r));
  if (v > 0xFF) {
    return hv::fail(r.error_at(at, json::invalid_value("integer", "u8")));
  }
  return static_cast<std::uint8_t>(v);
}

constexpr json::FieldShape kKdfFields[] = {{"memoryKib"}, {"iterations"}, {"parallelism"}};
constexpr json::StructShape kKdfShape{"SlotKdf", kKdfFields};

json::Result<SlotKdf> read_kdf(Reader& r) {
  SlotKdf k;
  HV_TRY_VOID(json::read_struct(r, kKdfShape, [&](std::size_t i, Reader& rr) -> json::Result<void> {
    HV_TRY(const std::uint32_t v, json::read_json_u32(rr));
    (i == 0 ? k.memory_kib : i == 1 ? k.iterations : k.parallelism) = v;
    return {};
  }));
  return k;
}

constexpr json::FieldShape kSlotFields[] = {{"slotId"}, {"staffId"}, {"kdf"}, {"salt"}, {"sealed"}};
constexpr json::StructShape kSlotShape{"KeySlot", kSlotFields};

json::Result<KeySlot> read_slot(Reader& r) {
  KeySlot s;
  HV_TRY_VOID(json::read_struct(r, kSlotShape, [&](std::size_t i, Reader& rr) -> json::Result<void> {
    switch (i) {
      case 0: {
        HV_TRY(s.slotId, json::read_json_string(rr));
        return {};
      }
      case 1: {
        HV_TRY(s.staffId, json::read_json_string(rr));
        return {};
      }
      case 2: {
        HV_TRY(s.kdf, read_kdf(rr));
        return {};
      }
      case 3: {
        HV_TRY(s.salt, read_base64(rr));
        return {};
      }
      default: {
        HV_TRY(s.sealed, read_base64(rr));
        return {};
      }
    }
  }));
  return s;
}

constexpr json::FieldShape kGrantFields[] = {{"recipient"}, {"keys"}, {"enc"}, {"sealed"}};
constexpr json::StructShape kGrantShape{"KeyGrant", kGrantFields};

json::Result<KeyGrant> read_grant(Reader& r) {
  KeyGrant g;
  HV_TRY_VOID(
      json::read_struct(r, kGrantShape, [&](std::size_t i, Reader& rr) -> json::Result<void> {
        switch (i) {
          case 0: {
            HV_TRY(g.recipient, json::read_json_string(rr));
            return {};
          }
          case 1: {
            HV_TRY(g.keys, read_u8(rr));
            return {};
          }
          case 2: {
            HV_TRY(g.enc, read_base64(rr));
            return {};
          }
          default: {
            HV_TRY(g.sealed, read_base64(rr));
            return {};
          }
        }
      }));
  return g;
}

constexpr json::FieldShape kHeaderFields[] = {
    {"format"}, {"version"}, {"vaultId"},       {"genesis", false}, {"generation"},
    {"demo"},   {"slots"},   {"grants", false}, {"recovery", false}};
constexpr json::StructShape kHeaderShape{"VaultHeader", kHeaderFields};
constexpr std::size_t kHeaderRequiredInArray = 7;  // grants and recovery may be left off

json::Result<void> read_header_field(VaultHeader& h, std::size_t i, Reader& r) {
  switch (i) {
    case 0: {
      HV_TRY(h.format, json::read_json_string(r));
      return {};
    }
    case 1: {
      HV_TRY(h.version, json::read_json_u32(r));
      return {};
    }
    case 2: {
      HV_TRY(h.vaultId, json::read_json_string(r));
      return {};
    }
    case 3: {
      HV_TRY(h.genesis, json::read_json_optional_string(r));
      return {};
    }
    case 4: {
      HV_TRY(h.generation, json::read_json_u64(r));
      return {};
    }
    case 5: {
      HV_TRY(h.demo, json::read_json_bool(r));
      return {};
    }
    case 6: {
      HV_TRY(h.slots, json::read_json_list(r, read_slot));
      return {};
    }
    case 7: {
      HV_TRY(h.grants, json::read_json_list(r, read_grant));
      return {};
    }
    default: {
      HV_TRY(h.recovery, json::read_json_optional(r, read_grant));
      return {};
    }
  }
}

json::Result<VaultHeader> read_header(Reader& r) {
  VaultHeader h;
  h.format.clear();
  h.version = 0;
  if (r.peek() == '[') {
    // The array form, in which the trailing grants and recovery may be left
    // off.
    HV_TRY_VOID(r.enter('['));
    bool first = true;
    for (std::size_t i = 0; i < std::size(kHeaderFields); ++i) {
      HV_TRY(const bool more, r.next_element(first));
      if (!more) {
        if (i >= kHeaderRequiredInArray) return h;
        return hv::fail(r.error(json::invalid_length(
            i, json::struct_length_expectation(kHeaderShape.name, std::size(kHeaderFields)))));
      }
      HV_TRY_VOID(read_header_field(h, i, r));
    }
    HV_TRY_VOID(r.end_array());
    return h;
  }
  HV_TRY_VOID(json::read_struct(
      r, kHeaderShape, [&](std::size_t i, Reader& rr) { return read_header_field(h, i, rr); }));
  return h;
}

// ---- Checks ------------------------------------------------------------------

bool grant_is_sound(const KeyGrant& g) noexcept {
  return g.enc.size() == 32 && g.keys >= 1 && g.keys <= 7 && g.sealed.size() <= kMaxGrantSealed;
}

bool is_genesis_text(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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

Result<std::vector<std::uint8_t>> encode_vault_header(const VaultHeader& h) {
  if (!texts_are_utf8(h)) return hv::fail(StoreError::corrupt("cannot serialize header"));
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("format");
  w.string_value(h.format);
  w.key("version");
  w.u64_value(h.version);
  w.key("vaultId");
  w.string_value(h.vaultId);
  if (h.genesis) {
    w.key("genesis");
    w.string_value(*h.genesis);
  }
  w.key("generation");
  w.u64_value(h.generation);
  w.key("demo");
  w.bool_value(h.demo);
  w.key("slots");
  w.begin_array();
  for (const auto& s : h.slots) write_slot(w, s);
  w.end_array();
  if (!h.grants.empty()) {
    w.key("grants");
    w.begin_array();
    for (const auto& g : h.grants) write_grant(w, g);
    w.end_array();
  }
  if (h.recovery) {
    w.key("recovery");
    write_grant(w, *h.recovery);
  }
  w.end_object();
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

Result<VaultHeader> decode_vault_header(std::string_view bytes) {
  auto h = json::read_document(bytes, read_header);
  if (!h) return hv::fail(StoreError::corrupt(kMalformed));
  return std::move(*h);
}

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return hv::fail(StoreError::io(last_error()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return hv::fail(StoreError::io(last_error()));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxHeaderFileSize) {
    return hv::fail(StoreError::corrupt("vault header too large"));
  }
  std::string content;
  content.resize(kMaxHeaderFileSize);
  std::size_t used = 0;
  while (used < content.size()) {
    const ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hv::fail(StoreError::io(last_error()));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  HV_TRY(VaultHeader header, decode_vault_header(content));
  HV_TRY_VOID(validate_vault_header(header));
  return header;
}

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
  HV_TRY_VOID(write_file_atomic(paths.dir, paths.header, bytes));
  return write_file_atomic(paths.dir, paths.header_backup, bytes);
}

std::optional<std::size_t> find_name_position(const std::vector<KeySlot>& slots,
                                              std::string_view slot_id) {
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].slotId == slot_id) return i;
  }
  return std::nullopt;
}

}  // namespace hv::store
