#include "agent/model/model_errors.hpp"

#include <array>

#include "agent/core/text_measure.hpp"
#include "agent/model/chat_model.hpp"
#include "base/utf8.hpp"

namespace agent {

namespace model_errors_detail {

constexpr std::array kOverflow = {"context_length_exceeded",
                                  "maximum context length",
                                  "context length exceeded",
                                  "exceeds the context window",
                                  "context window exceeded",
                                  "prompt is too long",
                                  "too many tokens",
                                  "reduce the length",
                                  "上下文长度",
                                  "超出上下文",
                                  "上下文超限",
                                  "过长"};
constexpr std::array kAuth = {"invalid api key", "invalid api-key", "api key invalid", "invalid_api_key",
                              "invalid token",   "unauthorized",    "forbidden",       "authentication",
                              "鉴权失败",        "令牌无效",        "无效令牌",        "未提供令牌",
                              "无效的令牌",      "认证失败"};
constexpr std::array kModelNotFound = {"model_not_found", "model not found", "does not exist", "无可用模型",
                                       "没有可用模型",    "模型不存在",      "未知模型"};
constexpr std::array kRateLimit = {"rate limit", "ratelimit",    "too many requests", "quota", "insufficient",
                                   "限流",       "请求过于频繁", "余额不足",          "欠费",  "额度不足"};
constexpr std::array kTimeout = {"timed out", "timeout", "超时"};
constexpr std::array kNetwork = {"error sending request",
                                 "error trying to connect",
                                 "connection refused",
                                 "connection reset",
                                 "connection closed",
                                 "connect error",
                                 "dns error",
                                 "name or service not known",
                                 "network",
                                 "os error",
                                 "broken pipe",
                                 "tcp connect",
                                 "网络",
                                 "连不上",
                                 "连接失败"};

// The HTTP client's words for a failure at the TLS layer; they count only in a text without the
// server's status, since a server's own message may hold them too ("client_certificate …",
// "mTLS …", "…证书").
constexpr std::array kTlsWords = {"tls", "ssl", "certificate", "handshake", "wrong version number", "证书"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<const char*, N>& phrases) {
  for (const char* phrase : phrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

struct Hints {
  std::string_view kind;
  std::string_view long_hint;
  std::string_view short_hint;
  // Both hints end in the place of the key (kModelKeyPlace).
  bool names_key_place = false;
};

constexpr std::array kHints = {
    Hints{"auth", "API Key 无效或没有权限。", "API Key 无效或没有权限。", true},
    Hints{"context_overflow",
          "对话内容超出模型上下文窗口。可输入 /compact 压缩历史后重试；若反复出现，请在 设置 → 模型与供应商 "
          "把该模型的「上下文窗口」改为真实值",
          "对话超出模型上下文窗口，可 /compact 压缩后重试"},
    Hints{"model_not_found", "接口地址或模型名不对（404）。请检查 Base URL（一般以 /v1 结尾）和模型 ID 拼写",
          "接口地址或模型名不对（404）。请检查 Base URL 与模型 ID 拼写"},
    Hints{"rate_limit", "请求太频繁或额度不足（429）。请稍后再试，或检查账户余额",
          "请求太频繁或额度不足（429）。请稍后再试，或检查账户余额"},
    Hints{"server", "模型服务暂时不可用（服务端错误）。请稍后再试",
          "模型服务暂时不可用（服务端错误）。请稍后再试"},
    Hints{"timeout", "模型服务超时无响应。可在 设置 → 模型与供应商 里调大超时时间后重试",
          "模型服务超时无响应。可调大超时时间后重试"},
    Hints{"network", "连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对",
          "连不上模型服务。请检查网络，以及 Base URL 是否填对"},
};

// A network failure at the TLS layer, by what the HTTP client said (in lower case): the hints
// name it and what to check instead of the network at large.
struct TlsFailure {
  std::array<const char*, 6> phrases;
  Hints hints;
};
constexpr std::array kTlsFailures = {
    TlsFailure{
        {"no alternative certificate subject name", "does not match target host",
         "subject name does not match", "hostname mismatch", "host name mismatch", "ip address mismatch"},
        Hints{"network", "模型服务的证书与 Base URL 中的主机名不符。请检查 Base URL 的主机名是否填对",
              "模型服务的证书与 Base URL 中的主机名不符，请检查 Base URL 的主机名"}},
    TlsFailure{{"certificate problem", "certificate verify failed", "local issuer certificate",
                "self-signed certificate", "self signed certificate", "certificate has expired"},
               Hints{"network",
                     "模型服务的证书无法验证（不受信任、自签名或已过期）。请确认 Base URL "
                     "填对；自建的服务请换上受信任的证书",
                     "模型服务的证书无法验证，请确认 Base URL；自建的服务请换上受信任的证书"}},
    TlsFailure{{"wrong version number", "ssl connect error", "ssl_connect", "handshake", "ssl_error_syscall",
                "unsupported protocol"},
               Hints{"network",
                     "与模型服务的 TLS 握手失败：对方可能不是 HTTPS 服务，或加密协议不兼容。请检查 Base URL "
                     "的 http/https "
                     "是否填对",
                     "与模型服务的 TLS 握手失败，请检查 Base URL 的 http/https 是否填对"}},
};

// Whether `lower` carries a server's status ("http 400"): the server answered.
bool has_http_status(std::string_view lower) {
  for (auto at = lower.find("http "); at != std::string_view::npos; at = lower.find("http ", at + 1)) {
    const auto digit = [&](std::size_t i) { return i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; };
    if (digit(at + 5) && digit(at + 6) && digit(at + 7) && !digit(at + 8)) return true;
  }
  return false;
}

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

const Hints* hints_of(std::string_view kind) {
  for (const auto& h : kHints) {
    if (h.kind == kind) return &h;
  }
  return nullptr;
}

std::string hint_text(const Hints& hints, std::string_view hint) {
  std::string out(hint);
  if (hints.names_key_place) out += kModelKeyPlace;
  return out;
}

// The first `n` characters and "…" when the text is longer.
std::string cut_with_ellipsis(std::string_view text, std::size_t n) {
  const std::string_view head = first_chars(text, n);
  std::string out(head);
  if (head.size() < text.size()) out += "…";
  return out;
}

// The hints for `text`: its kind's, or for a network failure at the TLS layer that failure's.
const Hints* hints_for(std::string_view text);

}  // namespace model_errors_detail

std::string_view classify_model_error(std::string_view text) {
  namespace d = model_errors_detail;
  const std::string lower = d::lower_ascii(text);
  if (d::contains_any(lower, d::kOverflow)) return "context_overflow";
  if (lower.find("http 401") != std::string::npos || lower.find("http 403") != std::string::npos)
    return "auth";
  if (lower.find("http 404") != std::string::npos) return "model_not_found";
  if (lower.find("http 429") != std::string::npos) return "rate_limit";
  // Only the first "http 5" counts.
  if (const auto at = lower.find("http 5");
      at != std::string::npos && at + 6 < lower.size() && lower[at + 6] >= '0' && lower[at + 6] <= '9') {
    return "server";
  }
  if (d::contains_any(lower, d::kAuth)) return "auth";
  if (d::contains_any(lower, d::kModelNotFound)) return "model_not_found";
  if (d::contains_any(lower, d::kRateLimit)) return "rate_limit";
  if (d::contains_any(lower, d::kTimeout)) return "timeout";
  if (d::contains_any(lower, d::kNetwork)) return "network";
  if (!d::has_http_status(lower) && d::contains_any(lower, d::kTlsWords)) return "network";
  return "unknown";
}

const model_errors_detail::Hints* model_errors_detail::hints_for(std::string_view text) {
  const std::string_view kind = classify_model_error(text);
  if (kind == "network") {
    const std::string lower = lower_ascii(text);
    for (const auto& tls : kTlsFailures) {
      if (contains_any(lower, tls.phrases)) return &tls.hints;
    }
  }
  return hints_of(kind);
}

std::string friendly_model_error_with_raw(std::string_view text) {
  namespace d = model_errors_detail;
  const std::string_view raw = base::trim_unicode_space(text);
  const auto* hints = d::hints_for(text);
  if (hints == nullptr) return std::string(raw);
  return d::hint_text(*hints, hints->long_hint) + "（原文：" + d::cut_with_ellipsis(raw, 200) + "）";
}

std::string friendly_model_error(std::string_view text) {
  namespace d = model_errors_detail;
  const auto* hints = d::hints_for(text);
  if (hints != nullptr) return d::hint_text(*hints, hints->short_hint);
  return d::cut_with_ellipsis(base::trim_unicode_space(text), 80);
}

bool is_context_overflow(std::string_view text) { return classify_model_error(text) == "context_overflow"; }

std::string model_error_text(std::string_view text) {
  if (text.starts_with(TURN_CANCELLED_MARKER)) return std::string(text);
  return friendly_model_error_with_raw(text);
}

std::string hide_secret(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (secret.empty()) return out;
  for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
    out.replace(at, secret.size(), "***");
  }
  return out;
}

}  // namespace agent
