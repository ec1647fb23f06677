// Whole files for test fixtures: written with their parent directories, read back as bytes.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace test_support {

// Replaces the file (or adds to its end), creating its parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view text, bool append = false) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The file's bytes; empty when it cannot be read or is no regular file (a FIFO would hold the
// test for good).
inline std::string read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a FIFO's writer sends until it closes its end; waits for a writer to come.
inline std::string read_fifo(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a reader of stored files may meet in a file's place: none of them is a file to read, and a
// reader that does not ask first waits on the FIFO for good, reads the link without end, fails
// on the folder and the socket with the system's words.
enum class NotAFile { Fifo, LinkToDevZero, Folder, Socket };
inline constexpr NotAFile kNotAFileKinds[] = {NotAFile::Fifo, NotAFile::LinkToDevZero, NotAFile::Folder,
                                              NotAFile::Socket};

inline const char* not_a_file_name(NotAFile kind) {
  switch (kind) {
    case NotAFile::Fifo:
      return "a FIFO";
    case NotAFile::LinkToDevZero:
      return "a link to /dev/zero";
    case NotAFile::Folder:
      return "a folder";
    case NotAFile::Socket:
      return "a Unix socket";
  }
  return "?";
}

// Puts `kind` at `path`, creating its parent directories; false when that failed. A folder holds
// a file "inside.txt"; a socket is bound and closed, its name left in place.
inline bool plant_not_a_file(const std::filesystem::path& path, NotAFile kind) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  switch (kind) {
    case NotAFile::Fifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case NotAFile::LinkToDevZero:
      std::filesystem::create_symlink("/dev/zero", path, ec);
      return !ec;
    case NotAFile::Folder:
      write_file(path / "inside.txt", "the user's own file");
      return std::filesystem::is_regular_file(path / "inside.txt", ec);
    case NotAFile::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof(address.sun_path)) return false;
      std::memcpy(address.sun_path, path.c_str(), path.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      ::close(fd);
      return bound;
    }
  }
  return false;
}

}  // namespace test_support
