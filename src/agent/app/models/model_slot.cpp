#include "agent/app/models/model_slot.hpp"

#include <mutex>

namespace agent::app {

std::shared_ptr<ChatModel> ModelSlot::get() const {
  std::shared_lock lock(model_lock_);
  return model_;
}

void ModelSlot::set(std::shared_ptr<ChatModel> model) {
  std::unique_lock lock(model_lock_);
  model_.swap(model);
  // The previous model leaves with `model`, after the lock: its last holder may be this call.
  lock.unlock();
}

std::shared_ptr<ChatModel> model_slot_get(const ModelSlot& slot) { return slot.get(); }

void model_slot_set(ModelSlot& slot, std::shared_ptr<ChatModel> model) { slot.set(std::move(model)); }

// Each body runs at the call's first resumption, so the slot is read then and not when the
// coroutine is made; `model` lives in the frame until the call ends or is dropped.
boost::asio::awaitable<ModelOutcome> ModelSlotHandle::complete(const ModelRequest& request) {
  const std::shared_ptr<ChatModel> model = model_slot_get(*slot_);
  if (!model) co_return std::unexpected(std::string(kModelUnavailable));
  co_return co_await model->complete(request);
}

boost::asio::awaitable<ModelOutcome> ModelSlotHandle::complete_with_max_tokens(const ModelRequest& request,
                                                                               std::uint64_t limit) {
  const std::shared_ptr<ChatModel> model = model_slot_get(*slot_);
  if (!model) co_return std::unexpected(std::string(kModelUnavailable));
  co_return co_await model->complete_with_max_tokens(request, limit);
}

boost::asio::awaitable<ModelOutcome> ModelSlotHandle::stream(const ModelRequest& request, StreamSink& sink) {
  const std::shared_ptr<ChatModel> model = model_slot_get(*slot_);
  if (!model) co_return std::unexpected(std::string(kModelUnavailable));
  co_return co_await model->stream(request, sink);
}

}  // namespace agent::app
