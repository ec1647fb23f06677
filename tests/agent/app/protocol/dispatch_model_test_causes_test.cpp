// A provider's 测试 through the protocol entry against a server that answers: an answer the server
// gave (its own message, whatever words it holds) is never said as a failure to reach it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/fake_chat_server.hpp"

namespace agent::app::dispatch_model_test_causes_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

std::string test_request(const std::string& base_url) {
  return Json({{"cmd", "test_model_config"}, {"base_url", base_url}, {"model", "m"}, {"timeout_ms", 20000}})
      .dump();
}

// The server's own message at a status that is no failure of the network: said as the server
// said it, in the kind its status or words give, never "连不上模型服务".
TEST(DispatchModelTestCauses, AServersOwnMessageThatNamesACertificateIsNotANetworkFailure) {
  struct Case {
    unsigned status;
    std::string message;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {400, "client_certificate is not a valid parameter", "unknown"},
      {400, "ssl_verify must be a boolean", "unknown"},
      {422, "the handshake field is required", "unknown"},
      {200, "your organisation's certificate has expired; renew it in the console", "unknown"},
      {401, "client certificate required", "auth"},
      {400, "mTLS is not enabled for this key", "unknown"},
      {400, "tls_version must be 1.2 or 1.3", "unknown"},
      {400, "参数 client_cert 不是有效的证书", "unknown"},
      {422, "http 1.1 only: the handshake field is required", "unknown"},
  };
  DispatchRig rig;
  for (const auto& c : cases) {
    rig.chat->answer(fakes::ScriptedAnswer().bytes(
        fakes::http_whole(c.status, "application/json", Json({{"error", {{"message", c.message}}}}).dump())));
    const Json reply = DispatchRig::parse(rig.request(test_request(rig.chat->base_url())));
    const std::string said = "HTTP " + std::to_string(c.status) + ": " + c.message;
    EXPECT_EQ(reply["data"]["err_kind"], c.kind) << said << " → " << reply.dump();
    const std::string message = reply["data"].value("message", "");
    EXPECT_EQ(message.find("连不上"), std::string::npos) << said << " → " << message;
    if (c.message.find("证书") == std::string::npos) {
      EXPECT_EQ(message.find("证书"), std::string::npos) << said << " → " << message;
    }
    if (c.kind == "unknown") {
      EXPECT_EQ(message, said);
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_model_test_causes_test
