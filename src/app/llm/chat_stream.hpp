// Model chat streams: llm_chat_stream starts one, llm_chat_cancel stops one early. A model the
// user serves is asked directly at its upstream endpoint (stream_infer feeds
// chat_stream_upstream_task); any other target is a provider on the mesh, asked with a streamed
// model.infer call (start_peer_chat, chat_stream_peer_task). Either task reports to the page as
// agent delta events: one per piece with the whole text so far, then exactly one closing event.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/llm/model_dir.hpp"
#include "app/llm/model_share.hpp"
#include "app/state/agent_delta.hpp"
#include "app/state/app_state.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "net/openai_stream.hpp"

namespace app::llm {

inline constexpr std::string_view kUpstreamEmptyText = "⚠ 模型无输出(检查 Base URL/Key/模型名)";
inline constexpr std::string_view kPeerEmptyText = "⚠ 模型无输出(provider 未回内容或已超时)";
inline constexpr std::string_view kPeerStreamErrorText = "provider 流式错误";
inline constexpr std::string_view kGrantHintText =
    "没有授权：该模型开启了 Grant 准入。请向模型提供方索取针对你公钥的 "
    "Grant，在该模型详情页粘贴保存后重试。";
inline constexpr std::uint32_t kPeerDefaultTimeoutMs = 120000;
// The node's answer to a call for a provider that is not connected: its model was stopped, or the
// provider is away.
inline constexpr std::string_view kPeerOfflineText = "peer offline";
inline constexpr std::string_view kUnservedModelText = "模型当前未在提供服务（提供方已停止该模型或不在线）";

// Whether a call's failure says the provider serves no model now (kPeerOfflineText).
bool unserved_model(std::string_view text);

// A model gateway's refusal or failure as the user reads it: the gateway's known texts (budget,
// busy, upstream time-outs, a provider not connected) are said in Chinese with the gateway's own words after
// them
// ("（原文：…）"); any other text is answered unchanged. A grant refusal is worded by the grant
// hint instead (grant_refusal_words).
std::string peer_failure_words(std::string_view text);

// A grant refusal: the grant hint, then its cause in Chinese with the gateway's own words
// ("（原因：…；原文：…）").
std::string grant_refusal_words(std::string_view text);

struct ChatEnv {
  state::AppState& state;
  DataDirFn data_dir;
  state::PageEmitter emit;
  boost::asio::any_io_executor executor;  // where the stream tasks run
  // The longest silence of an upstream endpoint (tests shorten it).
  std::chrono::milliseconds upstream_silence = net::kStreamSilence;
  // How long a peer stream waits for its final answer; unset: the call's timeout_ms plus 5 s
  // (tests shorten it).
  std::optional<std::chrono::milliseconds> peer_wait;
};

// "⚠ 回答不完整（<cause>）" and the text so far.
std::string incomplete_answer_text(std::string_view cause, std::string_view text);

// The "messages" argument read as chat messages (objects or [role, content] arrays, a missing
// content empty) and given back as one {"role", "content"} object per message, in order; other
// members are dropped. Fails with the reader's text (without position) for any other shape.
base::Result<base::Json> chat_message_list(const base::Json& messages);

std::optional<ModelShare> find_model_share_by_entity(const DataDirFn& data_dir, std::string_view target);

boost::asio::awaitable<base::Result<base::Json>> llm_chat_stream(ChatEnv env, std::string target,
                                                                 base::Json messages, std::string stream_id);

boost::asio::awaitable<base::Result<base::Json>> llm_chat_cancel(const ChatEnv& env, std::string stream_id);

// The producer of the upstream road: runs the request and closes the queue, reporting a failure
// as a last item with `error` set (and logging it).
boost::asio::awaitable<void> stream_infer(std::string model, std::string body, net::OpenAiUpstream upstream,
                                          base::QueueSender<net::ChatStreamItem> sender,
                                          std::chrono::milliseconds silence);

}  // namespace app::llm
