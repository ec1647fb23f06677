#include "agent/app/market/default_connector.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/search_connector.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_catalogue.hpp"
#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_install.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/mcp/stdio_child.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"

namespace agent::app::default_connector_detail {

inline constexpr base::Logger kLog{"agent::app::market"};

const std::vector<std::string>& search_tools() {
  static const std::vector<std::string> tools = {
      "search",          "fetchCsdnArticle",   "fetchGithubReadme", "fetchJuejinArticle",
      "fetchWebContent", "fetchLinuxDoArticle"};
  return tools;
}

}  // namespace agent::app::default_connector_detail

namespace agent::app {

std::expected<void, std::string> write_default_connectors_marker(const std::filesystem::path& path) {
  base::Json connectors = base::Json::object();
  connectors[std::string(kDefaultSearchConnector)] = "seeded";
  base::Json marker = base::Json::object();
  marker["connectors"] = std::move(connectors);
  const std::string text = marker.dump();
  auto written = base::write_atomic(path, base::as_bytes(std::string_view(text)));
  if (!written) return std::unexpected("默认连接器标记写入失败：" + written.error().message);
  return {};
}

std::expected<DefaultConnectorRun, std::string> seed_default_connectors(const Market& market) {
  const auto marker = market.config_dir() / "connectors_default.json";
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(marker, ec)))
    return DefaultConnectorRun::MarkerPresent;
  const auto index = parse_market_index(kBuiltinMarketId, builtin_market_catalogue());
  const MarketEntry* entry = nullptr;
  for (const auto& candidate : index.entries) {
    if (candidate.type == "connector" && candidate.name == kDefaultSearchConnector) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) return DefaultConnectorRun::NoEntry;
  const auto hub = market.connector_hub();
  if (!hub) return std::unexpected("连接器功能未就绪，请重启应用");
  if (hub->find_connector_entry(entry->name)) {
    if (auto written = write_default_connectors_marker(marker); !written)
      return std::unexpected(written.error());
    return DefaultConnectorRun::Claimed;
  }
  if (!mcp::command_on_path("npx")) return DefaultConnectorRun::NoNpx;
  auto config = connector_entry_config(*entry, {});
  if (!config) return std::unexpected(std::move(config.error()));
  config->tools = mcp::ToolsFilter{default_connector_detail::search_tools(), {}};
  if (auto bad = mcp::entry_validation_message(mcp::validate_server_entry(entry->name, *config), entry->name))
    return std::unexpected(std::move(*bad));
  const auto owner = hub->find_connector_entry(entry->name);
  if (owner && !(owner->source && owner->source->starts_with("market:"))) {
    return std::unexpected("与本机已有连接器「" + entry->name +
                           "」同名，市场安装不自动覆盖——请先删除本机同名条目后再安装");
  }
  if (auto put = put_user_connector(market, hub, entry->name, *config); !put)
    return std::unexpected(put.error());
  if (auto saved = save_install_record(market, install_key_of(*entry), true); !saved) {
    return std::unexpected(saved.error());
  }
  if (auto written = write_default_connectors_marker(marker); !written)
    return std::unexpected(written.error());
  return DefaultConnectorRun::Installed;
}

boost::asio::awaitable<void> install_default_connectors(std::shared_ptr<Market> market) {
  namespace d = default_connector_detail;
  const std::string name(kDefaultSearchConnector);
  const auto run = seed_default_connectors(*market);
  if (!run) {
    d::kLog.warn("默认搜索连接器安装失败（" + run.error() + "）——web_search 走内置 Bing 检索");
  } else if (*run == DefaultConnectorRun::NoNpx) {
    d::kLog.info("未检测到 npx（Node.js 环境），" + name + " 默认安装跳过——web_search 走内置 Bing 检索");
  } else if (*run == DefaultConnectorRun::Installed) {
    d::kLog.info("默认搜索连接器 " + name + " 已安装（web_search 首选后端，原生工具收敛为统一入口）");
  }
  co_return;
}

void start_default_connectors(const base::Executor& executor, std::shared_ptr<Market> market) {
  boost::asio::co_spawn(executor, install_default_connectors(std::move(market)),
                        [](std::exception_ptr failure) {
                          if (failure)
                            default_connector_detail::kLog.warn("default connector task ended abnormally");
                        });
}

}  // namespace agent::app
