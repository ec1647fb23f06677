/*
 * Plays first and later starts of the program within one process, with a fresh temporary folder
 * for each test. The first claim on dir_ gets a primary that has to stay alive to receive; a
 * further claim on the same folder passes its arguments and working folder to it and comes back as
 * handed_over. Messages reach received_ through the handler under lock_, and the test waits on
 * changed_ for them.
 */
#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace shell {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the path is set, the folder is not made: claim has to create it, and one test puts a
    // link there first.
    dir_ = root_ / "quorvel-app";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Collects what second starts hand over.
  InstanceHandler collector() {
    // The handler keeps a pointer to the fixture, so the claim holding it must end before the
    // fixture does; the tests keep it in a local variable.
    return [this](InstanceMessage m) {
      std::lock_guard guard(lock_);
      received_.push_back(std::move(m));
      changed_.notify_all();
    };
  }
  InstanceMessage wait_for(std::size_t count) {
    std::unique_lock guard(lock_);
    // The predicate is checked before sleeping, so a message that came before the wait is not
    // missed. The count starts at 1: wait_for(1) returns received_[0].
    changed_.wait(guard, [&] { return received_.size() >= count; });
    return received_[count - 1];
  }

  std::filesystem::path root_;
  std::filesystem::path dir_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<InstanceMessage> received_;
};

TEST_F(SingleInstanceTest, SecondStartHandsItsArgumentsToTheFirst) {
  auto first = SingleInstance::claim(dir_, {{"tilvaron"}, "/"}, collector());
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_FALSE(first->handed_over);
  ASSERT_NE(first->primary, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  InstanceMessage second_args{{"tilvaron", "--hidden", "含 空格"}, "/home/u"};
  auto second = SingleInstance::claim(dir_, second_args, nullptr);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handed_over);
  EXPECT_EQ(second->primary, nullptr);
  InstanceMessage got = wait_for(1);
  EXPECT_EQ(got.argv, second_args.argv);
  EXPECT_EQ(got.cwd, "/home/u");
}

TEST_F(SingleInstanceTest, LockIsFreeAgainAfterTheFirstEnds) {
  {
    // The claim lives only in this block; its end must release the folder, or the next claim would
    // hand over instead of becoming primary.
    auto first = SingleInstance::claim(dir_, {{"a"}, "/"}, nullptr);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->handed_over);
  }
  auto next = SingleInstance::claim(dir_, {{"b"}, "/"}, nullptr);
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->handed_over);
}

TEST_F(SingleInstanceTest, MalformedMessagesAreIgnored) {
  auto first = SingleInstance::claim(dir_, {{"a"}, "/"}, collector());
  ASSERT_TRUE(first);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir_ / "instance.sock").string();
  // The extra byte copies the terminating null. The path is short enough for sun_path: 49
  // characters here, 50 bytes with the null.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "not json", 8), 8);
  ::close(fd);
  // A proper message after the bad one still arrives, and arrives first.
  auto second = SingleInstance::claim(dir_, {{"ok"}, "/"}, nullptr);
  ASSERT_TRUE(second);
  EXPECT_EQ(wait_for(1).argv, std::vector<std::string>{"ok"});
}

TEST_F(SingleInstanceTest, RefusesAFolderThatIsALink) {
  std::filesystem::create_directory(root_ / "elsewhere");
  // The link leads to a real folder, so a check that follows links would accept it; the claim must
  // look at the name itself.
  std::filesystem::create_directory_symlink(root_ / "elsewhere", dir_);
  auto claim = SingleInstance::claim(dir_, {{"a"}, "/"}, nullptr);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind, base::ErrorKind::Io);
}

TEST(InstanceMessageCodec, RoundTripsAndRejectsWrongShapes) {
  InstanceMessage m{{"x", "", "\"quoted\""}, "/tmp"};
  auto back = decode_instance_message(encode_instance_message(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, m.argv);
  EXPECT_EQ(back->cwd, m.cwd);
  // In turn: a number inside argv, argv as a string, no cwd, and an array in place of the object.
  for (const char* bad : {R"({"argv":[1],"cwd":"/"})", R"({"argv":"x","cwd":"/"})", R"({"argv":[]})", "[]"}) {
    EXPECT_FALSE(decode_instance_message(bad)) << bad;
  }
}

}  // namespace
}  // namespace shell
