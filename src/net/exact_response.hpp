// The HTTP/1.1 response reader of the exact-bytes TLS client: the status, and the body after
// chunked or length framing, from the whole response as it arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace net {

struct RegistryResponse {
  std::uint16_t status = 0;  // 0 when the status line carries no number that fits
  std::string body;          // UTF-8, invalid sequences replaced by U+FFFD
};

// The value of the first header line named `name` (ASCII case ignored), trimmed; the status line
// takes part, and a blank before the colon means no match.
std::optional<std::string> response_header_value(std::string_view header_block, std::string_view name);

// "响应不完整", "响应头不是文本", "分块不完整", "分块长度无效", "分块被截断" or "分块格式不对" when the
// bytes are no response.
base::Result<RegistryResponse> registry_parse_response(base::ByteView raw);

}  // namespace net
