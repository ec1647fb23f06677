// The lsp tool against clangd on a small C++ project that the test writes.
#include <gtest/gtest.h>

#include "agent/lsp/lsp_fake_rig.hpp"
#include "agent/lsp/lsp_render.hpp"

namespace {

using namespace agent::lsp;
using namespace lsp_test;

// Characters (code points) of `text` before `needle`.
std::uint64_t char_index(const std::string& text, const std::string& needle) {
  // When `needle` is absent, find gives npos and substr takes the whole text, so the result is the
  // length of `text` and not an error.
  const std::string before = text.substr(0, text.find(needle));
  std::uint64_t chars = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so leaving them out counts code points:
  // the emoji is four bytes long and adds 1.
  for (unsigned char c : before) chars += (c & 0xC0) != 0x80;
  return chars;
}

// SetUp writes the project and its lsp.json, `call` runs one tool operation to its end, and `sent`
// gives back the bytes that tee copied on their way to clangd.
class LspClangd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare paths as whole strings, so symlinks are resolved once here and the other
    // paths are built from the result.
    root_ = std::filesystem::canonical(dir_.path());
    // The expected definition 4:12 depends on this text: `add` is on the fourth line after the 11
    // characters of "inline int ".
    write_file(root_ / "lib.h",
               "#pragma once\n"
               "\n"
               "/// Adds two numbers and gives their sum.\n"
               "inline int add(int a, int b) { return a + b; }\n");
    write_file(root_ / "main.cpp",
               "#include \"lib.h\"\n"
               "\n"
               "int main() {\n"
               "  " +
                   kEmojiLine +
                   "\n"
                   "  return add(r, 1);\n"
                   "}\n");
    write_file(root_ / "broken.cpp", "int main() { return undefined_thing; }\n");
    Json commands = Json::array();
    for (const char* file : {"main.cpp", "broken.cpp"}) {
      commands.push_back({{"directory", root_.string()},
                          {"file", (root_ / file).string()},
                          {"command", std::string("c++ -std=c++17 -c ") + file}});
    }
    // Both sources get their compile command from this file, which is written before the first
    // call starts clangd.
    write_file(root_ / "compile_commands.json", commands.dump());
    // clangd behind tee, so that the test sees what the tool sent.
    Json config = {
        {".cpp",
         {{"command", "sh"},
          {"args", {"-c", "tee -a \"$0\" | exec clangd --background-index=false", sent_path().string()}}}}};
    write_file(root_ / "lsp.json", config.dump());
    tool_ = std::make_unique<LspTool>(root_ / "lsp.json");
  }
  // The shutdown is a coroutine, so it must run while `runtime_` still exists; it therefore
  // happens here and not in a destructor.
  void TearDown() override { run(runtime_, tool_->shutdown_all()); }

  agent::ToolOutput call(Json args) {
    agent::ToolContext ctx;
    ctx.roots = {root_};
    auto answer = run(runtime_, tool_->call(std::move(args), ctx));
    EXPECT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->ok) << answer->value.dump();
    return *answer;
  }

  // The shell gets this path as $0, and tee appends to it.
  std::filesystem::path sent_path() const { return dir_.path() / "sent.log"; }
  std::string sent() const {
    std::ifstream in(sent_path());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The emoji is one code point but two UTF-16 units, so each column after it differs by one
  // between the two counts.
  const std::string kEmojiLine = "const char *s = \"\U0001F600\"; int r = add(1, 2);";
  // Members are destroyed in reverse order: the tool goes before the runtime, and the directory is
  // removed after both.
  test_support::TempDir dir_;
  std::filesystem::path root_;
  base::Runtime runtime_;
  std::unique_ptr<LspTool> tool_;
};

TEST_F(LspClangd, HoverDefinitionReferencesSymbolsAndDiagnostics) {
  // The 2 is the indent that SetUp puts before the line. `add(1` has 29 characters before it, so
  // the column is 31; in UTF-16 units it would be 32.
  const std::uint64_t add_column = 2 + char_index(kEmojiLine, "add(1");
  // Positions go in counted from 0, so 3 means the fourth line, while locations come back counted
  // from 1.
  const Json at_add = {{"path", "main.cpp"}, {"line", 3}, {"character", add_column}};

  Json args = at_add;
  args["operation"] = "hover";
  const std::string hover = call(args).value["hover"].get<std::string>();
  EXPECT_NE(hover.find("Adds two numbers and gives their sum."), std::string::npos) << hover;

  args["operation"] = "definition";
  const std::string lib = (root_ / "lib.h").string();
  EXPECT_EQ(call(args).value.dump(), Json({{"locations", {lib + ":4:12"}}}).dump());

  // The location after the emoji comes back in characters, as it went out.
  args["operation"] = "references";
  const Json references = call(args).value["locations"];
  const std::string main = (root_ / "main.cpp").string();
  // With the numbers above this looks for ":4:32". A UTF-16 column passed through unconverted
  // would give 33.
  EXPECT_NE(std::find(references.begin(), references.end(), main + ":4:" + std::to_string(add_column + 1)),
            references.end())
      << references.dump();
  // The call on the fifth line has two spaces and "return " before it, nine characters, hence
  // column 10.
  EXPECT_NE(std::find(references.begin(), references.end(), main + ":5:10"), references.end())
      << references.dump();

  const Json symbols = call({{"operation", "document_symbol"}, {"path", "main.cpp"}}).value["symbols"];
  EXPECT_NE(std::find(symbols.begin(), symbols.end(), "main (function)"), symbols.end()) << symbols.dump();

  const Json broken = {{"operation", "diagnostics"}, {"path", (root_ / "broken.cpp").string()}};
  Json diagnostics = call(broken).value["diagnostics"];
  ASSERT_FALSE(diagnostics.empty());
  EXPECT_EQ(diagnostics[0], "[error] L1: Use of undeclared identifier 'undefined_thing'");

  // The file changes on disk while clangd has the old text open. The added empty line moves the
  // error from L1 to L2, so an answer for the old text can't pass.
  write_file(root_ / "broken.cpp", "\nint main() { return other_missing; }\n");
  diagnostics = call(broken).value["diagnostics"];
  // This is compared as raw text, so the order of the keys counts as well as the version 2.
  const std::string change = R"("method":"textDocument/didChange","params":{"textDocument":{"uri":")" +
                             lsp_path_to_uri((root_ / "broken.cpp").string()) + R"(","version":2})";
  EXPECT_NE(sent().find(change), std::string::npos);
  // Exactly one entry is left: the error about undefined_thing must not survive the change.
  ASSERT_EQ(diagnostics.size(), 1u) << diagnostics.dump();
  EXPECT_EQ(diagnostics[0], "[error] L2: Use of undeclared identifier 'other_missing'");
}

}  // namespace
