// Sorting failure texts into kinds, and the long and short friendly messages.
#include "agent/model/model_errors.hpp"

#include <gtest/gtest.h>

namespace model_errors_test {

// Feeds raw failure texts to the classifier and to the functions that build messages, and compares
// the results word for word. A text is first sorted into a kind; the kind picks a hint, and the
// long form then quotes the trimmed original in brackets while the short form leaves it out. The
// order of the sorting steps matters, because many texts match several kinds. Further cases cover
// the finer hints for TLS failures, the length limits, and the cancel marker that has to pass
// through untouched.
struct KindCase {
  std::string text;
  std::string kind;
};

TEST(ModelErrors, ClassifiesEachKindByItsKeywordsInStepOrder) {
  // A status code is looked for before the keywords, and several texts are chosen to match two
  // steps so that a swap of steps shows. Letter case is ignored for ASCII letters only: the
  // capitals of CONNECTION REFUSED match, their full-width forms do not.
  const std::vector<KindCase> cases = {
      {"HTTP 400: This model's maximum context length is 8192 tokens", "context_overflow"},
      {"HTTP 401: quota exceeded", "auth"},  // the status comes before "quota"
      {"HTTP 403: insufficient permissions", "auth"},
      {"HTTP 404: no such route", "model_not_found"},
      {"HTTP 429: slow down", "rate_limit"},
      {"模型服务返回 HTTP 502", "server"},
      {"upstream said http 5xx, then http 503", "unknown"},  // only the first "http 5" counts
      {"ends with http 5", "unknown"},
      {"Invalid API key provided", "auth"},
      {"The model `gpt-9` does not exist", "model_not_found"},
      {"insufficient balance", "rate_limit"},
      {"operation timed out while connecting", "timeout"},  // before the network words
      {"  error sending request for url (http://x/): Connection refused  ", "network"},
      {"CONNECTION REFUSED", "network"},
      {"ＣＯＮＮＥＣＴＩＯＮ", "unknown"},  // full-width letters stay as they are
      {"输入过长", "context_overflow"},
      {"tls handshake", "network"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::classify_model_error(c.text), c.kind) << c.text;
}

// One raw text with both messages expected from it. The long one usually ends in the quoted
// original, by which a user can report the exact failure.
struct HintCase {
  std::string text;
  std::string long_message;
  std::string short_message;
};

TEST(ModelErrors, LongAndShortMessagesOfEveryKind) {
  // The original is trimmed before it is quoted, so " broken pipe\n" appears as "broken pipe"; the
  // ideographic space U+3000 is trimmed too. A text of no known kind gets no hint and comes back
  // as itself, and an empty one stays empty.
  const std::vector<HintCase> cases = {
      {"HTTP 401: bad key",
       "API Key 无效或没有权限。请到 设置 → 模型与供应商 检查 API Key（原文：HTTP 401: bad key）",
       "API Key 无效或没有权限。请到 设置 → 模型与供应商 检查 API Key"},
      {"prompt is too long",
       "对话内容超出模型上下文窗口。可输入 /compact 压缩历史后重试；若反复出现，请在 设置 → 模型与供应商 "
       "把该模型的「上下文窗口」改为真实值（原文：prompt is too long）",
       "对话超出模型上下文窗口，可 /compact 压缩后重试"},
      {"HTTP 404: x",
       "接口地址或模型名不对（404）。请检查 Base URL（一般以 /v1 结尾）和模型 ID 拼写（原文：HTTP 404: x）",
       "接口地址或模型名不对（404）。请检查 Base URL 与模型 ID 拼写"},
      {"HTTP 429: x", "请求太频繁或额度不足（429）。请稍后再试，或检查账户余额（原文：HTTP 429: x）",
       "请求太频繁或额度不足（429）。请稍后再试，或检查账户余额"},
      {"模型服务返回 HTTP 503", "模型服务暂时不可用（服务端错误）。请稍后再试（原文：模型服务返回 HTTP 503）",
       "模型服务暂时不可用（服务端错误）。请稍后再试"},
      {"读取流超时", "模型服务超时无响应。可在 设置 → 模型与供应商 里调大超时时间后重试（原文：读取流超时）",
       "模型服务超时无响应。可调大超时时间后重试"},
      {" broken pipe\n", "连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对（原文：broken pipe）",
       "连不上模型服务。请检查网络，以及 Base URL 是否填对"},
      {"\u3000something odd\u3000", "something odd", "something odd"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::friendly_model_error_with_raw(c.text), c.long_message) << c.text;
    EXPECT_EQ(agent::friendly_model_error(c.text), c.short_message) << c.text;
  }
}

// The HTTP client's words for a failure at the TLS layer: a network failure still, whose hints
// name the certificate or the handshake and what to check there.
TEST(ModelErrors, ATlsFailureNamesTheCertificateOrTheHandshake) {
  const std::string untrusted =
      "模型服务的证书无法验证（不受信任、自签名或已过期）。请确认 Base URL "
      "填对；自建的服务请换上受信任的证书";
  const std::string untrusted_short = "模型服务的证书无法验证，请确认 Base URL；自建的服务请换上受信任的证书";
  const std::string mismatch = "模型服务的证书与 Base URL 中的主机名不符。请检查 Base URL 的主机名是否填对";
  const std::string mismatch_short = "模型服务的证书与 Base URL 中的主机名不符，请检查 Base URL 的主机名";
  const std::string handshake =
      "与模型服务的 TLS 握手失败：对方可能不是 HTTPS 服务，或加密协议不兼容。请检查 Base URL 的 http/https "
      "是否填对";
  const std::string handshake_short = "与模型服务的 TLS 握手失败，请检查 Base URL 的 http/https 是否填对";
  // The long column leaves out the quoted original, which the loop appends. The mismatch texts
  // speak of a certificate as well, so they must be told apart from the untrusted ones, whose
  // advice would be wrong for them. The first text carries the request prefix, so the TLS words
  // have to be found inside a longer message.
  const std::vector<HintCase> cases = {
      {"error sending request for url (https://m.example/v1/models): SSL certificate problem: unable to get "
       "local "
       "issuer certificate",
       untrusted, untrusted_short},
      {"SSL certificate problem: self-signed certificate", untrusted, untrusted_short},
      {"SSL certificate problem: certificate has expired", untrusted, untrusted_short},
      {"SSL: no alternative certificate subject name matches target host name 'localhost'", mismatch,
       mismatch_short},
      {"SSL: certificate subject name 'a.example' does not match target host name 'b.example'", mismatch,
       mismatch_short},
      {"OpenSSL/3.0.13: error:0A00010B:SSL routines::wrong version number", handshake, handshake_short},
      {"OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to m.example:443", handshake, handshake_short},
      {"error:0A000410:SSL routines::sslv3 alert handshake failure", handshake, handshake_short},
  };
  for (const auto& c : cases) {
    // The finer hints do not add a kind: code that acts on the kind still sees a network failure.
    EXPECT_EQ(agent::classify_model_error(c.text), "network") << c.text;
    // These texts are all shorter than the 200 characters at which quoting cuts, so the original
    // appears whole.
    EXPECT_EQ(agent::friendly_model_error_with_raw(c.text), c.long_message + "（原文：" + c.text + "）")
        << c.text;
    EXPECT_EQ(agent::friendly_model_error(c.text), c.short_message) << c.text;
  }
}

TEST(ModelErrors, CutsRawTextsByCharactersNotBytes) {
  // Ends at the opening of the quotation, so that the quoted text and the closing bracket can be
  // added for each check.
  const std::string hint = "连不上模型服务。请检查网络 / VPN，以及 Base URL 是否填对（原文：";
  // The word selects the network hint and also begins the filler: 7 letters grow to 197, and three
  // Chinese characters make it 200 characters in 206 bytes. A limit counted in bytes would cut
  // this text.
  std::string exact = "network";
  while (exact.size() < 200 - 3) exact += "x";
  exact += "网网网";  // 200 characters, more bytes
  EXPECT_EQ(agent::friendly_model_error_with_raw(exact), hint + exact + "）");
  // With 201 characters the first 200 stay and an ellipsis takes the place of the rest.
  EXPECT_EQ(agent::friendly_model_error_with_raw(exact + "y"), hint + exact + "…）");

  // Unknown texts have a limit of their own in the short form: of 81 characters 80 are kept,
  // followed by an ellipsis.
  const std::string unknown(81, 'q');
  EXPECT_EQ(agent::friendly_model_error(unknown), std::string(80, 'q') + "…");
  EXPECT_EQ(agent::friendly_model_error_with_raw(unknown), unknown);  // no cut for the long form
}

TEST(ModelErrors, OverflowTestAndTheCancelMarker) {
  const std::string overflow = "HTTP 400: context_length_exceeded";
  EXPECT_TRUE(agent::is_context_overflow(overflow));
  // The friendly long form is still recognised because it quotes the original. The next check
  // passes the hint without the quotation, and that alone is not taken for an overflow.
  EXPECT_TRUE(agent::is_context_overflow(agent::friendly_model_error_with_raw(overflow)));
  EXPECT_FALSE(agent::is_context_overflow(
      "对话内容超出模型上下文窗口。可输入 /compact 压缩历史后重试；若反复出现，请在 设置 → 模型与供应商 "
      "把该模型的「上下文窗口」改为真实值"));
  // A text that begins with the marker is returned unchanged, even though the "HTTP 401" behind it
  // would otherwise bring the API key hint. A caller can thus still tell a cancelled turn from a
  // failure.
  EXPECT_EQ(agent::model_error_text("__turn_cancelled__ HTTP 401"), "__turn_cancelled__ HTTP 401");
  EXPECT_EQ(agent::model_error_text("__turn_cancelled"), "__turn_cancelled");  // too short: unknown, trimmed
  // Without the marker the result is the long form.
  EXPECT_EQ(agent::model_error_text("HTTP 401: x"), agent::friendly_model_error_with_raw("HTTP 401: x"));
}

}  // namespace model_errors_test
