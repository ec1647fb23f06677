/*
 * Asks the data-authorisation service one question and reduces the reply to a bool. The
 * capability's kind and action, with the caller's user and roles, form the JSON body that
 * dataauth_decide posts. An empty result means that no usable payload came back, while false means
 * that a payload came back without an allowing effect; callers must keep the two apart.
 */
#include "agent/app/portal/data_auth_decide.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/portal/portal_client.hpp"

namespace agent::app {

namespace data_auth_decide_detail {

// Only `a` is folded to lower case, so `b` must be given in lower case: ("ALLOW", "allow")
// matches, ("allow", "ALLOW") does not.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace data_auth_decide_detail

// Traced: "x:write" gives kind "x" and action "write"; "x" alone gives "execute"; "x:y:write"
// splits at the first colon, leaving the word "y:write", which maps to "read".
ResourceClass dataauth_action_class(std::string_view capability) {
  const auto colon = capability.find(':');
  std::string_view kind = capability;
  std::string_view word = "exec";
  if (colon != std::string_view::npos) {
    kind = capability.substr(0, colon);
    word = capability.substr(colon + 1);
  }
  std::string action = "read";
  if (word == "write")
    action = "write";
  else if (word == "exec" || word == "execute")
    action = "execute";
  return ResourceClass{std::string(kind), std::move(action)};
}

base::Json dataauth_decide_body(const CallerIdentity& identity, const ResourceClass& resource) {
  base::Json subject = base::Json::object();
  subject["userId"] = identity.user;
  subject["roles"] = identity.roles;
  subject["orgs"] = base::Json::array();
  base::Json target = base::Json::object();
  target["kind"] = resource.kind;
  target["action"] = resource.action;
  base::Json body = base::Json::object();
  body["subject"] = std::move(subject);
  body["resource"] = std::move(target);
  return body;
}

bool dataauth_effect_allows(const base::Json& payload) {
  if (!payload.is_object()) return false;
  const auto effect = payload.find("effect");
  if (effect == payload.end() || !effect->is_string()) return false;
  const auto& text = effect->get_ref<const std::string&>();
  return data_auth_decide_detail::equals_ascii_nocase(text, "allow") ||
         data_auth_decide_detail::equals_ascii_nocase(text, "permit");
}

// All parameters are taken by value, so the coroutine frame owns them and they outlive the
// suspension.
boost::asio::awaitable<std::optional<bool>> dataauth_decide(std::shared_ptr<net::HttpClient> client,
                                                            DataAuthConfig config, CallerIdentity identity,
                                                            ResourceClass resource) {
  base::Json body = dataauth_decide_body(identity, resource);
  auto payload = co_await dataauth_post_json(std::move(client), std::move(config), std::move(body));
  if (!payload) co_return std::nullopt;
  co_return dataauth_effect_allows(*payload);
}

}  // namespace agent::app
