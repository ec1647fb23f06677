// The application's current chat model, which the user may switch while sessions run, and the
// model that follows it.
//
// A ModelSlotHandle owns no model: each call reads the slot once, when the call first runs, and
// keeps the model it read alive until the call ends. A switch therefore applies to calls that
// start after it; a call already running (a streamed reply included) ends on its own model. The
// slot's lock is held only to copy or replace the handle, never while a model works.
#pragma once

#include <memory>
#include <shared_mutex>

#include "agent/model/chat_model.hpp"

namespace agent::app {

// What a call answers when the slot holds no model.
inline constexpr std::string_view kModelUnavailable = "模型服务暂不可用，请重启应用后重试";

class ModelSlot {
 public:
  explicit ModelSlot(std::shared_ptr<ChatModel> model) : model_(std::move(model)) {}
  ModelSlot(const ModelSlot&) = delete;
  ModelSlot& operator=(const ModelSlot&) = delete;

  std::shared_ptr<ChatModel> get() const;
  void set(std::shared_ptr<ChatModel> model);

 private:
  mutable std::shared_mutex model_lock_;  // "model slot": guards model_
  std::shared_ptr<ChatModel> model_;
};

std::shared_ptr<ChatModel> model_slot_get(const ModelSlot& slot);
void model_slot_set(ModelSlot& slot, std::shared_ptr<ChatModel> model);

class ModelSlotHandle final : public ChatModel {
 public:
  explicit ModelSlotHandle(std::shared_ptr<ModelSlot> slot) : slot_(std::move(slot)) {}

  boost::asio::awaitable<ModelOutcome> complete(const ModelRequest& request) override;
  boost::asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                                std::uint64_t limit) override;
  boost::asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink& sink) override;

 private:
  std::shared_ptr<ModelSlot> slot_;
};

}  // namespace agent::app
