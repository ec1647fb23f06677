/*
 * Turns one incoming DevTools message into the commands that answer it, keeping no state between
 * calls. Messages other than the two Fetch events produce an empty list, and so does an event
 * without a request id, since an answer has to name the request it settles. The URL check works on
 * text and logs what it refuses.
 */
#include "agent/browser/fetch_guard.hpp"

#include "agent/web/net_guard.hpp"
#include "base/log.hpp"

namespace agent {

namespace fetch_guard_detail {

inline constexpr base::Logger kLog{"zel_agent_net::interact"};

// Walks nested objects key by key; a missing key, a non-object on the way or a non-string at the
// end gives null. The pointer refers into value, so it is valid only while value lives.
const std::string* text_at(const Json& value, std::initializer_list<const char*> keys) {
  const Json* at = &value;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

}  // namespace fetch_guard_detail

namespace fgd = fetch_guard_detail;

Json fetch_interception_params() {
  Json pattern = Json::object();
  pattern["requestStage"] = "Request";
  Json params = Json::object();
  params["patterns"] = Json::array({pattern});
  return params;
}

std::vector<CdpCommand> cdp_fetch_guard(const Json& message) {
  const std::string* method = fgd::text_at(message, {"method"});
  if (!method || (*method != "Fetch.requestPaused" && *method != "Fetch.authRequired")) return {};
  const std::string* request_id = fgd::text_at(message, {"params", "requestId"});
  if (!request_id) return {};
  std::optional<std::string> session;
  // The session stays unset when the message has none, and the answer then goes out without one.
  if (const std::string* s = fgd::text_at(message, {"sessionId"})) session = *s;
  auto fail_request = [&] {
    Json params = Json::object();
    params["requestId"] = *request_id;
    params["errorReason"] = "AccessDenied";
    return std::vector<CdpCommand>{{"Fetch.failRequest", std::move(params), session}};
  };
  if (*method == "Fetch.authRequired") return fail_request();
  const std::string* url_text = fgd::text_at(message, {"params", "request", "url"});
  const std::string url = url_text ? *url_text : std::string();
  // The scheme test comes first, so the host check and its warning apply to http and https URLs.
  if ((url.starts_with("http://") || url.starts_with("https://")) && !check_host_allowed(url, false)) {
    fgd::kLog.warn("CDP Fetch 拦截：拒绝内网/元数据请求", {{"url", url}});
    return fail_request();
  }
  Json params = Json::object();
  params["requestId"] = *request_id;
  return {{"Fetch.continueRequest", std::move(params), session}};
}

}  // namespace agent
