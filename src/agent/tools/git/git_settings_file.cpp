#include "agent/tools/git/git_settings_file.hpp"

#include <cstdio>
#include <functional>

#include "base/stored_file.hpp"
#include "base/utf8.hpp"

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
// backslash as git reads them, kept in `out` when there is one (blanks outside quotes joined into
// one blank each between words, dropped at both ends). False where git refuses the value.
bool value(Bytes& in, std::string* out) {
  bool quote = false;
  bool comment = false;
  std::size_t blanks = 0;
  std::size_t length = 0;
  const auto add = [&](int c) {
    if (out != nullptr) {
      out->append(blanks, ' ');
      *out += static_cast<char>(c);
    }
    blanks = 0;
    ++length;
  };
  for (;;) {
    int c = in.next();
    if (c == '\n') return !quote;
    if (comment) continue;
    if (space(c) && !quote) {
      if (length > 0) ++blanks;
      continue;
    }
    if (!quote && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    if (c == '\\') {
      c = in.next();
      if (c == '\n') continue;  // the value goes on on the next line
      switch (c) {
        case 't':
          add('\t');
          break;
        case 'b':
          add('\b');
          break;
        case 'n':
          add('\n');
          break;
        case '\\':
        case '"':
          add(c);
          break;
        default:
          return false;
      }
      continue;
    }
    if (c == '"') {
      // Blanks before a quote stay, as git keeps them.
      if (out != nullptr) out->append(blanks, ' ');
      length += blanks;
      blanks = 0;
      quote = !quote;
      continue;
    }
    add(c);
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

std::expected<void, std::size_t> git_settings_visit_entries(
    std::string_view text, const std::function<bool(const GitSettingsEntry&)>& visit) {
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
      if (in.eof()) return {};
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
    GitSettingsEntry entry{section, std::string(1, gsfd::lower(c)), std::nullopt};
    for (;;) {
      c = in.next();
      if (in.eof() || !gsfd::key_char(c)) break;
      entry.name += gsfd::lower(c);
    }
    while (c == ' ' || c == '\t') c = in.next();
    const std::size_t line = in.line();
    if (c != '\n') {
      if (c != '=' || !gsfd::value(in, &entry.value.emplace())) return std::unexpected(line);
    }
    if (visit(entry)) return {};
  }
}

std::expected<void, std::size_t> git_settings_visit_includes(
    std::string_view text, const std::function<bool(const GitSettingsInclude&)>& visit) {
  return git_settings_visit_entries(text, [&visit](const GitSettingsEntry& entry) {
    if (!gsfd::includes_file(entry.section, entry.name)) return false;
    return visit(GitSettingsInclude{entry.section + "." + entry.name, entry.value.value_or("")});
  });
}

std::string git_settings_text(const std::vector<GitSettingsEntry>& entries) {
  // Backslash, quote and the escapes git reads back; every other byte stands as it is.
  const auto quoted = [](std::string_view text, bool escapes) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\\' || c == '"') {
        out += '\\';
      } else if (escapes && (c == '\n' || c == '\t' || c == '\b')) {
        out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\b";
        continue;
      }
      out += c;
    }
    return out + "\"";
  };
  std::string out;
  const std::string* open = nullptr;
  for (const auto& entry : entries) {
    if (open == nullptr || *open != entry.section) {
      const std::size_t dot = entry.section.find('.');
      out += "[" + entry.section.substr(0, dot);
      if (dot != std::string::npos)
        out += " " + quoted(std::string_view(entry.section).substr(dot + 1), false);
      out += "]\n";
      open = &entry.section;
    }
    out += "\t" + entry.name;
    if (entry.value) out += " = " + quoted(*entry.value, true);
    out += "\n";
  }
  return out;
}

std::expected<std::optional<std::string>, std::size_t> git_settings_include(std::string_view text) {
  std::optional<std::string> first;
  auto parsed = git_settings_visit_includes(text, [&first](const GitSettingsInclude& found) {
    first = found.key;
    return true;
  });
  if (!parsed) return std::unexpected(parsed.error());
  return first;
}

namespace {

// How a refusal names a file of settings: the repository's own, or the user's own that lies in the
// workspace.
std::string settings_name(GitSettingsOwner owner) {
  return owner == GitSettingsOwner::Repository ? "仓库设置 " : "工作区之中的用户设置 ";
}

}  // namespace

std::expected<std::optional<std::string>, std::string> git_settings_file_text(
    const std::filesystem::path& file, GitSettingsOwner owner) {
  const std::string name = settings_name(owner) + file.string();
  // Only a plain file is read (a FIFO would block, a device would not end); a file of more than
  // kGitSettingsFileMax bytes is refused rather than read in part.
  auto read = base::read_stored_file(file, kGitSettingsFileMax);
  if (!read) {
    if (read.error().kind == base::ErrorKind::Parse)
      return std::unexpected("git: " + name + " 过大，无法逐一检查，已拒绝执行");
    return std::unexpected("git: 无法读取" + name + "，已拒绝执行");
  }
  return std::move(*read);
}

std::optional<std::string> git_settings_text_refusal(const std::filesystem::path& file, std::string_view text,
                                                     GitSettingsOwner owner) {
  const std::string name = settings_name(owner) + file.string();
  const auto found = git_settings_include(text);
  if (!found) return "git: " + name + " 第 " + std::to_string(found.error()) + " 行无法解读，已拒绝执行";
  if (!*found) return std::nullopt;
  return "git: " + name + " 用 " + **found +
         " 引入了另一个配置文件；git 的每个进程会各自找到并读取它，调用之前无法审定，已拒绝执行" +
         (owner == GitSettingsOwner::Repository ? "（要引入的设置可放进用户自己的全局设置）"
                                                : "（要引入的设置可放进工作区之外的用户设置）");
}

std::optional<std::string> git_settings_file_refusal(const std::filesystem::path& file) {
  auto text = git_settings_file_text(file, GitSettingsOwner::Repository);
  if (!text) return text.error();
  if (!*text) return std::nullopt;
  return git_settings_text_refusal(file, **text, GitSettingsOwner::Repository);
}

std::string git_shown_subsection(std::string_view sub, std::size_t limit) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t shown = 0; at < sub.size() && shown < limit; ++shown) {
    const auto [c, length] = base::utf8_detail::decode_at(sub, at);
    char escaped[16];
    if (length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(sub[at]));
      out += escaped;
      ++at;
      continue;
    }
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) ||
                         (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
    if (control) {
      std::snprintf(escaped, sizeof escaped, c < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += sub.substr(at, length);
    }
    at += length;
  }
  if (at < sub.size()) out += "…";
  return out;
}

}  // namespace agent
