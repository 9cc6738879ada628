#pragma once
// Reading and writing a whole file in a test: the bytes as they are, no text conversion. A file
// that cannot be read reads as empty. Every library's tests use these.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace hv::test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents with `bytes` (creating it when missing).
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace hv::test_support
