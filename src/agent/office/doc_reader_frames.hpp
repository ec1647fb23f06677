// The reader child's answer on its pipe, as the child writes it and this process reads it: a run
// of frames, each a tag byte, the body's length (8 bytes, little-endian) and the body. A read ends
// with one final frame: 'T' (text), 'D' (after the 'P' pages), 'J' (a structured reading as JSON
// text), 'E' (the reader's failure) or 'M' (an allocation failed: the document needs more memory
// than the child may have; empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::office::doc_reader_detail {

constexpr char kTextFrame = 'T';
constexpr char kPageFrame = 'P';
constexpr char kPagesDone = 'D';
constexpr char kJsonFrame = 'J';
constexpr char kErrorFrame = 'E';
constexpr char kMemoryFrame = 'M';
constexpr std::size_t kHeaderBytes = 9;
constexpr std::uint64_t kErrorFrameCap = 65'536;

inline void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

inline std::uint64_t get_u64(std::string_view bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  return value;
}

// Whether main() has called serve_doc_reader, that is whether this executable can be its own
// reader child.
bool serves_doc_reads();

}  // namespace agent::office::doc_reader_detail
