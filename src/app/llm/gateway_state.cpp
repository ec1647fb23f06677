#include "app/llm/gateway_state.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/llm/model_dir.hpp"
#include "base/json_reader.hpp"

namespace app::llm {

namespace gateway_state_detail {

// The file is a few dozen bytes; anything much larger is not the gateway's.
constexpr std::size_t kStateFileLimit = 64 * 1024;

struct Cause {
  std::string_view marker;  // as the transport or the gateway words it
  std::string_view text;
};

// The gateway reports the transport's English texts; these are the ones a user meets when the
// node cannot be reached.
constexpr Cause kCauses[] = {
    {"no direct address is known", "不知道节点的地址（没有直连地址，也未设置中继）"},
    {"discovery found no address", "节点发现服务里没有这个节点的地址"},
    {"timed out", "连接节点超时"},
    {"refused", "节点拒绝了连接"},
    {"failed to resolve", "无法解析节点地址"},
    {"directory.register failed", "节点没有接受模型的登记"},
    {"connection to the home node lost", "与节点的连接已断开，正在重连"},
};

}  // namespace gateway_state_detail

std::string gateway_error_text(std::string_view error) {
  namespace d = gateway_state_detail;
  std::string cause = "无法连接节点";
  for (const d::Cause& c : d::kCauses) {
    if (error.find(c.marker) != std::string_view::npos) {
      cause = c.text;
      break;
    }
  }
  return "连接节点失败：" + cause + "（" + std::string(error) + "）";
}

GatewayState read_gateway_state(const std::filesystem::path& models_dir, std::string_view local_id) {
  namespace d = gateway_state_detail;
  GatewayState out;
  std::ifstream in(run_dir(models_dir, local_id) / kGatewayStateName, std::ios::binary);
  if (!in) return out;
  std::string text(d::kStateFileLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > d::kStateFileLimit) return out;
  auto value = base::parse_json_text(text, base::decode_json_value);
  if (!value || !value->is_object()) return out;
  const auto state = value->find("state");
  const auto error = value->find("error");
  out.serving = state != value->end() && *state == "serving";
  if (!out.serving && error != value->end() && error->is_string() && !error->get<std::string>().empty()) {
    out.error = gateway_error_text(error->get<std::string>());
  }
  return out;
}

}  // namespace app::llm
