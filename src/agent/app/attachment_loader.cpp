#include "agent/app/attachment_loader.hpp"

#include <utility>

#include "agent/app/agent_app.hpp"
#include "agent/app/attachments/attachment_expansion.hpp"
#include "agent/app/models/provider_reads.hpp"

namespace agent::app {

namespace attachment_loader_detail {

class AttachmentLoader final : public RequestPreparer {
 public:
  explicit AttachmentLoader(std::weak_ptr<AgentApp> app) : app_(std::move(app)) {}

  boost::asio::awaitable<void> prepare(std::string session_id, ModelRequest& request) override {
    // Nothing to expand (the usual turn): no trip to the blocking pool before the model is asked.
    if (!messages_carry_attachments(request.messages)) co_return;
    std::optional<std::filesystem::path> root;
    base::Executor blocking;
    std::shared_ptr<office::DocReaderLane> lane;
    ProviderServices providers;
    office::DocReaderLimits reader;
    {
      // The application is held only while its handles are copied, never across the wait.
      const std::shared_ptr<AgentApp> app = app_.lock();
      if (!app) co_return;
      if (!app->data_root.empty()) root = app->data_root;
      blocking = app->blocking;
      lane = app->doc_reader_lane;
      providers = app->providers;
      reader = app->doc_reader;
    }
    std::function<bool()> accepts_images = [providers = std::move(providers)] {
      return active_model_accepts_images(providers);
    };
    co_await attachment_content_for_model(std::move(blocking), std::move(root), std::move(session_id),
                                          request.messages, std::move(accepts_images), reader,
                                          std::move(lane));
  }

 private:
  std::weak_ptr<AgentApp> app_;
};

}  // namespace attachment_loader_detail

bool register_attachment_loader(const std::shared_ptr<AgentApp>& app) {
  return app->agent->set_request_preparer(
      std::make_shared<attachment_loader_detail::AttachmentLoader>(std::weak_ptr<AgentApp>(app)));
}

}  // namespace agent::app
