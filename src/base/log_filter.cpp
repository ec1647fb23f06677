/*
 * Turns filter text into an ordered directive list and decides from it whether an event passes.
 * Parsing cuts the text at commas, checks each item and rejects the whole text at the first bad
 * one. The result is sorted so that the lookup can stop at the first directive that matches, which
 * makes the order of the list part of the contract between the two.
 */
#include "base/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace base::log_filter_detail {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// nullopt means an unknown word and is kept apart from 0, which is the valid answer for "off".
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(LogLevel::Error);
  if (lower == "warn") return static_cast<int>(LogLevel::Warn);
  if (lower == "info") return static_cast<int>(LogLevel::Info);
  if (lower == "debug") return static_cast<int>(LogLevel::Debug);
  if (lower == "trace") return static_cast<int>(LogLevel::Trace);
  return std::nullopt;
}

// Module paths: identifier characters and "::" separators.
bool valid_target(std::string_view target) {
  if (target.empty() || target.front() == ':' || target.back() == ':') return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') {
      if (i + 1 >= target.size() || target[i + 1] != ':') return false;
      ++i;
      // A third colon is refused: in "a:::b" the pair at 1 and 2 is followed by another at 3.
      if (i + 1 < target.size() && target[i + 1] == ':') return false;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  // "net" matches "net" and "net::tcp" but not "network", whose rest "work" lacks the separator.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace base::log_filter_detail

namespace base {

Result<LogFilter> LogFilter::parse(std::string_view directives) {
  namespace detail = log_filter_detail;
  LogFilter filter;
  std::vector<Directive> parsed;
  std::string_view rest = directives;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = detail::trim(rest.substr(0, comma));
    // Blank items are skipped, so "info,,p2p=warn," parses; only a text with no item left fails
    // below.
    if (!item.empty()) {
      Directive d;
      // Only the first "=" splits: "a=b=info" leaves "b=info" as the level, which is refused.
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = detail::parse_level(item);
        if (!level) return fail("无效的日志级别：" + std::string(item), ErrorKind::Parse);
        d.level = *level;
      } else {
        const std::string_view target = detail::trim(item.substr(0, eq));
        auto level = detail::parse_level(detail::trim(item.substr(eq + 1)));
        if (!detail::valid_target(target) || !level) {
          return fail("无效的日志过滤指令：" + std::string(item), ErrorKind::Parse);
        }
        d.target = std::string(target);
        d.level = *level;
      }
      parsed.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (parsed.empty()) return fail("日志过滤指令为空", ErrorKind::Parse);

  // Later directives win over earlier ones for the same target: put them first,
  // then order by specificity (a stable sort keeps that order among equals).
  std::reverse(parsed.begin(), parsed.end());
  // Length is enough to rank by, since two directives matching one target are both prefixes of it.
  // "a=info,bb=warn,a=debug" ends as bb=warn, a=debug, a=info, so debug decides for a.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const Directive& d : parsed) filter.max_level_ = std::max(filter.max_level_, d.level);
  filter.directives_ = std::move(parsed);
  return filter;
}

// Dereferenced unchecked, so kDefaultLogFilter must stay a text that parse accepts.
LogFilter LogFilter::defaults() { return *parse(kDefaultLogFilter); }

LogFilter LogFilter::from_env_value(const char* value) {
  // Must come before parse, as a string_view cannot be built from a null pointer.
  if (value == nullptr) return defaults();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : defaults();
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const int wanted = static_cast<int>(level);
  if (wanted > max_level_) return false;
  for (const Directive& d : directives_) {
    // The first match is final even when it refuses: with "info,net=warn" an info event of
    // net::tcp is dropped without reaching the general directive.
    if (log_filter_detail::target_matches(d.target, target)) return wanted <= d.level;
  }
  return false;
}

}  // namespace base
