#include "app/local_store/media_paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "app/local_store/store_keys.hpp"
#include "base/lossy_utf8.hpp"
#include "base/os_error.hpp"
#include "base/text_filters.hpp"
#include "base/utf8.hpp"

namespace app::local_store {

namespace media_paths_detail {

// Length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace media_paths_detail

base::Result<std::filesystem::path> media_cache_dir(const std::filesystem::path& data_dir) {
  const auto dir = data_dir / kMediaCacheDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::os_error(ec));
  return dir;
}

std::filesystem::path downloads_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path base =
      (home && *home && base::is_valid_utf8(home)) ? std::filesystem::path(home) : "/tmp";
  const auto candidate = base / "Downloads";
  std::error_code ec;
  if (std::filesystem::is_directory(candidate, ec)) return candidate;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

std::string sanitize_file_name(std::string_view name) {
  // Read as text first, as names are: a byte that is no UTF-8 (a surrogate encoded as if it were a
  // character among them) becomes U+FFFD. Then a storm of marks is cut, before the joiners are
  // judged by what stands on either side of them, and what reorders or hides the text goes: a name
  // must read on the page as it lands on disk.
  const std::string text = base::lossy_utf8(base::as_bytes(name));
  const std::string replaced = base::keep_filename_chars(base::drop_unseen_chars(base::keep_few_marks(text)));
  // Blanks and leading dots go together, so that a name of dots and blanks leaves nothing.
  std::string_view rest = replaced;
  for (std::size_t before = rest.size() + 1; rest.size() != before;) {
    before = rest.size();
    rest = trim_unicode_space(rest);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  }
  if (rest.empty()) return kDefaultFileName;
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < rest.size() && chars < kMaxFileNameChars) {
    const std::size_t next =
        end + std::min(media_paths_detail::sequence_length(static_cast<unsigned char>(rest[end])),
                       rest.size() - end);
    // A longer name could not be created: 120 characters of Chinese are 360 bytes.
    if (next > kMaxFileNameBytes) break;
    end = next;
    ++chars;
  }
  return std::string(rest.substr(0, end));
}

std::filesystem::path unique_file_path(const std::filesystem::path& dir, std::string_view name) {
  const auto first = dir / name;
  if (!media_paths_detail::exists_no_follow(first)) return first;
  std::string stem(name);
  std::string ext;
  bool has_ext = false;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = std::string(name.substr(0, dot));
    ext = std::string(name.substr(dot + 1));
    has_ext = true;
  }
  if (stem.empty() || !base::is_valid_utf8(stem)) stem = kDefaultFileName;
  for (int i = 2; i <= kMaxFileNameNumber; ++i) {
    std::string candidate = stem + " " + std::to_string(i);
    if (has_ext) candidate += "." + ext;
    if (!media_paths_detail::exists_no_follow(dir / candidate)) return dir / candidate;
  }
  return dir / (std::string(name) + ".new");
}

bool path_is_within(const std::filesystem::path& dir, const std::filesystem::path& path) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return false;
  const auto target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace app::local_store
