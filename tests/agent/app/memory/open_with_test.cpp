// Opening memory files in applications, under a PATH of recording scripts named like the editors
// and the desktop opener: which applications are listed, the argument vectors they receive, the
// refusals, and the icons from desktop entries with their cache.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "agent/app/memory/memory_methods.hpp"
#include "agent/app/workspaces/workspace_browser.hpp"
#include "base/process.hpp"
#include "memory_rig.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using memory_rig::fact;
using memory_rig::read_file;
using memory_rig::write_file;

// Each script writes its arguments, each ended by NUL, to "<script>.args".
constexpr const char* kRecorder =
    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$0.args\"\n";

// Stands in for the desktop's file manager: it notes the paths it is asked to show and reports
// success, so no window opens during the tests.
class RecordingBrowser final : public WorkspaceBrowser {
 public:
  base::Status open_folder(const fs::path& folder) override {
    shown.push_back(folder);
    return {};
  }
  base::Status show_item(const fs::path& file) override {
    shown.push_back(file);
    return {};
  }
  std::vector<fs::path> shown;
};

class OpenWith : public memory_rig::MemoryRig {
 protected:
  // Points each desktop setting at the test's own folders, so that neither the programs nor the
  // desktop entries installed on the machine affect the result. The scripts need the execute bit
  // to be run as programs.
  void SetUp() override {
    for (const char* name : {"code", "xdg-open"}) {
      write_file(bin() / name, kRecorder);
      ::chmod((bin() / name).c_str(), 0755);
    }
    services_.data_root = root();
    services_.icons = std::make_shared<OpenAppIconCache>();
    services_.desktop.search_path = bin().string();
    services_.desktop.browser = browser_;
    services_.desktop.application_dirs = std::vector<fs::path>{apps()};
    // Started and waited for, so the recorded arguments are there when the request answers.
    services_.desktop.launch = [](std::vector<std::string> argv) -> base::Status {
      base::SpawnOptions options;
      options.argv = std::move(argv);
      auto child = base::ChildProcess::spawn(options);
      if (!child) return base::fail(child.error());
      auto status = child->wait();
      if (!status) return base::fail(status.error());
      return {};
    };
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path apps() const { return dir_.path() / "applications"; }
  // Reads what a script recorded and cuts it at each NUL. An argument cannot contain NUL, so
  // spaces, quotes or line breaks inside one stay in one piece: `a b`, NUL, `c`, NUL gives the two
  // arguments `a b` and `c`. The file lies beside the script because `$0` is the path the script
  // was started by.
  std::vector<std::string> recorded(const std::string& script) const {
    std::vector<std::string> args;
    const std::string text = read_file(bin() / (script + ".args"));
    for (std::size_t from = 0, end; (end = text.find('\0', from)) != std::string::npos; from = end + 1)
      args.push_back(text.substr(from, end - from));
    return args;
  }

  // The test keeps its own pointer, typed as the recorder, to look at `shown` after the services
  // have used the same object.
  std::shared_ptr<RecordingBrowser> browser_ = std::make_shared<RecordingBrowser>();
  MemoryServices services_;
};

TEST_F(OpenWith, ListedApplicationsAreThoseOnPath) {
  EXPECT_EQ(list_memory_open_apps(services_)->dump(),
            R"({"apps":[{"id":"explorer","name":"资源管理器"},{"id":"vscode","name":"VS Code"}]})");
  // The folder does not exist, so no program is found. The file manager disappears from the list
  // as well, although a browser object is still set.
  services_.desktop.search_path = (dir_.path() / "empty").string();
  EXPECT_EQ(list_memory_open_apps(services_)->dump(), R"({"apps":[]})");
}

TEST_F(OpenWith, EditorsAndTheDefaultApplicationGetTheCanonicalPathAlone) {
  // A valid project key full of characters that a shell would interpret. If the path went through
  // a shell on its way to the program, it would arrive split or changed.
  const std::string key = "it's \"quoted\" and spaced; $(touch x)";
  const auto file = put("fact-1.md", fact("a"), 1, key);
  put("MEMORY.md", "", 1, key);
  // The expected path is resolved too, since the temporary directory may itself be reached through
  // a link.
  const std::string canonical = fs::canonical(file).string();

  EXPECT_EQ(open_memory_with(services_, key, "fact-1", "vscode")->dump(), R"({"opened":true})");
  // A vector of one element: the editor receives the path and no option beside it.
  EXPECT_EQ(recorded("code"), std::vector<std::string>{canonical});
  ASSERT_TRUE(open_memory_with(services_, key, "__index__", "system"));
  EXPECT_EQ(recorded("xdg-open"),
            std::vector<std::string>{fs::canonical(memory_dir(key) / "MEMORY.md").string()});
  // The explorer choice goes to the browser object, not to the launcher, so the path turns up in
  // `shown`.
  ASSERT_TRUE(open_memory_with(services_, key, "fact-1", "explorer"));
  EXPECT_EQ(browser_->shown, std::vector<fs::path>{canonical});
}

TEST_F(OpenWith, Refusals) {
  put("fact-1.md", fact("a"), 1);
  const fs::path outside = dir_.path() / "outside.md";
  write_file(outside, fact("o"));
  // The link has a valid entry name and leads to a readable fact, so its place outside the memory
  // tree is the one reason to refuse it.
  fs::create_symlink(outside, memory_dir() / "linked.md");
  struct Case {
    std::string key, id, app;
    AppError error;
  };
  // `finder` is not a known application, while `sublime` is known but has no program on the search
  // path, hence two different messages. No `MEMORY.md` has been written here, so opening the index
  // gives the not-found error with its id.
  const Case cases[] = {
      {"ws", "linked", "vscode", {AppErrorKind::BadRequest, "记忆路径越权"}},
      {"ws", "fact-1", "finder", {AppErrorKind::BadRequest, "未知的打开方式 'finder'"}},
      {"ws", "fact-1", "sublime", {AppErrorKind::BadRequest, "'Sublime Text' 未在本机检测到"}},
      {"ws", "__index__", "system", {AppErrorKind::NotFound, "记忆条目 '__index__'"}},
      {"ws", "gone", "vscode", {AppErrorKind::NotFound, "记忆条目 'gone'"}},
      {"ws", "Bad", "vscode", {AppErrorKind::BadRequest, "非法的记忆条目 id 'Bad'"}},
      {"aux", "fact-1", "vscode", {AppErrorKind::BadRequest, "非法的工作区 id 'aux'"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open_memory_with(services_, c.key, c.id, c.app).error(), c.error) << c.id;
  // No recording exists, so none of the refused requests got as far as starting the editor.
  EXPECT_FALSE(fs::exists(bin() / "code.args"));

  // A launcher that fails shows how its message is carried into the error, after the display name
  // of the application.
  services_.desktop.launch = [](std::vector<std::string>) -> base::Status {
    return base::fail("no such program");
  };
  EXPECT_EQ(open_memory_with(services_, "ws", "fact-1", "vscode").error(),
            (AppError{AppErrorKind::BadRequest, "启动 'VS Code' 失败：no such program"}));
  // The copied desktop settings still hold the failing launcher, but the missing root is reported
  // instead, so it is noticed before the launch.
  EXPECT_EQ(open_memory_with(MemoryServices{dir_.path() / "empty-root", nullptr, services_.desktop, nullptr},
                             "ws", "fact-1", "vscode")
                .error(),
            (AppError{AppErrorKind::NotFound, "记忆根目录不存在"}));
}

TEST_F(OpenWith, IconsComeFromDesktopEntriesAndAreCached) {
  // Sorts before `code.desktop` and is a complete entry, but runs another program, so its icon
  // must not be taken.
  write_file(apps() / "a-other.desktop", "[Desktop Entry]\nType=Application\nExec=other %F\nIcon=other\n");
  // The action group comes first with an icon of its own; the one that counts is in the `[Desktop
  // Entry]` group. `Exec` is a quoted full path followed by arguments, so it has to be taken apart
  // before the program can be compared.
  write_file(apps() / "code.desktop",
             "[Desktop Action new]\nIcon=wrong\n[Desktop Entry]\nType=Application\nExec=\"" +
                 (bin() / "code").string() + "\" --new-window %F\nIcon=vscode\n");
  std::vector<std::string> asked;
  // Notes each icon name it is asked for and succeeds for one of them. The bytes are not a real
  // image, just recognisable: three times `P` is `UFBQ` in base64, which the check below looks
  // for.
  services_.desktop.render_icon = [&asked](const std::string& icon) -> std::optional<std::string> {
    asked.push_back(icon);
    if (icon == "vscode") return std::string(64, 'P');
    return std::nullopt;
  };
  const auto first = get_memory_app_icons(services_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->at("icons").contains("vscode"));
  EXPECT_FALSE(first->at("icons").contains("explorer"));
  EXPECT_TRUE(first->at("icons").at("vscode").get<std::string>().starts_with("data:image/png;base64,UFBQ"));
  // The file manager's icon is asked for by a fixed name, as no desktop entry here supplies it.
  EXPECT_EQ(asked, (std::vector<std::string>{"system-file-manager", "vscode"}));
  // The second request asks nothing, also for the application without an icon.
  EXPECT_EQ(*get_memory_app_icons(services_), *first);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(OpenWith, DesktopEntryLookup) {
  write_file(apps() / "b.desktop",
             "[Desktop Entry]\nType=Application\nTryExec=subl\nExec=subl %F\nIcon=sublime\n");
  // Names the right program but is a link and not an application, so it must be passed over
  // although it sorts before the entry that matches.
  write_file(apps() / "c.desktop", "[Desktop Entry]\nType=Link\nExec=code\nIcon=link\n");
  write_file(apps() / "d.desktop",
             "[Desktop Entry]\nType=Application\nExec=/usr/share/code/code --x\nIcon=vs\n");
  // Also matches `code`, but lies in the second folder, so it is used only when the first has no
  // match or is not searched.
  write_file(dir_.path() / "more" / "e.desktop",
             "[Desktop Entry]\nType=Application\nExec=code\nIcon=later\n");
  // What is not a file in a folder of entries is passed over: a folder named like an entry (which a
  // stream reads by throwing) and a FIFO (which a stream's open waits on for a writer).
  fs::create_directories(apps() / "a-folder.desktop");
  ASSERT_EQ(::mkfifo((apps() / "a-fifo.desktop").c_str(), 0600), 0);
  const std::vector<fs::path> dirs = {apps(), dir_.path() / "more"};
  EXPECT_EQ(desktop_entry_icon(dirs, "subl", "/usr/bin/subl"), "sublime");
  // `c.desktop` is skipped for its type and `d.desktop` matches by the last part of its path:
  // `/usr/share/code/code` and `/usr/bin/code` differ but both end in `code`. The first folder
  // wins, so the answer is `vs` and not `later`.
  EXPECT_EQ(desktop_entry_icon(dirs, "code", "/usr/bin/code"), "vs");
  EXPECT_EQ(desktop_entry_icon({dir_.path() / "more"}, "code", "/x/code"), "later");
  // No entry runs this program, which gives no icon name rather than an error.
  EXPECT_EQ(desktop_entry_icon(dirs, "notepad++", "/usr/bin/notepad++"), std::nullopt);
}

}  // namespace
}  // namespace agent::app
