// What every browser start shares, without a browser: discovery, the profile directory, the
// command line, the wait for the output file (against small shell programs), the pre-fetch of
// redirects against a scripted server, the tool definitions, and the SOCKS guard against a
// SOCKS5 client of the test's own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>

#include "agent/browser/browser_do_tool.hpp"
#include "agent/browser/browser_launch.hpp"
#include "agent/browser/page_tools.hpp"
#include "agent/browser/socks_guard.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "support/test_files.hpp"

namespace {

using agent::Json;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// Coroutines under test run on a small runtime while the test thread waits for their result, and
// child programs are plain shell scripts, so no browser is needed. Each test has its own
// directory, which TMPDIR also points to, so that temporary profiles land where the test can
// inspect them and plant obstacles. The network tests put a scripted local server behind a
// NetGuard whose resolver and address check are lambdas. Names therefore resolve without DNS, and
// a test decides which address counts as internal.
class BrowserLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test programs running side by side, and the counter separates the
    // tests within one process. A directory left by an earlier process with the same id is cleared
    // before use.
    tmp_ = fs::path("/tmp") / ("tvl" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(tmp_);
  }
  // Blocks the calling thread until the coroutine ends, and rethrows what it threw. Call it from
  // the test thread only: on a runtime thread it would hold up one of the threads that have to
  // carry the work.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future).get();
  }
  base::ChildProcess shell(const std::string& script) {
    base::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    auto child = base::ChildProcess::spawn(options);
    EXPECT_TRUE(child);
    return std::move(*child);
  }

  base::Runtime runtime_{base::Runtime::Options{.io_threads = 2, .blocking_threads = 1}};
  fs::path tmp_;
};

TEST_F(BrowserLaunchTest, DiscoveryProfilesAndCommandLine) {
  const fs::path bin = tmp_ / "bin";
  fs::create_directories(bin);
  const fs::path fake = bin / "google-chrome";
  std::ofstream(fake) << "#!/bin/sh\n";
  // Sets mode 0700, which gives the script the execute bit that a program found through PATH
  // needs.
  fs::permissions(fake, fs::perms::owner_all);
  // PATH belongs to the whole process, so it is put back once discovery is done; later tests start
  // shell programs that look up commands such as sleep.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  ::setenv("ZEL_AGENT_CHROME", (tmp_ / "missing").c_str(), 1);
  // A ZEL_AGENT_CHROME that names a missing path does not end the search: PATH is tried next. An
  // empty value behaves the same way below.
  EXPECT_EQ(agent::find_chrome(), fake);
  ::setenv("ZEL_AGENT_CHROME", "", 1);
  EXPECT_EQ(agent::find_chrome(), fake);
  ::setenv("ZEL_AGENT_CHROME", tmp_.c_str(), 1);  // a directory passes too
  // An existing path in the variable wins over the google-chrome that PATH still offers.
  EXPECT_EQ(agent::find_chrome(), tmp_);
  ::unsetenv("ZEL_AGENT_CHROME");
  ::setenv("PATH", (tmp_ / "empty").c_str(), 1);
  EXPECT_EQ(agent::find_chrome(), std::nullopt);
  ::setenv("PATH", saved_path.c_str(), 1);

  // Profiles: made here with mode 0700, a taken name skipped.
  auto first = agent::temp_profile_dir();
  ASSERT_TRUE(first);
  const std::string prefix = "zel-agent-hchrome-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first->filename().string().starts_with(prefix));
  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  // The mask keeps the nine permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The number after the prefix rises by one per attempt, so the names to come can be occupied in
  // advance. If the first profile ends in 0, a directory takes 1, a symbolic link takes 2, and the
  // next profile has to end in 3. The link points to an existing directory, which must not be
  // adopted as a profile.
  const std::uint64_t n = std::stoull(first->filename().string().substr(prefix.size()));
  fs::create_directory(tmp_ / (prefix + std::to_string(n + 1)));
  fs::create_symlink("/tmp", tmp_ / (prefix + std::to_string(n + 2)));
  auto next = agent::temp_profile_dir();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename(), prefix + std::to_string(n + 3));

  const auto args = agent::headless_chrome_args("/t/p", {"--a", "--b"});
  std::vector<std::string> expected = {"--headless", "--disable-gpu"};
  // Chrome refuses to run as root with its sandbox on, so the flag is expected for that user
  // alone.
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  for (const char* flag :
       {"--no-first-run", "--no-default-browser-check", "--disable-extensions", "--hide-scrollbars",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--user-data-dir=/t/p", "--a", "--b"})
    expected.push_back(flag);
  // Compares the whole list, so an added, missing or moved flag fails here. The caller's own flags
  // come last.
  EXPECT_EQ(args, expected);
  EXPECT_EQ(agent::profile_of(args), fs::path("/t/p"));
  // Chrome normally bypasses a proxy for loopback addresses; the <-loopback> entry removes that
  // exception, so those requests reach the guard too. QUIC is turned off because it runs over UDP,
  // outside the TCP connections the proxy relays.
  EXPECT_EQ(agent::strict_proxy_args(1080),
            (std::vector<std::string>{"--proxy-server=socks5://127.0.0.1:1080",
                                      "--proxy-bypass-list=<-loopback>", "--disable-quic"}));
}

TEST_F(BrowserLaunchTest, WaitingForTheOutputFile) {
  const fs::path out = tmp_ / "out";
  // Written once while the program keeps running: complete after the quiet window, then ended.
  // The program runs on for five minutes and the wait's own limit is two: the bound is a hang
  // guard far above the quiet window.
  auto writer = shell("printf done > '" + out.string() + "'; sleep 300");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(agent::wait_for_output_file(out, writer, 120000)));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  // The script would still be sleeping, so an exit status here shows that the wait itself ended
  // the program.
  auto status = writer.try_wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->has_value()) << "the program was not ended";
  // The limit cuts the text: "done" with a limit of 2 gives "do". A missing file reads as empty
  // text, not as an error.
  EXPECT_EQ(agent::read_capped_text(out, 2), "do");
  EXPECT_EQ(agent::read_capped_text(tmp_ / "none", 10), "");

  // Exits at once without writing: false on the first look.
  auto quitter = shell("exit 0");
  EXPECT_FALSE(run(agent::wait_for_output_file(tmp_ / "never", quitter, 20000)));
  // Still growing at the deadline: false. The writer appends without pausing or starting other
  // programs, so on a loaded machine it is not left idle for a whole settle window between writes.
  auto grower = shell("while :; do printf x >> '" + (tmp_ / "grow").string() + "'; done");
  EXPECT_FALSE(run(agent::wait_for_output_file(tmp_ / "grow", grower, 800)));

  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The byte 0xFF never occurs in valid UTF-8, so it is read back as U+FFFD, whose three
  // bytes turn an input of 3 bytes into 5.
  std::ofstream(tmp_ / "bad") << "a\xff"
                              << "b";
  EXPECT_EQ(agent::read_capped_text(tmp_ / "bad", 10),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(BrowserLaunchTest, AnOutputNameThatIsNoFileReadsAsNothing) {
  int n = 0;
  for (const auto kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    // A new name for each kind, so that what was planted before is not in the way.
    const fs::path out = tmp_ / ("odd" + std::to_string(n++));
    ASSERT_TRUE(test_support::plant_not_a_file(out, kind));
    EXPECT_EQ(agent::read_capped_text(out, 10), "");
  }
}

TEST_F(BrowserLaunchTest, PrefetchFollowsRedirectsThroughTheGuard) {
  auto server = run(fakes::FakeChatServer::start());
  std::string origin = server->base_url();
  origin.resize(origin.size() - 3);  // without "/v1"
  // Queues one answer. The server gives them out in order, so the calls before a resolve must
  // match the requests it will make, hop by hop.
  auto redirect = [&](const std::string& location) {
    server->answer(
        fakes::ScriptedAnswer().bytes(fakes::http_whole(302, "text/plain", "", {{"Location", location}})));
  };
  auto ok = [&] {
    server->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "text/html", "<p>x</p>")));
  };
  auto resolve = [&](const std::string& url, const agent::NetGuard& guard) {
    return run(agent::resolve_render_url(*net::parse_url(url), guard));
  };
  const agent::NetGuard open(true);

  redirect("/next/page");
  redirect("b");
  redirect(origin + "/c");
  redirect("?q=1");
  ok();
  // The hops cover the forms a Location can take. From /a the path "/next/page" replaces the whole
  // path, "b" replaces the last segment and gives /next/b, the full URL leads to /c, and "?q=1"
  // keeps that path and adds the query. The fifth request gets the page, so four redirects are
  // still accepted.
  auto four = resolve(origin + "/a", open);
  ASSERT_TRUE(std::holds_alternative<agent::RenderUrl>(four));
  EXPECT_EQ(std::get<agent::RenderUrl>(four).url, origin + "/c?q=1");

  // One redirect more than above, and no page is queued behind them: the fifth redirect already
  // leads to the refusal.
  for (int i = 0; i < 5; ++i) redirect("/r" + std::to_string(i));
  auto five = resolve(origin + "/", open);
  ASSERT_TRUE(std::holds_alternative<agent::RefuseRender>(five));
  EXPECT_EQ(std::get<agent::RefuseRender>(five).message, "重定向超过 5 跳仍未定局（深链可疑，已拒绝渲染）");

  // A 302 without a Location leaves nowhere to go, so the URL that was asked for is the one to
  // render.
  server->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(302, "text/plain", "")));
  EXPECT_EQ(std::get<agent::RenderUrl>(resolve(origin + "/x", open)).url, origin + "/x");
  redirect("ftp://example.com/");
  EXPECT_EQ(std::get<agent::RefuseRender>(resolve(origin + "/", open)).message,
            "仅支持 http/https（收到 ftp）");
  redirect("http://10.1.2.3/");
  EXPECT_TRUE(std::holds_alternative<agent::RefuseRender>(resolve(
      origin + "/",
      agent::NetGuard(
          false,
          [](std::string, std::uint16_t) -> asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
            co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
          },
          [](const agent::NetAddress& a, std::uint16_t) {
            return a.ipv4 != 0x7F000001 && agent::is_internal_address(a);
          },
          [](const net::Url&) { return false; }))));

  // A failed request: keep with private access allowed (the caller renders what it passed in),
  // refuse in strict mode. A "file" URL is rendered without a request.
  const std::size_t before = server->requests().size();
  redirect("http://127.0.0.1:1/unreachable");
  EXPECT_TRUE(std::holds_alternative<agent::KeepUrl>(resolve(origin + "/", open)));
  EXPECT_EQ(std::get<agent::RenderUrl>(resolve("file:///tmp/a.html", open)).url, "file:///tmp/a.html");
  EXPECT_EQ(server->requests().size(), before + 1);
  server->stop();
}

TEST(BrowserToolSpecs, NamesTraitsAndSchemas) {
  const auto read = agent::browser_read_schema();
  EXPECT_EQ(read.name, "browser_read");
  EXPECT_TRUE(read.traits.read_only);
  EXPECT_TRUE(read.traits.open_world);
  EXPECT_FALSE(read.traits.memory_gate);
  EXPECT_EQ(read.traits.capability, "net:browser");
  EXPECT_EQ(read.parameters["required"], Json::array({"url"}));
  const auto shot = agent::browser_screenshot_schema();
  // The parameter listed as a path must be one that the schema declares; here it is also required.
  EXPECT_EQ(shot.traits.path_params, std::vector<std::string>{"path"});
  EXPECT_FALSE(shot.traits.read_only);
  EXPECT_TRUE(shot.traits.memory_gate);
  EXPECT_EQ(shot.parameters["required"], Json::array({"url", "path"}));
  const auto act = agent::browser_do_schema();
  EXPECT_EQ(act.name, "browser_do");
  // Pins the length of the description in bytes, so a change of its wording has to be repeated
  // here.
  EXPECT_EQ(act.description.size(), 211u);
  EXPECT_TRUE(act.description.ends_with(
      R"([{"fill":{"selector":"#q","text":"rust"}},{"click":"#go"},{"wait_ms":800}])"));
  EXPECT_FALSE(act.traits.read_only);
  EXPECT_TRUE(act.traits.open_world);
  EXPECT_EQ(act.parameters["required"], Json::array({"url", "actions"}));
  // The literal is delimited by double quotes, so the double quote, the backslash and the newline
  // are escaped while the single quote stays as it is.
  EXPECT_EQ(agent::js_string_literal("a\"b\\c\nd'"), R"("a\"b\\c\nd'")");
}

// A SOCKS5 client: greeting, CONNECT by name, the reply code; then the connection for relaying.
asio::awaitable<std::pair<int, std::shared_ptr<asio::ip::tcp::socket>>> socks_connect(
    std::uint16_t proxy, std::string host, std::uint16_t port, std::uint8_t command = 1) {
  auto socket = std::make_shared<asio::ip::tcp::socket>(co_await asio::this_coro::executor);
  co_await socket->async_connect({asio::ip::address_v4::loopback(), proxy}, asio::use_awaitable);
  // Version 5, one method offered, method 0 (no authentication). The length is given because the
  // text holds a zero byte, at which a plain C string would end.
  std::string hello("\x05\x01\x00", 3);
  co_await asio::async_write(*socket, asio::buffer(hello), asio::use_awaitable);
  char choice[2];
  co_await asio::async_read(*socket, asio::buffer(choice), asio::use_awaitable);
  std::string request("\x05", 1);
  request.push_back(static_cast<char>(command));
  // A reserved zero, then address type 3, a name preceded by its length in one byte. Literal
  // addresses are sent in this form too, so the guard has to recognise them as text; a host may
  // have at most 255 bytes.
  request += std::string("\x00\x03", 2);
  request.push_back(static_cast<char>(host.size()));
  request += host;
  // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F 90.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  co_await asio::async_write(*socket, asio::buffer(request), asio::use_awaitable);
  // A reply with an IPv4 address has ten bytes: four of header, four of address, two of port.
  // Refusals must have this length as well, or the read would not complete. The second byte is the
  // reply code.
  char reply[10];
  co_await asio::async_read(*socket, asio::buffer(reply), asio::use_awaitable);
  co_return std::pair{static_cast<int>(reply[1]), socket};
}

TEST_F(BrowserLaunchTest, SocksGuardRefusesInternalAddressesAndRelaysTheRest) {
  auto server = run(fakes::FakeChatServer::start());
  const std::string base = server->base_url();
  const auto server_port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
  agent::NetGuard guard(
      false,
      [](std::string host, std::uint16_t) -> asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
        if (host == "public.test" || host == "internal.test")
          co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
        co_return base::fail("could not resolve host: " + host);
      },
      [server_port](const agent::NetAddress& a, std::uint16_t port) {
        // Exempts the test server's own address and port and nothing else. On the next port the
        // same address counts as internal, which is what the "internal.test" row relies on.
        return !(a.ipv4 == 0x7F000001 && port == server_port) && agent::is_internal_address(a);
      },
      [](const net::Url&) { return false; });
  auto socks = agent::SocksGuard::start(runtime_.executor(), guard);
  ASSERT_TRUE(socks);
  const std::uint16_t proxy = (*socks)->port();

  const struct {
    std::string host;
    std::uint16_t port;
    std::uint8_t command;
    // The SOCKS5 reply code: 2 means not allowed by the rules, 7 means command not supported. A
    // name that cannot be resolved is answered with 2 as well.
    int reply;
  } cases[] = {
      {"internal.test", static_cast<std::uint16_t>(server_port + 1), 1, 2},  // resolves to a refused address
      {"localhost", server_port, 1, 2},
      {"169.254.169.254", 80, 1, 2},
      {"nowhere.test", 80, 1, 2},
      {"public.test", server_port, 2, 7},  // BIND
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(socks_connect(proxy, c.host, c.port, c.command)).first, c.reply) << c.host;

  auto [code, socket] = run(socks_connect(proxy, "public.test", server_port));
  ASSERT_EQ(code, 0);
  const std::string request = "GET /v1/models HTTP/1.1\r\nHost: public.test\r\nConnection: close\r\n\r\n";
  // Queued before the request is written, so that the answer is ready when the server reads it.
  server->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(200, "text/plain", "relayed")));
  boost::system::error_code ec;
  asio::write(*socket, asio::buffer(request), ec);
  ASSERT_FALSE(ec);
  std::string answer;
  // Reads until the connection closes, which the "Connection: close" header asks for. The error
  // code then holds end of file, so the text is checked instead of the code.
  asio::read(*socket, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.ends_with("relayed")) << answer;
  (*socks)->stop();
  server->stop();
}

// With private access allowed the browser's requests went straight out, so a page could load a
// metadata address itself. Now they go through the SOCKS guard in that mode too: loopback and
// private names pass, the metadata and credential addresses (as literals or behind a name) do not.
TEST_F(BrowserLaunchTest, SocksGuardWithPrivateAccessRefusesOnlyTheMetadataAddresses) {
  auto server = run(fakes::FakeChatServer::start());
  const std::string base = server->base_url();
  const auto server_port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
  agent::NetGuard guard(
      true,
      [](std::string host, std::uint16_t) -> asio::awaitable<base::Result<std::vector<agent::NetAddress>>> {
        if (host == "creds.test") co_return std::vector{agent::NetAddress::from_v4(0xA9FEAA02)};
        co_return std::vector{agent::NetAddress::from_v4(0x7F000001)};
      },
      [](const agent::NetAddress& a, std::uint16_t) { return agent::is_internal_address(a); },
      [](const net::Url&) { return false; });
  std::vector<std::string> flags;
  // Starts the guard and appends the flags that send the browser through it; they must be the
  // strict proxy flags for the port the guard listens on.
  auto route = run(agent::browser_route(guard, flags));
  ASSERT_TRUE(route);
  const std::uint16_t proxy = route->guard->port();
  EXPECT_EQ(flags, agent::strict_proxy_args(proxy));
  for (const char* host : {"169.254.169.254", "169.254.170.2", "100.100.100.200", "creds.test", "metadata"})
    EXPECT_EQ(run(socks_connect(proxy, host, 80)).first, 2) << host;
  // Code 0 needs a connection that really opens, hence the test server's port. No answer is
  // queued, since nothing is sent after the CONNECT.
  for (const char* host : {"127.0.0.1", "localhost", "intranet.test"})
    EXPECT_EQ(run(socks_connect(proxy, host, server_port)).first, 0) << host;
  server->stop();
}

}  // namespace
