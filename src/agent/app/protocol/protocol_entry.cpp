#include "agent/app/protocol/protocol_entry.hpp"

#include <exception>
#include <new>
#include <variant>

#include "agent/app/protocol/app_request.hpp"
#include "agent/app/protocol/request_router.hpp"
#include "base/exception_text.hpp"
#include "base/json_release.hpp"
#include "base/json_writer.hpp"
#include "base/memory_reserve.hpp"

namespace agent::app::protocol {

namespace protocol_entry_detail {
// The reply buffer's first size; it grows as needed.
constexpr std::size_t kReplyBufferStart = 128;
}  // namespace protocol_entry_detail

std::string reply_text_or_fallback(const std::function<void(std::string&)>& write) {
  std::string reply;
  std::string failure;
  try {
    // A buffer that cannot be had is a reply that cannot be written, answered by the fallback.
    reply.reserve(protocol_entry_detail::kReplyBufferStart);
    write(reply);
    return reply;
  } catch (const std::exception& e) {
    // What was written goes first: the fallback must not wait on memory a failed reply holds.
    std::string().swap(reply);
    failure = base::exception_text(e);
  } catch (...) {
    std::string().swap(reply);
    failure = "未知故障，回复未能写出";
  }
  std::string fallback = R"({"ok":false,"error":{"code":"json_error","message":)";
  base::append_json_string(fallback, failure);
  fallback += "}}";
  return fallback;
}

std::string decode_failure_reply(const base::JsonError& error) {
  return reply_text_or_fallback([&](std::string& out) {
    base::JsonWriter w(out);
    w.begin_object();
    w.key("ok");
    w.boolean(false);
    w.key("error");
    w.begin_object();
    w.key("code");
    w.string(app_error_code(AppErrorKind::BadRequest));
    w.key("message");
    w.string(std::string(kInvalidRequestPrefix) + error.display());
    w.end_object();
    w.end_object();
  });
}

std::string protocol_reply_text(const AppResult<AppReply>& outcome) {
  return reply_text_or_fallback([&](std::string& out) {
    if (outcome)
      serialize_app_reply(out, *outcome);
    else
      serialize_app_reply(out, AppReply::failure(outcome.error()));
  });
}

std::variant<AppRequest, std::string> decode_protocol_request(const std::string& text) {
  try {
    base::JsonResult<AppRequest> request = parse_app_request(text);
    if (!request) return decode_failure_reply(request.error());
    return std::move(*request);
  } catch (const std::bad_alloc&) {
  }
  return protocol_reply_text(
      std::unexpected(AppError{AppErrorKind::Agent, std::string(base::kOutOfMemoryText)}));
}

boost::asio::awaitable<std::string> dispatch_protocol_request(AgentApp& app, std::string text) {
  std::variant<AppRequest, std::string> request = decode_protocol_request(text);
  if (std::string* reply = std::get_if<std::string>(&request)) {
    // The reading may have spent the memory reserve: it is set aside again once the cause is
    // answered, when the memory can be had.
    base::rearm_memory_reserve();
    co_return std::move(*reply);
  }
  std::string reply = co_await dispatch_decoded_request(app, std::move(std::get<AppRequest>(request)));
  co_return reply;
}

boost::asio::awaitable<std::string> dispatch_decoded_request(AgentApp& app, AppRequest request) {
  AppResult<AppReply> outcome = co_await dispatch_agent_request(app, std::move(request));
  std::string reply = protocol_reply_text(outcome);
  // A reply's value can be very large and memory short once it is written: it goes without
  // allocating.
  if (outcome && outcome->data) base::release_json(*outcome->data);
  // Memory that ran out in the request spent the reserve its unwinding used: with the failure
  // answered it is set aside again, or at the next request when the memory cannot be had yet.
  base::rearm_memory_reserve();
  co_return reply;
}

}  // namespace agent::app::protocol
