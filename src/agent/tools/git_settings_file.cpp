#include "agent/tools/git_settings_file.hpp"

#include "base/stored_file.hpp"

namespace agent::git_settings_file_detail {

// git's own classes of bytes (ASCII only, whatever the locale).
bool space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool key_char(int c) { return alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }

// The bytes of the file as git's parser takes them: a CR before an LF is dropped, and the end of
// the file reads as one LF more, after which `eof` holds.
class Bytes {
 public:
  explicit Bytes(std::string_view text) : text_(text) {}

  int next() {
    if (at_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') {
      ++at_;
      c = '\n';
    }
    if (c == '\n') ++line_;
    return c;
  }
  bool eof() const { return eof_; }
  std::size_t line() const { return line_; }
  void skip(std::size_t n) { at_ += n; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t line_ = 1;
  bool eof_ = false;
};

// A section header's quoted subsection, after the blank that ended the section's name.
bool subsection(Bytes& in, std::string& name, int c) {
  do {
    if (c == '\n') return false;
    c = in.next();
  } while (space(c));
  if (c != '"') return false;
  name += '.';
  for (;;) {
    c = in.next();
    if (c == '\n') return false;
    if (c == '"') break;
    if (c == '\\') {
      c = in.next();
      if (c == '\n') return false;
    }
    name += static_cast<char>(c);
  }
  return in.next() == ']';
}

// A section header after its "[": the section's name in lower case, then "." and the subsection
// when it has one (the old "[section.subsection]" form is lowered whole, as git lowers it).
bool section_header(Bytes& in, std::string& name) {
  for (;;) {
    const int c = in.next();
    if (in.eof()) return false;
    if (c == ']') return true;
    if (space(c)) return subsection(in, name, c);
    if (!key_char(c) && c != '.') return false;
    name += lower(c);
  }
}

// A value after its "=", up to the end of its last line: quotes, escapes and lines continued by a
// backslash as git reads them. False where git refuses the value.
bool value(Bytes& in) {
  bool quote = false;
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') return !quote;
    if (comment) continue;
    if (space(c) && !quote) continue;
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    if (c == '\\') {
      c = in.next();
      if (c == '\n') continue;  // the value goes on on the next line
      if (c != 't' && c != 'b' && c != 'n' && c != '\\' && c != '"') return false;
      continue;
    }
    if (c == '"') quote = !quote;
  }
}

// Whether a key of the section `section` includes a file: the key "path" in a section whose name
// is include or includeif (its subsection, if any, after the first ".").
bool includes_file(const std::string& section, const std::string& key) {
  if (key != "path") return false;
  const std::string_view name = std::string_view(section).substr(0, section.find('.'));
  return name == "include" || name == "includeif";
}

}  // namespace agent::git_settings_file_detail

namespace agent {

namespace gsfd = git_settings_file_detail;

std::expected<std::optional<std::string>, std::size_t> git_settings_include(std::string_view text) {
  gsfd::Bytes in(text);
  // A byte-order mark is skipped; a part of one is refused, as git refuses it.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) {
    in.skip(kBom.size());
  } else if (!text.empty() && text.front() == kBom.front()) {
    return std::unexpected(std::size_t{1});
  }
  std::string section;
  bool comment = false;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (in.eof()) return std::nullopt;
      comment = false;
      continue;
    }
    if (comment || gsfd::space(c)) continue;
    if (c == '#' || c == ';') {
      comment = true;
      continue;
    }
    if (c == '[') {
      const std::size_t line = in.line();
      section.clear();
      if (!gsfd::section_header(in, section) || section.empty()) return std::unexpected(line);
      continue;
    }
    if (!gsfd::alpha(c)) return std::unexpected(in.line());
    std::string key(1, gsfd::lower(c));
    for (;;) {
      c = in.next();
      if (in.eof() || !gsfd::key_char(c)) break;
      key += gsfd::lower(c);
    }
    while (c == ' ' || c == '\t') c = in.next();
    const std::size_t line = in.line();
    if (c != '\n' && (c != '=' || !gsfd::value(in))) return std::unexpected(line);
    if (gsfd::includes_file(section, key)) return section + "." + key;
  }
}

std::optional<std::string> git_settings_file_refusal(const std::filesystem::path& file) {
  const std::string name = file.string();
  // Only a plain file is read (a FIFO would block, a device would not end); a file of more than
  // kGitSettingsFileMax bytes is refused rather than read in part.
  auto read = base::read_stored_file(file, kGitSettingsFileMax);
  if (!read) {
    if (read.error().kind == base::ErrorKind::Parse)
      return "git: 仓库设置 " + name + " 过大，无法逐一检查，已拒绝执行";
    return "git: 无法读取仓库设置 " + name + "，已拒绝执行";
  }
  if (!*read) return std::nullopt;
  const std::string& text = **read;
  const auto found = git_settings_include(text);
  if (!found)
    return "git: 仓库设置 " + name + " 第 " + std::to_string(found.error()) + " 行无法解读，已拒绝执行";
  if (*found) {
    return "git: 仓库设置 " + name + " 用 " + **found +
           " 引入了另一个配置文件；git 的每个进程会各自找到并读取它，调用之前无法审定，已拒绝执行"
           "（要引入的设置可放进用户自己的全局设置）";
  }
  return std::nullopt;
}

}  // namespace agent
