// The host's send of a turn through the real agent application: a turn that throws (a broken
// store, memory running out) still ends its stream, with a Chinese cause after the kind's prefix,
// never an empty stream or the library's English.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "base/async_queue.hpp"
#include "base/exception_text.hpp"

namespace host_send_failure_test {
namespace {

using agent::app::dispatch_rig::DispatchRig;
using base::Json;
namespace aa = agent::app;

// A store whose load of a session throws; everything else is the real one's.
class ThrowingLoads final : public aa::SessionStore {
 public:
  // Shares ownership of the real store, so it outlives its replacement in the services for as long
  // as this wrapper forwards to it.
  ThrowingLoads(std::shared_ptr<aa::SessionStore> real, std::function<void()> fail)
      : real_(std::move(real)), fail_(std::move(fail)) {}
  aa::AppResult<void> append_events(std::string_view id,
                                    const std::vector<agent::SessionEvent>& events) override {
    return real_->append_events(id, events);
  }
  aa::AppResult<aa::LoadedSession> load_session(std::string_view) override {
    fail_();
    // Reached only if `fail_` returns; the turn would then fail through an ordinary error value,
    // and "not thrown" would not match the message a case expects.
    return std::unexpected(aa::AppError{aa::AppErrorKind::Agent, "not thrown"});
  }
  aa::AppResult<aa::EventWindow> read_event_window(std::string_view id, std::optional<std::uint64_t> limit,
                                                   std::optional<std::uint64_t> before) override {
    return real_->read_event_window(id, limit, before);
  }
  aa::AppResult<std::vector<aa::SessionMeta>> list_sessions() override { return real_->list_sessions(); }
  aa::AppResult<std::optional<aa::SessionMeta>> load_meta(std::string_view id) override {
    return real_->load_meta(id);
  }
  aa::AppResult<void> save_meta(const aa::SessionMeta& meta) override { return real_->save_meta(meta); }
  aa::AppResult<void> delete_session(std::string_view id) override { return real_->delete_session(id); }
  std::optional<std::filesystem::path> session_path(std::string_view id) override {
    return real_->session_path(id);
  }

 private:
  std::shared_ptr<aa::SessionStore> real_;
  std::function<void()> fail_;
};

TEST(HostSendFailure, ATurnThatThrowsEndsItsStreamWithAChineseCause) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string message;
  };
  // The first case's "boom" must not surface: a fixed Chinese text stands in for it.
  // `std::bad_alloc` is a `std::exception` too, so the second case shows that it is told apart and
  // gets its own text after the same prefix.
  const Case cases[] = {
      {"a broken store", [] { throw std::runtime_error("boom"); },
       "agent error: 内部故障，请求未能完成（详情已写入日志）"},
      {"memory running out", [] { throw std::bad_alloc(); },
       "agent error: " + std::string(base::kOutOfMemoryText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that a case never wraps the throwing store of the one before.
    DispatchRig rig;
    // The driver's services are copied and the copy is swapped in, which leaves the original
    // object with its real store.
    auto services = std::make_shared<aa::DriverServices>(*rig.app->driver);
    // The wrapper is built before the assignment, so it receives the store that the copy still
    // holds.
    services->turn.store = std::make_shared<ThrowingLoads>(services->turn.store, c.fail);
    rig.app->driver = services;

    auto [channel, stream] = base::make_queue<Json>(rig.runtime.executor());
    app::local_store::Req request;
    request.session_id = "s1";
    request.text = "你好";
    // `get()` blocks the test's thread until the send is over and would rethrow an exception that
    // escaped the coroutine, so the throw has to come back as a failed status.
    const base::Status sent = boost::asio::co_spawn(rig.runtime.executor(),
                                                    app::agent_host::handle_host_send(
                                                        rig.app, std::move(channel), std::move(request)),
                                                    boost::asio::use_future)
                                  .get();
    // Stops the test here on a success, since the next line reads the error.
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), c.message);
    // Read after the send has finished; values before the last one are discarded, as only the
    // closing one is checked.
    std::optional<Json> last;
    while (auto value = stream.try_next()) last = std::move(*value);
    ASSERT_TRUE(last.has_value()) << "the stream ended empty";
    // Compares the whole object, so an additional member would fail too; the text must equal the
    // status's.
    EXPECT_EQ(*last, (Json{{"kind", "stream_error"}, {"message", c.message}}));
  }
}

}  // namespace
}  // namespace host_send_failure_test
