// The zip walk of package import on any bytes: a package either reads, with every kept path passing
// the entry path rule, every text valid UTF-8 and the text bound kept, or is refused with a message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/market/package_walk.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"

namespace {

// One scratch file per process, rewritten for every input.
const std::string& scratch_path() {
  static const std::string path = [] {
    std::string pattern = "/tmp/tv-fuzz-package-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) std::abort();
    ::close(fd);
    std::atexit([] { ::unlink(scratch_path().c_str()); });
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = scratch_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  auto contents = agent::app::read_package_zip(path);
  if (!contents) {
    fuzz::require(!contents.error().empty(), "a refusal has a message");
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& [name, text] : contents->texts) {
    fuzz::require(agent::app::check_relative_entry_path(name).has_value(), "a kept path passes the rule");
    fuzz::require(agent::app::is_package_text_path(name), "only text paths are read");
    fuzz::require(base::is_valid_utf8(text), "a kept text is UTF-8");
    total += text.size();
  }
  fuzz::require(total <= agent::app::kPackageMaxTextBytes, "the text bound holds");
  for (const auto& name : contents->others) {
    fuzz::require(agent::app::check_relative_entry_path(name).has_value(), "an other path passes the rule");
  }
  return 0;
}
