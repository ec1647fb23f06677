// The providers' and the workspaces' files as a careless editor or another program leaves them:
// a byte-order mark before valid text keeps the user's list; bytes that are no UTF-8 (overlong
// forms, UTF-16, a surrogate written as UTF-8, short and long files) are set aside with the user's
// bytes as they were and the list says so; a NUL byte or JSON of another shape is damage too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_set_aside_bytes_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

Json data_of(DispatchRig& rig, const char* request) {
  const Json reply = DispatchRig::parse(rig.request(request));
  EXPECT_EQ(reply["ok"], true) << request << " → " << reply.dump();
  return reply.contains("data") ? reply["data"] : Json();
}

std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

// A text past the long checker's block size, with `inner` somewhere in its middle.
std::string long_with(const std::string& head, const std::string& inner, const std::string& tail) {
  return head + std::string(80, ' ') + inner + std::string(80, ' ') + tail;
}

struct Store {
  const char* path;  // under the data root
  const char* list;
  const char* kept;                  // the set-aside name beside the file
  std::string valid;                 // a file the user wrote, holding `mark`
  const char* mark;                  // what the list shows of it
  std::string (*wrap)(std::string);  // the user's file with a damaged name inside
};

const char* const kProviders = R"({"providers":[{"id":"mine","name":")";
const char* const kProvidersTail =
    R"(","base_url":"https://my.example/v1","api_key":"","model":"m1","models":[{"id":"m1"}]}],"active":"mine"})";
const char* const kWorkspaces = R"([{"id":"w1","name":")";
const char* const kWorkspacesTail =
    R"(","path":"/tmp/rr173a-ws","kind":"local","created_at":"2024-01-01T00:00:00Z"}])";

std::vector<Store> stores() {
  return {
      {"config/providers.json", R"({"cmd":"list_providers"})", "providers.json.bad",
       std::string(kProviders) + "我的供应商" + kProvidersTail, "我的供应商",
       [](std::string name) { return std::string(kProviders) + name + kProvidersTail; }},
      {"config/workspaces.json", R"({"cmd":"list_workspaces"})", "workspaces.json.corrupt",
       std::string(kWorkspaces) + "我的空间" + kWorkspacesTail, "我的空间",
       [](std::string name) { return std::string(kWorkspaces) + name + kWorkspacesTail; }},
  };
}

TEST(DispatchSetAsideBytes, AByteOrderMarkBeforeValidTextKeepsTheList) {
  for (const Store& store : stores()) {
    SCOPED_TRACE(store.path);
    DispatchRig rig;
    const fs::path file = rig.root() / store.path;
    test_support::write_file(file, "\xEF\xBB\xBF" + store.valid);
    rig.rebuild();
    ASSERT_TRUE(rig.app);
    const Json data = data_of(rig, store.list);
    EXPECT_FALSE(data.contains("setAside")) << data.dump();
    EXPECT_NE(data.dump().find(store.mark), std::string::npos) << data.dump();
    EXPECT_FALSE(fs::exists(file.parent_path() / store.kept));
  }
}

TEST(DispatchSetAsideBytes, BytesThatAreNoUtf8TextAreSetAsideAsTheyWere) {
  struct Damage {
    const char* what;
    std::string name;  // stands in the user's file where a name is
    bool long_file;
  };
  const Damage damages[] = {
      {"overlong slash", bytes("\xC0\xAF", 2), false},
      {"overlong three bytes", bytes("\xE0\x80\xAF", 3), true},
      {"overlong NUL", bytes("\xC0\x80", 2), true},
      {"surrogate as UTF-8", bytes("\xED\xA0\x80", 3), false},
      {"surrogate as UTF-8, long", bytes("\xED\xB0\x80", 3), true},
      {"past U+10FFFF", bytes("\xF4\x90\x80\x80", 4), true},
      {"a cut sequence at the end", bytes("\xE6\x88", 2), false},
  };
  for (const Store& store : stores()) {
    std::vector<std::pair<std::string, std::string>> texts;
    for (const Damage& damage : damages) {
      std::string text = store.wrap(damage.name);
      if (damage.long_file) text = long_with("", text, "");
      texts.emplace_back(damage.what, std::move(text));
    }
    // The valid file written as UTF-16 (little-endian, with its mark), as a Windows editor saves it.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string(store.wrap("name"))) utf16 += std::string{c, '\0'};
    texts.emplace_back("UTF-16", utf16);
    texts.emplace_back("a NUL byte", store.wrap(bytes("a\0b", 3)) + bytes("\0", 1));
    for (const auto& [what, text] : texts) {
      SCOPED_TRACE(std::string(store.path) + ", " + what);
      DispatchRig rig;
      const fs::path file = rig.root() / store.path;
      test_support::write_file(file, text);
      ::chmod(file.c_str(), 0600);
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      const Json data = data_of(rig, store.list);
      EXPECT_EQ(data.value("setAside", Json()),
                (Json{{"file", file.filename().string()}, {"keptAs", store.kept}}))
          << data.dump();
      const fs::path kept = file.parent_path() / store.kept;
      EXPECT_EQ(test_support::read_file(kept), text);
      // The set-aside copy is as private as the user's file was.
      struct stat info {};
      ASSERT_EQ(::stat(kept.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
}

// JSON that parses but is of another shape than the list's file holds nothing the list can show:
// it is kept aside all the same, never written over by the list the application saves. (An empty
// list of workspaces is a list: the start writes the default workspace into it.)
TEST(DispatchSetAsideBytes, JsonOfAnotherShapeIsKept) {
  const char* const shapes[] = {
      "{}", "null", "\"providers\"", "5", R"({"providers":{"mine":{"name":"x"}}})", R"({"id":"w1"})"};
  for (const Store& store : stores()) {
    for (const char* shape : shapes) {
      SCOPED_TRACE(std::string(store.path) + ", " + shape);
      DispatchRig rig;
      const fs::path file = rig.root() / store.path;
      test_support::write_file(file, shape);
      rig.rebuild();
      ASSERT_TRUE(rig.app);
      const Json data = data_of(rig, store.list);
      const bool said = data.contains("setAside");
      const fs::path kept = file.parent_path() / store.kept;
      // Either the file still holds the user's text, or it was set aside and the list says so.
      if (said)
        EXPECT_EQ(test_support::read_file(kept), shape) << data.dump();
      else
        EXPECT_EQ(test_support::read_file(file), shape) << data.dump();
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_set_aside_bytes_test
