// The offline demo model: a ChatModel without network, settings or state that answers from a
// small script, calling the built-in tools `add` and `clock` and then reporting what they gave.
//
// Script, in this order: once the request holds a tool result, every answer reports the last one
// ({"sum":…} and {"now":"…"} in their own words); else a user text with an add keyword ("加",
// "相加", "求和", "+", "add") calls add with its first two numbers (2 and 3 when missing); else one
// with a clock keyword ("几点", "时间", "现在", "clock", "time"; case counts) calls clock; else the
// introduction quotes the text.
#pragma once

#include "agent/model/chat_model.hpp"

namespace agent::app {

class DemoModel final : public ChatModel {
 public:
  boost::asio::awaitable<ModelOutcome> complete(const ModelRequest& request) override;
  // The limit is ignored.
  boost::asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                                std::uint64_t limit) override;
  // The whole answer text in one delta (none when empty).
  boost::asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink& sink) override;
};

// The script's answer to `request`.
ModelReply demo_model_complete(const ModelRequest& request);

}  // namespace agent::app
