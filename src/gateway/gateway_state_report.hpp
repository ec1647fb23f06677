// The gateway's state file (state_file of the configuration), which tells the application how the
// gateway fares. It is replaced whole at each change:
//   {"state": "serving" | "dialing", "error": <why it is not serving, or "">,
//    "upstream_error": <the last failed upstream call's cause, or "" since a call succeeded>}
// The upstream cause is the provider's own (it may name the upstream address); callers on the
// mesh never see it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace gateway {

class StateReport {
 public:
  explicit StateReport(std::optional<std::filesystem::path> file);

  // The connection to the home node: serving, or dialling with the reason.
  void connection(std::string_view state, std::string_view error);
  // The outcome of an upstream call: its failure's cause, or empty for a success.
  void upstream(std::string_view error);

 private:
  void write_locked();

  std::optional<std::filesystem::path> file_;
  std::mutex lock_;
  std::string state_;
  std::string error_;
  std::string upstream_error_;
};

}  // namespace gateway
