// The window, the page served from an embedded table and the bridge, end to end inside
// one process. Needs a display; scripts/run-desktop-tests.sh runs it under Xvfb.
#include "shell/app_window.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "shell/main_thread.hpp"

namespace shell {
namespace {

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="t.js"></script></head><body>page</body></html>)";

// The page asks for a burst of events from a background thread, collects them, checks
// a command's answer and a rejection, and reports everything back in one call.
constexpr std::string_view kScript = R"JS(
(async function () {
  const got = [];
  const report = {};
  try {
    report.ping = await window.__QV__.invoke('ping', { n: 41 });
    try { await window.__QV__.invoke('nope'); } catch (e) { report.rejected = e; report.rejectedType = typeof e; }
    try { await window.__QV__.invoke('window|set_title'); } catch (e) { report.refused = e; }
    report.maximized = await window.__QV__.window.isMaximized();
    const done = new Promise(resolve => {
      const stop = window.__QV__.listen('core://event', ev => {
        got.push(ev.payload.i);
        if (ev.payload.last) { stop(); resolve(); }
      });
    });
    await window.__QV__.invoke('start_events', { count: 200 });
    await done;
    report.events = got;
  } catch (e) {
    report.error = String(e);
  }
  window.__QV__.invoke('report', report);
})();
)JS";

std::vector<std::uint8_t> pack(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

bool display_opened() {
  if (std::getenv("DISPLAY") == nullptr) return false;
  int argc = 1;
  char name[] = "shell_tests";
  char* args[] = {name, nullptr};
  char** argv = args;
  return open_display(argc, argv);
}

TEST(AppWindowDesktop, PageCommandsAndOrderedEventsFromAnotherThread) {
  if (!display_opened()) GTEST_SKIP() << "needs a display";

  const auto page = pack(kPage);
  const auto script = pack(kScript);
  const EmbeddedFile files[] = {{"/index.html", page}, {"/t.js", script}};
  EmbeddedAssets assets{files, {}};

  base::Json report;
  std::thread producer;
  AppWindow* window_ptr = nullptr;
  auto handler = [&](const IpcRequest& request, IpcReply reply) -> bool {
    base::Json args = base::Json::parse(request.args_json);
    if (request.command == "ping") {
      // Answered later from another thread, as an asynchronous command would be.
      std::thread([reply, n = args["n"].get<int>()] { reply.ok(base::Json{{"pong", n + 1}}); }).detach();
      return true;
    }
    if (request.command == "start_events") {
      int count = args["count"].get<int>();
      producer = std::thread([window_ptr, count] {
        for (int i = 0; i < count; ++i)
          window_ptr->emit("core://event", base::Json{{"i", i}, {"last", i == count - 1}});
      });
      reply.ok(base::Json(nullptr));
      return true;
    }
    if (request.command == "report") {
      report = args;
      reply.ok(base::Json(nullptr));
      quit_main_loop();
      return true;
    }
    return false;
  };
  auto window = AppWindow::create(WindowConfig{}, assets, handler);
  window_ptr = window.get();
  window->show();
  run_main_loop();
  if (producer.joinable()) producer.join();

  ASSERT_FALSE(report.contains("error")) << report.dump();
  EXPECT_EQ(report["ping"], base::Json({{"pong", 42}}));
  EXPECT_EQ(report["rejected"], "Command nope not found");
  EXPECT_EQ(report["rejectedType"], "string");
  EXPECT_EQ(report["refused"], "window.set_title not allowed on window 'main'");
  EXPECT_EQ(report["maximized"], false);
  ASSERT_EQ(report["events"].size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(report["events"][i], i);
}

// A script's alert, confirm and prompt show no toolkit box: were one shown, the page would wait
// on it and never report. A confirm answers false and a prompt null, as cancelled.
TEST(AppWindowDesktop, ScriptDialogsNeverShow) {
  if (!display_opened()) GTEST_SKIP() << "needs a display";
  constexpr std::string_view kDialogs = R"JS(
    window.alert('a');
    const confirmed = window.confirm('c');
    const prompted = window.prompt('p', 'x');
    window.__QV__.invoke('report', {confirmed: confirmed, prompted: prompted});
  )JS";
  const auto page = pack(kPage);
  const auto script = pack(kDialogs);
  const EmbeddedFile files[] = {{"/index.html", page}, {"/t.js", script}};
  base::Json report;
  auto handler = [&](const IpcRequest& request, IpcReply reply) -> bool {
    if (request.command != "report") return false;
    report = base::Json::parse(request.args_json);
    reply.ok(base::Json(nullptr));
    quit_main_loop();
    return true;
  };
  auto window = AppWindow::create(WindowConfig{}, EmbeddedAssets{files, {}}, handler);
  window->show();
  run_main_loop();
  EXPECT_EQ(report, base::Json({{"confirmed", false}, {"prompted", nullptr}}));
}

// A window made before what answers its page (the application sets itself up while WebKit's
// processes start) keeps the page's calls: they are answered in their order once the handler is
// given, a name the handler does not know as any unknown command; nothing fails for being early.
TEST(AppWindowDesktop, CallsBeforeTheHandlerWaitForItInTheirOrder) {
  if (!display_opened()) GTEST_SKIP() << "needs a display";
  constexpr std::string_view kEarly = R"JS(
    const asked = [window.__QV__.invoke('echo', {n: 1}), window.__QV__.invoke('nope'),
                   window.__QV__.invoke('echo', {n: 2})];
    window.webkit.messageHandlers.painted.postMessage('view');
    Promise.allSettled(asked).then(settled => window.__QV__.invoke('report', {
      settled: settled.map(s => s.status === 'fulfilled' ? s.value : 'rejected: ' + s.reason)
    }));
  )JS";
  const auto page = pack(kPage);
  const auto script = pack(kEarly);
  const EmbeddedFile files[] = {{"/index.html", page}, {"/t.js", script}};
  std::vector<std::string> order;
  base::Json report;
  auto handler = [&](const IpcRequest& request, IpcReply reply) -> bool {
    order.push_back(request.command);
    if (request.command == "echo") {
      reply.ok(base::Json::parse(request.args_json)["n"]);
      return true;
    }
    if (request.command != "report") return false;
    report = base::Json::parse(request.args_json);
    reply.ok(base::Json(nullptr));
    quit_main_loop();
    return true;
  };
  auto window = AppWindow::create(WindowConfig{}, EmbeddedAssets{files, {}}, nullptr);
  AppWindow* early = window.get();
  // The page posts its first view after its three calls, over the same channel: they have all
  // arrived, unanswered, when the handler is given.
  window->on_first_view([&] { early->set_handler(handler); });
  window->show();
  run_main_loop();
  EXPECT_EQ(order, (std::vector<std::string>{"echo", "nope", "echo", "report"}));
  EXPECT_EQ(report, base::Json({{"settled", {1, "rejected: Command nope not found", 2}}}));
}

}  // namespace
}  // namespace shell
