// Reading a response of the agent's network tools: the head, then the body under a byte cap, and
// its bytes decoded as text by their declared charset.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace agent {

inline constexpr std::size_t kPageBodyLimit = 10485760;

// The head of an exchange; the client's error text when the request could not be sent.
boost::asio::awaitable<base::Result<net::HttpEvent>> read_head(net::HttpExchange& exchange);

struct CappedBody {
  std::string bytes;  // at most `limit` + 3 bytes
  bool truncated = false;
};
// The body in the pieces in which it arrives: while fewer than `limit` bytes are held, each piece
// is appended as far as `limit` + 3 bytes; a piece arriving when `limit` bytes are held ends the
// reading at once (truncated), and so does holding more than `limit` at the end. The client's
// error text when the body breaks off.
boost::asio::awaitable<base::Result<CappedBody>> read_capped_body(net::HttpExchange& exchange,
                                                                  std::size_t limit);

// The header's value when every byte is printable ASCII or a tab; else nothing.
std::optional<std::string> printable_header(const net::HttpHeaders& headers, std::string_view name);

// The charset named by the Content-Type value, else by a meta tag in the first 4 KiB of the body;
// empty when neither names one.
std::string declared_charset(std::string_view content_type, std::string_view body);
// The body as UTF-8 text: converted from the declared charset (GBK, GB18030, Big5, …), each
// undecodable sequence as U+FFFD; UTF-8 when none is declared or the charset is unknown.
std::string decode_page_text(std::string_view body, std::string_view content_type);

}  // namespace agent
