// The grep core with files searched in parallel, checked against the plain search on the same
// tree: the same records in the same order, with helpers from none to many, across the window of
// files opened ahead, and the same ends at the caller's limit, on a stop and on a busy pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "agent/tools/grep_tool.hpp"
#include "search_fixture.hpp"

namespace agent::tools {
namespace {

using search_test::write_file;

using Record = std::tuple<std::string, std::size_t, std::string>;

struct Found {
  std::expected<SearchEnd, std::string> end;
  std::vector<Record> records;
};

// A tree of 260 files over nested directories, with files of no, one and many matching lines, one
// that is not UTF-8, one over the size limit, and an empty one.
class GrepParallel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int d = 0; d < 13; ++d) {
      for (int f = 0; f < 20; ++f) {
        std::string text;
        const int hits = (d * 20 + f) % 7;  // 0 .. 6 matching lines
        for (int k = 0; k < 10; ++k) {
          text += k < hits ? "needle " + std::to_string(d) + "-" + std::to_string(f) + "-" + std::to_string(k)
                           : "hay " + std::to_string(k);
          text += k % 3 == 0 ? "\r\n" : "\n";
        }
        write_file(
            dir_ / ("d" + std::to_string(d % 4)) / ("s" + std::to_string(d)) / ("f" + std::to_string(f)),
            text);
      }
    }
    write_file(dir_ / "bad.txt", "needle\n\xff\xfe\n");
    std::string big(kGrepMaxFileBytes + 1, 'a');
    big.replace(0, 7, "needle\n");
    write_file(dir_ / "d1" / "big.txt", big);
    write_file(dir_ / "d2" / "empty.txt", "");
  }

  Found search(const std::string& root, const char* pattern, const SearchWorkers* workers,
               std::size_t limit = SIZE_MAX, const SearchStop* stop = nullptr,
               std::size_t stop_after = SIZE_MAX) {
    auto regex = LineRegex::compile(pattern, ignore_case_);
    EXPECT_TRUE(regex);
    Found found;
    const GrepMatchFn on_match = [&](const std::string& relative, std::size_t line, std::string_view text) {
      if (found.records.size() == stop_after && stop != nullptr) stop->drop();
      if (found.records.size() >= limit) return false;
      found.records.emplace_back(relative, line, std::string(text));
      return true;
    };
    found.end = workers != nullptr ? grep_search(root, *regex, nullptr, stop, "grep", on_match, *workers)
                                   : grep_search(root, *regex, nullptr, stop, "grep", on_match);
    return found;
  }

  test_support::TempDir dir_;
  boost::asio::thread_pool pool_{4};
  bool ignore_case_ = false;
};

// Each helper searches with a matcher of its own, and a file's matching lines wait as places in
// its text (a small file's whole text, or a large one's matching lines gathered): the records are
// the plain search's, in its order, for each way a pattern is matched (texts every match holds,
// the whole-file expression, word boundaries, either case), over small files and large ones.
TEST_F(GrepParallel, SameRecordsInTheWalksOrderAsThePlainSearch) {
  // Files below and above the size kept whole, with matching lines first, between "\r\n"
  // endings and last without an ending.
  for (int f = 0; f < 6; ++f) {
    std::string text = "needle large first\r\n";
    for (int k = 0; k < 4000 * (f + 1); ++k)
      text += k % 997 == 0 ? "Needle  mid " + std::to_string(k) + "\r\n" : "hay hay hay\n";
    text += "needle large last";
    write_file(dir_ / "large" / ("l" + std::to_string(f)), text);
  }
  struct Case {
    const char* pattern;
    bool ignore_case;
    bool found;
  };
  const Case cases[] = {
      {"needle", false, true},      {"needle 1[0-2]-", false, true},
      {"hay 9", false, true},       {"nothing at all", false, false},
      {"NEEDLE", true, true},       {"^needle \\d+-\\d+-[0-3]$", false, true},
      {"last$|first", false, true}, {"^\\w+\\s+(\\w+\\s+)?\\d+$", false, true},
      {"\\bmid\\b", false, true},   {"\\bLAST\\b", true, true},
  };
  for (const auto& c : cases) {
    ignore_case_ = c.ignore_case;
    const Found plain = search(dir_.path().string(), c.pattern, nullptr);
    ASSERT_EQ(plain.end, SearchEnd::Finished) << c.pattern;
    EXPECT_EQ(!plain.records.empty(), c.found) << c.pattern;
    // The default window holds the whole tree; a window of a few files makes the walk wait for
    // the front one, and a kept-text bound of one byte leaves the helpers idle after each file
    // with a match while the walking thread searches on alone.
    struct Bounds {
      std::size_t files;
      std::size_t kept;
    };
    for (const Bounds bounds : {Bounds{2048, 64 << 20}, Bounds{5, 64 << 20}, Bounds{2048, 1}, Bounds{3, 1}}) {
      for (std::size_t helpers : {0u, 1u, 3u, 7u}) {
        const SearchWorkers workers{pool_.get_executor(), helpers, bounds.files, bounds.kept};
        const Found parallel = search(dir_.path().string(), c.pattern, &workers);
        const std::string where = std::string(c.pattern) + " helpers " + std::to_string(helpers) +
                                  " window " + std::to_string(bounds.files) + " kept " +
                                  std::to_string(bounds.kept);
        EXPECT_EQ(parallel.end, SearchEnd::Finished) << where;
        EXPECT_EQ(parallel.records, plain.records) << where;
      }
    }
  }
  ignore_case_ = false;
  // A root that is a file, and one that is missing.
  const SearchWorkers workers{pool_.get_executor(), 3};
  const std::string file = (dir_ / "d0" / "s0" / "f1").string();
  EXPECT_EQ(search(file, "needle", &workers).records, search(file, "needle", nullptr).records);
  const std::string missing = (dir_ / "missing").string();
  const Found gone = search(missing, "needle", &workers);
  EXPECT_EQ(gone.end, search(missing, "needle", nullptr).end);
  EXPECT_FALSE(gone.end);
}

// Files whose whole path is longer than the system takes (4096 bytes) are still searched, and
// however many of them the window holds, it keeps only a few open: with a process limit of 120
// open files, all 300 below one long path are found.
TEST_F(GrepParallel, FilesBelowLongPathsAreSearched) {
  const std::string level(200, 'L');
  constexpr int kLevels = 24;
  std::vector<int> dirs{::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(::mkdirat(dirs.back(), level.c_str(), 0700), 0);
    dirs.push_back(::openat(dirs.back(), level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dirs.back(), 0);
  }
  const int file = ::openat(dirs.back(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "needle deep\n", 12), 12);
  ::close(file);
  constexpr int kMany = 300;
  for (int i = 0; i < kMany; ++i) {
    const std::string name = "many" + std::to_string(i);
    const int f = ::openat(dirs.back(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "needle deep many\n", 17), 17);
    ::close(f);
  }

  const SearchWorkers workers{pool_.get_executor(), 3};
  const Found plain = search(dir_.path().string(), "needle deep", nullptr);
  ASSERT_EQ(plain.records.size(), std::size_t{kMany} + 1);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 120);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const Found parallel = search(dir_.path().string(), "needle deep", &workers);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(parallel.records, plain.records);

  // Taken down level by level: the whole path is too long to remove at once.
  for (int i = 0; i < kMany; ++i) ::unlinkat(dirs.back(), ("many" + std::to_string(i)).c_str(), 0);
  ::unlinkat(dirs.back(), "deep.txt", 0);
  for (int i = kLevels; i > 0; --i) {
    ::close(dirs[static_cast<std::size_t>(i)]);
    ::unlinkat(dirs[static_cast<std::size_t>(i - 1)], level.c_str(), AT_REMOVEDIR);
  }
  ::close(dirs[0]);
}

// The caller's false ends both searches after the same record: at the first, inside a file, at a
// file's last line, one before the end, and at the end itself (which is no early end).
TEST_F(GrepParallel, CallersLimitEndsAtTheSameRecord) {
  const Found all = search(dir_.path().string(), "needle", nullptr);
  const std::size_t total = all.records.size();
  ASSERT_GT(total, 100u);
  std::size_t file_end = 1;
  while (std::get<0>(all.records[file_end]) == std::get<0>(all.records[file_end - 1])) ++file_end;
  const SearchWorkers workers{pool_.get_executor(), 3};
  for (std::size_t limit :
       {std::size_t{0}, std::size_t{1}, file_end, file_end + 1, total / 2, total - 1, total}) {
    const Found plain = search(dir_.path().string(), "needle", nullptr, limit);
    const Found parallel = search(dir_.path().string(), "needle", &workers, limit);
    EXPECT_EQ(parallel.end, plain.end) << limit;
    EXPECT_EQ(parallel.records, plain.records) << limit;
  }
}

// A stop asked for mid-search ends the parallel search as Stopped after the same records as the
// plain one; a stop asked for before it starts ends it with none.
TEST_F(GrepParallel, StopEndsBothAsStopped) {
  const SearchWorkers workers{pool_.get_executor(), 3};
  for (std::size_t after : {std::size_t{0}, std::size_t{5}, std::size_t{60}}) {
    const SearchStop plain_stop;
    const SearchStop parallel_stop;
    const Found plain = search(dir_.path().string(), "needle", nullptr, SIZE_MAX, &plain_stop, after);
    EXPECT_EQ(plain.end, SearchEnd::Stopped);
    // Asked for from the record callback, the stop comes while the search runs, however far the
    // helpers have searched ahead: it ends after the same file.
    const Found parallel = search(dir_.path().string(), "needle", &workers, SIZE_MAX, &parallel_stop, after);
    EXPECT_EQ(parallel.end, SearchEnd::Stopped) << after;
    EXPECT_EQ(parallel.records, plain.records) << after;
  }
  const SearchStop early;
  early.drop();
  const Found stopped = search(dir_.path().string(), "needle", &workers, SIZE_MAX, &early);
  EXPECT_EQ(stopped.end, SearchEnd::Stopped);
  EXPECT_TRUE(stopped.records.empty());
}

// With every thread of the pool taken, the calling thread searches alone; the helpers that start
// only after the call has ended leave at once.
TEST_F(GrepParallel, BusyPoolLeavesTheCallerToSearchAlone) {
  boost::asio::thread_pool one{1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(one, [released] { released.wait(); });
  const SearchWorkers workers{one.get_executor(), 3};
  const Found parallel = search(dir_.path().string(), "needle", &workers);
  release.set_value();
  EXPECT_EQ(parallel.end, SearchEnd::Finished);
  EXPECT_EQ(parallel.records, search(dir_.path().string(), "needle", nullptr).records);
  one.join();
}

}  // namespace
}  // namespace agent::tools

namespace agent::tools {
namespace {

// The helpers a grep call takes by default follow the processors this process may run on (one
// processor is the walking thread's), not the machine's count: under `taskset -c 0,1` one helper.
TEST(GrepHelpers, FollowTheProcessorsTheProcessMayUse) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  if (CPU_COUNT(&before) < 3) GTEST_SKIP() << "needs three processors to narrow to two";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  const std::size_t helpers = default_grep_helpers();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(helpers, 1u);
}

}  // namespace
}  // namespace agent::tools
