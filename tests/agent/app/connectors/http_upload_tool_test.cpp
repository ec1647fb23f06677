// http_upload against a fake business server on loopback: what arrives (body, Cookie, path), the
// origin taken from the connector, the size limit at 64 MiB exactly and one byte past it, answers
// that are empty, long, failed or redirects (never followed), and every refusal before a request.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "agent/app/connectors/http_upload_tool.hpp"
#include "agent/app/core/http_clients.hpp"
#include "hub_connect_rig.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"

namespace agent::app::hub_test {
namespace {

namespace asio = boost::asio;

// What the fake server saw of one request.
struct Seen {
  std::string target;
  net::HttpHeaders headers;
  std::size_t body_size = 0;
  std::string body;  // whole when under 1 MiB, else its first KiB
};

struct UploadServer {
  std::mutex lock;  // guards seen and landings
  std::vector<Seen> seen;
  int landings = 0;
  std::shared_ptr<net::HttpServer> server;
  std::string origin;

  explicit UploadServer(const asio::any_io_executor& executor) {
    net::Router router;
    const auto record = [this](const net::HttpRequest& request) {
      std::lock_guard held(lock);
      const std::size_t keep = request.body.size() < (std::size_t{1} << 20) ? request.body.size() : 1024;
      seen.push_back(
          Seen{request.target, request.headers, request.body.size(), request.body.substr(0, keep)});
      return request.body.size();
    };
    router.add("POST", "/upload", [record](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      const std::size_t size = record(request);
      co_return net::HttpResponse::json(201, R"({"saved":true,"size":)" + std::to_string(size) + "}");
    });
    router.add("POST", "/empty", [record](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      record(request);
      co_return net::HttpResponse::empty(204);
    });
    router.add("POST", "/long", [record](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      record(request);
      co_return net::HttpResponse::json(200, "\"" + std::string(40000, 'x') + "\"");
    });
    router.add("POST", "/broken", [record](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      record(request);
      std::string text;
      for (int i = 0; i < 400; ++i) text += "错";
      co_return net::HttpResponse::text(500, text);
    });
    router.add("POST", "/moved",
               [this, record](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
                 record(request);
                 net::HttpResponse moved = net::HttpResponse::text(302, "see /landing");
                 moved.headers.set("Location", origin + "/landing");
                 co_return moved;
               });
    for (const char* method : {"GET", "POST"}) {
      router.add(method, "/landing", [this](net::HttpRequest) -> asio::awaitable<net::HttpResponse> {
        std::lock_guard held(lock);
        ++landings;
        co_return net::HttpResponse::json(200, "{}");
      });
    }
    net::HttpServerOptions options;
    options.body_limit = std::size_t{65} << 20;
    auto bound = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router), options);
    if (!bound) throw std::runtime_error(bound.error().message);
    server = *bound;
    origin = "http://" + server->address().text();
    asio::co_spawn(executor, serve(server), asio::detached);
  }
  ~UploadServer() { server->abort(); }

  static asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) {
    (void)co_await server->serve();
  }

  std::vector<Seen> take() {
    std::lock_guard held(lock);
    return std::exchange(seen, {});
  }
};

struct UploadRig : ConnectRig {
  UploadServer server{runtime.executor()};
  std::shared_ptr<net::HttpClient> client =
      std::make_shared<net::HttpClient>(runtime.executor(), upload_http_client_options());
  std::filesystem::path scan = root / "scan.jpg";

  // The user layer as a hand-written mcp.json (entries the settings page would refuse included).
  UploadRig() {
    const std::string port_origin = server.origin;
    const Json config = {
        {"biz",
         {{"type", "http"},
          {"url", port_origin + "/mcp/x?y=1"},
          {"headers", {{"Authorization", "Bearer secret"}, {"COOKIE", "sid=abc; lang=zh"}}}}},
        {"plain", {{"type", "http"}, {"url", port_origin + "/mcp"}}},
        {"off", {{"type", "http"}, {"url", port_origin + "/mcp"}, {"enabled", false}}},
        {"local", {{"type", "stdio"}, {"command", "mcp-local"}}},
        {"noscheme", {{"type", "http"}, {"url", "127.0.0.1/mcp"}}},
        {"nohost", {{"type", "http"}, {"url", "http:///mcp"}}},
        {"refused", {{"type", "http"}, {"url", "http://127.0.0.1:1/mcp"}}},
    };
    write_file(config_file, config.dump());
    EXPECT_TRUE(hub->load_user_connectors());
    write_file(scan, std::string("\xFF\xD8jpeg\r\n--bytes\0end", 19));
  }
  ~UploadRig() { client.reset(); }

  ToolOutput upload(Json args) { return run(execute_http_upload(*hub, *client, std::move(args))); }
  Json args(std::string server_name, std::string url_path, std::string name = "Scan.JPG") const {
    return {{"server", std::move(server_name)},
            {"url_path", std::move(url_path)},
            {"file", scan.string()},
            {"name", std::move(name)}};
  }
};

std::string error_of(const ToolOutput& out) {
  EXPECT_FALSE(out.ok) << out.value.dump();
  return out.value.value("error", std::string("<no error>"));
}

TEST(HttpUpload, TheFileAndTheCookieReachTheConnectorsOrigin) {
  UploadRig rig;
  Json args = rig.args("biz", "/upload?kind=img");
  args["field"] = "  attachment ";
  const ToolOutput out = rig.upload(args);
  ASSERT_TRUE(out.ok) << out.value.dump();
  auto seen = rig.server.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(out.value, (Json{{"status", 201},
                             {"bytes_sent", 19},
                             {"response", {{"saved", true}, {"size", seen[0].body_size}}}}))
      << out.value.dump();
  EXPECT_EQ(seen[0].target, "/upload?kind=img");
  EXPECT_EQ(seen[0].headers.find("Cookie"), "sid=abc; lang=zh");
  EXPECT_FALSE(seen[0].headers.find("Authorization"));
  EXPECT_FALSE(seen[0].headers.find("User-Agent"));
  const std::string content_type(seen[0].headers.find("Content-Type").value_or(""));
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(content_type.starts_with(prefix + "----zelupload")) << content_type;
  const std::string boundary = content_type.substr(prefix.size());
  EXPECT_EQ(seen[0].body,
            "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"Scan.JPG\"\r\n"
                "Content-Type: image/jpeg\r\n\r\n" +
                std::string("\xFF\xD8jpeg\r\n--bytes\0end", 19) + "\r\n--" + boundary + "--\r\n");

  // Without a cookie header no Cookie goes out; a '"' in a name is written as %22.
  args = rig.args("plain", "/upload", "a \"b\".pdf");
  ASSERT_TRUE(rig.upload(args).ok);
  seen = rig.server.take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].headers.find("Cookie"));
  EXPECT_NE(
      seen[0].body.find("name=\"file\"; filename=\"a %22b%22.pdf\"\r\nContent-Type: application/pdf\r\n"),
      std::string::npos)
      << seen[0].body;
}

TEST(HttpUpload, AnswersSizesAndRedirects) {
  UploadRig rig;
  const auto exact = rig.root / "exact.bin";
  const auto over = rig.root / "over.bin";
  const auto huge = rig.root / "huge.bin";
  const auto empty = rig.root / "empty.bin";
  write_file(empty, "");
  for (const auto& [path, size] : {std::pair{exact, kUploadFileLimit}, std::pair{over, kUploadFileLimit + 1},
                                   std::pair{huge, std::uint64_t{200} << 20}}) {
    write_file(path, "");
    std::filesystem::resize_file(path, size);  // sparse
  }
  const std::string origin = rig.server.origin;
  std::string broken;
  for (int i = 0; i < 300; ++i) broken += "错";

  struct Row {
    std::string url_path;
    std::filesystem::path file;
    std::optional<Json> result;  // else the error
    std::string error;
    std::size_t bytes_arrived;  // the body size the server saw, 0 for no request
  };
  const std::vector<Row> rows = {
      {"/upload", exact, Json{{"status", 201}, {"bytes_sent", kUploadFileLimit}}, "", 0},
      {"/upload", over, std::nullopt, "http_upload: 文件约 64MB，超过 64MB 上限", 0},
      {"/upload", huge, std::nullopt, "http_upload: 文件约 200MB，超过 64MB 上限", 0},
      {"/empty", empty, Json{{"status", 204}, {"bytes_sent", 0}, {"response", ""}}, "", 0},
      {"/long", empty, Json{{"status", 200}, {"bytes_sent", 0}, {"response", "\"" + std::string(32767, 'x')}},
       "", 0},
      {"/broken", empty, std::nullopt, "http_upload: HTTP 500（" + origin + "/broken）" + broken, 0},
      {"/moved", empty, std::nullopt, "http_upload: HTTP 302（" + origin + "/moved）see /landing", 0},
  };
  for (const Row& row : rows) {
    Json args = {
        {"server", "plain"}, {"url_path", row.url_path}, {"file", row.file.string()}, {"name", "data.bin"}};
    const ToolOutput out = rig.upload(args);
    const auto seen = rig.server.take();
    if (!row.result) {
      EXPECT_EQ(error_of(out), row.error) << row.url_path << " " << row.file;
      EXPECT_EQ(seen.empty(), row.error.find("上限") != std::string::npos) << row.url_path;
      continue;
    }
    ASSERT_TRUE(out.ok) << row.url_path << ": " << out.value.dump();
    for (const auto& [key, value] : row.result->items())
      EXPECT_EQ(out.value[key], value) << row.url_path << " " << key;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_GT(seen[0].body_size, std::filesystem::file_size(row.file)) << row.url_path;
  }
  std::lock_guard held(rig.server.lock);
  EXPECT_EQ(rig.server.landings, 0);
}

TEST(HttpUpload, RefusalsBeforeAnyRequest) {
  UploadRig rig;
  const std::string file = rig.scan.string();
  const std::string folder = rig.root.string();
  const std::string missing = (rig.root / "gone.jpg").string();
  const auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json args = rig.args("biz", "/upload");
    for (const auto& [key, value] : changes) {
      if (value.is_null()) {
        args.erase(key);
      } else {
        args[key] = value;
      }
    }
    return args;
  };
  const std::vector<std::pair<Json, std::string>> rows = {
      {with({{"server", nullptr}}), "http_upload: 'server' is required"},
      {with({{"url_path", 5}}), "http_upload: 'url_path' is required"},
      {with({{"file", "  "}}), "http_upload: 'file' is required"},
      {with({{"name", " \t"}}), "http_upload: 'name' is required"},
      {with({{"name", "a\r\nContent-Type: text/html"}}), "http_upload: name 与 field 不可含换行或空字符"},
      {with({{"field", "f\nx"}}), "http_upload: name 与 field 不可含换行或空字符"},
      {with({{"name", std::string("a\0b", 3)}}), "http_upload: name 与 field 不可含换行或空字符"},
      {with({{"url_path", "api/upload"}}),
       "http_upload: url_path 须为以 / 开头的服务端路径（主机由连接器决定），收到 api/upload"},
      {with({{"url_path", "/x?u=https://evil.example/"}}),
       "http_upload: url_path 须为以 / 开头的服务端路径（主机由连接器决定），收到 "
       "/x?u=https://evil.example/"},
      {with({{"server", "ghost"}}), "http_upload: 连接器 ghost 不存在（先在设置页配置并连接）"},
      {with({{"server", "off"}}), "http_upload: 连接器 off 已停用"},
      {with({{"server", "local"}}),
       "http_upload: 连接器 local：不是 HTTP 连接器（stdio 连接器没有可上传的服务端）"},
      {with({{"server", "noscheme"}}),
       "http_upload: 连接器 noscheme：连接器 url 非法（缺 scheme）：127.0.0.1/mcp"},
      {with({{"server", "nohost"}}), "http_upload: 连接器 nohost：连接器 url 非法（缺主机）：http:///mcp"},
      {with({{"file", missing}}),
       "http_upload: 文件不存在 " + missing + "（No such file or directory (os error 2)）"},
      {with({{"file", folder}}), "http_upload: 不是文件 " + folder},
  };
  for (const auto& [args, error] : rows) EXPECT_EQ(error_of(rig.upload(args)), error) << args.dump();
  EXPECT_TRUE(rig.server.take().empty());

  const std::string refused = error_of(rig.upload(rig.args("refused", "/upload")));
  EXPECT_TRUE(refused.starts_with("http_upload: 请求失败 http://127.0.0.1:1/upload（")) << refused;
}

TEST(HttpUpload, TargetsAndContentTypes) {
  const auto http = [](std::string url, std::map<std::string, std::string> headers = {}) {
    mcp::McpServerEntry entry;
    entry.transport = mcp::HttpTransport{std::move(url), std::move(headers)};
    return entry;
  };
  EXPECT_EQ(upload_target(http("https://erp.example:8443/mcp/x?y=1", {{"Cookie", "a=1"}, {"cookie", "b=2"}})),
            (UploadTarget{"https://erp.example:8443", "a=1"}));
  EXPECT_EQ(upload_target(http("https://user:pw@erp.example?q=1")),
            (UploadTarget{"https://user:pw@erp.example", ""}));
  EXPECT_EQ(upload_target(http("http:///mcp")).error(), "连接器 url 非法（缺主机）：http:///mcp");

  const std::vector<std::pair<std::string, std::string>> types = {
      {"Scan.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"p.png", "image/png"},
      {"g.gif", "image/gif"},
      {"w.WebP", "image/webp"},
      {"pdf", "application/pdf"},
      {"i.ofd", "application/ofd"},
      {"z.zip", "application/zip"},
      {"t.txt", "text/plain"},
      {"x.xml", "text/plain"},
      {"data.json", "text/plain"},
      {"report", "application/octet-stream"},
      {"a.tar.gz", "application/octet-stream"},
      {"dot.", "application/octet-stream"},
  };
  for (const auto& [name, type] : types) EXPECT_EQ(upload_content_type(name), type) << name;

  const ToolSpec spec = http_upload_schema();
  EXPECT_EQ(spec.name, "http_upload");
  EXPECT_EQ(spec.parameters["required"], (Json{"server", "url_path", "file", "name"}));
  std::vector<std::string> properties;
  for (const auto& [key, value] : spec.parameters["properties"].items()) properties.push_back(key);
  EXPECT_EQ(properties, (std::vector<std::string>{"server", "url_path", "file", "name", "field"}));
  EXPECT_EQ(spec.traits.capability, "net:upload");
  EXPECT_FALSE(spec.traits.read_only);
  EXPECT_EQ(spec.traits.approval, ApprovalMode::OnRequest);
}

}  // namespace
}  // namespace agent::app::hub_test
