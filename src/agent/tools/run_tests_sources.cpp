#include "agent/tools/run_tests_sources.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "agent/core/approval_text.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/stored_file.hpp"
#include "crypto/sha256.hpp"

namespace agent {

namespace run_tests_sources_detail {

namespace fs = std::filesystem;

constexpr std::size_t kHeadLines = 3;
constexpr std::size_t kHeadLineBytes = 160;
constexpr std::size_t kMostScripts = 8;
constexpr std::size_t kMostConftests = 32;        // named on the card
constexpr std::size_t kMostConftestsBound = 512;  // bound by the digest
constexpr int kConftestDepth = 64;
constexpr std::size_t kDigestPiece = std::size_t{1} << 20;

// The file's bytes, at most `limit`; nothing when it cannot be read as a regular file.
std::optional<std::string> file_text(const fs::path& path, std::size_t limit = std::size_t{1} << 20) {
  auto head = base::read_stored_file_head(path, limit);
  if (!head || !*head) return std::nullopt;
  return std::move((*head)->bytes);
}

// The path as the card names it: from the working directory when inside it.
std::string named(const fs::path& path, const fs::path& cwd) {
  const fs::path relative = path.lexically_relative(cwd);
  if (!relative.empty() && *relative.begin() != "..") return relative.string();
  return path.string();
}

void add_file(RunSources& out, const fs::path& path) {
  if (std::ranges::find(out.files, path) == out.files.end()) out.files.push_back(path);
}

void add_line(RunSources& out, const std::string& line) {
  if (!out.shown.empty()) out.shown += "\n";
  out.shown += line;
}

std::string base_name(const std::string& word) { return fs::path(word).filename().string(); }

void words_sources(RunSources& out, std::vector<std::string> words, const fs::path& cwd, int depth);
std::vector<std::vector<std::string>> split_commands(const std::string& command);
void named_script(RunSources& out, const std::string& word, const fs::path& cwd);

// How deep a script's own commands are followed (a package script that runs another).
constexpr int kMostDepth = 2;

// The settings files a package runner reads from the package's folder: they choose the shell its
// scripts run in, the options of node and the workspace it runs in. Bound whether or not they
// stand (one written later changes the digest), named when they do; their text is not shown, as it
// may hold a registry's token.
void runner_settings(RunSources& out, const fs::path& dir, const fs::path& cwd) {
  std::string present;
  for (const char* name : {".npmrc", ".yarnrc", ".yarnrc.yml"}) {
    add_file(out, dir / name);
    if (std::error_code failed; fs::exists(dir / name, failed))
      present += (present.empty() ? "" : "、") + named(dir / name, cwd);
  }
  if (!present.empty()) add_line(out, "包管理器设置：" + present);
}

// A program of the package's bin folder that a bare name runs: its name and head.
void bin_program(RunSources& out, const std::string& name, const fs::path& dir, const fs::path& cwd) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
  const fs::path bin = dir / "node_modules" / ".bin" / name;
  if (std::error_code failed; fs::exists(bin, failed)) named_script(out, bin.string(), cwd);
}

// A script's own commands: a program of the package's bin folder, and what each command runs.
void script_sources(RunSources& out, const std::string& script, const fs::path& dir, const fs::path& cwd,
                    int depth) {
  if (depth >= kMostDepth) return;
  for (std::vector<std::string> words : split_commands(script)) {
    while (!words.empty() && words.front().find('=') != std::string::npos && !words.front().starts_with('='))
      words.erase(words.begin());
    if (words.empty()) continue;
    bin_program(out, words[0], dir, cwd);
    words_sources(out, std::move(words), dir, depth + 1);
  }
}

// npm's scripts of `name` with their pre and post scripts, from the package.json of `dir`.
void npm_scripts(RunSources& out, const std::string& name, const fs::path& dir, const fs::path& cwd,
                 int depth) {
  const fs::path package = dir / "package.json";
  add_file(out, package);
  runner_settings(out, dir, cwd);
  const auto text = file_text(package);
  using Json = base::Json;
  std::optional<Json> read;
  if (text)
    if (auto value = base::parse_json_text(*text, base::decode_json_value)) read = std::move(*value);
  const Json parsed = read ? std::move(*read) : Json(Json::value_t::discarded);
  const Json* scripts = nullptr;
  if (parsed.is_object())
    if (const auto found = parsed.find("scripts"); found != parsed.end() && found->is_object())
      scripts = &*found;
  bool any = false;
  const std::string where = named(package, cwd);
  std::vector<std::string> texts;
  for (const std::string& which : {"pre" + name, name, "post" + name}) {
    if (scripts == nullptr) break;
    const auto found = scripts->find(which);
    if (found == scripts->end() || !found->is_string()) continue;
    add_line(out, where + " 的 scripts." + which + "：" + found->get<std::string>());
    texts.push_back(found->get<std::string>());
    any = true;
  }
  if (!any) add_line(out, where + " 中没有 scripts." + name);
  for (const std::string& text : texts) script_sources(out, text, dir, cwd, depth);
}

// npm's, yarn's or pnpm's command line: the options before its command (a folder to run in among
// them), then the script it runs.
void runner_command(RunSources& out, const std::vector<std::string>& words, const fs::path& cwd, int depth) {
  fs::path dir = cwd;
  std::size_t i = 1;
  for (; i < words.size() && words[i].starts_with('-'); ++i) {
    const std::string& word = words[i];
    for (const char* option : {"--prefix", "-C", "--dir", "--cwd"}) {
      const std::string given(option);
      if (word == given && i + 1 < words.size())
        dir = cwd / words[++i];
      else if (word.starts_with(given + "="))
        dir = cwd / word.substr(given.size() + 1);
    }
  }
  if (i >= words.size()) return;
  const std::string program = base_name(words[0]);
  const std::string& command = words[i];
  if (program == "npx" || program == "pnpx") {
    bin_program(out, command, dir, cwd);
  } else if (command == "test" || command == "t" || command == "tst") {
    npm_scripts(out, "test", dir, cwd, depth);
  } else if ((command == "run" || command == "run-script" || command == "rum" || command == "urn") &&
             i + 1 < words.size()) {
    npm_scripts(out, words[i + 1], dir, cwd, depth);
  } else if (command == "start" || command == "stop" || command == "restart") {
    npm_scripts(out, command, dir, cwd, depth);
  } else if ((command == "exec" || command == "x" || command == "dlx") && i + 1 < words.size()) {
    bin_program(out, words[i + 1], dir, cwd);
  } else if (program == "yarn" || program == "pnpm") {
    // yarn and pnpm take a script's name (or a program of the bin folder) as their command.
    npm_scripts(out, command, dir, cwd, depth);
    bin_program(out, command, dir, cwd);
  }
}

// The files a makefile reads in by its include lines, as they are written (names holding a
// variable are not followed).
std::vector<std::string> make_includes(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    std::size_t skip = 0;
    for (const char* lead : {"include ", "-include ", "sinclude "})
      if (line.starts_with(lead)) skip = std::string_view(lead).size();
    if (skip == 0) continue;
    line.remove_prefix(skip);
    std::size_t at = 0;
    while (at < line.size()) {
      const std::size_t start = line.find_first_not_of(" \t\r", at);
      if (start == std::string_view::npos || line[start] == '#') break;
      const std::size_t stop = std::min(line.find_first_of(" \t\r", start), line.size());
      const std::string_view name = line.substr(start, stop - start);
      if (name.find('$') == std::string_view::npos) out.emplace_back(name);
      at = stop;
    }
  }
  return out;
}

// The recipe lines of `target` in a makefile: the tab-led lines after its rule.
std::vector<std::string> recipe(const std::string& text, const std::string& target) {
  std::vector<std::string> lines;
  bool in_rule = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (in_rule) {
      if (line.starts_with('\t')) {
        lines.emplace_back(line.substr(1));
        continue;
      }
      if (line.empty() || line.starts_with('#')) continue;
      in_rule = false;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.starts_with('\t')) continue;
    if (colon + 1 < line.size() && line[colon + 1] == '=') continue;  // an assignment
    std::string_view names = line.substr(0, colon);
    std::size_t at = 0;
    while (at < names.size()) {
      const std::size_t start = names.find_first_not_of(" \t", at);
      if (start == std::string_view::npos) break;
      const std::size_t stop = std::min(names.find_first_of(" \t", start), names.size());
      if (names.substr(start, stop - start) == target) in_rule = true;
      at = stop;
    }
    if (in_rule) {
      const std::size_t semi = line.find(';', colon);
      if (semi != std::string_view::npos) lines.emplace_back(line.substr(semi + 1));
    }
  }
  return lines;
}

void make_target(RunSources& out, const std::vector<std::string>& words, const fs::path& cwd) {
  fs::path dir = cwd;
  std::string given;
  std::vector<std::string> targets;
  // The value of an option given as "-x value", "-xvalue" or "--long=value"; empty for another word.
  const auto value = [&](std::size_t& i, const std::string& short_name, const std::string& long_name) {
    const std::string& word = words[i];
    if ((word == short_name || word == long_name) && i + 1 < words.size()) return words[++i];
    if (word.starts_with(long_name + "=")) return word.substr(long_name.size() + 1);
    if (word.starts_with(short_name) && !word.starts_with("--") && word.size() > short_name.size())
      return word.substr(short_name.size());
    return std::string();
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (std::string in = value(i, "-C", "--directory"); !in.empty()) {
      dir = dir / in;
    } else if (std::string file = value(i, "-f", "--file"); !file.empty()) {
      given = file;
    } else if (std::string other = value(i, "-f", "--makefile"); !other.empty()) {
      given = other;
    } else if (words[i] == "-I" || words[i] == "-o" || words[i] == "-W" || words[i] == "-l") {
      ++i;  // an option's value
    } else if (!words[i].starts_with('-') && words[i].find('=') == std::string::npos) {
      targets.push_back(words[i]);
    }
  }
  fs::path makefile;
  if (!given.empty()) makefile = dir / given;
  if (makefile.empty()) {
    for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
      std::error_code failed;
      if (fs::exists(dir / name, failed)) {
        makefile = dir / name;
        break;
      }
    }
  }
  if (makefile.empty()) makefile = dir / "Makefile";
  add_file(out, makefile);
  const auto text = file_text(makefile);
  const std::string where = named(makefile, cwd);
  if (text) {
    std::string read_in;
    for (const std::string& name : make_includes(*text)) {
      add_file(out, dir / name);
      read_in += (read_in.empty() ? "" : "、") + named(dir / name, cwd);
    }
    if (!read_in.empty()) add_line(out, where + " 载入：" + read_in);
  }
  if (targets.empty()) {
    add_line(out, "运行 " + where + " 的默认目标");
    return;
  }
  for (const std::string& target : targets) {
    const std::vector<std::string> lines = text ? recipe(*text, target) : std::vector<std::string>();
    if (lines.empty()) {
      add_line(out, "运行 Makefile 的 " + target + " 目标：" + where);
      continue;
    }
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    add_line(out, where + " 的 " + target + " 目标：" + joined);
  }
}

bool skipped_folder(const std::string& name) {
  return name.starts_with('.') || name == "node_modules" || name == "venv" || name == "__pycache__";
}

// The conftest.py files under the working directory that pytest may load, and the settings files
// that choose its plug-ins.
void pytest_files(RunSources& out, const fs::path& cwd) {
  // Bound whether or not they stand: one written after the card changes the digest.
  for (const char* name : {"pyproject.toml", "pytest.ini", ".pytest.ini", "setup.cfg", "tox.ini"})
    add_file(out, cwd / name);
  std::vector<fs::path> found;
  std::error_code failed;
  fs::recursive_directory_iterator walk(cwd, fs::directory_options::skip_permission_denied, failed);
  for (; !failed && walk != fs::recursive_directory_iterator() && found.size() < kMostConftestsBound;
       walk.increment(failed)) {
    const fs::directory_entry& entry = *walk;
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    if (entry.is_directory(kind) && !entry.is_symlink(kind) &&
        (skipped_folder(name) || walk.depth() >= kConftestDepth)) {
      walk.disable_recursion_pending();
      continue;
    }
    if (name == "conftest.py" && entry.is_regular_file(kind)) found.push_back(entry.path());
  }
  std::ranges::sort(found);
  if (found.empty()) return;
  // Every one found is bound (and named when the session wrote it); the line names the first few.
  std::string line = "pytest 载入：";
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i < kMostConftests) line += (i ? "、" : "") + named(found[i], cwd);
    add_file(out, found[i]);
  }
  if (found.size() > kMostConftests)
    line +=
        " 等共 " + std::to_string(found.size()) + " 个" + (found.size() >= kMostConftestsBound ? "以上" : "");
  add_line(out, line);
}

// A word that names a file (a script the command runs or hands to its program): its name and head.
void named_script(RunSources& out, const std::string& word, const fs::path& cwd) {
  if (out.files.size() >= kMostScripts + kMostConftestsBound + 16 || word.empty() || word.starts_with('-'))
    return;
  if (word.find('/') == std::string::npos && word.find('.') == std::string::npos) return;
  const fs::path path = fs::path(word).is_absolute() ? fs::path(word) : cwd / word;
  const auto text = file_text(path, 4096);
  if (!text || std::ranges::find(out.files, path) != out.files.end()) return;
  add_file(out, path);
  std::string head;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kHeadLines && pos < text->size(); ++n) {
    const std::size_t end = std::min(text->find('\n', pos), text->size());
    head += (n ? "\n" : "") + text->substr(pos, std::min(end - pos, kHeadLineBytes));
    pos = end + 1;
  }
  add_line(out, "脚本 " + named(path, cwd) + "，开头：" + head);
}

// One simple command's words: what its program runs from the working directory.
void words_sources(RunSources& out, std::vector<std::string> words, const fs::path& cwd, int depth) {
  // Assignments before the program set its environment.
  while (!words.empty() && words.front().find('=') != std::string::npos && !words.front().starts_with('='))
    words.erase(words.begin());
  if (words.empty()) return;
  const std::string program = base_name(words[0]);
  if ((program == "npm" || program == "yarn" || program == "pnpm" || program == "npx" || program == "pnpx") &&
      words.size() > 1) {
    runner_command(out, words, cwd, depth);
  } else if (program == "make" || program == "gmake") {
    make_target(out, words, cwd);
  } else if (program == "pytest" || program == "py.test" ||
             ((program.starts_with("python")) && words.size() > 2 && words[1] == "-m" &&
              words[2] == "pytest")) {
    pytest_files(out, cwd);
  }
  // "python -m name" looks for the module in the working directory first: a name.py or a package
  // there stands in for the one installed.
  if (program.starts_with("python") && words.size() > 2 && words[1] == "-m" &&
      words[2].find('/') == std::string::npos && words[2].find('.') == std::string::npos) {
    std::string present;
    for (const fs::path& module :
         {cwd / (words[2] + ".py"), cwd / words[2] / "__init__.py", cwd / words[2] / "__main__.py"}) {
      add_file(out, module);
      if (std::error_code failed; fs::exists(module, failed))
        present += (present.empty() ? "" : "、") + named(module, cwd);
    }
    if (!present.empty()) add_line(out, "python -m " + words[2] + " 先载入工作目录中的：" + present);
  }
  for (const std::string& word : words) named_script(out, word, cwd);
}

// The command line's simple commands, each as its words: split at blanks outside quotes and at the
// shell's command separators; quotes taken off.
std::vector<std::vector<std::string>> split_commands(const std::string& command) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool in_word = false;
  char quote = 0;
  const auto end_word = [&] {
    if (in_word) commands.back().push_back(word);
    word.clear();
    in_word = false;
  };
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      end_word();
    } else if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '(' || c == ')') {
      end_word();
      if (!commands.back().empty()) commands.emplace_back();
    } else {
      word += c;
      in_word = true;
    }
  }
  end_word();
  return commands;
}

}  // namespace run_tests_sources_detail

RunSources program_sources(const std::vector<std::string>& words, const std::filesystem::path& cwd) {
  RunSources out;
  run_tests_sources_detail::words_sources(out, words, cwd, 0);
  return out;
}

RunSources command_sources(const std::string& command, const std::filesystem::path& cwd) {
  RunSources out;
  for (const std::vector<std::string>& words : run_tests_sources_detail::split_commands(command))
    run_tests_sources_detail::words_sources(out, words, cwd, 0);
  return out;
}

std::string sources_digest(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return {};
  crypto::Sha256Hasher hasher;
  for (const std::filesystem::path& file : files) {
    const std::string name = file.string();
    hasher.update(base::as_bytes(name));
    hasher.update(base::as_bytes(std::string_view("\0", 1)));
    auto opened = base::open_regular_file(file);
    if (!opened) {
      hasher.update(base::as_bytes(std::string_view("\1missing\0", 9)));
      continue;
    }
    for (std::uint64_t offset = 0;;) {
      auto piece = base::read_file_range(opened->fd.get(), offset, run_tests_sources_detail::kDigestPiece);
      if (!piece) {
        hasher.update(base::as_bytes(std::string_view("\1unread\0", 8)));
        break;
      }
      if (piece->empty()) break;
      hasher.update(base::as_bytes(*piece));
      offset += piece->size();
    }
    hasher.update(base::as_bytes(std::string_view("\0", 1)));
  }
  const crypto::Sha256Digest digest = hasher.finish();
  return base::hex_encode(base::ByteView(digest.data(), std::size_t{8}));
}

std::string written_note(const std::vector<std::filesystem::path>& files,
                         const std::vector<std::filesystem::path>& writes, const std::filesystem::path& cwd) {
  std::string names;
  for (const std::filesystem::path& file : files) {
    const std::filesystem::path landed(walked_path(file.string()));
    if (std::ranges::find(writes, landed) == writes.end()) continue;
    names += (names.empty() ? "" : "、") + run_tests_sources_detail::named(file, cwd);
  }
  return names.empty() ? std::string() : "本会话写过：" + names;
}

}  // namespace agent
