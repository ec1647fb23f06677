// The workbench's web bundle and the attachment routes over loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "app/agent_host/workbench_routes.hpp"
#include "net/url.hpp"
#include "support/proc_files.hpp"
#include "workbench_rig.hpp"

namespace workbench_test {
namespace {

// The exact style text expected right after the page's own content when the rail is hidden; the
// tests below compare it byte for byte.
constexpr std::string_view kStyle = "<style>.activitybar{display:none!important}</style>";

class WorkbenchFiles : public WorkbenchRig {
 protected:
  // This override hides the base class's SetUp, and gtest calls only the override, so the rig has
  // to be set up explicitly before the files are written.
  void SetUp() override {
    WorkbenchRig::SetUp();
    write_file(ui_dir() / "index.html", "<html>index</html>");
    write_file(ui_dir() / "embed" / "index.html", "<p>embed</p>");
    write_file(ui_dir() / "embed" / "sorvanti-app.js", "customElements;");
    // The name on disk holds the three characters %20, not a space. It is found only if the server
    // uses the request path undecoded.
    write_file(ui_dir() / "css" / "a%20b.css", "a{}");
    write_file(ui_dir() / "js" / "app..min.js", "x");
    write_file(ui_dir() / "zel.png", "\x89PNG");
  }
};

// Both index routes give the same page, and a request with the token in its query gets it back as
// a cookie. The additions follow the file's own bytes: first the style, then the script.
TEST_F(WorkbenchFiles, IndexRoutesCarryTheCookieAndTheAdditions) {
  const Reply root = http("GET", "/?t=tok");
  const Reply index = http("GET", "/index.html?t=tok");
  EXPECT_EQ(root.status, 200u);
  EXPECT_EQ(root.body, index.body);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(root.header("set-cookie"), "zelt=tok; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(index.header("set-cookie"), "zelt=tok; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(root.has("cache-control"));
  ASSERT_TRUE(root.body.starts_with(std::string("<html>index</html>") + std::string(kStyle) + "<script>"));
  EXPECT_TRUE(root.body.ends_with("</script>"));
  EXPECT_NE(root.body.find("delete window.__QV__"), std::string::npos);

  // The embedded page gets the same style and script but no cookie, even though the token is in
  // its query too.
  const Reply embedded = http("GET", "/embed/index.html?t=tok");
  EXPECT_EQ(embedded.status, 200u);
  EXPECT_FALSE(embedded.has("set-cookie"));
  EXPECT_TRUE(embedded.body.starts_with(std::string("<p>embed</p>") + std::string(kStyle) + "<script>"));

  // With an empty token there is nothing to put in a cookie, even when the query has a matching
  // empty `t`. With the rail shown, the script follows the page directly, with no style between
  // them.
  start({.token = "", .shim = true, .hide_rail = false});
  const Reply plain = http("GET", "/?t=");
  EXPECT_FALSE(plain.has("set-cookie"));
  EXPECT_TRUE(plain.body.starts_with("<html>index</html><script>(function(){")) << plain.body.substr(0, 40);

  // With both additions off, the file is served byte for byte.
  start({.shim = false, .hide_rail = false});
  EXPECT_EQ(http("GET", "/").body, "<html>index</html>");
}

TEST_F(WorkbenchFiles, AssetPathsAsReceived) {
  const Reply style = http("GET", "/css/a%20b.css");
  EXPECT_EQ(style.status, 200u);
  EXPECT_EQ(style.body, "a{}");
  EXPECT_EQ(style.header("content-type"), "text/css; charset=utf-8");
  EXPECT_FALSE(style.has("set-cookie"));
  // The file exists, yet two dots in a row anywhere in the path are refused, even inside a file
  // name. The answer is 403 and not 404, so the refusal does not depend on what is on disk.
  const Reply dotted = http("GET", "/js/app..min.js");
  EXPECT_EQ(dotted.status, 403u);
  EXPECT_EQ(dotted.body, "");
  const Reply missing = http("GET", "/vendor/none.js");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(http("GET", "/embed").status, 404u);   // not a route of the table
  EXPECT_EQ(http("GET", "/embed/").status, 404u);  // the directory itself
  EXPECT_EQ(http("GET", "/zel.png").header("content-type"), "image/png");
  // The query is not part of the file name, so a version suffix still finds the file.
  EXPECT_EQ(http("GET", "/embed/sorvanti-app.js?v=2").body, "customElements;");
  // The request is written out as text so that the dots reach the server just as they stand here.
  const std::string escaped =
      raw("GET /css/../../secret HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(escaped.starts_with("HTTP/1.1 403")) << escaped;
  // The host only begins like "localhost". It must be refused, so a comparison by prefix would not
  // do.
  EXPECT_EQ(http("GET", "/css/a%20b.css", {{"Host", "localhost.example"}}).status, 403u);
}

class WorkbenchAttachments : public WorkbenchRig {
 protected:
  // Without a `path` the parameter is left out of the query altogether, which is a different
  // request from an empty one. The default headers carry the token; a case passes its own list to
  // replace them, not to add to them.
  Reply download(const std::string& session_id, std::optional<std::string> path,
                 std::vector<std::pair<std::string, std::string>> headers = {
                     {"Authorization", "Bearer tok"}}) {
    std::vector<std::pair<std::string, std::string>> query{{"session_id", session_id}};
    if (path) query.emplace_back("path", *path);
    return http("GET", "/api/attachment?" + net::form_urlencode(query), std::move(headers));
  }
  // An absent `name` leaves the query out. A given one is form-encoded, so spaces and other
  // special characters in it reach the server intact.
  Reply upload(std::optional<std::string> name, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer tok"}}) {
    std::string target = "/api/att/upload";
    if (name) target += "?" + net::form_urlencode({{"name", *name}});
    return http("POST", target, std::move(headers), std::move(body));
  }
  // The directory on disk behind the "attachments/<id>/..." paths used in requests: those paths
  // are relative to the "data" directory under the root.
  std::filesystem::path session_dir(const std::string& id) const {
    return data_root() / "data" / "attachments" / id;
  }
};

TEST_F(WorkbenchAttachments, DownloadHeadersAndRefusals) {
  write_file(session_dir("s1") / "photo.png", "\x89PNG data");
  write_file(session_dir("s1") / "notes.md", "# notes");
  write_file(session_dir("s1") / "报告.txt", "中文");
  write_file(session_dir("s1") / "say \"hi\".txt", "q");
  write_file(session_dir("s2") / "a.txt", "other");

  // An image is served under its own type with no content-disposition, so a page can show it. The
  // Markdown file below goes out as plain text and as a download.
  const Reply image = download("s1", "attachments/s1/photo.png");
  EXPECT_EQ(image.status, 200u);
  EXPECT_EQ(image.header("content-type"), "image/png");
  EXPECT_EQ(image.header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(image.header("x-content-type-options"), "nosniff");
  EXPECT_FALSE(image.has("content-disposition"));
  EXPECT_EQ(image.body, "\x89PNG data");

  const Reply notes = download("s1", "attachments/s1/notes.md");
  EXPECT_EQ(notes.header("content-type"), "text/plain");
  EXPECT_EQ(notes.header("content-disposition"), "attachment; filename=\"notes.md\"");
  // The UTF-8 bytes of the name are put in the header as they are; in the next case the quotes get
  // a backslash, so they cannot end the quoted name early.
  EXPECT_EQ(download("s1", "attachments/s1/报告.txt").header("content-disposition"),
            "attachment; filename=\"报告.txt\"");
  EXPECT_EQ(download("s1", "attachments/s1/say \"hi\".txt").header("content-disposition"),
            "attachment; filename=\"say \\\"hi\\\".txt\"");

  // The requests are all sent while this table is built, and the loop only checks the replies. A
  // file of another session is 404 whether named directly or reached through "..". A foreign Host
  // is 403 even with the right token. The one 200 has the token in its Referer's query; the same
  // request with no headers is 403.
  const std::pair<Reply, unsigned> refusals[] = {
      {download("s1", std::nullopt), 400},
      {download("", "attachments/s1/notes.md"), 404},
      {download("s1", "attachments/s2/a.txt"), 404},
      {download("s1", "attachments/s1/../s2/a.txt"), 404},
      {download("s1", "attachments/s1/none.txt"), 404},
      {download("s1", "attachments/s1/notes.md",
                {{"Authorization", "Bearer tok"}, {"Host", "10.0.0.5:8765"}}),
       403},
      {download("s1", "attachments/s1/notes.md", {{"Referer", "http://127.0.0.1/?t=tok"}}), 200},
      {download("s1", "attachments/s1/notes.md", {}), 403},
  };
  for (const auto& [reply, status] : refusals) {
    EXPECT_EQ(reply.status, status);
    if (status != 200) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // The path is missing on purpose: 400 shows that the cookie was accepted as the token, since a
  // request without it would stop at 403. The first 12 characters are just the version and the
  // status.
  EXPECT_EQ(raw("GET /api/attachment?session_id=s1 HTTP/1.1\r\nHost: localhost\r\nCookie: zelt=tok\r\n"
                "Connection: close\r\n\r\n")
                .substr(0, 12),
            "HTTP/1.1 400");
}

// Quotes and backslashes get a backslash, and control characters become "_". In the second case CR
// and LF turn into two underscores, so the text after them stays inside the name and cannot start
// a header of its own.
TEST(WorkbenchAttachmentsName, QuoteBackslashAndControlsAreTamed) {
  EXPECT_EQ(app::agent_host::disposition_file_name("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(app::agent_host::disposition_file_name("x\r\nSet-Cookie: y\x7F"), "\"x__Set-Cookie: y_\"");
  EXPECT_EQ(app::agent_host::disposition_file_name("报告.pdf"), "\"报告.pdf\"");
}

// The staged name comes from the content, and only the extension from the name sent: "abc" gives
// ba7816bf8f01cfea under whatever name it arrives.
TEST_F(WorkbenchAttachments, UploadStagesByContent) {
  const Reply abc = upload("x.txt", "abc");
  EXPECT_EQ(abc.status, 200u);
  EXPECT_EQ(abc.header("content-type"), "application/json");
  EXPECT_EQ(abc.body, R"({"ok":true,"data":{"path":"attachments/_staging/ba7816bf8f01cfea.txt","bytes":3}})");
  EXPECT_TRUE(
      std::filesystem::exists(data_root() / "data" / "attachments" / "_staging" / "ba7816bf8f01cfea.txt"));

  // The extension is trimmed and lowercased, so "  Report.PDF " gives .pdf, and yml is stored as
  // .yaml. A name without an extension, or with one that is not kept, such as png here, gives
  // .bin.
  const std::pair<std::string, std::string> extensions[] = {
      {"  Report.PDF ", ".pdf"}, {"photo.png", ".bin"}, {"config.yml", ".yaml"}, {"README", ".bin"}};
  for (const auto& [name, extension] : extensions) {
    EXPECT_NE(upload(name, "abc").body.find("ba7816bf8f01cfea" + extension + "\""), std::string::npos)
        << name;
  }
  // Equal content with an equal extension gives the same path, so a repeated upload answers
  // exactly like the first.
  EXPECT_EQ(upload("a.pdf", "same").body, upload("b.pdf", "same").body);

  const Reply empty = upload("a.txt", "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.body, R"({"ok":false,"error":"bad request: 附件内容为空"})");

  // The limit is 20 * 1024 * 1024 = 20,971,520 bytes and is inclusive: that size is staged, and
  // one byte more is refused.
  EXPECT_EQ(upload("a.bin", std::string(20'971'520, 'x')).status, 200u);
  EXPECT_EQ(upload("a.bin", std::string(20'971'521, 'x')).body,
            R"({"ok":false,"error":"bad request: 单件超 20 MB 上限"})");

  // These requests are turned down with a bare status and an empty body, unlike the refusals
  // above, which explain themselves in JSON. A name of spaces counts as no name.
  for (const auto& [reply, status] :
       {std::pair{upload("   ", "abc"), 400u}, std::pair{upload(std::nullopt, "abc"), 400u},
        std::pair{
            upload("a.txt", "abc", {{"Authorization", "Bearer tok"}, {"Host", "localhost.example:8765"}}),
            403u}}) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, "");
  }
  // One byte more than 96 MiB (100,663,296). This meets the limit on the request body itself, so
  // it is answered 413 in plain text and not with the JSON message of the 20 MB rule.
  const Reply too_large = upload("a.txt", std::string(100'663'297, 'x'));
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_TRUE(too_large.body.starts_with("Failed to buffer the request body: ")) << too_large.body;

  // Without a data directory the server still runs and takes the request; the upload is answered
  // with an error that says so.
  start({.with_root = false});
  EXPECT_EQ(upload("a.txt", "abc").body,
            R"({"ok":false,"error":"bad request: 未配置数据目录，无法接收附件"})");
}

// A slow disk holds the upload that waits on it, not the server: another request is answered
// while the staging is held, and the upload is answered once the write goes on.
TEST_F(WorkbenchAttachments, SlowStagingHoldsOnlyItsOwnUpload) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs inside the staging: it reports that the upload has got there, then blocks it until the
  // test lets go. It may run only once, because a second set_value on the same promise throws.
  backend->while_staging = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  auto held = std::async(std::launch::async, [this] { return upload("x.txt", "abc"); });
  // The other request must not start before the upload is really held, or it could be answered
  // early and prove nothing.
  entered.get_future().wait();
  auto other = std::async(std::launch::async, [this] {
    return http("POST", "/api", {{"Authorization", "Bearer tok"}}, R"({"method":"list_sessions"})");
  });
  // Only a hang guard: the answer needs no disk.
  const bool answered_meanwhile = other.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
  // The release comes before any check. The futures from std::async wait in their destructors, so
  // leaving the test with the upload still held would hang it.
  release.set_value();
  EXPECT_TRUE(answered_meanwhile);
  EXPECT_EQ(other.get().status, 200u);
  EXPECT_EQ(held.get().body,
            R"({"ok":true,"data":{"path":"attachments/_staging/ba7816bf8f01cfea.txt","bytes":3}})");
}

// A value in kB of a line "<name>:\t<value> kB" of this process's status.
// Uploads are staged as they arrive: a hundred uploads of 20 MB, 25 at once, leave the peak memory
// of the process (server and clients, which send from one shared buffer) where it was, give or
// take the pieces in flight, each upload staged whole. (25 at once: every body must arrive within
// the server's 60 s, which a hundred at once through a Debug build's parser on a busy machine
// could miss.)
TEST_F(WorkbenchAttachments, AHundredUploadsOfTwentyMegabytesManyAtOnceKeepMemoryFlat) {
  constexpr std::size_t kUploads = 100;
  constexpr std::size_t kAtOnce = 25;
  const std::string body(20'000'000, 'u');
  const std::string head =
      "POST /api/att/upload?name=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer tok\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  // Run before measuring, so that one-time costs are already in the baseline. Its answer is also
  // what the later uploads are compared with.
  const Reply first = upload("big.bin", body);  // the staging directory, the server's buffers
  ASSERT_EQ(first.status, 200u) << first.body;
  // The peak so far is set aside: from here VmHWM counts from the present use.
  std::ofstream("/proc/self/clear_refs") << "5";
  // The baseline is the memory in use now, read after the peak was reset, so the later peak can be
  // set against it.
  const std::uint64_t before_kb = test_support::own_status_kib("VmRSS");
  for (std::size_t round = 0; round < kUploads / kAtOnce; ++round) {
    std::vector<std::future<std::string>> uploads;
    for (std::size_t i = 0; i < kAtOnce; ++i) {
      // Captures by reference, which is sound because the futures are all collected before the
      // round ends, while `head` and `body` are still alive.
      uploads.push_back(std::async(std::launch::async, [&] {
        asio::io_context io;
        auto socket = connect(io);
        // Head and body are sent as two buffers in one write, so the 20 MB are not copied per
        // client; 25 copies would swamp the figure being measured.
        const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(body)};
        boost::system::error_code ec;
        asio::write(socket, request, ec);
        // A failed write comes back as text, which then fails the status check below and shows the
        // reason in its message.
        return ec ? "write: " + ec.message() : read_to_close(socket);
      }));
    }
    for (auto& answer : uploads) {
      const std::string reply = answer.get();
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 200);
      EXPECT_NE(reply.find(first.body), std::string::npos) << reply.substr(0, 400);
    }
  }
  // The allowed growth is 128 * 1024 = 131,072 kB, about 5 MiB for each of the 25 uploads in
  // flight and far below what holding the bodies would take.
  const std::uint64_t peak_kb = test_support::own_status_kib("VmHWM");
  std::cout << "[ figures  ] peak RSS before the uploads " << before_kb / 1024 << " MiB, peak during them "
            << peak_kb / 1024 << " MiB\n";
  // Held whole, 25 bodies at once are 477 MiB at least.
  EXPECT_LT(peak_kb, before_kb + 128 * 1024);
  // One file of that content, and no temporary file left behind.
  std::vector<std::string> staged;
  for (const auto& entry :
       std::filesystem::directory_iterator(data_root() / "data" / "attachments" / "_staging"))
    staged.push_back(entry.path().filename().string());
  // All 101 uploads had the same content and extension, so they share one name. A second entry
  // would be a leftover temporary file or a wrongly named one.
  EXPECT_EQ(staged.size(), 1u) << testing::PrintToString(staged);
}

// A body that does not arrive whole stages nothing: the connection closes partway through, and
// neither a staged file nor its temporary file is left.
TEST_F(WorkbenchAttachments, AnUploadCutOffPartwayLeavesNothingStaged) {
  asio::io_context io;
  {
    auto socket = connect(io);
    // Half of the 2,000,000 bytes announced, so the server has begun to take the body when the
    // sending ends.
    const std::string part(1'000'000, 'p');
    asio::write(socket, asio::buffer("POST /api/att/upload?name=cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Authorization: Bearer tok\r\nContent-Length: 2000000\r\n\r\n" +
                                     part));
    // Closes the sending side only. The server sees the end of the data, while the test can still
    // read and so learn when the server closes its side.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_EQ(read_to_close(socket), "");
  }
  // The server closed the connection once the upload's staging had gone.
  EXPECT_EQ(upload("x.txt", "abc").status, 200u);
  std::vector<std::string> staged;
  for (const auto& entry :
       std::filesystem::directory_iterator(data_root() / "data" / "attachments" / "_staging"))
    staged.push_back(entry.path().filename().string());
  // The exact list shows that the cut-off upload left nothing under any name. The complete upload
  // before it also makes sure that the directory exists to be listed.
  EXPECT_EQ(staged, std::vector<std::string>{"ba7816bf8f01cfea.txt"});
}

}  // namespace
}  // namespace workbench_test
