// The trusted workspace plug-ins a scope refresh worked from. Trust in a workspace plug-in is
// bound to the digest of its manifest, hooks file and the files of its folder, so an edit withdraws it; the
// readers that scan again each time (commands, hooks, the plug-in listing's rows) see that at once, but what
// the refresh handed on (the plug-ins' sub-agents, their connectors, their skill roots) stays until the next
// refresh. The stamp lets a reader of that part notice that the trusted set moved on and refresh first.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace agent::app {

class Market;

// For each directory (by its canonical path), the digests of its plug-ins trusted now, in scan
// order.
using WsPluginStamp = std::map<std::string, std::vector<std::string>>;

// Blocks on the file system.
WsPluginStamp ws_plugin_stamp(const Market& market, const std::vector<std::filesystem::path>& dirs);

// The stamp of the last refresh, under its own lock. A refresh records before the steps that read
// the plug-ins, so an edit made while it runs shows as a mismatch afterwards.
class WsScopeStamp {
 public:
  void record(WsPluginStamp stamp);
  // False also before the first record.
  bool matches(const WsPluginStamp& now) const;

 private:
  mutable std::mutex lock_;
  std::optional<WsPluginStamp> recorded_;
};

}  // namespace agent::app
