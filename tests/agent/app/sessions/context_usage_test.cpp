// Context usage: the usable window, the figures of a stored session, the compaction number, and the
// get_context_usage tool with its late-filled application cell.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "agent/app/sessions/context_usage.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/app/turn/context_usage_tool.hpp"

#include "base/json_writer.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::context_usage_test {
namespace {

SessionEvent event(std::uint64_t seq, EventKind kind) {
  return SessionEvent{seq, base::SystemTime{}, std::move(kind)};
}

SessionEvent ended(std::uint64_t seq, std::optional<ModelUsage> usage) {
  return event(seq, EventKind::TurnEnded{1, TurnEndReason::Completed, 1, usage});
}

TEST(ContextUsage, UsableWindow) {
  struct Case {
    std::uint64_t window;
    std::optional<std::uint64_t> max_output;
    std::uint64_t usable;
  };
  const Case cases[] = {{1000000, std::nullopt, 980000},
                        {1000000, 32000, 968000},
                        {1000000, 8000, 980000},
                        {1000000, 20000, 980000},
                        {128000, 8192, 108000},
                        {16000, std::nullopt, 0},
                        {16000, 32000, 0},
                        {20000, std::nullopt, 0},
                        {20001, std::nullopt, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.window));
    EXPECT_EQ(usable_context_window(c.window, c.max_output), c.usable);
  }
  EXPECT_EQ(context_usage_percent(12345, 108000), 11.4);
  EXPECT_EQ(context_usage_percent(5, 1000), 0.5);  // 0.5 ‰ rounds away from zero
  EXPECT_EQ(context_usage_percent(3, 0), 300.0);   // an empty window counts as 1
}

class ContextUsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(dir_.path() / "data");
    ASSERT_TRUE(opened);
    services_.sessions = *opened;
    services_.tool_tokens = [] { return tool_definition_tokens(tool_spec_new("fs_read", "读取文件")); };
    services_.model_limits = [this] { return limits_; };
  }
  void append(std::vector<SessionEvent> events) {
    ASSERT_TRUE(services_.sessions->append_events("s1", events));
    for (auto& e : events) log_.push_back(std::move(e));
  }
  // A turn of about a thousand estimated tokens that ended with the model's count.
  void finished_turn() {
    append({event(1, EventKind::UserMessage{std::string(2000, 'q'), {}, {}}),
            event(2, EventKind::ModelMessage{std::string(2000, 'a'), {}}),
            ended(3, ModelUsage{12345, 50, 300})});
  }
  base::Json usage() {
    auto got = get_context_usage(services_, "s1");
    EXPECT_TRUE(got) << (got ? "" : got.error().text);
    return got ? *got : base::Json();
  }

  test_support::TempDir dir_;
  ContextUsageServices services_;
  ModelLimits limits_{128000, 8192};
  std::vector<SessionEvent> log_;
};

TEST_F(ContextUsageTest, FiguresOfTheLastCountedTurn) {
  finished_turn();
  const base::Json got = usage();
  EXPECT_EQ(got["used"], 12345);
  EXPECT_EQ(got["window"], 128000);
  EXPECT_EQ(got["usable"], 108000);
  EXPECT_EQ(base::write_json_value(got["pct"]), "11.4");
  EXPECT_EQ(got["cached_input"], 300);
  const base::Json& b = got["breakdown"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : got.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"used", "window", "usable", "pct", "cached_input", "breakdown"}));
  EXPECT_EQ(b["messages"], 1000);
  EXPECT_EQ(b["tool_results"], 0);
  EXPECT_GT(b["tool_defs"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(b["system"], 0);
  EXPECT_EQ(b["other"], 0);
  EXPECT_EQ(b["total"], b["messages"].get<std::uint64_t>() + b["tool_defs"].get<std::uint64_t>());

  // A later turn without usage is skipped; a window below the reserve leaves 0 usable.
  append({ended(4, std::nullopt)});
  limits_ = ModelLimits{16000, std::nullopt};
  const base::Json small = usage();
  EXPECT_EQ(small["used"], 12345);
  EXPECT_EQ(small["usable"], 0);
  EXPECT_EQ(small["pct"], 1234500.0);
  // With maximum output 32000 the reserve is 32000.
  limits_ = ModelLimits{128000, 32000};
  EXPECT_EQ(usage()["usable"], 96000);
}

TEST_F(ContextUsageTest, WithoutACountedTurnTheEstimateIsUsed) {
  append({event(1, EventKind::UserMessage{std::string(400, 'q'), {}, {}}), ended(2, std::nullopt)});
  const base::Json got = usage();
  EXPECT_EQ(got["used"], got["breakdown"]["total"]);
  EXPECT_TRUE(got["cached_input"].is_null());
  EXPECT_EQ(context_tokens(services_, log_), got["breakdown"]["total"].get<std::uint64_t>());
}

// The figure the workbench shows after /compact is the context left, not the count from before it.
TEST_F(ContextUsageTest, AfterACompactionBothFiguresFallBackToTheEstimate) {
  finished_turn();
  EXPECT_EQ(context_tokens(services_, log_), 12345u);
  append({event(4, EventKind::Compacted{3, "摘要", CompactReason::Manual})});
  const base::Json shrunk = usage();
  EXPECT_EQ(shrunk["used"], shrunk["breakdown"]["total"]);
  EXPECT_LT(shrunk["used"].get<std::uint64_t>(), 12345u);
  EXPECT_TRUE(shrunk["cached_input"].is_null());
  const std::uint64_t tokens = context_tokens(services_, log_);
  EXPECT_LT(tokens, 12345u);
  EXPECT_EQ(tokens, usage()["breakdown"]["total"].get<std::uint64_t>());
  // A turn counted after the compaction is trusted again.
  append({ended(5, ModelUsage{777, 1, std::nullopt})});
  EXPECT_EQ(context_tokens(services_, log_), 777u);
  EXPECT_EQ(usage()["used"], 777);
}

// The application side of the tool in these tests: the measurement over the test's store.
class StoreUsage final : public ContextUsageSource {
 public:
  explicit StoreUsage(const ContextUsageServices& services) : services_(services) {}
  AppResult<base::Json> get_context_usage(std::string_view session_id) override {
    return agent::app::get_context_usage(services_, session_id);
  }

 private:
  const ContextUsageServices& services_;
};

TEST_F(ContextUsageTest, ToolAnswersForTheCallingSession) {
  finished_turn();
  auto cell = std::make_shared<ContextUsageCell>();
  ContextUsageTool tool(cell);
  const ToolSpec spec = tool.spec();
  EXPECT_EQ(spec.name, "get_context_usage");
  EXPECT_EQ(base::write_json_value(spec.parameters), R"({"type":"object","properties":{}})");
  EXPECT_TRUE(spec.traits.read_only);
  EXPECT_FALSE(spec.traits.capability);

  ToolContext ctx;
  ctx.session_id = "s1";
  base::Json args = base::Json::object();
  args["session_id"] = "other";
  const auto call = [&] {
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(io, tool.call(args, ctx), boost::asio::use_future);
    io.run();
    return answer.get();
  };

  // The cell is empty while the application is assembled.
  EXPECT_EQ(call(), json_error(std::string(kContextUsageUnavailable)));

  auto app = std::make_shared<StoreUsage>(services_);
  cell->fill(app);
  // The arguments name another session; the figures are the calling session's.
  const ToolCallResult out = call();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->value, usage());

  ctx.session_id = "missing/..";
  const ToolOutput failed = context_usage_tool_output(*cell, ctx);
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value["error"].get<std::string>().starts_with("get_context_usage: "));

  // A second fill is ignored; once the application is gone the query is unavailable again.
  auto other = std::make_shared<StoreUsage>(services_);
  cell->fill(other);
  app.reset();
  ctx.session_id = "s1";
  EXPECT_EQ(context_usage_tool_output(*cell, ctx), json_error(std::string(kContextUsageUnavailable)));
}

}  // namespace
}  // namespace agent::app::context_usage_test
