/*
 * Reads a package from a zip file or a folder into text files, kept with their bytes, and other
 * files, kept by name only. read_package picks the reader by what the path is. Both readers then
 * treat an entry alike: bring its name into "/" form, skip debris, check the path, sort it by
 * extension, and for texts enforce the total size and UTF-8. One refusal ends the whole read, and
 * nothing gathered so far is returned.
 */
#include "agent/app/market/package_walk.hpp"

#include <algorithm>
#include <system_error>
#include <variant>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/core/whole_file.hpp"
#include "agent/office/zip_package.hpp"
#include "agent/tools/dir_walk.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace agent::app::package_walk_detail {

using Outcome = std::expected<PackageContents, std::string>;

std::unexpected<std::string> refuse(std::string message) { return std::unexpected(std::move(message)); }

std::unexpected<std::string> too_many_entries() {
  return refuse("插件包超出大小上限：条目超过 " + std::to_string(kPackageMaxEntries) + " 个");
}

std::unexpected<std::string> too_much_text() {
  // Shifting right by 20 turns bytes into whole megabytes: 3145728 would show as 3.
  return refuse("插件包超出大小上限：文本内容合计超过 " + std::to_string(kPackageMaxTextBytes >> 20) + "MB");
}

// '\' → '/', every leading "./" and every trailing '/' removed.
std::string normalise_zip_name(std::string_view raw) {
  // Backslashes are replaced first so that the later steps see them as separators: ".\pkg\a.md"
  // becomes "./pkg/a.md" and then "pkg/a.md".
  std::string name(raw);
  std::ranges::replace(name, '\\', '/');
  std::string_view view = name;
  while (view.starts_with("./")) view.remove_prefix(2);
  while (view.ends_with('/')) view.remove_suffix(1);
  return std::string(view);
}

bool skipped_by_zip_walk(std::string_view name) {
  // Both patterns are nine characters long, so a shorter name can match neither. The folder is
  // recognised only at the start of the name, the suffix at any depth.
  return name.size() >= 9 && (name.starts_with("__MACOSX/") || name.ends_with(".DS_Store"));
}

// The name the walk goes on with, or "" for an entry it skips: a folder, an empty name, macOS
// debris.
std::string walked_zip_name(std::string_view raw) {
  // Judged on the raw name, because normalising strips the trailing slash and a folder would then
  // pass for a file.
  if (raw.ends_with('/') || raw.ends_with('\\')) return {};
  std::string name = normalise_zip_name(raw);
  if (skipped_by_zip_walk(name)) return {};
  return name;
}

// Whether the text entries of the archive declare more than the package bound in all, judged
// before anything is inflated.
bool declares_too_much_text(const office::ZipPackage& package, std::uint64_t count) {
  std::uint64_t declared = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto raw = package.entry_name(index);
    if (!raw || !is_package_text_path(walked_zip_name(*raw))) continue;
    // Capping each size at one byte over the bound keeps the sum from overflowing: with a bound of
    // 10, sizes 4 and 5000 add up to 4 + 11 = 15, which is already too much. An unknown size
    // counts as 0 here and is left to the limits of the actual read.
    declared += std::min(package.declared_size(index).value_or(0), kPackageMaxTextBytes + 1);
    if (declared > kPackageMaxTextBytes) return true;
  }
  return false;
}

// Compares whole segments, the last one included: "a/target/b" and a file named "target" are
// skipped, "targets/b" is not.
bool skipped_by_dir_walk(std::string_view relative) {
  std::size_t start = 0;
  while (start <= relative.size()) {
    // For the last segment find() returns npos, which is clipped to the length; the next start
    // then lies one past it and ends the loop.
    const std::size_t end = std::min(relative.find('/', start), relative.size());
    const std::string_view segment = relative.substr(start, end - start);
    if (segment == "node_modules" || segment == "target" || segment == ".git") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace agent::app::package_walk_detail

namespace agent::app {

namespace pwd = package_walk_detail;

// Gives the extension in lower case without its dot: "a/B.TAR.GZ" yields "gz". A name whose only
// dot is the first character, such as ".gitignore", has none, and neither has one that ends in a
// dot. Only ASCII letters are folded.
std::string package_file_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (component == "..") return {};
  const std::size_t dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(component.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension;
}

bool is_package_text_path(std::string_view path) {
  const std::string extension = package_file_extension(path);
  return !extension.empty() &&
         std::ranges::find(text_file_extensions, extension) != text_file_extensions.end();
}

std::expected<PackageContents, std::string> read_package_zip(const std::filesystem::path& zip) {
  auto package = office::ZipPackage::open_bare(zip);
  if (!package) {
    // Tells a file that could not be opened or read from one that is no usable zip archive.
    if (package.error().kind == base::ErrorKind::Io)
      return pwd::refuse("插件包打开失败：" + package.error().message);
    return pwd::refuse("无法读取 zip 包：" + package.error().message);
  }
  const std::uint64_t count = package->entry_count();
  // The count covers every entry of the archive, including folders and debris that the loop skips
  // later.
  if (count > kPackageMaxEntries) return pwd::too_many_entries();
  if (pwd::declares_too_much_text(*package, count)) return pwd::too_much_text();

  PackageContents contents;
  std::uint64_t text_bytes = 0;
  for (std::uint64_t index = 0; index < count; ++index) {
    auto raw = package->open_entry(index);
    if (!raw) {
      if (raw.error().kind == base::ErrorKind::InvalidInput)
        return pwd::refuse("zip 包已加密，暂不支持加密插件包");
      return pwd::refuse("zip 条目读取失败：" + raw.error().message);
    }
    std::string name = pwd::walked_zip_name(*raw);
    if (name.empty()) continue;
    // The normalised name is checked, since that is the one stored, and before sorting, so files
    // kept by name only have to pass too.
    if (auto checked = check_relative_entry_path(name); !checked) {
      return pwd::refuse("zip 内路径「" + name + "」非法：" + checked.error());
    }
    if (!is_package_text_path(name)) {
      contents.others.push_back(std::move(name));
      continue;
    }
    // Inflated no further than the entry declares: one that holds more is refused at the first
    // byte past its declared size.
    const std::uint64_t left = kPackageMaxTextBytes - text_bytes;
    const auto declared = package->declared_size(index);
    // The smaller limit wins: with 100 bytes left and 30 declared, the budget is 30. The tests
    // below need read() to return more than the budget when the entry holds more, or an excess
    // would go unnoticed.
    const std::uint64_t budget = declared ? std::min(left, *declared) : left;
    auto bytes = package->read(index, name, budget);
    if (!bytes) return pwd::refuse("zip 内文件「" + name + "」读取失败：" + bytes.error().message);
    if (declared && bytes->size() > *declared) {
      return pwd::refuse("zip 内文件「" + name + "」读取失败：解压后超过其声明的 " +
                         std::to_string(*declared) + " 字节（疑似 zip 炸弹，已拒读）");
    }
    // Reached with an excess when the declared size is larger than what is left, or unknown: 100
    // left, 200 declared and 101 read ends here.
    if (bytes->size() > left) return pwd::too_much_text();
    if (!base::is_valid_utf8(*bytes)) {
      return pwd::refuse("zip 内文件「" + name + "」不是 UTF-8 文本——插件包只收录文本文件");
    }
    // The test above keeps this sum within the bound, so the subtraction for the next entry cannot
    // wrap around.
    text_bytes += bytes->size();
    // Names that normalise alike, such as "a.md" and "./a.md", share one key; the later entry
    // replaces the earlier, though both count towards the total.
    contents.texts.insert_or_assign(std::move(name), std::move(*bytes));
  }
  return contents;
}

std::expected<PackageContents, std::string> read_package_dir(const std::filesystem::path& root) {
  tools::WalkOptions options;
  options.min_depth = 1;
  options.follow_links = false;
  options.prune_dir = [](const std::string& name) {
    return name == "node_modules" || name == "target" || name == ".git";
  };
  tools::DirWalk walk(root.string(), std::move(options));

  PackageContents contents;
  std::size_t entries = 0;
  std::uint64_t text_bytes = 0;
  while (auto item = walk.next()) {
    if (const auto* failure = std::get_if<tools::WalkFailure>(&*item)) {
      return pwd::refuse("插件目录遍历失败：" + failure->message);
    }
    const auto& entry = std::get<tools::WalkEntry>(*item);
    // Counted before the file test, so folders and links use up the limit as well.
    if (++entries > kPackageMaxEntries) return pwd::too_many_entries();
    if (!entry.is_file || entry.is_link) continue;
    std::string relative = entry.relative;
    std::ranges::replace(relative, '\\', '/');
    // Looks at the file's own name too, so a plain file called "target" is left out along with
    // folders of that name.
    if (pwd::skipped_by_dir_walk(relative)) continue;
    if (auto checked = check_relative_entry_path(relative); !checked) {
      return pwd::refuse("目录内路径「" + relative + "」非法：" + checked.error());
    }
    if (!is_package_text_path(relative)) {
      contents.others.push_back(std::move(relative));
      continue;
    }
    const std::uint64_t budget = kPackageMaxTextBytes - text_bytes;
    // Not through a link, never waiting on a FIFO, and only as far as the bound needs.
    auto head = read_regular_file_head(entry.path, budget + 1, false);
    if (!head) {
      return pwd::refuse("目录内文件「" + relative + "」读取失败：" + base::os_error_text(head.error()));
    }
    // The extra byte requested above tells a file that just fits from one that is too long: with
    // 10 bytes left, 10 read pass and 11 are refused. With none left, an empty file still passes.
    if (head->bytes.size() > budget) return pwd::too_much_text();
    if (!base::is_valid_utf8(head->bytes)) {
      return pwd::refuse("目录内文件「" + relative + "」不是 UTF-8 文本——插件包只收录文本文件");
    }
    text_bytes += head->bytes.size();
    contents.texts.insert_or_assign(std::move(relative), std::move(head->bytes));
  }
  return contents;
}

std::expected<PackageContents, std::string> read_package(const std::filesystem::path& path,
                                                         PackageKind kind) {
  const bool expert = kind == PackageKind::Expert;
  std::error_code error;
  // This overload reports failure through the error code and does not throw. It follows links, so
  // a link to a folder is read as that folder.
  const auto status = std::filesystem::status(path, error);
  if (error) {
    return pwd::refuse(std::string(expert ? "专家包" : "插件包") + "不存在或不可读：" + path.string() + "（" +
                       base::os_error_text(error.value()) + "）");
  }
  pwd::Outcome contents;
  if (std::filesystem::is_directory(status)) {
    contents = read_package_dir(path);
  } else {
    // The extension is already in lower case, so "Pack.ZIP" is accepted.
    if (package_file_extension(path.filename().string()) != "zip") {
      return pwd::refuse(expert ? "请选择 zip 格式的专家包" : "请选择 zip 格式的插件包");
    }
    contents = read_package_zip(path);
  }
  // A failed read skips this test and keeps its own message. A package holding only non-text files
  // is not empty, but one with nothing except folders or skipped entries is.
  if (contents && contents->texts.empty() && contents->others.empty()) {
    return pwd::refuse(expert ? "专家包是空的" : "插件包是空的");
  }
  return contents;
}

}  // namespace agent::app
