// open_path with a stub xdg-open on PATH that records its arguments and ends as told: which paths
// and kinds of file are handed over, as one argument each, and how the opener's end is answered.
// The link opener of open_https goes through the same waiting opener.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/media/open_received.hpp"
#include "media_rig.hpp"
#include "shell/opener.hpp"

namespace media_test {
namespace {

class OpenPathTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    const auto bin = stub_dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const auto stub = bin / "xdg-open";
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "dir='" << stub_dir.path().string() << "'\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/argv.tmp\"\n"
                        << "mv \"$dir/argv.tmp\" \"$dir/argv\"\n"
                        // Held: runs until the test lets it go (or its folder is gone), 90 s at most.
                        << "n=0; while [ -e \"$dir/hold\" ] && [ ! -e \"$dir/go\" ] && [ $n -lt 1800 ]; do "
                           "sleep 0.05; n=$((n+1)); done\n"
                        << "exit \"$(cat \"$dir/code\" 2>/dev/null || echo 0)\"\n";
    ::chmod(stub.c_str(), 0755);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }

  // The stub's next runs end with `code`; held, each runs on until let_go().
  void ends_with(int code, bool held = false) {
    std::ofstream(stub_dir / "code") << code;
    if (held) std::ofstream(stub_dir / "hold") << "";
  }
  void let_go() { std::ofstream(stub_dir / "go") << ""; }

  // The arguments of the last run of the stub, one per line; removed once read.
  std::vector<std::string> taken() {
    std::vector<std::string> out;
    std::ifstream in(stub_dir / "argv");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::filesystem::remove(stub_dir / "argv");
    return out;
  }

  Answer open(const std::filesystem::path& path) { return call("open_path", {{"path", path.string()}}); }

  std::filesystem::path received(const std::string& name) {
    const auto path = downloads() / name;
    std::ofstream(path) << "media";
    return path;
  }

  test_support::TempDir stub_dir;
};

TEST_F(OpenPathTest, HandsOnlyReceivedMediaToTheOpener) {
  ends_with(0);
  const auto odd = received("a b;$(touch x) 'c'.mp4");
  ASSERT_TRUE(open(odd).ok);
  EXPECT_EQ(taken(), (std::vector<std::string>{odd.string()}));

  // Written with "..", resolved inside: the canonical path is what is opened.
  std::filesystem::create_directories(downloads() / "sub");
  ASSERT_TRUE(open(downloads() / "sub" / ".." / odd.filename()).ok);
  EXPECT_EQ(taken(), (std::vector<std::string>{odd.string()}));

  // The media cache is the other place.
  std::filesystem::create_directories(data_dir() / "media-cache");
  const auto cached = data_dir() / "media-cache" / "0123456789abcdef.PDF";
  std::ofstream(cached) << "%PDF";
  ASSERT_TRUE(open(cached).ok);
  EXPECT_EQ(taken(), (std::vector<std::string>{cached.string()}));

  // A link inside that leads outside is outside.
  std::filesystem::create_symlink("/etc/hostname", downloads() / "link.txt");
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {"/etc/hostname", "只能打开已接收的文件"},
      {downloads() / "missing.mp4", "只能打开已接收的文件"},
      {downloads() / ".." / "elsewhere.mp4", "只能打开已接收的文件"},
      {downloads() / "link.txt", "只能打开已接收的文件"},
      {received("x.desktop"), "这种文件不能直接打开，请到文件夹中查看"},
      {received("run.sh"), "这种文件不能直接打开，请到文件夹中查看"},
      {received("setup.exe"), "这种文件不能直接打开，请到文件夹中查看"},
      {received("page.html"), "这种文件不能直接打开，请到文件夹中查看"},
      {received("no_extension"), "这种文件不能直接打开，请到文件夹中查看"},
      {downloads(), "这种文件不能直接打开，请到文件夹中查看"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(open(c.path).error, c.error);
  }
  EXPECT_TRUE(taken().empty());
}

TEST_F(OpenPathTest, AnswersHowTheOpenerEnded) {
  const auto file = received("clip.mp4");
  ends_with(1);
  EXPECT_EQ(open(file).error, "系统没有打开这个文件");
  EXPECT_EQ(taken(), (std::vector<std::string>{file.string()}));

  // The link opener waits the same way.
  shell::XdgLinkOpener links;
  auto refused = links.open_link("https://example.org/?a=1&b=2|c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "系统没有打开这个链接");
  EXPECT_EQ(taken(), (std::vector<std::string>{"https://example.org/?a=1&b=2|c"}));
  ends_with(0);
  EXPECT_TRUE(links.open_link("https://example.org/"));

  // Still running after three seconds (a player in the opener's foreground): handed over. The
  // opener runs until it is let go, so the answer came while it ran, however busy the machine.
  ends_with(1, true);
  const auto started = std::chrono::steady_clock::now();
  const Answer a = open(file);
  const auto waited = std::chrono::steady_clock::now() - started;
  let_go();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
}

TEST_F(OpenPathTest, AnOpenerThatCannotStartAnswersTheSystemText) {
  ::setenv("PATH", stub_dir.path().c_str(), 1);  // no xdg-open there
  EXPECT_EQ(open(received("a.png")).error, "program not found");
}

}  // namespace
}  // namespace media_test
