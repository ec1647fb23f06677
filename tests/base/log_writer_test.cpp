/*
 * Checks the log from the text of one line up to the process-wide logger. A writer started from a
 * fixture's options takes lines through push, and its own thread hands them to the day's file and
 * to the console callback. Files are therefore read only after flush. The fixture's clock gives
 * both the time stamps and the date in the file name, so expected texts can be exact. The last
 * test goes through init_logging and the real clock instead.
 */
#include "base/log_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "base/log_line.hpp"
#include "base/log_setup.hpp"

namespace log_writer_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::LogLevel;

// Coarser durations convert to microseconds without loss, so callers may pass 12h as well as a sum
// ending in 123456us.
base::SystemTime utc(std::chrono::sys_days day, std::chrono::microseconds time_of_day) {
  return base::SystemTime(day) + time_of_day;
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent needs
// another one beside it that finds text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("tv-log-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a directory under a reused process id, and its files would be
    // appended to.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The process-wide logger outlives a test body, so it is stopped before its directory goes.
    // Writers local to a test are already destroyed here.
    base::stop_logging();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// A clock the test moves, and a console that collects what it is given.
struct Fixture {
  // Ticks since the epoch, atomic because the test may move the clock while a writer is running.
  std::atomic<base::SystemTime::rep> now{0};
  // Guards console, which the writer's thread appends to while the test reads it.
  std::mutex console_mutex;
  std::string console;

  void set(base::SystemTime t) { now = t.time_since_epoch().count(); }
  // Both callbacks keep a pointer to this fixture, so it must outlive the writer. Tests declare
  // the fixture first, and destruction in reverse order does the rest.
  base::LogWriterOptions options(const fs::path& dir, bool colour) {
    base::LogWriterOptions o;
    o.logs_dir = dir;
    // Lets each level through, so a line that is absent was not lost to the filter.
    o.filter = *base::LogFilter::parse("trace");
    o.console_colour = colour;
    o.clock = [this] { return base::SystemTime(base::SystemTime::duration(now.load())); };
    o.console = [this](std::string_view text) {
      std::lock_guard lock(console_mutex);
      console += text;
    };
    return o;
  }
};

TEST(LogLine, PlainAndColouredLayout) {
  using std::chrono::year;
  const auto t = utc(year(2025) / 1 / 31, 8h + 9min + 10s + 123456us);
  std::string fields;
  base::append_log_fields(fields, {{"path", "/x/logs"}, {"n", 42}, {"ok", true}});
  std::string plain;
  // The level is padded on the left to five characters, hence two blanks before INFO and one
  // before ERROR. The fields text brings its own leading blank.
  base::append_log_line(plain, t, LogLevel::Info, "quorvel_app_lib::runtime", "started", fields, false);
  EXPECT_EQ(
      plain,
      "2025-01-31T08:09:10.123456Z  INFO quorvel_app_lib::runtime: started path=/x/logs n=42 ok=true\n");

  std::string coloured;
  // Time and target are dimmed and the level is red, each closed by a reset, so the message itself
  // has the terminal's normal colour.
  base::append_log_line(coloured, t, LogLevel::Error, "p2p", "lost", "", true);
  EXPECT_EQ(coloured,
            "\x1b[2m2025-01-31T08:09:10.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mp2p:\x1b[0m lost\n");
}

TEST(LogLine, ControlCharactersCannotForgeLinesOrColours) {
  std::string fields;
  // A blank, an equals sign, a line feed or an empty value calls for quotes. Inside them quotes
  // and backslashes are escaped: the four characters of c become six.
  base::append_log_fields(fields,
                          {{"a", "two words"}, {"b", ""}, {"c", "q\"x\\"}, {"d", "x=y"}, {"e", "l1\nl2"}});
  EXPECT_EQ(fields, R"( a="two words" b="" c="q\"x\\" d="x=y" e="l1\nl2")");

  std::string line;
  // A message gets no quotes, but its control characters become visible text. The escape byte
  // turns into the four characters \x1b, and the "[31m" after it is then harmless text.
  base::append_log_line(line, base::SystemTime{}, LogLevel::Warn, "t", "one\ntwo\r\x1b[31m\x7f", "", false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  WARN t: one\\ntwo\\r\\x1b[31m\\x7f\n");
}

TEST_F(LogDirTest, WritesFileWithoutColourAndConsoleWithColour) {
  using std::chrono::year;
  Fixture f;
  f.set(utc(year(2025) / 1 / 31, 12h));
  auto writer = base::LogWriter::start(f.options(dir_, true));
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  (*writer)->push(LogLevel::Info, "m", "hello", {{"k", "v"}});
  (*writer)->push(LogLevel::Debug, "m::n", "more");
  (*writer)->flush();

  const std::string file = read_file(dir_ / "app.log.2025-01-31");
  EXPECT_EQ(file,
            "2025-01-31T12:00:00.000000Z  INFO m: hello k=v\n"
            "2025-01-31T12:00:00.000000Z DEBUG m::n: more\n");
  // The writer is still running after flush, so the lock is needed even here.
  std::lock_guard lock(f.console_mutex);
  EXPECT_NE(f.console.find("\x1b[32mINFO"), std::string::npos);
  EXPECT_NE(f.console.find("hello"), std::string::npos);
}

// An earlier run was killed mid-line: the day's file ends without a line feed, and the first line
// written now still begins a line of its own.
TEST_F(LogDirTest, ALineAnEarlierRunLeftCutShortIsEndedBeforeTheFirstNewLine) {
  using std::chrono::year;
  const std::string cut = "2025-01-31T11:00:00.000000Z  INFO m: cut sh";
  {
    // The inner scope closes the stream, so the cut line is on disk before the writer opens the
    // file.
    std::ofstream out(dir_ / "app.log.2025-01-31", std::ios::binary);
    out << cut;
  }
  Fixture f;
  f.set(utc(year(2025) / 1 / 31, 12h));
  auto writer = base::LogWriter::start(f.options(dir_, false));
  ASSERT_TRUE(writer.has_value()) << writer.error().message;
  (*writer)->push(LogLevel::Info, "m", "hello");
  (*writer)->flush();
  EXPECT_EQ(read_file(dir_ / "app.log.2025-01-31"), cut + "\r\n2025-01-31T12:00:00.000000Z  INFO m: hello\n");
}

// A link at the day's file name is not followed: the user's file it names stays as it was and the
// start says why, in Chinese.
TEST_F(LogDirTest, ALinkAtTheDaysFileIsNotFollowed) {
  using std::chrono::year;
  const fs::path target = dir_ / "elsewhere.txt";
  {
    std::ofstream out(target, std::ios::binary);
    out << "the user's own file\n";
  }
  fs::create_symlink(target, dir_ / "app.log.2025-01-31");
  Fixture f;
  f.set(utc(year(2025) / 1 / 31, 12h));
  auto writer = base::LogWriter::start(f.options(dir_, false));
  // A start that fails must name the day's file; one that succeeds gets a line to write. The check
  // after the branch holds for both.
  if (writer.has_value()) {
    (*writer)->push(LogLevel::Info, "m", "hello");
    (*writer)->flush();
  } else {
    EXPECT_NE(writer.error().message.find("不是普通文件：app.log.2025-01-31"), std::string::npos)
        << writer.error().message;
  }
  EXPECT_EQ(read_file(target), "the user's own file\n");
}

TEST_F(LogDirTest, SwitchesFilesAtUtcMidnightAndKeepsOldOnes) {
  using std::chrono::year;
  std::ofstream(dir_ / "app.log.2025-01-30") << "older line\n";
  Fixture f;
  // The last microsecond of the day, so the next time set is exactly one tick of the printed stamp
  // later.
  f.set(utc(year(2025) / 1 / 31, 23h + 59min + 59s + 999999us));
  auto writer = base::LogWriter::start(f.options(dir_, false));
  ASSERT_TRUE(writer.has_value());
  (*writer)->push(LogLevel::Info, "m", "before midnight");
  // No flush comes before the clock moves, so the expected times hold only if a line is stamped
  // when pushed, not when written.
  f.set(utc(year(2025) / 2 / 1, 0us));
  (*writer)->push(LogLevel::Info, "m", "after midnight");
  // A line stamped before midnight but written after stays with the current day.
  f.set(utc(year(2025) / 1 / 31, 23h));
  (*writer)->push(LogLevel::Info, "m", "late");
  (*writer)->flush();

  EXPECT_EQ(read_file(dir_ / "app.log.2025-01-30"), "older line\n");
  EXPECT_EQ(read_file(dir_ / "app.log.2025-01-31"), "2025-01-31T23:59:59.999999Z  INFO m: before midnight\n");
  // The file's date never goes back, so lines within one file need not be in order of time.
  EXPECT_EQ(read_file(dir_ / "app.log.2025-02-01"),
            "2025-02-01T00:00:00.000000Z  INFO m: after midnight\n"
            "2025-01-31T23:00:00.000000Z  INFO m: late\n");
}

TEST_F(LogDirTest, FullQueueDropsNewLinesWithoutWaiting) {
  Fixture f;
  auto options = f.options(dir_, false);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  bool first = true;
  // The console stalls the writer on the first batch, so the queue fills up.
  options.console = [&](std::string_view) {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
  };
  auto writer = base::LogWriter::start(std::move(options));
  ASSERT_TRUE(writer.has_value());
  base::LogWriter& w = **writer;
  ASSERT_TRUE(w.push(LogLevel::Info, "m", "stall"));
  // Waits until the writer has taken "stall" out of the queue and sits in the callback. Otherwise
  // that line could still hold a slot and the last push of the loop would fail.
  entered.get_future().wait();
  for (std::size_t i = 0; i < base::kLogQueueCapacity; ++i) {
    ASSERT_TRUE(w.push(LogLevel::Info, "m", std::to_string(i)));
  }
  // A push that waited for room would hang here, as this same thread releases the writer only
  // later.
  EXPECT_FALSE(w.push(LogLevel::Info, "m", "dropped 1"));
  EXPECT_FALSE(w.push(LogLevel::Info, "m", "dropped 2"));
  EXPECT_EQ(w.dropped(), 2u);
  // Must come before flush, which waits for the stalled writer.
  release.set_value();
  w.flush();

  // The clock was never set, so the file bears the date of the epoch.
  const std::string file = read_file(dir_ / ("app.log." + base::utc_date_text(base::SystemTime{})));
  // The full queue plus the "stall" line taken out before it filled.
  EXPECT_EQ(static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')),
            base::kLogQueueCapacity + 1);
  // The last line queued survives, so a full queue refuses new lines rather than pushing out old
  // ones.
  EXPECT_NE(file.find(": " + std::to_string(base::kLogQueueCapacity - 1) + "\n"), std::string::npos);
  EXPECT_EQ(file.find("dropped"), std::string::npos);
}

TEST_F(LogDirTest, StoppedWriterDropsAndMissingDirectoryFails) {
  Fixture f;
  auto writer = base::LogWriter::start(f.options(dir_, false));
  ASSERT_TRUE(writer.has_value());
  (*writer)->stop();
  EXPECT_FALSE((*writer)->push(LogLevel::Error, "m", "late"));
  (*writer)->flush();  // returns at once

  // start does not create a missing directory; it fails.
  auto missing = base::LogWriter::start(f.options(dir_ / "nope", false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, base::ErrorKind::Io);
}

TEST(LogSetup, NoColorRule) {
  EXPECT_TRUE(base::console_colour_allowed(nullptr));
  EXPECT_TRUE(base::console_colour_allowed(""));
  EXPECT_FALSE(base::console_colour_allowed("1"));
  // Any text that is not empty turns colour off, whatever it says.
  EXPECT_FALSE(base::console_colour_allowed("0"));
}

TEST_F(LogDirTest, ProcessWideLoggerInstallsOnceAndFilters) {
  // Made before logging is installed, yet it follows each later install and stop, so the installed
  // state is looked up at each call.
  constexpr base::Logger log{"quorvel_app_lib::runtime"};
  // Before installation: nothing enabled, nothing written, no crash.
  base::stop_logging();
  EXPECT_FALSE(log.enabled(LogLevel::Error));
  log.error("into the void");
  base::flush_logging();

  const char* saved = std::getenv(base::kLogFilterEnv);
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string saved_value = saved ? saved : "";
  ::setenv(base::kLogFilterEnv, "warn", 1);
  ASSERT_TRUE(base::init_logging(dir_).has_value());
  // The filter was read during init_logging, so restoring the variable now does not change it. An
  // unset variable is removed again rather than left empty.
  if (saved) {
    ::setenv(base::kLogFilterEnv, saved_value.c_str(), 1);
  } else {
    ::unsetenv(base::kLogFilterEnv);
  }

  // A second installation is skipped without an error, even to another directory.
  const fs::path other = dir_ / "other";
  // Exists beforehand, so finding it empty later shows that the second call opened no file there.
  fs::create_directories(other);
  EXPECT_TRUE(base::init_logging(other).has_value());

  log.info("below the filter");
  log.warn("kept", {{"n", 1}});
  base::flush_logging();
  const std::string file =
      read_file(dir_ / ("app.log." + base::utc_date_text(std::chrono::system_clock::now())));
  EXPECT_EQ(file.find("below the filter"), std::string::npos);
  EXPECT_NE(file.find("  WARN quorvel_app_lib::runtime: kept n=1\n"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(other));

  base::stop_logging();
  EXPECT_FALSE(log.enabled(LogLevel::Error));
}

}  // namespace log_writer_test
