// Changing an installed plug-in's settings: the new values are checked against its manifest, its
// connectors are prepared again with them, and only when all of that passes are the settings saved
// and the connectors written back (and reconnected).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "agent/app/hooks/hooks_plugin.hpp"

namespace agent::app {

class Market;

// "插件「name」未安装或缺清单文件", the settings check's message, "连接器功能未就绪，请重启应用", a
// connector's refusal, or the save's message. Connectors keep every setting but their transport,
// and the headers a log-in or the user added while their host (scheme, host and port) stays; the
// plug-in's connectors that the hub does not hold under its tag are left alone. How many connectors
// were written back.
std::expected<std::size_t, std::string> set_plugin_config(const Market& market, std::string_view plugin,
                                                          const PluginConfigValues& values);

}  // namespace agent::app
