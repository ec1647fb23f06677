// Trust stores: reading damaged files as empty, adding and removing ids, the written form, the
// failures, and concurrent additions to one file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/app/core/trust_store.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// Gives each test a directory of its own and a store whose file does not exist yet. store() builds
// a new object on each call, so whatever one call sees of another has gone through the file.
class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs and different tests apart.
    root_ = fs::temp_directory_path() / ("tv_trust_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a failed cleanup cannot fail the test.
    fs::remove_all(root_, ec);
  }
  fs::path security() const { return root_ / kSecurityDir; }
  TrustStore store() const { return TrustStore(security() / kWorkspaceHookTrustFile); }
  void put(const std::string& text) const {
    fs::create_directories(security());
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the next read.
    std::ofstream(store().path(), std::ios::binary) << text;
  }
  std::string file_text() const {
    std::ifstream in(store().path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
};

TEST_F(TrustStoreTest, MissingFileIsEmptyAndAddCreatesTheDirectory) {
  EXPECT_EQ(trust_store_read(store()), Ids{});
  EXPECT_FALSE(trust_store_contains(store(), "a"));
  ASSERT_TRUE(trust_store_add(store(), {"a", "b"}));
  // The exact bytes are the contract: two-space indentation, one id per line and no line break at
  // the end.
  EXPECT_EQ(file_text(), "{\n  \"trusted\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  EXPECT_TRUE(trust_store_contains(store(), "b"));
  // Ids are compared with case: "B" is not "b".
  EXPECT_FALSE(trust_store_contains(store(), "B"));
}

TEST_F(TrustStoreTest, DamagedFilesReadLeniently) {
  // Damage is judged at two levels. Text that is not one complete JSON document, or has no
  // "trusted" array, reads as empty; inside a good array just the non-string items are dropped, so
  // ["x", 5, "y", null] gives x and y.
  const std::pair<std::string, Ids> cases[] = {
      {R"({"trusted": "x"})", {}},
      {"[1, 2]", {}},
      {R"({"trusted": ["x", 5, "y", null]})", {"x", "y"}},
      {R"({"other": 1, "trusted": ["x"]})", {"x"}},
      {"not json", {}},
      {R"({"trusted": ["x"]} trailing)", {}},
      {"", {}},
  };
  for (const auto& [text, ids] : cases) {
    put(text);
    EXPECT_EQ(trust_store_read(store()), ids) << text;
  }
  // The next change rewrites the file in the sound form, without the other members.
  put(R"({"other": 1, "trusted": ["x", 5]})");
  // Adding nothing still writes the file, which is what brings it into the sound form.
  ASSERT_TRUE(trust_store_add(store(), {}));
  EXPECT_EQ(file_text(), "{\n  \"trusted\": [\n    \"x\"\n  ]\n}");
}

TEST_F(TrustStoreTest, AddAndRemoveKeepOrderAndDropRepeats) {
  ASSERT_TRUE(trust_store_write(store(), {"b"}));
  // The stored "b" keeps its place, "a" is appended once and the second "b" adds nothing, giving
  // b, a.
  ASSERT_TRUE(trust_store_add(store(), {"a", "a", "b"}));
  EXPECT_EQ(trust_store_read(store()), (Ids{"b", "a"}));

  ASSERT_TRUE(trust_store_write(store(), {"b", "a", "c", "a"}));
  // Removal takes out each occurrence: b, a, c, a becomes b, c.
  ASSERT_TRUE(trust_store_remove(store(), {"a"}));
  EXPECT_EQ(trust_store_read(store()), (Ids{"b", "c"}));
  ASSERT_TRUE(trust_store_remove(store(), {"A"}));
  EXPECT_EQ(trust_store_read(store()), (Ids{"b", "c"}));

  const TrustStore absent(root_ / "other" / kWorkspaceMcpTrustFile);
  // Removing from a store that does not exist succeeds too and leaves a file with an empty list,
  // its directory included.
  ASSERT_TRUE(trust_store_remove(absent, {"a"}));
  std::ifstream in(absent.path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"trusted\": []\n}");
}

TEST_F(TrustStoreTest, FailuresCarryTheirPrefixes) {
  // A file where the security directory should be.
  std::ofstream(security()) << "x";
  auto blocked = trust_store_add(store(), {"a"});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("创建安全目录失败：")) << blocked.error().text();

  // A directory where the file should be: the replacement fails and nothing else changes.
  fs::remove(security());
  // The nested directory keeps the target from being empty, and its survival shows that the failed
  // write did not clear the way.
  fs::create_directories(store().path() / "inside");
  auto refused = trust_store_add(store(), {"a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "写信任 store 失败：Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(store().path() / "inside"));
  // A path that cannot be read as a file counts as an empty store, not as an error.
  EXPECT_EQ(trust_store_read(store()), Ids{});
  // Exactly one entry remains, the directory itself, so the failed write left no temporary file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(security()), fs::directory_iterator()), 1);
}

// An addition reads the list, extends it and writes it back. Without one lock around all of that,
// two threads could start from the same list and the later write would drop the other's id.
TEST_F(TrustStoreTest, ConcurrentAdditionsAllLand) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Two spellings of one path share one lock.
      const TrustStore mine(t % 2 ? store().path() : security() / "." / kWorkspaceHookTrustFile);
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(trust_store_add(mine, {"id-" + std::to_string(t) + "-" + std::to_string(i)}));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto ids = trust_store_read(store());
  // Eight threads with eight distinct ids each must give 64; a smaller number means a lost
  // addition.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i)
      EXPECT_TRUE(trust_store_contains(store(), "id-" + std::to_string(t) + "-" + std::to_string(i)));
  }
}

}  // namespace
}  // namespace agent::app
