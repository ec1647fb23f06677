// The single-file tools: fs_read (the beginning of a text file), fs_write (create or replace),
// fs_edit (exact string replacement) and fs_remove (one ordinary file).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/core/tool.hpp"

namespace agent {

inline constexpr std::uint64_t kFsReadDefaultBytes = 4096;
inline constexpr std::uint64_t kFsReadMaxBytes = 10000000;

class FsReadTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

class FsWriteTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // The checks of the arguments that touch no file (a member missing or of another type, a path
  // that cannot be resolved).
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
};

class FsEditTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // The checks of the arguments that touch no file (a member missing or of another type, a path
  // that cannot be resolved).
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;
};

class FsRemoveTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // The checks of the arguments that touch no file (a member missing or of another type, a path
  // that cannot be resolved).
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
};

// The blocking work of each call (the futures above run them in their first step).
ToolOutput fs_read(const Json& args, const ToolContext& ctx);
ToolOutput fs_write(const Json& args, const ToolContext& ctx);
ToolOutput fs_edit(const Json& args, const ToolContext& ctx);
ToolOutput fs_remove(const Json& args, const ToolContext& ctx);

}  // namespace agent

namespace agent {

// The whole file as UTF-8 text, read as the application reads its own files (base::read_stored_file:
// a regular file only, opened without blocking, at most its limit), or the reason: the system's
// error text (also for a missing file), the reader's refusal of a FIFO, a device, a folder or a
// file too long, "stream did not contain valid UTF-8" for other content.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

}  // namespace agent
