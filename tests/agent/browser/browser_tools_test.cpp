// browser_read, browser_screenshot and browser_do end to end: a real headless Chromium started by
// the tools against fixture pages from a local HTTP server (src/net). Strict mode runs with a
// network guard whose resolver and judgement are the test's, so that the page server counts as
// public while other loopback ports stay internal. After every call, finished or dropped, no
// browser process of the call remains and its temporary files are gone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/browser/browser_do_tool.hpp"
#include "agent/browser/browser_launch.hpp"
#include "agent/browser/page_tools.hpp"
#include "agent/web/html_text.hpp"
#include "base/async.hpp"
#include "base/log_setup.hpp"
#include "base/runtime.hpp"
#include "browser_rig.hpp"
#include "net/http_server.hpp"

namespace {

using agent::Json;
namespace fs = std::filesystem;

// The rendered page holds "static line" (11 characters) and a scripted paragraph of 16 + 300 = 316
// characters, so its text is longer than the 200 characters kept and the cut falls inside the run
// of z's. The second paragraph is in the text only if the script ran. The title holds an entity to
// show that it comes back decoded.
const std::string kScriptPage =
    "<!DOCTYPE html><html><head><title>Script &amp; Page</title></head><body><p>static line</p>"
    "<script>var p=document.createElement('p');p.textContent='added by script " +
    std::string(300, 'z') + "';document.body.appendChild(p);</script></body></html>";

// The click handler writes its result 100 ms later, so a caller that reads directly after the
// click still sees "nothing yet". The actions must include a wait longer than that.
const std::string kFormPage =
    "<!DOCTYPE html><html><head><title>Form</title></head><body>"
    "<input id=q><button id=go onclick=\"setTimeout(function(){document.getElementById('out').textContent="
    "'result for '+document.getElementById('q').value},100)\">Go</button><p id=out>nothing "
    "yet</p></body></html>";

// Each image rewrites its own paragraph on success and on failure, so the page text alone tells
// what became of the request, and "pending" means that neither event fired. One image names the
// loopback address and the other a host name, because the test expects a different guard to log
// each of them.
std::string strict_page(std::uint16_t other_port) {
  const std::string other = std::to_string(other_port);
  return "<!DOCTYPE html><html><head><title>Strict</title></head><body><p>public text</p>"
         "<p id=a>a-pending</p><p id=b>b-pending</p>"
         "<img src='http://127.0.0.1:" +
         other +
         "/pixel.png' "
         "onerror=\"document.getElementById('a').textContent='loopback-image-failed'\" "
         "onload=\"document.getElementById('a').textContent='loopback-image-loaded'\">"
         "<img src='http://internal.test:" +
         other +
         "/pic.png' "
         "onerror=\"document.getElementById('b').textContent='named-image-failed'\" "
         "onload=\"document.getElementById('b').textContent='named-image-loaded'\">"
         "</body></html>";
}

// A 1x1 transparent PNG.
const unsigned char kPixelBytes[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0x7a, 0x5e, 0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
// The size is passed because the data contains zero bytes: built from the pointer alone, the
// string would end after the first eight.
const std::string kPixel(reinterpret_cast<const char*>(kPixelBytes), sizeof kPixelBytes);

// Each test gets two page servers, a directory of its own and a runtime. The test thread blocks
// while a tool runs on the runtime's threads, so the servers can answer the browser meanwhile.
class BrowserToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Warnings of the guards are read back from the console text.
    base::LogWriterOptions options;
    options.logs_dir = fs::temp_directory_path() / ("tv-browser-logs-" + std::to_string(::getpid()));
    fs::create_directories(options.logs_dir);
    // The text is appended under the mutex because logged() copies the same string from the test's
    // thread.
    options.console = [](std::string_view text) {
      std::lock_guard lock(log_mutex());
      log_text() += text;
    };
    ASSERT_TRUE(base::init_logging(std::move(options)));
  }
  static void TearDownTestSuite() { base::stop_logging(); }
  static std::mutex& log_mutex() {
    static std::mutex m;
    return m;
  }
  static std::string& log_text() {
    static std::string t;
    return t;
  }
  // The flush comes before the lock: the console callback takes the same mutex, so a flush that
  // waits for it with the lock held could not finish. The text covers the whole suite so far, not
  // just the current test, so a check should look for words that only its own test causes.
  static std::string logged() {
    base::flush_logging();
    std::lock_guard lock(log_mutex());
    return log_text();
  }

  void SetUp() override {
    // Short: the browser's socket paths live below it.
    static int counter = 0;
    tmp_ = fs::path("/tmp") / ("tvb" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(tmp_);
    // The tools get a subdirectory as their temporary directory. What a test writes beside it,
    // such as a script or a work folder, then does not count as left behind when that subdirectory
    // has to be empty.
    fs::create_directories(tmp_ / "tmp");
    ::setenv("TMPDIR", (tmp_ / "tmp").c_str(), 1);
    ::unsetenv("ZEL_AGENT_CHROME");
    page_ = serve({{"/script", kScriptPage}, {"/form", kFormPage}});
    other_ = serve({{"/pixel.png", kPixel}, {"/pic.png", kPixel}});
    // The page contains the port of other_, which is known only once that server is bound, so it
    // cannot be part of the serve() calls above.
    pages_.emplace("/strict", strict_page(other_->address().port));
  }
  void TearDown() override {
    // The route handlers reach the page map and the counter through the fixture's pointer, so both
    // servers are stopped while the fixture still exists.
    page_->stop();
    other_->stop();
    ::unsetenv("TMPDIR");
    ::unsetenv("ZEL_AGENT_CHROME");
    fs::remove_all(tmp_);
  }

  // Both servers answer from the one shared map, so a path registered for one is served by the
  // other too. The handler looks the path up at each request, which lets a test add a page after
  // the servers have started, as long as it does so before the browser asks for it.
  std::shared_ptr<net::HttpServer> serve(std::map<std::string, std::string> pages) {
    for (auto& [path, body] : pages) pages_[path] = body;
    net::Router router;
    router.add("GET", "/*", [this](net::HttpRequest request) -> boost::asio::awaitable<net::HttpResponse> {
      // Counted before the lookup, so an image request that ends in a 404 counts as well, on
      // either server.
      if (request.path.ends_with(".png")) ++image_requests_;
      auto it = pages_.find(request.path);
      if (it == pages_.end()) co_return net::HttpResponse::text(404, "none");
      co_return net::HttpResponse::text(
          200, it->second, request.path.ends_with(".png") ? "image/png" : "text/html; charset=utf-8");
    });
    // Port 0 lets the system pick a free port; page_url() and strict_page() take the real one from
    // address().
    auto server = net::HttpServer::bind(runtime_.executor(), {"127.0.0.1", 0, false}, std::move(router));
    EXPECT_TRUE(server);
    // The serving coroutine runs detached, so nothing waits for its end; the returned pointer is
    // what TearDown stops it with.
    boost::asio::co_spawn(runtime_.executor(), (*server)->serve(), boost::asio::detached);
    return *server;
  }
  std::string page_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(page_->address().port) + path;
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    // get() blocks the calling thread and rethrows what the task threw. Call it from the test's
    // thread only: on a thread of the runtime it would hold up the work it waits for.
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future).get();
  }
  agent::ToolOutput call(agent::Tool& tool, Json args, agent::ToolContext ctx = {}) {
    auto result = run(tool.call(std::move(args), ctx));
    EXPECT_TRUE(result.has_value());
    // Checked here, before the output is returned, so refused and failed calls are covered as well
    // as successful ones. A test that bypasses call() has to make this check itself.
    expect_call_cleaned_up();
    return result ? *result : agent::ToolOutput{};
  }
  // A success gives "(ok) " and the value, so a comparison with an expected error fails and shows
  // the answer, instead of looking up an "error" key that may not be there.
  static std::string error_of(const agent::ToolOutput& out) {
    return out.ok ? "(ok) " + out.value.dump() : out.value.at("error").get<std::string>();
  }

  void expect_call_cleaned_up() { browser_rig::expect_browser_gone(tmp_ / "tmp"); }

  // Declared first and therefore destroyed last, after the servers and the page map that its
  // threads work with.
  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  fs::path tmp_;
  std::map<std::string, std::string> pages_;
  // Atomic because the handlers run on the runtime's two I/O threads while the test's thread reads
  // it.
  std::atomic<int> image_requests_{0};
  std::shared_ptr<net::HttpServer> page_;
  std::shared_ptr<net::HttpServer> other_;
};

TEST_F(BrowserToolsTest, ReadRendersScriptsWithTitleAndClip) {
  agent::BrowserReadTool tool(true);
  auto out = call(tool, Json{{"url", page_url("/script")}, {"max_chars", 0}, {"wait_ms", 30000}});
  ASSERT_TRUE(out.ok) << error_of(out);
  EXPECT_EQ(out.value["url"], page_url("/script"));
  EXPECT_EQ(out.value["title"], "Script & Page");
  // The paragraph the script added is there; the text is cut to 200 characters with the note.
  const std::string text = out.value["text"];
  EXPECT_TRUE(text.starts_with("static line\n")) << text;
  EXPECT_NE(text.find("added by script zzz"), std::string::npos) << text;
  // This counts the text before the cut: it is over 300 although only 200 characters are kept, and
  // the note at the end of the text must repeat the same number.
  const std::size_t chars = out.value["chars"];
  EXPECT_GT(chars, 300u);
  EXPECT_TRUE(text.ends_with("z\n…（已截断，共 " + std::to_string(chars) + " 字符）")) << text;
  EXPECT_EQ(out.value["rendered"], true);
  std::vector<std::string> keys;
  for (auto it = out.value.begin(); it != out.value.end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so this check depends on Json keeping its keys in the
  // order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "title", "text", "chars", "rendered"}));
}

// A page that opens dialogs while it loads is read whole: each dialog is dismissed (a confirm
// answers false, a prompt null) and the page goes on.
TEST_F(BrowserToolsTest, ReadDismissesThePagesDialogsAndReadsThePage) {
  // Each dialog holds up the script until it is answered, so the last paragraph exists only if all
  // three were dismissed, and its text records the two answers.
  pages_.emplace("/dialogs",
                 "<!DOCTYPE html><html><head><title>Dialogs</title></head><body><p>before the dialogs</p>"
                 "<script>alert('loading');var c=confirm('go on?');var p=prompt('name?');"
                 "var e=document.createElement('p');e.textContent='after the dialogs: '+c+' '+p;"
                 "document.body.appendChild(e);</script></body></html>");
  agent::BrowserReadTool tool(true);
  const auto out = call(tool, Json{{"url", page_url("/dialogs")}, {"wait_ms", 500}});
  ASSERT_TRUE(out.ok) << error_of(out);
  EXPECT_EQ(out.value["title"], "Dialogs");
  EXPECT_EQ(out.value["text"], "before the dialogs\n\nafter the dialogs: false null");
}

TEST_F(BrowserToolsTest, ReadWithABrowserThatExitsAtOnce) {
  const fs::path script = tmp_ / "quick-exit.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("ZEL_AGENT_CHROME", script.c_str(), 1);
  agent::BrowserReadTool tool(true);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(call(tool, Json{{"url", page_url("/script")}})),
            "browser_read: 空 DOM（页面加载失败或超时）");
  // The bound shows that the tool notices the exit and does not sit out a page timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_EQ(error_of(call(tool, Json{{"url", 5}})), "browser_read: 'url' 必填");
}

TEST_F(BrowserToolsTest, ScreenshotWritesAPngOfTheWindowSize) {
  agent::BrowserScreenshotTool tool(true);
  fs::create_directories(tmp_ / "work" / "shots");
  // An old file at the target must be replaced: the size and PNG signature checks below would fail
  // on these five bytes.
  std::ofstream(tmp_ / "work" / "shots" / "a.png") << "stale";
  agent::ToolContext ctx;
  // The relative path of the call is resolved against this root, and the output reports the
  // absolute result.
  ctx.roots = {tmp_ / "work"};
  auto out = call(tool, Json{{"url", page_url("/form")}, {"path", "shots/a.png"}, {"wait_ms", 30000}}, ctx);
  ASSERT_TRUE(out.ok) << error_of(out);
  const fs::path png = tmp_ / "work" / "shots" / "a.png";
  EXPECT_EQ(out.value["path"], png.string());
  EXPECT_EQ(out.value["bytes"], fs::file_size(png));
  EXPECT_EQ(out.value["width"], 1280);
  EXPECT_EQ(out.value["height"], 900);
  std::ifstream in(png, std::ios::binary);
  // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk type,
  // then width at 16 and height at 20.
  std::string head(24, '\0');
  in.read(head.data(), 24);
  ASSERT_EQ(head.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // PNG stores numbers with the highest byte first. The width bytes 00 00 05 00 give 5 * 256 =
  // 1280, and the height bytes 00 00 03 84 give 3 * 256 + 132 = 900.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(head[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 900u);
  if (const char* keep = std::getenv("TV_KEEP_SCREENSHOT"))
    fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
  EXPECT_EQ(error_of(call(tool, Json{{"url", page_url("/form")}})), "browser_screenshot: 'path' 必填");
}

TEST_F(BrowserToolsTest, DoFillsClicksWaitsAndReportsAMissingSelector) {
  agent::BrowserDoTool tool(true);
  Json actions = Json::array();
  actions.push_back(Json{{"fill", Json{{"selector", "#q"}, {"text", "rust \"quoted\"\n"}}}});
  actions.push_back(Json{{"click", "#go"}});
  // Longer than the page's 100 ms timer, so the result is in place before the text is read.
  actions.push_back(Json{{"wait_ms", 400}});
  // This is the fourth action but is reported as #3, since the numbering starts at 0. A missing
  // selector lands in failed_actions and the call as a whole still succeeds.
  actions.push_back(Json{{"click", "#missing"}});
  actions.push_back(Json{{"scroll", 1}});
  auto out = call(tool, Json{{"url", page_url("/form")}, {"actions", actions}});
  ASSERT_TRUE(out.ok) << error_of(out);
  EXPECT_EQ(out.value["url"], page_url("/form"));
  EXPECT_EQ(out.value["title"], "Form");
  EXPECT_NE(out.value["text"].get<std::string>().find("result for rust \"quoted\""), std::string::npos)
      << out.value["text"];
  EXPECT_EQ(out.value["steps"], 3);
  EXPECT_EQ(out.value["interacted"], true);
  ASSERT_EQ(out.value["failed_actions"].size(), 1u);
  // The browser's description of the thrown error: its message, then its stack.
  EXPECT_TRUE(out.value["failed_actions"][0].get<std::string>().starts_with(
      "#3 click #missing: Error: 未找到元素: #missing"))
      << out.value["failed_actions"];

  Json many = Json::array();
  // One more than the limit of 64. The whole list is refused, not cut to the first 64.
  for (int i = 0; i < 65; ++i) many.push_back(Json{{"wait_ms", 1}});
  EXPECT_EQ(error_of(call(tool, Json{{"url", page_url("/form")}, {"actions", many}})),
            "browser_do: actions 超过上限 64 条（收到 65 条），请拆分多轮执行");
  EXPECT_EQ(error_of(call(tool, Json{{"url", 5}})), "browser_do: 'url' 必填");
}

TEST_F(BrowserToolsTest, DoReportsANavigationFailure) {
  agent::BrowserDoTool tool(true);
  // The .invalid domain is reserved and never resolves. Only the start of the error is compared,
  // because the code after net::ERR_ can differ with the machine's network.
  auto out = call(tool, Json{{"url", "http://no-such-host.invalid/"}, {"actions", Json::array()}});
  EXPECT_TRUE(error_of(out).starts_with("browser_do: 页面导航失败：net::ERR_")) << error_of(out);
}

TEST_F(BrowserToolsTest, StrictModeGuardsEveryRequestOfThePage) {
  const std::uint16_t page_port = page_->address().port;
  agent::NetGuard guard(
      false,
      [](std::string host,
         std::uint16_t) -> boost::asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
        // Both names lead to loopback, so the address cannot tell the page server from the other
        // one; the judgement below has to go by port.
        if (host == "public.test" || host == "internal.test")
          co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
        co_return base::fail("could not resolve host: " + host);
      },
      [page_port](const agent::NetAddress& address, std::uint16_t port) {
        return !(address.ipv4 == 0x7F000001 && port == page_port) && agent::is_internal_address(address);
      },
      [](const net::Url&) { return false; });
  agent::BrowserDoTool tool(guard);
  EXPECT_EQ(
      error_of(call(tool, Json{{"url", "http://127.0.0.1:" + std::to_string(other_->address().port) + "/"}})),
      "browser_do: 拒绝访问内网地址：127.0.0.1");
  // Paused requests are answered while a DevTools call waits, so the page is polled by clicks.
  Json poll = Json::array();
  // Eight rounds of 150 ms give the two image requests at least 1.2 seconds to be refused and
  // their error handlers time to run.
  for (int i = 0; i < 8; ++i) {
    poll.push_back(Json{{"click", "body"}});
    poll.push_back(Json{{"wait_ms", 150}});
  }
  auto out = call(
      tool, Json{{"url", "http://public.test:" + std::to_string(page_port) + "/strict"}, {"actions", poll}});
  ASSERT_TRUE(out.ok) << error_of(out);
  const std::string text = out.value["text"];
  EXPECT_NE(text.find("public text"), std::string::npos) << text;
  EXPECT_NE(text.find("loopback-image-failed"), std::string::npos) << text;
  EXPECT_NE(text.find("named-image-failed"), std::string::npos) << text;
  // Neither image reached the other server.
  EXPECT_EQ(image_requests_.load(), 0);
  const std::string log = logged();
  // The image given by address is refused at the DevTools level and the one given by name at the
  // SOCKS proxy, so both guards must have left their own line.
  EXPECT_NE(log.find("CDP Fetch 拦截：拒绝内网/元数据请求"), std::string::npos) << log;
  EXPECT_NE(log.find("/pixel.png"), std::string::npos);
  EXPECT_NE(log.find("SOCKS 拦截"), std::string::npos) << log;
  EXPECT_NE(log.find("internal.test"), std::string::npos);
}

// A listening socket that never accepts: a request to it is sent and never answered.
class SilentListener {
 public:
  // The system completes connections to a listening socket without accept(), so the browser
  // connects and sends its request, then waits. The port is left at zero for the system to choose,
  // and getsockname() reads it back for the page's URL.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(BrowserToolsTest, ADroppedCallLeavesNothingBehind) {
  // The page waits for an image that never comes, and the browser's clock stands still while a
  // request is open, so the read is still going when it is dropped, however fast the browser is.
  SilentListener silent;
  pages_.emplace("/held", "<!DOCTYPE html><html><body><p>held</p><img src='http://127.0.0.1:" +
                              std::to_string(silent.port()) + "/never.png'></body></html>");
  agent::BrowserReadTool tool(true);
  // The 700 ms limit is far below the 30 second wait, so the timeout ends the call. It goes
  // through run() because call() expects a result, which is why the cleanup check follows by hand.
  auto dropped = run(base::with_timeout(tool.call(Json{{"url", page_url("/held")}, {"wait_ms", 30000}}, {}),
                                        std::chrono::milliseconds(700)));
  EXPECT_FALSE(dropped);
  expect_call_cleaned_up();
  agent::BrowserDoTool scripted(true);
  // Here the drop hits an action list in its own 30 second wait, on a page that has no request
  // left open.
  auto dropped_do = run(base::with_timeout(
      scripted.call(Json{{"url", page_url("/form")}, {"actions", Json::array({Json{{"wait_ms", 30000}}})}},
                    {}),
      std::chrono::milliseconds(700)));
  EXPECT_FALSE(dropped_do);
  expect_call_cleaned_up();
}

}  // namespace
