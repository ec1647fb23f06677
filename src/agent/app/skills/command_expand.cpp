/*
 * Turns a command's body and the typed arguments into the final text by the first of three rules
 * that applies: the whole argument text, numbered words, or an appended tail. The numbered words
 * come from a small quote-aware splitter that walks the input by UTF-8 character. The rest builds
 * the notice naming required skills and filters commands against the built-in names. Nothing here
 * keeps state between calls.
 */
#include "agent/app/skills/command_expand.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace agent::app {

namespace command_expand_detail {

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace command_expand_detail

bool is_builtin_command_name(std::string_view name) {
  return std::find(std::begin(kBuiltinCommandNames), std::end(kBuiltinCommandNames), name) !=
         std::end(kBuiltinCommandNames);
}

std::string expand_command_arguments(std::string_view body, std::string_view arguments) {
  namespace ced = command_expand_detail;
  std::string text(body);
  if (text.find("$ARGUMENTS") != std::string::npos) {
    ced::replace_all(text, "$ARGUMENTS", arguments);
    return text;
  }
  bool positional = false;
  for (char digit = '1'; digit <= '9' && !positional; ++digit)
    positional = text.find(std::string{'$', digit}) != std::string::npos;
  if (positional) {
    const auto args = split_command_args(arguments);
    // A missing argument erases its placeholder: with arguments "a b", "$1-$3" becomes "a-".
    // Placeholders have one digit, so "$10" is "$1" followed by "0".
    for (std::size_t k = 1; k <= 9; ++k) {
      const std::string placeholder{'$', static_cast<char>('0' + k)};
      ced::replace_all(text, placeholder,
                       k <= args.size() ? std::string_view(args[k - 1]) : std::string_view());
    }
    return text;
  }
  if (base::trim_unicode_space(arguments).empty()) return text;
  return std::string(base::trim_unicode_space_end(body)) + "\n\n用户指令：" + std::string(arguments);
}

// Works in three states: after a backslash, inside a quote, or plain. `started` records that a
// quote opened, so "" yields an empty word, while x"y z" gives the one word xy z. Inside quotes a
// backslash is an ordinary character.
std::vector<std::string> split_command_args(std::string_view arguments) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < arguments.size();) {
    const auto [point, length] = base::utf8_detail::decode_at(arguments, i);
    // A byte that does not decode is kept and stepped over alone, so the loop moves on.
    const std::size_t step = length == 0 ? 1 : length;
    const std::string_view piece = arguments.substr(i, step);
    i += step;
    if (escaped) {
      word += piece;
      escaped = false;
    } else if (quote != 0) {
      if (piece.size() == 1 && piece[0] == quote)
        quote = 0;
      else
        word += piece;
    } else if (piece == "\\") {
      escaped = true;
    } else if (piece == "'" || piece == "\"") {
      quote = piece[0];
      started = true;
    } else if (length != 0 && base::trim_unicode_space(piece).empty()) {
      if (started || !word.empty()) words.push_back(std::move(word));
      word.clear();
      started = false;
    } else {
      word += piece;
    }
  }
  if (started || !word.empty()) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> skill_name_items(std::span<const std::string> skills) {
  std::vector<std::string> items;
  for (const auto& skill : skills) items.push_back("name=\"" + skill + "\"");
  return items;
}

std::string command_skills_notice(std::span<const std::string> skills) {
  if (skills.empty()) return {};
  std::string items;
  for (const auto& item : skill_name_items(skills)) {
    if (!items.empty()) items += "、";
    items += item;
  }
  return "本命令依赖技能：请先调用 load_skill 工具逐一加载（" + items + "），再执行下方命令正文。\n\n";
}

std::vector<UserCommand> drop_reserved_commands(std::vector<UserCommand> commands) {
  std::erase_if(commands, [](const UserCommand& c) { return c.disabled || is_builtin_command_name(c.name); });
  return commands;
}

std::set<std::string, std::less<>> reserve_builtin_command_names(std::set<std::string, std::less<>> taken) {
  for (const auto name : kBuiltinCommandNames) taken.emplace(name);
  return taken;
}

}  // namespace agent::app
