// Attachment names and storage: classification tables, display names, image sniffing, base64,
// client paths, loading one item, staging, content-hash storage, atomic writes and the clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/app/attachments/attachment_fixtures.hpp"
#include "agent/app/attachments/attachment_store.hpp"
#include "agent/app/attachments/upload_staging.hpp"
#include "base/runtime.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::attachment_test {
namespace {

// An upload staged in one piece, as the upload route stages a body that arrives whole.
AppResult<StagedUpload> stage_whole(const std::optional<std::filesystem::path>& root, base::ByteView bytes,
                                    std::string_view extension) {
  // Nothing is checked until finish(): the constructor and add() have no result that is looked at
  // here, so each refusal the tests expect (no data directory, empty body, size limit, failed
  // write) arrives in the value returned at the end.
  UploadStaging staging(root, std::string(extension));
  staging.add(bytes);
  return staging.finish();
}

base::Bytes bytes_of(std::string_view text) { return base::to_bytes(text); }

TEST(AttachmentNames, ExtensionCategoryAndReadMode) {
  struct Case {
    std::string_view name, extension, category, mode;
  };
  // The extension is what follows the last dot, lower-cased: "x.tar.gz" gives "gz", "ends." gives
  // an empty one, and a name without a dot such as "Makefile" stands for itself. Category and read
  // mode are separate tables, so one doesn't follow from the other: "report.doc" is filed as "bin"
  // yet read as "office", and "main.cpp" is "bin" but read as text.
  const Case cases[] = {
      {"Makefile", "makefile", "bin", "binary"},
      {"data.YML", "yml", "yaml", "text"},
      {"notes.yaml", "yaml", "yaml", "text"},
      {"scan.ofd", "ofd", "bin", "ofd"},
      {"report.doc", "doc", "bin", "office"},
      {"Report.DOCX", "docx", "docx", "office"},
      {"deck.pptx", "pptx", "pptx", "office"},
      {"old.xls", "xls", "bin", "office"},
      {"macro.xlsm", "xlsm", "bin", "binary"},
      {"sheet.ods", "ods", "bin", "binary"},
      {"a.exe", "exe", "bin", "binary"},
      {"bundle.zip", "zip", "zip", "binary"},
      {"paper.PDF", "pdf", "pdf", "pdf"},
      {"x.tar.gz", "gz", "bin", "binary"},
      {"ends.", "", "bin", "binary"},
      {"main.cpp", "cpp", "bin", "text"},
      {"run.log", "log", "log", "text"},
      {"a.json", "json", "json", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(file_extension_lower(c.name), c.extension);
    EXPECT_EQ(attachment_category(c.name), c.category);
    EXPECT_EQ(attachment_read_mode(c.name), c.mode);
  }
}

TEST(AttachmentNames, DisplayNameIsTheLastComponentWithoutControls) {
  // Both kinds of slash separate components, whatever the platform. Controls are dropped rather
  // than replaced, and outer blanks are trimmed, so "  tab\tname\x01.md " becomes "tabname.md".
  // When nothing is left, as after the slash of "dir/", the name falls back to "file".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\docs\\report.pdf", "report.pdf"},
      {"/home/u/a b.txt", "a b.txt"},
      {"dir/", "file"},
      {"   ", "file"},
      {"", "file"},
      {"  tab\tname\x01.md ", "tabname.md"},
      {"x\xC2\x85y.txt", "xy.txt"},  // U+0085 is a control character
      {"报告.docx", "报告.docx"},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(file_name_or_default(given), shown) << given;
}

TEST(AttachmentNames, ImageTypeComesFromTheBytes) {
  // The RIFF rows give their length because the literals hold NUL bytes: built from the bare
  // pointer, the string would end after "RIFF\x10", five bytes in, and the WebP mark at offset 8
  // would be lost. The short rows check that a partial signature is no match.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"\x89PN", std::nullopt},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WE", 10), std::nullopt},  // cut below 12 bytes
      {"GIF89a", "image/gif"},
      {"%PDF-1.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, mime] : cases) EXPECT_EQ(sniff_image_mime(base::as_bytes(bytes)), mime) << bytes;
  EXPECT_EQ(image_extension("image/jpeg"), "jpg");
  EXPECT_EQ(sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A content name is the first 16 hex digits of the SHA-256 above, that is 64 of its 256 bits.
  // Stored and staged files are both named this way, so a change here moves the paths the tests
  // below compute.
  EXPECT_EQ(content_name(bytes_of("abc")), "ba7816bf8f01cfea");
}

TEST(AttachmentNames, Base64AndTruncation) {
  // Blanks around the text are tolerated, but a blank inside it or missing "=" padding is refused;
  // the decoder doesn't repair its input.
  EXPECT_EQ(decode_attachment_base64(" \n aGVsbG8= \t"), bytes_of("hello"));
  EXPECT_FALSE(decode_attachment_base64("aGVs bG8="));
  EXPECT_FALSE(decode_attachment_base64("aGVsbG8"));

  EXPECT_EQ(truncate_chars_with_note("短文本", 3), "短文本");
  // The limit counts characters, not bytes. Each of these characters takes three bytes in UTF-8,
  // so a limit of 3 bytes would keep one of them instead of three. The note comes on top of the
  // limit, and a text of exactly the limit gets none.
  EXPECT_EQ(truncate_chars_with_note("一二三四", 3), "一二三\n…（内容过长，已截断）");
}

TEST(AttachmentStore, ClientPathsAreStagedOrAbsolute) {
  // The test creates nothing under this path, so the accepted rows also show that the check works
  // on the text of the path and doesn't ask whether the file exists.
  const fs::path base = "/data-root/data";
  struct Case {
    std::string_view path;
    std::optional<fs::path> resolved;  // nothing: refused with "非法附件路径"
  };
  // A relative path must start with the staging prefix, while an absolute one is taken as it is.
  // Two dots are refused wherever they stand, even inside a name as in "report..pdf", and so is a
  // backslash in a relative path, which closes off other spellings of the staging prefix.
  const Case cases[] = {
      {"attachments/_staging/ab.pdf", base / "attachments/_staging/ab.pdf"},
      {"  attachments/_staging/ab.pdf\n", base / "attachments/_staging/ab.pdf"},
      {"/home/u/picked.pdf", fs::path("/home/u/picked.pdf")},
      {"attachments\\_staging\\ab.pdf", std::nullopt},
      {"attachments/_staging\\ab.pdf", std::nullopt},
      {"attachments/_staging/../x", std::nullopt},
      {"data/x.pdf", std::nullopt},
      {"attachments/other/x.pdf", std::nullopt},
      {"/home/u/report..pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    const auto checked = check_staging_path(base, c.path);
    if (c.resolved) {
      ASSERT_TRUE(checked) << checked.error().text;
      EXPECT_EQ(*checked, *c.resolved);
    } else {
      EXPECT_EQ(checked.error(), (AppError{AppErrorKind::BadRequest, "非法附件路径"}));
    }
  }
  // A path of blanks is told apart from an illegal one: it has a message of its own.
  EXPECT_EQ(check_staging_path(base, " \t").error().text, "附件路径为空");
}

// GoogleTest builds a new fixture for each test, so no test sees files of another. The functions
// under test mostly take root() and add "data" themselves; passing data() in its place would make
// them look one level too deep. root() is optional because an empty value stands for an
// application without a data directory.
class AttachmentStoreTest : public ::testing::Test {
 protected:
  fs::path data() const { return root_.path() / "data"; }
  fs::path staging() const { return data() / "attachments" / "_staging"; }
  std::optional<fs::path> root() const { return root_.path(); }

  test_support::TempDir root_;
};

TEST_F(AttachmentStoreTest, LoadingAnItem) {
  write_file(staging() / "ab.pdf", "staged");
  write_file(root_.path() / "picked.txt", "picked");
  const auto load = [&](std::optional<std::string_view> data, std::optional<std::string_view> path) {
    return load_attachment_bytes(root(), data, path);
  };
  // Inline data wins over the path: "c3RhZ2Vk" decodes to "staged" although the path names a
  // missing file. Blank data counts as absent, so the next call falls through to the path, and two
  // blank values end in the "either one" message below.
  EXPECT_EQ(load("c3RhZ2Vk", "attachments/_staging/missing.pdf"),
            bytes_of("staged"));  // the path is never read
  EXPECT_EQ(load("  ", "attachments/_staging/ab.pdf"), bytes_of("staged"));
  EXPECT_EQ(load(std::nullopt, (root_.path() / "picked.txt").string()), bytes_of("picked"));
  EXPECT_EQ(load("aGVs bG8=", std::nullopt).error().text, "附件解码失败：base64 文本无效");
  EXPECT_EQ(load(std::nullopt, "data/x.pdf").error().text, "非法附件路径");
  EXPECT_EQ(load(" ", " ").error().text, "附件缺少内容（data_base64 / path 二选一）");
  EXPECT_EQ(load_attachment_bytes(std::nullopt, std::nullopt, "attachments/_staging/ab.pdf").error().text,
            "未配置数据目录，无法接收附件");
  const auto missing = load(std::nullopt, "attachments/_staging/missing.pdf");
  EXPECT_EQ(missing.error().kind, AppErrorKind::BadRequest);
  EXPECT_TRUE(missing.error().text.starts_with("读取附件文件失败：No such file")) << missing.error().text;

  // A staged file of exactly 20 MiB is read; one byte more is refused before reading.
  { std::ofstream(staging() / "big.bin", std::ios::binary).seekp(kAttachmentItemLimit - 1).put('x'); }
  // Seeking to the limit less one and writing one byte makes a file of 20 × 1024 × 1024 = 20971520
  // bytes without writing its contents. The limit is inclusive; the resize below adds the one byte
  // that gives the 20971521 in the message.
  EXPECT_EQ(load(std::nullopt, "attachments/_staging/big.bin")->size(), kAttachmentItemLimit);
  fs::resize_file(staging() / "big.bin", kAttachmentItemLimit + 1);
  EXPECT_EQ(load(std::nullopt, "attachments/_staging/big.bin").error().text,
            "附件文件超 20 MB 上限（20971521 字节）");

  // A FIFO or a folder named like a staged file is refused at once, never waited on nor read.
  ASSERT_EQ(::mkfifo((staging() / "fifo.pdf").c_str(), 0600), 0);
  fs::create_directories(staging() / "dir.pdf");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. If the
  // file kind were checked only after such an open, this test would hang instead of failing.
  for (const char* name : {"fifo.pdf", "dir.pdf"}) {
    EXPECT_EQ(load(std::nullopt, std::string("attachments/_staging/") + name).error().text,
              "读取附件文件失败：不是普通文件")
        << name;
  }
}

TEST_F(AttachmentStoreTest, ResolvingRunsOnTheBlockingPool) {
  write_file(staging() / "ab.pdf", "staged");
  base::Runtime runtime;
  // get() blocks the test's thread until the coroutine ends, so the coroutine has to make progress
  // on the runtime's own threads. The file is read through the blocking executor, which is passed
  // in separately from the one the coroutine runs on.
  auto resolved = boost::asio::co_spawn(runtime.executor(),
                                        resolve_attachment_item(runtime.blocking_executor(), root(),
                                                                std::nullopt, "attachments/_staging/ab.pdf"),
                                        boost::asio::use_future)
                      .get();
  EXPECT_EQ(resolved, bytes_of("staged"));
}

TEST_F(AttachmentStoreTest, StagingUploads) {
  const auto first = stage_whole(root(), base::as_bytes("report body"), "pdf");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->path, "attachments/_staging/" + content_name(bytes_of("report body")) + ".pdf");
  EXPECT_EQ(first->size, 11u);
  // The name comes from the content, so staging the same bytes again gives the same path and
  // leaves one file, not two. The extension is part of the name as well.
  const auto again = stage_whole(root(), base::as_bytes("report body"), "pdf");
  EXPECT_EQ(again->path, first->path);
  EXPECT_EQ(names_in(staging()).size(), 1u);
  EXPECT_EQ(read_file(data() / first->path), "report body");

  EXPECT_EQ(stage_whole(root(), {}, "pdf").error(), (AppError{AppErrorKind::BadRequest, "附件内容为空"}));
  // The two sizes lie on either side of the limit: 20971521 bytes are refused and 20971520 are
  // accepted, the same inclusive rule as when an item is loaded.
  const base::Bytes over(kAttachmentItemLimit + 1, 'a');
  EXPECT_EQ(stage_whole(root(), over, "bin").error().text, "单件超 20 MB 上限");
  const base::Bytes exact(kAttachmentItemLimit, 'a');
  EXPECT_TRUE(stage_whole(root(), exact, "bin"));
  EXPECT_EQ(stage_whole(std::nullopt, base::as_bytes("x"), "bin").error().text,
            "未配置数据目录，无法接收附件");
}

TEST_F(AttachmentStoreTest, SessionDirectoryAndContentNamedStorage) {
  // The id becomes a directory name, so anything that could lead out of the attachments folder is
  // refused: an empty id, either slash, and two dots anywhere, which also rules out the harmless
  // "x..y".
  const std::pair<std::string_view, bool> ids[] = {{"s1", true},    {"", false},   {"a/b", false},
                                                   {"a\\b", false}, {"..", false}, {"x..y", false}};
  for (const auto& [id, legal] : ids) {
    const auto dir = session_attachment_dir(root(), id);
    if (legal) {
      EXPECT_EQ(*dir, data() / "attachments" / id);
    } else {
      EXPECT_EQ(dir.error(), (AppError{AppErrorKind::BadRequest, "非法会话 id"})) << id;
    }
  }
  EXPECT_EQ(session_attachment_dir(std::nullopt, "s1").error().text, "未配置数据目录，无法接收附件");

  const fs::path dir = data() / "attachments" / "s1";
  // The caller has to make the directory first. Storing doesn't create it, which the "gone" case
  // at the end relies on to get a write failure.
  fs::create_directories(dir);
  const auto stored = store_session_attachment(dir, "s1", base::as_bytes("same"), "txt");
  ASSERT_TRUE(stored) << stored.error().text;
  const std::string name = content_name(bytes_of("same")) + ".txt";
  // The result carries two paths: a relative one starting at "attachments", the form a client can
  // be given, and the absolute one on disk. Storing the same bytes again succeeds and leaves a
  // single file.
  EXPECT_EQ(stored->path, "attachments/s1/" + name);
  EXPECT_EQ(stored->absolute, dir / name);
  EXPECT_TRUE(store_session_attachment(dir, "s1", base::as_bytes("same"), "txt"));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{name});
  EXPECT_EQ(read_file(dir / name), "same");

  const auto failed = store_session_attachment(dir / "gone", "s1", base::as_bytes("x"), "txt");
  // A failed write is reported as Agent and not as BadRequest, because the request itself was in
  // order.
  EXPECT_EQ(failed.error().kind, AppErrorKind::Agent);
  EXPECT_TRUE(failed.error().text.starts_with("附件落盘失败：")) << failed.error().text;
}

TEST_F(AttachmentStoreTest, AWriteThatFailsMidwayLeavesNoFileUnderTheFinalName) {
  const fs::path dir = data() / "attachments" / "s1";
  fs::create_directories(dir);
  const std::string earlier(1000, 'e');
  const std::string later(100'000, 'l');
  ASSERT_TRUE(store_session_attachment(dir, "s1", base::as_bytes(earlier), "txt"));
  {
    // The 100,000 bytes run into the 4096-byte limit partway, after the file has been opened and
    // begun, which is the moment an atomic write has to survive. The earlier text is stored before
    // the limit applies, and the block confines the limit to the two failing writes.
    FileSizeLimit limit(4096);
    const auto failed = store_session_attachment(dir, "s1", base::as_bytes(later), "txt");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text.starts_with("附件落盘失败：File too large")) << failed.error().text;
    const auto staged = stage_whole(root(), base::as_bytes(later), "txt");
    EXPECT_TRUE(staged.error().text.starts_with("暂存写入失败：")) << staged.error().text;
  }
  // The listing is compared as a whole, so it would also show a temporary file left beside the
  // finished one. The staging folder below must likewise be empty.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{content_name(base::as_bytes(earlier)) + ".txt"});
  EXPECT_EQ(read_file(dir / (content_name(base::as_bytes(earlier)) + ".txt")), earlier);
  EXPECT_TRUE(names_in(staging()).empty());
}

TEST_F(AttachmentStoreTest, TheSweepRemovesOnlyDirectoriesOfDeletedSessions) {
  auto store = store_open(data());
  ASSERT_TRUE(store);
  SessionMeta kept;
  kept.id = "kept";
  ASSERT_TRUE((*store)->save_meta(kept));
  const fs::path top = data() / "attachments";
  write_file(top / "kept" / "a.txt", "a");
  write_file(top / "deleted" / "b.txt", "b");
  write_file(top / "deleted" / "nested" / "c.txt", "c");
  write_file(staging() / "old.pdf", "old");
  write_file(staging() / "fresh.pdf", "fresh");
  const auto now = fs::file_time_type::clock::now();
  // Staged files go by age, not by session. The old one is 86,401 seconds old, one second more
  // than a day (24 × 3600 = 86,400), and the fresh one is an hour old, so the first is removed and
  // the second stays.
  fs::last_write_time(staging() / "old.pdf", now - std::chrono::seconds(86'401));
  fs::last_write_time(staging() / "fresh.pdf", now - std::chrono::hours(1));

  sweep_attachment_orphans(root(), **store);
  EXPECT_EQ(names_in(top), (std::vector<std::string>{"_staging", "kept"}));
  EXPECT_EQ(names_in(staging()), std::vector<std::string>{"fresh.pdf"});
  EXPECT_EQ(read_file(top / "kept" / "a.txt"), "a");

  // A session list that cannot be read keeps every directory.
  write_file(top / "unknown" / "d.txt", "d");
  // Putting a plain file where the sessions directory was makes the listing fail. Taking that
  // failure for an empty list would make each folder look orphaned, and the attachments of "kept"
  // would be deleted with the rest.
  fs::remove_all(data() / "sessions");
  write_file(data() / "sessions", "not a directory");
  sweep_attachment_orphans(root(), **store);
  EXPECT_EQ(names_in(top), (std::vector<std::string>{"_staging", "kept", "unknown"}));
  sweep_attachment_orphans(std::nullopt, **store);  // no data directory: nothing to do
}

// A store on which a new session and its first attachment appear while the sessions are listed,
// as a send into a new session does beside a sweep that runs after the start.
class SessionMadeWhileListed final : public SessionStore {
 public:
  SessionMadeWhileListed(std::shared_ptr<SessionStore> inner, fs::path attachments)
      : inner_(std::move(inner)), attachments_(std::move(attachments)) {}
  AppResult<void> append_events(std::string_view id, const std::vector<SessionEvent>& events) override {
    return inner_->append_events(id, events);
  }
  AppResult<LoadedSession> load_session(std::string_view id) override { return inner_->load_session(id); }
  AppResult<EventWindow> read_event_window(std::string_view id, std::optional<std::uint64_t> limit,
                                           std::optional<std::uint64_t> before) override {
    return inner_->read_event_window(id, limit, before);
  }
  AppResult<std::vector<SessionMeta>> list_sessions() override {
    // The list is taken before "fresh" is saved, so the sweep gets a list that already lacks a
    // live session whose folder is on disk. A sweep that read the folders only after this call,
    // and trusted the list, would delete that folder.
    AppResult<std::vector<SessionMeta>> listed = inner_->list_sessions();
    SessionMeta fresh;
    fresh.id = "fresh";
    EXPECT_TRUE(inner_->save_meta(fresh));
    write_file(attachments_ / "fresh" / "a.txt", "a");
    return listed;
  }
  AppResult<std::optional<SessionMeta>> load_meta(std::string_view id) override {
    return inner_->load_meta(id);
  }
  AppResult<void> save_meta(const SessionMeta& meta) override { return inner_->save_meta(meta); }
  AppResult<void> delete_session(std::string_view id) override { return inner_->delete_session(id); }
  std::optional<fs::path> session_path(std::string_view id) override { return inner_->session_path(id); }

 private:
  std::shared_ptr<SessionStore> inner_;
  fs::path attachments_;
};

TEST_F(AttachmentStoreTest, TheSweepKeepsTheFolderOfASessionMadeWhileItRuns) {
  auto store = store_open(data());
  ASSERT_TRUE(store);
  const fs::path top = data() / "attachments";
  write_file(top / "deleted" / "b.txt", "b");
  SessionMadeWhileListed racing(*store, top);
  sweep_attachment_orphans(root(), racing);
  // That "deleted" is gone proves the sweep did its work and didn't just give up; "fresh" has to
  // survive the same run.
  EXPECT_EQ(names_in(top), std::vector<std::string>{"fresh"});
}

}  // namespace
}  // namespace agent::app::attachment_test
