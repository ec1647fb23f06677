// The window's update check, as the page invokes it, with an update server that cannot be reached:
// the rejection names why the server was not reached (the HTTP client's reason), not the check
// proxy's own 502. With TV_UPDATE_CHECK_REPLIES set, the rejections are recorded there for the
// page's test of the toast.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ipc/dispatcher.hpp"
#include "app/ipc/update_bindings.hpp"
#include "app/updater/update_basics.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_https_server.hpp"
#include "fakes/fake_update_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;

// An origin on the loopback address where nothing listens: a port just bound and let go.
std::string refusing_origin() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

class UpdateCheckCause : public ::testing::Test {
 protected:
  // The rejection of check_update with the update server at `origin`.
  std::string check_rejection(const std::string& origin) {
    auto updater = std::make_shared<app::updater::UpdaterApp>();
    updater->executor = runtime.executor();
    updater->blocking = runtime.blocking_executor();
    updater->version = "1.0.0";
    updater->settings.endpoints = {
        origin + "/tilvaron-updates/latest.json?target={{target}}&current_version={{current_version}}"};
    updater->data_dir = [dir = dir.path()]() -> base::Result<std::filesystem::path> { return dir; };
    updater->emit = [](std::string_view, const base::Json&) {};
    app::ipc::Dispatcher dispatcher(runtime.executor(), runtime.blocking_executor());
    EXPECT_TRUE(app::ipc::register_update_commands(dispatcher, updater));
    auto answered = std::make_shared<std::promise<app::ipc::CommandResult>>();
    auto answer = answered->get_future();
    EXPECT_TRUE(dispatcher.invoke("check_update", "{}", [answered](const app::ipc::CommandResult& outcome) {
      answered->set_value(outcome);
    }));
    // The check's own deadlines (ten seconds for each request) end it well before this.
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "check_update did not answer";
      return {};
    }
    auto outcome = answer.get();
    EXPECT_FALSE(outcome) << (outcome ? outcome->dump() : "");
    return outcome ? std::string() : outcome.error().message;
  }

  test_support::TempDir dir;
  base::Runtime runtime{base::Runtime::Options{2, 2}};
};

TEST_F(UpdateCheckCause, AnUnreachableServerIsNamedWithItsReasonNotTheProxysStatus) {
  const std::string head = "回环 check 失败：the update server could not be reached: ";
  const std::string refused = check_rejection(refusing_origin());
  EXPECT_TRUE(refused.starts_with(head)) << refused;
  EXPECT_TRUE(refused.contains("Couldn't connect to server") || refused.contains("Connection refused"))
      << refused;
  const std::string unresolved = check_rejection("https://updates.tilvaron.invalid");
  EXPECT_TRUE(unresolved.starts_with(head)) << unresolved;
  EXPECT_TRUE(unresolved.ends_with("Could not resolve host: updates.tilvaron.invalid")) << unresolved;
  for (const std::string& text : {refused, unresolved}) {
    EXPECT_FALSE(text.contains("HTTP 502")) << text;
    EXPECT_FALSE(text.contains("upstream error")) << text;
  }

  if (const char* file = std::getenv("TV_UPDATE_CHECK_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"check_update#refused", refused}, {"check_update#unresolved", unresolved}}.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// The update server answering for itself (404, 500 with a page) is named by its status; a TLS
// failure (a certificate not trusted, a server that speaks no TLS) is named as such; a 502 whose
// body says the proxy's words is the server's own answer all the same, bounded, whatever it holds.
// With TV_UPDATE_CHECK_MORE_REPLIES set, the rejections are recorded there for the page's test.
TEST_F(UpdateCheckCause, AServerThatAnswersForItselfAndATlsFailureAreNamedByTheirOwnCause) {
  fakes::FakeUpdateServer server;
  Json recorded = Json::object();
  server.set_manifest(404, "not here");
  recorded["check_update#server_404"] = check_rejection(server.origin());
  server.set_manifest(500, "<html><body><script>alert(1)</script>Internal</body></html>");
  recorded["check_update#server_500"] = check_rejection(server.origin());
  std::string long_reason(10000, 'x');
  long_reason.replace(0, 40, "<img src=x onerror=alert(1)>\x1b[31m\r\n\x07");
  server.set_manifest(502, "upstream error: " + long_reason);
  recorded["check_update#forged_long"] = check_rejection(server.origin());
  server.set_manifest(502, "upstream error: Не удалось разрешить имя узла");
  recorded["check_update#forged_russian"] = check_rejection(server.origin());
  // A server that answers a TLS hello with plain text.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread plain([&] {
      boost::system::error_code ec;
      auto socket = acceptor.accept(ec);
      if (ec) return;
      boost::asio::write(socket, boost::asio::buffer(std::string("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
      socket.close(ec);
    });
    recorded["check_update#tls_plain"] = check_rejection("https://127.0.0.1:" + std::to_string(port));
    plain.join();
  }
  // A TLS server whose certificate the check does not trust.
  std::filesystem::create_directories(dir.path() / "tls");
  auto https = fakes::FakeHttpsServer::start(dir.path() / "tls");
  recorded["check_update#tls_untrusted"] = check_rejection(https->base_url());

  const std::string head = "回环 check 失败：";
  for (const auto& [key, value] : recorded.items()) {
    const std::string text = value.get<std::string>();
    EXPECT_TRUE(text.starts_with(head)) << key << ": " << text;
    EXPECT_LT(text.size(), 2000u) << key;
  }
  EXPECT_TRUE(recorded["check_update#server_404"].get<std::string>().contains("HTTP 404"))
      << recorded["check_update#server_404"];
  EXPECT_TRUE(recorded["check_update#server_500"].get<std::string>().contains("HTTP 500"))
      << recorded["check_update#server_500"];

  if (const char* file = std::getenv("TV_UPDATE_CHECK_MORE_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << recorded.dump(1) << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

}  // namespace
