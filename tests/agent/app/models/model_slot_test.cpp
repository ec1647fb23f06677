// The model slot and the models that follow it: a call reads the slot once when it first runs and
// ends on that model; sub-agents without a model reference follow switches; lookups by provider id
// need a live application; and the start-up choice of model with its log banner.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "agent/app/models/demo_model.hpp"
#include "agent/app/models/model_choice.hpp"
#include "agent/app/models/model_resolver.hpp"
#include "agent/model/memory_key_store.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/providers_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::slot_test {
namespace {

namespace asio = boost::asio;

// Answers its name; a streamed call reports its name at once, then waits until released.
class GatedModel final : public ChatModel {
 public:
  // The timer uses the test's executor, so a waiting call makes progress only while the test runs
  // that context.
  GatedModel(std::string name, const asio::any_io_executor& executor)
      : name_(std::move(name)), gate_(executor) {
    // This time is never reached, so the wait can end by cancellation alone. Without an expiry in
    // the future the stream would finish at once.
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  asio::awaitable<ModelOutcome> complete(const ModelRequest&) override { co_return reply(); }
  asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest&, std::uint64_t) override {
    co_return reply();
  }
  // The wait's error comes back as a value instead of an exception, so a released gate lets the
  // call go on and return its reply.
  asio::awaitable<ModelOutcome> stream(const ModelRequest&, StreamSink& sink) override {
    // Counted before the wait begins; the tests run the context until this is no longer zero and
    // then know that the call is under way.
    ++streams_started;
    sink.text_delta(name_);
    (void)co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return reply();
  }
  // Ends the wait that is pending now. The waiting call itself resumes only when the context runs
  // again.
  void release() { gate_.cancel(); }
  int streams_started = 0;

 private:
  ModelReply reply() const {
    ModelReply r;
    r.text = name_;
    return r;
  }
  std::string name_;
  asio::steady_timer gate_;
};

// Keeps the text pieces alone, enough to tell which model spoke.
struct TextSink final : StreamSink {
  void text_delta(std::string_view text) override { deltas.emplace_back(text); }
  void text_reset() override {}
  void reasoning_delta(std::string_view) override {}
  void reasoning_reset() override {}
  void stream_retry(std::uint64_t, std::uint64_t) override {}
  bool is_cancelled() override { return false; }
  std::vector<std::string> deltas;
};

// Runs `call` to its end on `io`, with the other work there.
std::string run_call(asio::io_context& io, asio::awaitable<ModelOutcome> call) {
  // Stays empty until the call has ended, which is the condition of the loop below. run_one() lets
  // that loop stop then, even if another call is still pending on the same context.
  std::optional<ModelOutcome> out;
  // The call is moved into the lambda, so it is owned for as long as the coroutine runs.
  asio::co_spawn(
      io, [&, call = std::move(call)]() mutable -> asio::awaitable<void> { out = co_await std::move(call); },
      asio::detached);
  while (!out) io.run_one();
  // An error is turned into text with a prefix, so callers can compare a single string and a
  // failure shows its reason.
  return out->has_value() ? (*out)->text.value_or("") : "error: " + out->error();
}

TEST(ModelSlot, CallsEndOnTheModelTheyStartedWithAndLaterOnesFollowTheSwitch) {
  asio::io_context io;
  auto old_model = std::make_shared<GatedModel>("old", io.get_executor());
  auto slot = std::make_shared<ModelSlot>(old_model);
  // The handle and the resolver share one slot, so a single switch below has to reach both.
  ModelSlotHandle handle(slot);
  ModelResolver resolver(slot);
  const ModelRequest request;

  // A streamed reply under way on the old model.
  TextSink first_sink;
  // Empty while the first call is pending; later checks use it to show that the call has not been
  // cut short.
  std::optional<ModelOutcome> first;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = co_await handle.stream(request, first_sink); },
      asio::detached);
  while (old_model->streams_started == 0) io.run_one();

  // Made before the switch, run after it: a call reads the slot when it first runs.
  auto made_early = handle.complete(request);
  // Resolved while the old model is in the slot, yet it answers "new" after the switch: what is
  // returned follows the slot and is not the model of that moment.
  auto subagent_model = resolver.resolve(std::nullopt);
  ASSERT_TRUE(subagent_model);

  auto new_model = std::make_shared<GatedModel>("new", io.get_executor());
  model_slot_set(*slot, new_model);
  EXPECT_EQ(model_slot_get(*slot), new_model);
  EXPECT_EQ(run_call(io, std::move(made_early)), "new");
  EXPECT_EQ(run_call(io, (*subagent_model)->complete(request)), "new");
  EXPECT_EQ(run_call(io, handle.complete_with_max_tokens(request, 5)), "new");
  // The calls above ran on the same context, but the old model's gate is still closed, so the
  // first reply keeps waiting.
  EXPECT_FALSE(first);

  // The old reply completes on the old model, which is let go once it has.
  std::weak_ptr<GatedModel> old_weak = old_model;
  // Order matters: the gate is released while this pointer is still there, then the pointer is
  // dropped. The slot has let go already, so from here on the pending call alone keeps the old
  // model alive.
  old_model->release();
  old_model.reset();
  EXPECT_FALSE(old_weak.expired());
  while (!first) io.run_one();
  ASSERT_TRUE(*first);
  // The slot has long held the new model, but a call under way ends on the one it began with.
  EXPECT_EQ((*first)->text, "old");
  EXPECT_EQ(first_sink.deltas, (std::vector<std::string>{"old"}));
  // Nothing keeps the old model once its last call is over; a lasting reference here would pile up
  // one model for each switch.
  EXPECT_TRUE(old_weak.expired());
}

TEST(ModelSlot, CancelledPendingCallReleasesItsModel) {
  asio::io_context io;
  auto old_model = std::make_shared<GatedModel>("old", io.get_executor());
  // Watches the model without keeping it alive, so the checks see when the last owner lets go.
  const std::weak_ptr<GatedModel> old_weak = old_model;
  auto slot = std::make_shared<ModelSlot>(old_model);
  ModelSlotHandle handle(slot);
  TextSink sink;
  const ModelRequest request;
  asio::cancellation_signal cancel;
  bool ended = false;
  // The handler takes the exception pointer but does not look at it: the end counts whether the
  // call returned or threw.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { (void)co_await handle.stream(request, sink); },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  while (old_model->streams_started == 0) io.run_one();
  // After this and the reset below, neither the slot nor the test owns the old model.
  model_slot_set(*slot, std::make_shared<DemoModel>());
  old_model.reset();
  EXPECT_FALSE(old_weak.expired());  // the pending call holds it
  // Cancels the call without opening the gate through release(). The loop then runs the context
  // until the handler reports the end, and only after that may the model be gone.
  cancel.emit(asio::cancellation_type::terminal);
  while (!ended) io.run_one();
  EXPECT_TRUE(old_weak.expired());
}

class CountingLookup final : public ProviderModelLookup {
 public:
  // Knows a single id and answers any other with an error naming it, so the tests can see that
  // both outcomes reach the caller unchanged.
  ModelLookupResult provider_model(std::string_view id) const override {
    if (id == "known") return std::make_shared<DemoModel>();
    return std::unexpected("供应商「" + std::string(id) + "」不存在");
  }
};

TEST(ModelResolver, ProviderIdsNeedTheApplication) {
  auto slot = std::make_shared<ModelSlot>(std::make_shared<DemoModel>());
  ModelResolver resolver(slot);
  EXPECT_TRUE(resolver.resolve(std::nullopt));
  // With an id and no application set, the resolver answers with its fixed error; without an id it
  // needs the slot alone and works already.
  EXPECT_EQ(resolver.resolve("known"), std::unexpected(std::string(kModelUnavailable)));

  auto app = std::make_shared<CountingLookup>();
  set_resolver_app(resolver, app);
  // This object dies at the end of the statement. Had it replaced the first one, the lookup of
  // "known" on the next line would fail.
  set_resolver_app(resolver, std::make_shared<CountingLookup>());  // the first one stays
  EXPECT_TRUE(resolver.resolve("known"));
  EXPECT_EQ(resolver.resolve("other"), std::unexpected(std::string("供应商「other」不存在")));
  // Drops the only owner. The resolver does not keep the application alive, so ids fail again
  // while the slot's model still resolves.
  app.reset();
  EXPECT_EQ(resolver.resolve("known"), std::unexpected(std::string(kModelUnavailable)));
  EXPECT_TRUE(resolver.resolve(std::nullopt));
}

// Without the model variables of the environment, for the life of the object.
class NoModelEnvironment {
 public:
  // Must run before the code under test reads the environment, hence it is the first object in the
  // tests that use it.
  NoModelEnvironment() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  // Covers keys, base URLs and model names. One left set on the developer's machine could take the
  // place of the providers these tests write.
  static constexpr const char* kNames[] = {
      "ZEL_AGENT_MODEL_API_KEY", "ZEL_AI_API_KEY",  "DEEPSEEK_API_KEY", "ZEL_AGENT_MODEL_BASE_URL",
      "ZEL_AI_BASE_URL",         "ZEL_AGENT_MODEL", "ZEL_AI_MODEL"};
};

// The id is copied because it is needed again for the name. An empty base URL makes a provider
// that exists but cannot be called.
NamedProvider provider(std::string id, std::string base_url) {
  NamedProvider p;
  p.id = id;
  p.name = "name " + id;
  p.config.base_url = std::move(base_url);
  p.config.model = "m1";
  p.config.api_key = "sk-secret-key-98765";
  return p;
}

TEST(ModelResolver, ProvidersDirectoryLookup) {
  NoModelEnvironment env;
  test_support::TempDir dir;
  auto keys = std::make_shared<agent_test::MemoryKeyStore>();
  ProviderFile file;
  file.providers = {provider("p1", "http://127.0.0.1:9/v1"), provider("bare", "")};
  // The same key store is passed here and to the lookup below, so the key can be found again when
  // the provider is read back.
  ASSERT_TRUE(serialize_provider_file(file, dir.path(), *keys));
  asio::io_context io;
  const ProvidersDirLookup lookup(dir.path(), keys, io.get_executor());
  auto found = lookup.provider_model("p1");
  ASSERT_TRUE(found);
  auto client = std::dynamic_pointer_cast<OpenAiClient>(*found);
  // A provider with a base URL yields a real client; the checks after this show that its address
  // and key came through the round trip unchanged.
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(client->config().api_key, "sk-secret-key-98765");
  EXPECT_EQ(lookup.provider_model("nope"), std::unexpected(std::string("供应商「nope」不存在")));
  // Found but not usable: the error differs from that of an unknown id, so a user knows whether to
  // add a provider or to complete one.
  EXPECT_EQ(lookup.provider_model("bare"), std::unexpected(std::string("供应商「bare」未配置 Base URL")));
  // Without a directory even an id that was stored gives an error, and a different one again.
  const ProvidersDirLookup without(std::nullopt, keys, io.get_executor());
  EXPECT_EQ(without.provider_model("p1"), std::unexpected(std::string("模型配置目录不可用")));
}

TEST(ModelChoice, ConfiguredProviderIsAnnouncedWithoutItsKeyElseTheDemoModel) {
  NoModelEnvironment env;
  asio::io_context io;
  auto keys = std::make_shared<agent_test::MemoryKeyStore>();
  {
    // The inner block ends this log capture before the loop below starts its own.
    test_support::TempDir empty;
    test_support::LogCapture log;
    auto model = make_agent_model(empty.path(), keys, io.get_executor());
    // An empty directory is no failure: the program starts with the demo model and says so in the
    // log.
    EXPECT_TRUE(std::dynamic_pointer_cast<DemoModel>(model));
    EXPECT_NE(log.text().find(kDemoModelBanner), std::string::npos) << log.text();
  }
  test_support::TempDir dir;
  ProviderFile file;
  file.providers = {provider("p1", "http://b1.example/v1")};
  // Marks p1 as the provider to start with; the directory is then filled once and read by both
  // starts.
  file.active = "p1";
  ASSERT_TRUE(serialize_provider_file(file, dir.path(), *keys));
  for (int start = 0; start < 2; ++start) {  // every start chooses and announces again
    test_support::LogCapture log;
    // Takes the provider from the directory and the key from the shared store, and writes the
    // banner while doing so, which is why the capture is set up first.
    auto model = make_agent_model(dir.path(), keys, io.get_executor());
    auto client = std::dynamic_pointer_cast<OpenAiClient>(model);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->config().model, "m1");
    const std::string text = log.text();
    EXPECT_NE(text.find("zel-agent 模型：OpenAI 兼容 provider · model=m1 · base=http://b1.example/v1"),
              std::string::npos)
        << text;
    // Looks for the beginning of the key here and for its end on the next line, so a key that was
    // only shortened in the log would be caught too.
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    EXPECT_EQ(text.find("98765"), std::string::npos);
  }
}

}  // namespace
}  // namespace agent::app::slot_test
