// computer_use: reaches a goal stated in words on a web page by looking at it. Each call checks
// its vision model and arguments, launches a browser of its own, runs the step loop and then
// stops the browser and removes its profile, whatever the loop answered. In strict mode the
// browser reaches the network only through a SOCKS guard of the call and every request of the page
// passes the Fetch guard.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "agent/browser/computer_use_loop.hpp"
#include "agent/browser/vision_step.hpp"
#include "agent/core/tool.hpp"
#include "agent/model/chat_model.hpp"
#include "agent/web/net_guard.hpp"

namespace agent {

inline constexpr std::uint64_t kComputerUseDefaultSteps = 8;
inline constexpr std::uint64_t kComputerUseMaxSteps = 20;
inline constexpr const char* kVisionFallbackModel = "deepseek-v4-flash-vision-exp";
inline constexpr const char* kNoVisionModel =
    "computer_use: 未配置视觉模型（设 ZEL_AGENT_VISION_MODEL 且模型/密钥已就绪）";

// The vision endpoint of the agent's model configuration: its base URL and key, and the model of
// ZEL_AGENT_VISION_MODEL when set (even empty), else the DeepSeek vision model for a base URL
// containing "deepseek", else the configuration's model. None without a configuration.
std::optional<VisionConfig> vision_config_from_model(const std::optional<ModelProviderConfig>& model);

// The step budget of the "max_steps" argument: a non-negative integer, 0 read as 1 and capped at
// 20; 8 for anything else.
std::uint64_t computer_use_step_budget(const Json& args);

ToolSpec computer_use_schema();

// The vision endpoint a call uses, asked for as the call starts: the user may switch or edit the
// model while the application runs. None: no vision model is configured. A failure: the
// endpoint's key cannot be had now; the call answers that text and makes no request.
using VisionEndpoint = std::expected<std::optional<VisionConfig>, std::string>;
using VisionSource = std::function<VisionEndpoint()>;

class ComputerUseTool : public Tool {
 public:
  // `allow_private` is the value of net_allow_private() when the agent is built.
  ComputerUseTool(const std::optional<ModelProviderConfig>& model, bool allow_private)
      : ComputerUseTool(vision_config_from_model(model), NetGuard(allow_private)) {}
  // One endpoint for every call.
  ComputerUseTool(std::optional<VisionConfig> vision, NetGuard guard, ComputerUseTiming timing = {})
      : ComputerUseTool([vision = std::move(vision)] { return VisionEndpoint(vision); }, std::move(guard),
                        timing) {}
  ComputerUseTool(VisionSource vision, NetGuard guard, ComputerUseTiming timing = {})
      : vision_(std::move(vision)), guard_(std::move(guard)), timing_(timing) {}

  // The endpoint a call starting now would use.
  VisionEndpoint vision() const { return vision_(); }
  bool allow_private() const { return guard_.allow_private(); }

  ToolSpec spec() const override;
  // The descriptor never names the vision endpoint, so it stays what it was at filing.
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // No vision model, the url or goal missing, an address refused by its text: judged without
  // starting a browser or asking the model.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  struct Arguments {
    VisionConfig endpoint;
    std::string start_url;
    std::string goal;
    std::uint64_t max_steps = kComputerUseDefaultSteps;
  };
  // A call's endpoint and arguments as read before anything starts, or the tool's refusal.
  std::expected<Arguments, ToolOutput> arguments(const Json& args) const;

  VisionSource vision_;
  NetGuard guard_;
  ComputerUseTiming timing_;
};

}  // namespace agent
