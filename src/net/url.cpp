/*
 * Parses a URL in one pass of a state machine and writes its parts back as text. parse_url first
 * strips the input, then moves a cursor over it while the states fill a Url, borrowing parts from
 * the base where the input leaves them out; hosts go to parse_url_host. Components are stored
 * already percent-encoded, so href and the other getters only join them. The form functions at the
 * end are separate and work on plain name and value pairs.
 */
#include "net/url.hpp"

#include "net/url_host.hpp"

#include "base/bytes.hpp"
#include "base/lossy_utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

namespace net {

namespace url_detail {

// Names which bytes are escaped in each part of a URL. Most sets build on a smaller one through
// in_set.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

// Control bytes, DEL and non-ASCII bytes are in each set, so UTF-8 text is escaped byte by byte.
// The percent sign is only in Component; with the other sets an escape already present in the
// input passes through unchanged instead of being escaped twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      // A special scheme also escapes the apostrophe in its query; other schemes leave it as it
      // is.
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
    case EncodeSet::Component:
      return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return false;
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  for (unsigned char c : text) append_encoded(out, c, set);
  return out;
}

using url_chars::hex_value;
using url_chars::is_alpha;
using url_chars::is_digit;
using url_chars::is_hex;
using url_chars::lower;

// An absent value means the scheme has no default, so a port given with it is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" is special but has no default port, so it must be named here.
bool special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// ---- paths ----

bool single_dot(std::string_view s) {
  // A dot may also be written as %2e in either case, and must count as a dot segment all the same.
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}
// Lower-casing first lets one comparison cover %2e and %2E in each mix: ".%2E" matches like "..".
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
// Accepts exactly a letter and ":" or "|". The "|" form is rewritten to ":" when the segment is
// stored.
bool windows_drive(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive(std::string_view s) { return windows_drive(s) && s[1] == ':'; }
// The drive letter must be a whole segment: "C:" and "C:/x" match, "C:x" does not.
bool starts_with_drive(std::string_view rest) {
  if (rest.size() < 2 || !windows_drive(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// The steps of parse_url. A state that meets a character belonging to the next state switches and
// steps the cursor back, so that the next state reads the same character.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

// Leaves the fragment out: a relative reference never inherits the fragment of its base.
void copy_path_query(Url& url, const Url& base) {
  url.path = base.path;
  url.query = base.query;
}

// Copies all the host fields together, since host_kind tells which of host_name, ipv4 and ipv6
// holds the host.
void copy_authority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host_name = base.host_name;
  url.ipv4 = base.ipv4;
  url.ipv6 = base.ipv6;
  url.port = base.port;
}

}  // namespace url_detail

namespace ud = url_detail;

bool Url::is_special() const { return ud::special_scheme(scheme); }

std::string Url::hostname() const {
  switch (host_kind) {
    case UrlHostKind::Ipv4:
      return format_ipv4(ipv4);
    case UrlHostKind::Ipv6:
      return "[" + format_ipv6(ipv6) + "]";
    case UrlHostKind::Domain:
    case UrlHostKind::Opaque:
      return host_name;
    default:
      // None and Empty both give an empty string here; has_host tells them apart, and href writes
      // "//" only for Empty.
      return {};
  }
}

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::host() const {
  if (!has_host()) return {};
  return port ? hostname() + ":" + port_text() : hostname();
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::pathname() const {
  if (opaque_path) return path_text;
  std::string out;
  // Each segment brings its own leading slash, so an empty last segment gives the trailing one:
  // "a" and "" become "/a/".
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

// A query that is present but empty shows as "" here, while href still writes its "?". The same
// holds for hash and "#".
std::string Url::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      // The "@" is written when either part is set, so a password without a user name comes out as
      // ":pw@".
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path that starts with an empty segment would print as "//x" and be read
    // back as a host. The "/." in front prevents that, and is dropped as a dot segment when parsed
    // again.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

base::Result<Url> parse_url(std::string_view raw, const Url* base) {
  using ud::State;
  if (raw.size() > std::numeric_limits<std::uint32_t>::max())
    return base::fail("URLs more than 4 GB are not supported");
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // The cursor runs over this filtered copy, so a tab inside a scheme or host does not split it.
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  // These flags belong to the authority: at_sign_seen says credentials were read,
  // password_token_seen that their first ":" has passed, and inside_brackets that a ":" is part of
  // an IPv6 address.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Gives -1 outside the input. The states treat that as the end of the text, which differs from a
  // NUL byte.
  auto c_at = [&](std::ptrdiff_t i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : -1;
  };
  // The index must not exceed the input size; one equal to it gives an empty view.
  auto rest = [&](std::ptrdiff_t i) { return std::string_view(input).substr(static_cast<std::size_t>(i)); };

  // The cursor is signed because states step it back, at times to -1, before the loop adds one.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = c_at(p);
    switch (state) {
      case State::SchemeStart:
        if (c != -1 && ud::is_alpha(static_cast<unsigned char>(c))) {
          buffer += ud::lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          // Undoes the loop's step so that NoScheme sees this same character.
          --p;
        }
        break;
      case State::Scheme:
        if (c != -1 && (ud::is_alpha(static_cast<unsigned char>(c)) ||
                        ud::is_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
          buffer += ud::lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (c_at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // No scheme after all, as in "foo/bar": the loop's step brings the cursor back to 0 and
          // the whole input is read again as a relative reference.
          p = -1;
        }
        break;
      case State::NoScheme:
        if (!base) return base::fail("relative URL without a base");
        if (base->opaque_path) {
          // A base such as "mailto:a" has no segments to resolve against, so only a fragment can
          // be added to it.
          if (c != '#') return base::fail("relative URL with a cannot-be-a-base base");
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path_text = base->path_text;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && c_at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.is_special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          // Start from everything the base has, then drop what the input replaces. An empty input
          // keeps the path and query as they are; "?x" keeps the path only.
          ud::copy_authority(url, *base);
          ud::copy_path_query(url, *base);
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            // The last segment of the base gives way to the new one: "c" against "/a/b" leaves "a"
            // and ends as "/a/c".
            ud::shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single leading slash keeps the host and credentials of the base but none of its
          // path, so "/x" starts again at the root.
          ud::copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && c_at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // An earlier "@" turns out to belong to the credentials, so it is put back escaped: in
          // "a@b@c" the user name becomes "a%40b" and the host is "c".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ":" separates the name from the password; later ones are escaped, so
            // "u:p:q@h" has the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            ud::append_encoded(password_token_seen ? url.password : url.username, b, ud::EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return base::fail("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // Inside brackets the colon belongs to an IPv6 address, as in "[::1]:80".
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return base::fail("empty host");
          if (auto st = parse_url_host(buffer, !url.is_special(), url); !st) return base::fail(st.error());
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          --p;
          // This check comes before parse_url_host because only other schemes may have an empty
          // host.
          if (url.is_special() && buffer.empty()) return base::fail("empty host");
          if (auto st = parse_url_host(buffer, !url.is_special(), url); !st) return base::fail(st.error());
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (c != -1 && ud::is_digit(static_cast<unsigned char>(c))) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros do not count towards the length: "00080" is 80, and "000" has no
            // significant digit and becomes "0".
            std::size_t digits = buffer.find_first_not_of('0');
            std::string_view significant =
                digits == std::string::npos ? "0" : std::string_view(buffer).substr(digits);
            // The length test comes first, so stoul sees five digits at most and cannot throw for
            // overflow.
            if (significant.size() > 5 || std::stoul(std::string(significant)) > 65535)
              return base::fail("invalid port number");
            auto value = static_cast<std::uint16_t>(std::stoul(std::string(significant)));
            if (ud::default_port(url.scheme) == value)
              url.port.reset();
            else
              url.port = value;
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return base::fail("invalid port number");
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host_kind = UrlHostKind::Empty;
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          // Taken from a file base before the input is looked at, so an empty input gives the base
          // without its fragment.
          url.host_kind = base->host_kind;
          url.host_name = base->host_name;
          url.ipv4 = base->ipv4;
          url.ipv6 = base->ipv6;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            if (!ud::starts_with_drive(rest(p)))
              ud::shorten_path(url);
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host_name = base->host_name;
            url.ipv4 = base->ipv4;
            url.ipv6 = base->ipv6;
            if (!ud::starts_with_drive(rest(p)) && !base->path.empty() && ud::normalized_drive(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (ud::windows_drive(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = UrlHostKind::Empty;
            state = State::PathStart;
          } else {
            if (auto st = parse_url_host(buffer, false, url); !st) return base::fail(st.error());
            if (url.host_kind == UrlHostKind::Domain && url.host_name == "localhost") {
              url.host_kind = UrlHostKind::Empty;
              url.host_name.clear();
            }
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (url.is_special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (url.is_special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.is_special() && c == '\\');
          if (ud::double_dot(buffer)) {
            ud::shorten_path(url);
            // A final ".." or "." names a directory, so an empty segment keeps the trailing slash:
            // "/a/b/.." gives "/a/".
            if (!slash) url.path.emplace_back();
          } else if (ud::single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!ud::single_dot(buffer)) {
            // Only the first segment can be a drive; "C|" is stored as "C:" so that
            // normalized_drive recognises it later.
            if (url.scheme == "file" && url.path.empty() && ud::windows_drive(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          // The buffer is escaped as it grows, while "." and "%" stay as written, so the dot
          // segment tests still work on it.
          ud::append_encoded(buffer, static_cast<unsigned char>(c), ud::EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          // An opaque path is one piece of text: slashes and dot segments have no meaning in it,
          // and spaces stay.
          ud::append_encoded(url.path_text, static_cast<unsigned char>(c), ud::EncodeSet::C0);
        }
        break;
      case State::Query:
        if (c == '#' || c == -1) {
          *url.query +=
              ud::encode(buffer, url.is_special() ? ud::EncodeSet::SpecialQuery : ud::EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        if (c != -1)
          ud::append_encoded(*url.fragment, static_cast<unsigned char>(c), ud::EncodeSet::Fragment);
        break;
    }
    if (c == -1 && p >= n) break;
  }
  return url;
}

base::Result<Url> file_url_from_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::fail("not an absolute path");
  std::string text = "file://";
  for (unsigned char c : path) {
    // The Path set lets "%" and the backslash through. Unescaped, a file named "a%20b" would read
    // as "a b", and a backslash would split a segment.
    if (c == '%' || c == '\\' || c == '?' || c == '#')
      text += c == '%' ? "%25" : c == '\\' ? "%5C" : c == '?' ? "%3F" : "%23";
    else
      ud::append_encoded(text, c, ud::EncodeSet::Path);
  }
  return parse_url(text);
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (ud::is_alpha(c) || ud::is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The first pair has written at least its "=", so a non-empty output means a pair came before,
    // even one with an empty name.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

}  // namespace net

namespace net {

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view input) {
  // Runs on names and values after the split, so an escaped "%26" or "%3D" ends up as text and not
  // as a separator.
  auto decode = [](std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '+') {
        // An incomplete or malformed escape stays as written: "%4" and "%zz" come through
        // unchanged. The digit checks also keep stoi from throwing.
        bytes += ' ';
      } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        bytes += c;
      }
    }
    // UTF-8 is read only once all bytes are collected, since one character may span several
    // escapes, as in "%C3%A9".
    return base::lossy_utf8(base::as_bytes(bytes));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // After a trailing "&" start equals the size, which is still valid for substr and gives an empty
  // pair that is skipped.
  while (start <= input.size()) {
    const auto amp = input.find('&', start);
    const std::string_view pair_text =
        input.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair_text.empty()) {
      const auto eq = pair_text.find('=');
      // Without "=" the whole text is the name and the value is empty: "a=1&&b" gives a with "1"
      // and b with "".
      pairs.emplace_back(decode(pair_text.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(pair_text.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

}  // namespace net
