// A fresh data directory per test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "base/bytes.hpp"
#include "support/temp_dir.hpp"

namespace vault_testing {

using TempDataDir = test_support::TempDir;

// Replaces former content. The folder must exist already, since ofstream creates none.
inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Writes by explicit size, so zero bytes inside the content are kept.
inline void write_file(const std::filesystem::path& path, const base::Bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

// Stream-buffer iterators skip no whitespace; a file that cannot be opened reads as an empty
// string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vault_testing
