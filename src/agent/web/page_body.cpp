#include "agent/web/page_body.hpp"

#include <iconv.h>

#include <cerrno>

#include "agent/web/html_text.hpp"
#include "base/lossy_utf8.hpp"

namespace agent {

namespace page_body_detail {

// Long enough for any event: the transfer's own total time-out ends a stalled one first.
constexpr std::chrono::milliseconds kEventWait{60000};

boost::asio::awaitable<base::Result<net::HttpEvent>> next_event(net::HttpExchange& exchange) {
  for (;;) {
    auto event = co_await exchange.next(kEventWait);
    if (!event) co_return base::fail(event.error());
    if (*event) co_return std::move(**event);
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The value after "charset=" at `at`: quotes skipped, up to the first character outside a name.
std::string charset_value(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == ' ')) ++i;
  std::string value;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.' || c == ':';
    if (!name_char) break;
    value += c;
  }
  return lower_ascii(value);
}

// The name iconv knows for a charset label, after the labels browsers treat as supersets.
std::string iconv_name(const std::string& label) {
  if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "gb_2312-80" || label == "gb18030")
    return "GB18030";
  if (label == "big5" || label == "big5-hkscs" || label == "x-x-big5") return "BIG5-HKSCS";
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii")
    return "WINDOWS-1252";
  return label;
}

}  // namespace page_body_detail

namespace pbd = page_body_detail;

boost::asio::awaitable<base::Result<net::HttpEvent>> read_head(net::HttpExchange& exchange) {
  auto event = co_await pbd::next_event(exchange);
  if (!event) co_return event;
  if (event->kind != net::HttpEvent::Kind::Head) co_return base::fail("response without a head");
  co_return event;
}

boost::asio::awaitable<base::Result<CappedBody>> read_capped_body(net::HttpExchange& exchange,
                                                                  std::size_t limit) {
  CappedBody body;
  for (;;) {
    auto event = co_await pbd::next_event(exchange);
    if (!event) co_return base::fail(event.error());
    if (event->kind == net::HttpEvent::Kind::End) break;
    if (event->kind != net::HttpEvent::Kind::Data || event->data.empty()) continue;
    if (body.bytes.size() >= limit) {
      body.truncated = true;
      co_return body;
    }
    const std::size_t room = limit + 3 - body.bytes.size();
    body.bytes.append(event->data, 0, std::min(room, event->data.size()));
  }
  if (body.bytes.size() > limit) body.truncated = true;
  co_return body;
}

std::optional<std::string> printable_header(const net::HttpHeaders& headers, std::string_view name) {
  auto value = headers.find(name);
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 32 && b <= 126))) return std::nullopt;
  }
  return std::string(*value);
}

std::string declared_charset(std::string_view content_type, std::string_view body) {
  if (auto at = find_ci(content_type, "charset=")) return pbd::charset_value(content_type, *at + 8);
  const std::string_view head = body.substr(0, std::min<std::size_t>(body.size(), 4096));
  for (std::size_t from = 0;;) {
    auto meta = find_tag(head, "<meta", from);
    if (!meta) return {};
    const std::size_t end = std::min(head.find('>', *meta), head.size());
    const std::string_view tag = head.substr(*meta, end - *meta);
    if (auto at = find_ci(tag, "charset=")) {
      std::string value = pbd::charset_value(tag, *at + 8);
      if (!value.empty()) return value;
    }
    from = *meta + 1;
  }
}

std::string decode_page_text(std::string_view body, std::string_view content_type) {
  const std::string label = declared_charset(content_type, body);
  if (label.empty() || label == "utf-8" || label == "utf8") return base::lossy_utf8(base::as_bytes(body));
  iconv_t cd = iconv_open("UTF-8", pbd::iconv_name(label).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::lossy_utf8(base::as_bytes(body));
  std::string out;
  out.reserve(body.size() * 3 / 2 + 16);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buffer[16384];
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable or cut-off sequence: one replacement character, then on past its first byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace agent
