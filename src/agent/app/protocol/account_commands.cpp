#include "agent/app/protocol/account_commands.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/core/http_clients.hpp"
#include "agent/app/portal/data_auth_login.hpp"
#include "agent/app/portal/portal_account.hpp"
#include "agent/app/portal/portal_client.hpp"
#include "agent/app/portal/portal_login.hpp"
#include "agent/app/portal/portal_login_texts.hpp"
#include "base/async.hpp"
#include "base/utf8.hpp"

namespace agent::app::protocol {

namespace account_commands_detail {

constexpr std::string_view kNoPortal = "未配置认证服务";

enum class Wording : std::uint8_t { LogIn, Registration };

std::string portal_failure_text(const PortalError& error, std::string_view base_url, Wording wording) {
  return wording == Wording::Registration ? register_error_text(error, base_url)
                                          : auth_error_text(error, base_url);
}

AppResult<std::shared_ptr<net::HttpClient>> portal_http_client(const AgentApp& app) {
  base::Result<std::shared_ptr<net::HttpClient>> client = app.http_clients->shared_http_client();
  if (!client)
    return std::unexpected(auth_error(portal_failure_text(PortalError::transport(client.error().text()),
                                                          app.portal->base_url, Wording::LogIn)));
  return std::move(*client);
}

Json user_reply(Json view) {
  Json out = Json::object();
  out["user"] = std::move(view);
  return out;
}

// Steps shared by log-in and registration once the portal accepted: the identity, the view, the
// session file, then the user installed as the current one.
CommandResult sign_in(AgentApp& app, std::shared_ptr<net::HttpClient> client, std::string username,
                      Json portal_result, Wording wording) {
  const std::string base_url = app.portal->base_url;
  boost::asio::awaitable<PortalResult<AuthSession>> identity =
      fetch_portal_identity(client, std::move(username), base_url, std::move(portal_result));
  PortalResult<AuthSession> session = co_await std::move(identity);
  if (!session)
    co_return std::unexpected(auth_error(portal_failure_text(session.error(), base_url, wording)));
  Json view = auth_current_user_info(*session);

  std::shared_ptr<AuthState> state = app.auth;
  if (app.blocking) {
    boost::asio::awaitable<void> saving =
        base::run_blocking(app.blocking, [state, saved = *session] { state->save_auth_state(saved); });
    co_await std::move(saving);
  } else {
    state->save_auth_state(*session);
  }
  boost::asio::awaitable<void> installing = apply_data_auth_login(state, std::move(*session));
  co_await std::move(installing);
  co_return user_reply(std::move(view));
}

}  // namespace account_commands_detail

namespace accounts = account_commands_detail;

CommandResult handle_command(AgentApp& app, Login command) {
  if (!app.portal || !app.auth) co_return std::unexpected(auth_error(std::string(accounts::kNoPortal)));
  std::string username(base::trim_unicode_space(command.username));
  if (username.empty() || command.password.empty())
    co_return std::unexpected(auth_error("请输入用户名和密码"));
  AppResult<std::shared_ptr<net::HttpClient>> client = accounts::portal_http_client(app);
  if (!client) co_return std::unexpected(std::move(client.error()));

  boost::asio::awaitable<PortalResult<Json>> posting = portal_post_json(
      *client, login_request_body(username, command.password), app.portal->base_url, kPortalLoginPath);
  PortalResult<Json> result = co_await std::move(posting);
  if (!result)
    co_return std::unexpected(auth_error(
        accounts::portal_failure_text(result.error(), app.portal->base_url, accounts::Wording::LogIn)));
  CommandResult signing =
      accounts::sign_in(app, *client, std::move(username), std::move(*result), accounts::Wording::LogIn);
  AppResult<Json> signed_in = co_await std::move(signing);
  co_return signed_in;
}

CommandResult handle_command(AgentApp& app, Register command) {
  if (!app.portal || !app.auth) co_return std::unexpected(auth_error(std::string(accounts::kNoPortal)));
  std::string username(base::trim_unicode_space(command.username));
  if (username.empty() || command.password.empty())
    co_return std::unexpected(auth_error("请输入用户名和密码"));
  if (std::optional<std::string> weak = validate_new_password(command.password))
    co_return std::unexpected(auth_error(std::move(*weak)));
  AppResult<std::shared_ptr<net::HttpClient>> client = accounts::portal_http_client(app);
  if (!client) co_return std::unexpected(std::move(client.error()));

  boost::asio::awaitable<PortalResult<Json>> posting =
      portal_post_json(*client, register_request_body(username, command.password, command.nickname),
                       app.portal->base_url, kPortalRegisterPath);
  PortalResult<Json> result = co_await std::move(posting);
  if (!result)
    co_return std::unexpected(auth_error(accounts::portal_failure_text(result.error(), app.portal->base_url,
                                                                       accounts::Wording::Registration)));
  CommandResult signing = accounts::sign_in(app, *client, std::move(username), std::move(*result),
                                            accounts::Wording::Registration);
  AppResult<Json> signed_in = co_await std::move(signing);
  co_return signed_in;
}

CommandResult handle_command(AgentApp& app, UiConfig) {
  if (app.auth) co_return app.auth->ui_config();
  Json out = Json::object();
  out["register_enabled"] = app.register_enabled;
  co_return out;
}

CommandResult handle_command(AgentApp& app, CurrentUser) {
  std::optional<Json> view = app.auth ? app.auth->current_user() : std::nullopt;
  co_return accounts::user_reply(view ? std::move(*view) : Json(nullptr));
}

CommandResult handle_command(AgentApp& app, ChangePassword command) {
  if (!app.portal || !app.auth) co_return std::unexpected(auth_error(std::string(accounts::kNoPortal)));
  const std::optional<AuthSession> current = app.auth->current_session();
  if (!current) co_return std::unexpected(auth_error("尚未登录"));
  if (command.old_password.empty() || command.new_password.empty())
    co_return std::unexpected(auth_error("请输入旧密码和新密码"));
  if (command.old_password == command.new_password)
    co_return std::unexpected(auth_error("新密码不能与旧密码相同"));
  if (std::optional<std::string> weak = validate_new_password(command.new_password))
    co_return std::unexpected(auth_error(std::move(*weak)));
  AppResult<std::shared_ptr<net::HttpClient>> client = accounts::portal_http_client(app);
  if (!client) co_return std::unexpected(std::move(client.error()));

  Json body = Json::object();
  body["old_password"] = std::move(command.old_password);
  body["new_password"] = std::move(command.new_password);
  boost::asio::awaitable<PortalResult<Json>> posting = portal_post_json_bearer(
      *client, std::move(body), app.portal->base_url, kPortalChangePasswordPath, current->access_token);
  PortalResult<Json> result = co_await std::move(posting);
  if (!result)
    co_return std::unexpected(auth_error(
        accounts::portal_failure_text(result.error(), app.portal->base_url, accounts::Wording::LogIn)));

  std::shared_ptr<AuthState> state = app.auth;
  CommandResult logging_out = blocking_command(app, [state]() -> AppResult<Json> {
    state->logout();
    return Json(nullptr);
  });
  co_await std::move(logging_out);
  Json out = Json::object();
  out["changed"] = true;
  out["relogin"] = true;
  co_return out;
}

CommandResult handle_command(AgentApp& app, Logout) {
  std::shared_ptr<AuthState> state = app.auth;
  return blocking_command(app, [state]() -> AppResult<Json> {
    if (state) state->logout();
    Json out = Json::object();
    out["ok"] = true;
    return out;
  });
}

}  // namespace agent::app::protocol
