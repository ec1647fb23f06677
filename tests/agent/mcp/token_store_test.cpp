// mcp-auth.json: the store's cases, the damaged file set aside, the owner-only file, and the
// server URL a token belongs to.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/mcp/token_store.hpp"
#include "mcp_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace {

using namespace agent::mcp;

// Runs the token store against real files in a temporary folder: a case writes through the store
// or plants bytes at its path, then compares what get returns with what lies on disk. Unreadable
// input has to yield an empty table, one line on stderr and a backup beside the original name, so
// those cases capture stderr around the call that first reads the file. The concurrency case
// shares one store between threads, and the closing case checks the origin match on a bare token
// without any store.
StoredToken token(std::string access, std::optional<std::int64_t> expires = std::nullopt) {
  return StoredToken{std::move(access), "", expires, "", std::nullopt, std::nullopt, std::nullopt};
}

TEST(TokenStore, GetPutRemoveAndLayout) {
  test_support::TempDir dir;
  TokenStore store(dir.path());
  EXPECT_FALSE(store.get("a"));
  // Removing a name that was never stored counts as success. Neither this call nor the lookup
  // before it may create the file, which the next check confirms.
  EXPECT_TRUE(store.remove("a"));
  EXPECT_FALSE(std::filesystem::exists(store.path()));

  ASSERT_TRUE(store.put(
      "b", StoredToken{"tb", "rb", 1700000000, "cid", "https://b.example/mcp", std::nullopt, std::nullopt}));
  // "b" goes in before "a", yet the text expected below lists "a" first: the layout follows the
  // names, not the order of the puts.
  ASSERT_TRUE(store.put("a", token("ta")));
  // Compared byte for byte. An unknown expiry is written as null and empty strings are written
  // out, while an unset resource is left out altogether, as "a" shows.
  EXPECT_EQ(mcp_test::read_file(store.path()), R"({
  "a": {
    "access_token": "ta",
    "refresh_token": "",
    "expires_at": null,
    "client_id": ""
  },
  "b": {
    "access_token": "tb",
    "refresh_token": "rb",
    "expires_at": 1700000000,
    "client_id": "cid",
    "resource": "https://b.example/mcp"
  }
})");
  // The mask 0777 strips the file type bits from st_mode, so the comparison sees the permission
  // bits alone: read and write for the owner, nothing for group and others.
  struct stat st {};
  ASSERT_EQ(::stat(store.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.get("a"), token("ta"));
  EXPECT_EQ(store.get("b")->resource, "https://b.example/mcp");
  EXPECT_FALSE(store.get("A"));

  ASSERT_TRUE(store.remove("b"));
  ASSERT_TRUE(store.remove("a"));
  // Taking out the last entry leaves an empty object behind; the file itself stays.
  EXPECT_EQ(mcp_test::read_file(store.path()), "{}");
  // The temporary files are gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(TokenStore, ReadingIsLenientWhereItMayBe) {
  test_support::TempDir dir;
  TokenStore store(dir.path());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the store reads it. The text repeats the entry "a", carries an unknown
  // member and leaves out the refresh token and client id.
  std::ofstream(store.path()) << R"({"a":{"access_token":"x","extra":1},"a":{"access_token":"later"},
      "b":{"access_token":"y","expires_at":5}})";
  // The later of two entries with one name wins, and the members left out come back as empty or
  // unset.
  EXPECT_EQ(store.get("a"), token("later"));
  EXPECT_EQ(store.get("b"), token("y", 5));
}

TEST(TokenStore, DamagedFilesAreSetAside) {
  struct Case {
    std::string text;
    std::string reason_start;
  };
  // A field repeated inside one token is damage, although a repeated entry name is not. Blank text
  // is damage too and does not pass for an empty table. The reasons are only the start of the
  // message, since the parser adds more after them.
  const std::vector<Case> cases = {
      {"", "解析失败（EOF while parsing a value"},
      {"  \n", "解析失败（EOF while parsing a value"},
      {R"({"a":{"refresh_token":"r"}})", "解析失败（missing field `access_token`"},
      {R"({"a":{"access_token":"x","access_token":"y"}})", "解析失败（duplicate field `access_token`"},
      {R"({"a":{"access_token":"x","expires_at":1.5}})", "解析失败（invalid type: floating point `1.5`"},
      {"\xff", "读取失败（stream did not contain valid UTF-8）"},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    TokenStore store(dir.path());
    // An ordinary file already holds the backup name, so the checks below also show that it gives
    // way to the newly damaged text.
    std::ofstream(store.path().string() + ".bad") << "older";
    std::ofstream(store.path()) << c.text;
    testing::internal::CaptureStderr();
    // This lookup is what reads the file and sets it aside, hence the capture started just before
    // it.
    EXPECT_FALSE(store.get("a")) << c.text;
    const std::string line = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start alone, which makes this a test for a
    // prefix.
    EXPECT_EQ(line.rfind("[mcp] " + store.path().string() + " " + c.reason_start, 0), 0u) << line;
    EXPECT_NE(line.find("——已把坏文件改名留档，本次按空表处理（原数据留档 " + store.path().string() +
                        ".bad，可人工恢复）\n"),
              std::string::npos)
        << line;
    EXPECT_FALSE(std::filesystem::exists(store.path()));
    EXPECT_EQ(mcp_test::read_file(store.path().string() + ".bad"), c.text);
  }
  // A put on a damaged file keeps only the new token; a sound file leaves the ".bad" alone.
  test_support::TempDir dir;
  TokenStore store(dir.path());
  std::ofstream(store.path()) << "{";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store.put("n", token("t")));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(mcp_test::read_file(store.path().string() + ".bad"), "{");
  ASSERT_TRUE(store.put("m", token("u")));
  EXPECT_EQ(mcp_test::read_file(store.path().string() + ".bad"), "{");
  // The first token outlives the second put: a put adds to the entries read from a sound file.
  EXPECT_EQ(store.get("n"), token("t"));
}

// Whatever stands at the store's name and cannot be the file, beside a backup of an earlier
// start: the name is freed (a folder to the next backup name, the rest removed), the earlier
// backup stays as it was, and a put is kept.
TEST(TokenStore, WhatIsNoFileBesideAnEarlierBackupIsClearedAndAPutIsKept) {
  for (const auto kind : test_support::kNotAFileKinds) {
    SCOPED_TRACE(test_support::not_a_file_name(kind));
    test_support::TempDir dir;
    TokenStore store(dir.path());
    const std::string bad = store.path().string() + ".bad";
    std::ofstream(bad) << "older";
    ASSERT_TRUE(test_support::plant_not_a_file(store.path(), kind));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store.get("a"));
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("[mcp] " + store.path().string() + " 读取失败（不是普通文件：mcp-auth.json）——", 0),
              0u)
        << line;
    EXPECT_EQ(test_support::read_file(bad), "older");
    // With ".bad" taken, a folder moves to ".bad.1" with its contents intact, and the message has
    // to name that path.
    if (kind == test_support::NotAFile::Folder) {
      EXPECT_NE(line.find("（原数据留档 " + bad + ".1，可人工恢复）"), std::string::npos) << line;
      EXPECT_EQ(test_support::read_file(bad + ".1/inside.txt"), "the user's own file");
    } else {
      // symlink_status does not follow links, so even a dangling link left at the name would count
      // as existing.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(bad + ".1")));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(store.path())));
    ASSERT_TRUE(store.put("a", token("t")));
    EXPECT_EQ(store.get("a"), token("t"));
    EXPECT_EQ(test_support::read_file(bad), "older");
  }
}

TEST(TokenStore, ConcurrentPutsLoseNothing) {
  test_support::TempDir dir;
  TokenStore store(dir.path());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&store, i] {
      // The names run from s0 to s79 without overlap; i = 3 and j = 4 give s34. The entries share
      // one file, so a put working from a stale read would wipe out a neighbour's token. A failed
      // ASSERT leaves just this lambda, ending the loop of its own thread.
      for (int j = 0; j < 10; ++j) ASSERT_TRUE(store.put("s" + std::to_string(i * 10 + j), token("t")));
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < 80; ++k) EXPECT_TRUE(store.get("s" + std::to_string(k))) << k;
}

TEST(TokenStore, TokenGoesOnlyToTheOriginItWasIssuedFor) {
  StoredToken t = token("x");
  EXPECT_TRUE(token_applies_to(t, "https://any.example/mcp"));  // an older token without its URL
  t.resource = "https://a.example/mcp";
  EXPECT_TRUE(token_applies_to(t, "https://a.example/other"));
  // 443 is the default port of https, so writing it out names the same origin. A differing path is
  // ignored as well, whereas another host, scheme or port is refused below.
  EXPECT_TRUE(token_applies_to(t, "https://a.example:443/mcp"));
  EXPECT_FALSE(token_applies_to(t, "https://b.example/mcp"));
  EXPECT_FALSE(token_applies_to(t, "http://a.example/mcp"));
  EXPECT_FALSE(token_applies_to(t, "https://a.example:8443/mcp"));
  // Once the token has a resource, a target that cannot be parsed as a URL matches nothing.
  EXPECT_FALSE(token_applies_to(t, "not a url"));
}

}  // namespace
