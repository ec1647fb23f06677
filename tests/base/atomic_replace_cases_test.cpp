// Atomic replace of settings files: the cases the agent's stored files rely on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(AtomicReplaceCases, NamesEmptyContentAndMissingParents) {
  const fs::path dir = fs::temp_directory_path() / ("tv_atomic_cases_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "config");

  // Consecutive tickets name the temporary files of one target apart.
  const std::uint64_t n = atomic_file_detail::take_ticket();
  EXPECT_EQ(atomic_file_detail::temp_path_for("config/hooks.json", 4242, n),
            fs::path("config") / (".hooks.json.4242." + std::to_string(n) + ".tmp"));
  EXPECT_EQ(atomic_file_detail::temp_path_for("config/hooks.json", 4242, n + 1),
            fs::path("config") / (".hooks.json.4242." + std::to_string(n + 1) + ".tmp"));
  EXPECT_EQ(atomic_file_detail::temp_path_for("hooks.json", 4242, 7), fs::path(".hooks.json.4242.7.tmp"));
  EXPECT_EQ(atomic_file_detail::temp_path_for("config/..", 4242, 7), fs::path("config") / ".data.4242.7.tmp");

  // Empty content makes an empty file.
  ASSERT_TRUE(write_atomic(dir / "config" / "hooks.json", as_bytes("{}")));
  ASSERT_TRUE(write_atomic(dir / "config" / "hooks.json", ByteView{}));
  EXPECT_EQ(fs::file_size(dir / "config" / "hooks.json"), 0u);

  // No directory is made: the system's text alone, and nothing left behind.
  auto missing = write_atomic(dir / "absent" / "x.json", as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
  EXPECT_EQ(missing.error().text(), os_error_text(ENOENT));
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "config"), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace base
