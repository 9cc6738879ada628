/*
 * Encodes a label and a run of fields into one byte buffer. Integers are big-endian at a fixed
 * width, byte strings carry an eight-byte length, and optional values start with a presence byte,
 * so neighbouring fields cannot run into each other. The appenders return the writer, so calls can
 * be chained.
 */
#include <hv/crypto/transcript.hpp>

namespace hv::crypto {
namespace {

// For 0x01020304 and width 4 the shifts are 24, 16, 8 and 0, giving 01 02 03 04.
void put_be(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

CanonicalWriter::CanonicalWriter(std::string_view label) {
  m_buf.reserve(kInitialCapacity);
  append_bytes(as_bytes(label));
}

CanonicalWriter& CanonicalWriter::append_bytes(ByteView bytes) {
  put_be(m_buf, bytes.size(), 8);
  m_buf.insert(m_buf.end(), bytes.begin(), bytes.end());
  return *this;
}

CanonicalWriter& CanonicalWriter::append_u8(std::uint8_t value) {
  m_buf.push_back(value);
  return *this;
}

CanonicalWriter& CanonicalWriter::append_u32(std::uint32_t value) {
  put_be(m_buf, value, 4);
  return *this;
}

CanonicalWriter& CanonicalWriter::append_u64(std::uint64_t value) {
  put_be(m_buf, value, 8);
  return *this;
}

CanonicalWriter& CanonicalWriter::append_opt_bytes(std::optional<ByteView> bytes) {
  // Absent is a lone 0, while present but empty is 1 and eight zero bytes, so the two differ.
  if (!bytes) return append_u8(0);
  append_u8(1);
  return append_bytes(*bytes);
}

CanonicalWriter& CanonicalWriter::append_opt_text(const std::optional<std::string>& text) {
  if (!text) return append_opt_bytes(std::nullopt);
  return append_opt_bytes(as_bytes(*text));
}

// No length is written, so the caller must make the boundary clear by other means.
CanonicalWriter& CanonicalWriter::append_raw(ByteView bytes) {
  m_buf.insert(m_buf.end(), bytes.begin(), bytes.end());
  return *this;
}

CanonicalWriter begin_canonical(std::string_view label) { return CanonicalWriter(label); }

}  // namespace hv::crypto
