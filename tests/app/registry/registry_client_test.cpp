// The registry's HTTPS client against the fake HTTPS service: the exact request, the response
// reader, the registry's error convention, TLS failures and the limits of one request.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "app/registry/account_rules.hpp"
#include "app/registry/registry_http.hpp"
#include "fakes/fake_https_server.hpp"
#include "net/exact_https.hpp"
#include "net/exact_response.hpp"
#include "net/openssl_errors.hpp"
#include "support/temp_dir.hpp"

namespace registry_client_test {

using app::registry::registry_https_request;

class RegistryClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // SSL_CERT_FILE is OpenSSL's variable for the default trust file. It is set anew for each test
    // because one of the tests points it elsewhere.
    server = fakes::FakeHttpsServer::start(dir.path());
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
  }
  std::string url(const std::string& path) const { return server->base_url() + path; }

  // Declared before the server, so it is destroyed after it and the directory outlives the server
  // that was started on it.
  test_support::TempDir dir;
  std::unique_ptr<fakes::FakeHttpsServer> server;
};

TEST_F(RegistryClient, SendsTheExactRequestAndDecodesTheJson) {
  // The query is already encoded; the request below must carry %20 as it stands, not encoded a
  // second time.
  server->answer_json("/api/catalog?q=a%20b", 200, R"({"items":[{"domain":"a.b"}]})");
  auto value = registry_https_request(url("/api/catalog?q=a%20b"));
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ((*value)["items"][0]["domain"], "a.b");
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  // The port is not 443, so the Host header has to name it.
  const std::string port = std::to_string(server->port());
  EXPECT_EQ(seen[0].bytes, "GET /api/catalog?q=a%20b HTTP/1.1\r\nHost: localhost:" + port +
                               "\r\nConnection: close\r\nAccept: application/json\r\n"
                               "Accept-Encoding: identity\r\n\r\n");
  EXPECT_EQ(seen[0].sni, "localhost");

  // An IP-address host is matched against the certificate's addresses and sends no server name.
  server->answer_json("/", 200, "[]");
  // With no path in the address, the request line asks for "/".
  auto by_ip = registry_https_request("https://127.0.0.1:" + port);
  ASSERT_TRUE(by_ip) << by_ip.error().message;
  EXPECT_EQ(server->requests().back().sni, "");
  EXPECT_TRUE(
      server->requests().back().bytes.starts_with("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n"));
}

TEST(RegistryUrl, RefusesWhatIsNoHttpsAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://x.org/", "注册中心地址必须是 https"},
      {"HTTPS://x.org/", "注册中心地址必须是 https"},
      {"https://x.org:/", "注册中心端口无效"},
      {"https://x.org:70000", "注册中心端口无效"},
      {"https://x.org:+/", "注册中心端口无效"},
      {"https://:443/", "注册中心地址无效"},
      {"https:///a", "注册中心地址无效"},
      {"https://:x/", "注册中心端口无效"},
  };
  for (const auto& [url, text] : cases) {
    auto target = net::parse_https_target(url);
    ASSERT_FALSE(target) << url;
    EXPECT_EQ(target.error().message, text) << url;
  }
  // A plus sign in front of digits is accepted, and the default port is then left out of Host: the
  // 31 characters compared run from the request line into "Connection", with no ":443" between.
  auto plus = net::parse_https_target("https://x.org:+443");
  ASSERT_TRUE(plus);
  EXPECT_EQ(plus->port, 443);
  EXPECT_EQ(plus->path, "/");
  EXPECT_EQ(net::exact_request_head(*plus).substr(0, 31), "GET / HTTP/1.1\r\nHost: x.org\r\nCo");
  auto port = net::parse_https_target("https://x.org:8443/api/catalog?q=a%20b");
  ASSERT_TRUE(port);
  EXPECT_EQ(port->port, 8443);
  EXPECT_EQ(port->path, "/api/catalog?q=a%20b");
}

TEST(RegistryResponseReader, ReadsFramingAndStatus) {
  struct Case {
    std::string raw;
    int status;
    // Holds the expected body when ok is true and the expected error message otherwise; status is
    // not compared for a failing case.
    std::string body_or_error;
    bool ok;
  };
  // Chunk sizes are hexadecimal, so 1A announces the 26 letters, and the extension after ";" is
  // ignored. Chunk data must be followed by CRLF, and the zero chunk must arrive. Content-Length
  // is looser: too few bytes are accepted, surplus bytes are cut, and an unreadable length is
  // ignored. A status that is no number, or is 70000, reads as 0 without failing. Invalid UTF-8 is
  // replaced byte by byte in the body but is an error in the head.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n1A;x=y\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       200, "abcdefghijklmnopqrstuvwxyz", true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\ntrailer: x\r\n\r\n",
       200, "abcde", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", 0, "分块格式不对", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc\r\n", 0, "分块被截断", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", 0, "分块不完整", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0, "分块长度无效", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", 0, "分块长度无效", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", 200, "abc", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefghi", 200, "abcde", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nabcdefghi", 200, "abcdefghi", true},
      {"HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nabcd", 200, "abcd", true},
      {"HTTP/1.1 OK 200\r\n\r\nx", 0, "x", true},
      {"HTTP/1.1 +404 Not Found\r\n\r\n", 404, "", true},
      {"HTTP/1.1 70000 Odd\r\n\r\n", 0, "", true},
      {"HTTP/1.1 200 OK\r\n\r\n\xff\xfe", 200, "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"HTTP/1.1 200 OK\r\n", 0, "响应不完整", false},
      {"abc", 0, "响应不完整", false},
      {"HTTP/1.1 200 \xff\r\n\r\n", 0, "响应头不是文本", false},
  };
  for (const auto& c : cases) {
    auto response = net::registry_parse_response(base::as_bytes(c.raw));
    // Stops the test on a mismatch, because the lines below read either the value or the error.
    ASSERT_EQ(response.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(response->status, c.status) << c.raw;
      EXPECT_EQ(response->body, c.body_or_error) << c.raw;
    } else {
      EXPECT_EQ(response.error().message, c.body_or_error) << c.raw;
    }
  }
  // Names match without regard to case, the value is trimmed, and the first of two equal headers
  // wins.
  EXPECT_EQ(net::response_header_value("HTTP/1.1 200\r\nX-A:  1 \r\nx-a: 2", "x-a"), "1");
  // The name runs up to the colon, so the space before it is part of the name and nothing matches.
  // This is also why "Content-Length : 2" does not shorten the body in the table above.
  EXPECT_EQ(net::response_header_value("HTTP/1.1 200\r\nX-A : 1", "x-a"), std::nullopt);
}

TEST_F(RegistryClient, ReportsRefusalsByTheRegistrysConvention) {
  server->answer_json("/404", 404, R"({"error":"域名未登记"})");
  // The error member is a number, not a text, so the general refusal message is used instead.
  server->answer_json("/500", 500, R"({"error":7})");
  // The body is parsed before the status is reported: HTML behind a 502 gives the parse error, not
  // a refusal.
  server->answer("/502", {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 13\r\n\r\n<html></html>", true});
  server->answer_json("/empty", 200, "");
  // The status line has no number, so the status is 0; the error text in the JSON is still what
  // the caller gets.
  server->answer("/zero", {"HTTP/1.1 OK\r\nContent-Length: 15\r\n\r\n{\"error\":\"bad\"}", true});
  const std::pair<const char*, std::string> cases[] = {
      {"/404", "域名未登记"},
      {"/500", "注册中心拒绝了请求"},
      {"/502", "注册中心响应无法解析: expected value at line 1 column 1"},
      {"/empty", "注册中心响应无法解析: EOF while parsing a value at line 1 column 0"},
      {"/zero", "bad"},
  };
  for (const auto& [path, text] : cases) {
    auto value = registry_https_request(url(path));
    ASSERT_FALSE(value) << path;
    EXPECT_EQ(value.error().message, text) << path;
  }
  // The client hands on the registry's own words; turning them into the user's text is this
  // separate step.
  EXPECT_EQ(app::registry::registry_error_message("域名未登记"),
            "这个域名还没有在注册中心登记，不能用来注册或登录。");
}

TEST_F(RegistryClient, AResponseWithoutTheClosingAlertIsAReadFailure) {
  // The false flag ends the connection without TLS close_notify. Without that alert the end of the
  // data cannot be told from a cut connection, so even a 200 answer is refused.
  server->answer("/cut", {fakes::json_response(200, "{}"), false});
  auto value = registry_https_request(url("/cut"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "读取注册中心响应失败: unexpected eof while reading");
}

TEST_F(RegistryClient, ACertificateForAnotherHostFailsTheHandshake) {
  test_support::TempDir other_dir;
  // This server's certificate names a different host. Its own CA is made the trusted one below, so
  // the host name is what is left to fail.
  auto other = fakes::FakeHttpsServer::start(other_dir.path(), {"DNS:other.invalid"});
  ::setenv("SSL_CERT_FILE", other->ca_file().c_str(), 1);
  auto value = registry_https_request(other->base_url() + "/");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().message.starts_with("注册中心 TLS 失败: hostname mismatch: error:"))
      << value.error().message;
  // An unknown CA fails the same step.
  ::setenv("SSL_CERT_FILE", (dir.path() / "none.pem").c_str(), 1);
  auto untrusted = registry_https_request(url("/"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("注册中心 TLS 失败: ")) << untrusted.error().message;
  // The handshake fails before any HTTP is sent, so the server has no request on record.
  EXPECT_TRUE(other->requests().empty());
}

TEST_F(RegistryClient, BoundsTheResponseSizeAndTheWholeRequest) {
  // 9 MiB against a limit of 8. The response has no Content-Length, so the limit has to act on the
  // bytes as they are read.
  const std::string big(9u << 20, 'x');
  server->answer("/big", {"HTTP/1.1 200 OK\r\n\r\n" + big, true});
  auto value = registry_https_request(url("/big"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "读取注册中心响应失败: 响应超过 8 MiB");

  // Relies on nothing listening on port 1 of the loopback address.
  auto refused = registry_https_request("https://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "连接注册中心失败: Connection refused");
}

TEST(OpenSslErrorList, RendersEachEntryInQueueOrder) {
  EXPECT_EQ(net::format_builtin_ca_error({}), "内置 CA 证书解析失败: OpenSSL error");
  // OpenSSL keeps its error queue per thread, so entries left by earlier calls must go before two
  // known ones are added.
  ERR_clear_error();
  // ERR_new opens an entry, and the next two calls fill it in; the order matters because they act
  // on the newest entry.
  ERR_new();
  ERR_set_debug("a.c", 12, "fn_a");
  ERR_set_error(ERR_LIB_PEM, PEM_R_NO_START_LINE, "extra %d", 1);
  ERR_new();
  ERR_set_debug("b.c", 34, nullptr);
  ERR_set_error(ERR_LIB_X509, 999, nullptr);
  auto errors = net::take_openssl_errors();
  ASSERT_EQ(errors.size(), 2u);
  const std::string text = net::format_system_ca_error(errors);
  // The code packs the library number above bit 23 and the reason below it: PEM is 9, giving
  // 04800000, plus reason 108 (6C). X509 is 11, giving 05800000, plus 999 (3E7). The second entry
  // has no function, known reason or data, hence func(0), reason(999) and nothing after the last
  // colon.
  EXPECT_EQ(text,
            "无法加载系统证书: error:0480006C:PEM routines:fn_a:no start line:a.c:12:extra 1, "
            "error:058003E7:x509 certificate routines:func(0):reason(999):b.c:34:");
  // Taking the errors also empties the queue.
  EXPECT_TRUE(net::take_openssl_errors().empty());
  // The top bit marks a system error, with the errno value below it, here 2.
  const net::OpenSslErrorEntry system{0x80000000UL | 2, std::nullopt, "s.c", 1, std::nullopt};
  EXPECT_EQ(net::render_openssl_errors({system}).substr(0, 23), "error:80000002:system l");
  // 120 shifted by 23 bits is 3C000000; a library without a known name is written as its number.
  const net::OpenSslErrorEntry unnamed{(120UL << 23) | 5, std::nullopt, "u.c", 2, std::string("d")};
  EXPECT_EQ(net::render_openssl_errors({unnamed}), "error:3C000005:lib(120):func(0):reason(5):u.c:2:d");
}

}  // namespace registry_client_test
