// Workspace sub-agent files: the name rule, reading front matter (tools lines, lookups, the
// description that ends the block), writing and listing back, renames and deletion.
#include <gtest/gtest.h>

#include "agent/app/workspaces/workspace_agents.hpp"
#include "agent/app/workspaces/workspace_rig.hpp"

namespace agent::app {
namespace {

using workspace_rig::read_file;
using workspace_rig::write_file;
namespace fs = std::filesystem;

// Checks sub-agent files first as plain text through the parser, then as files in a temporary
// workspace through write, list, rename and delete. The parser gives back a spec without a
// workspace, and the listing adds the canonical workspace path. A valid name doubles as the file
// name, so the name rule also decides which files are listed and which deletions are refused.
// Nothing creates the agents folder up front: the first write makes it, and a listing before that
// is empty.
class WorkspaceAgentsTest : public workspace_rig::WorkspaceRig {
 protected:
  fs::path ws() const { return dir_.path() / "ws"; }
  fs::path agents() const { return ws() / ".agents" / "agents"; }
};

// Flattens a tool selection into one comparable line, such as "all" or "deny shell a b". Names are
// joined with spaces, so the text cannot tell one name holding a space from two names.
std::string tools_text(const ToolSelection& tools) {
  std::string out;
  const std::vector<std::string>* names = nullptr;
  if (std::holds_alternative<ToolSelection::All>(tools)) return "all";
  if (const auto* allow = std::get_if<ToolSelection::Allow>(&tools)) {
    out = "allow";
    names = &allow->names;
  } else {
    out = "deny";
    // std::get throws on any other alternative, so this branch relies on Deny being what remains
    // after All and Allow.
    names = &std::get<ToolSelection::Deny>(tools).names;
  }
  for (const auto& name : *names) out += " " + name;
  return out;
}

TEST_F(WorkspaceAgentsTest, NameRule) {
  // Digits and repeated underscores are fine after the first letter.
  for (const char* good : {"a", "reviewer", "code_review2", "a__b"})
    EXPECT_TRUE(is_snake_case_name(good)) << good;
  // The name becomes part of a path, so separators and dots must fail along with capitals, a
  // leading digit or underscore, and letters outside ASCII.
  for (const char* bad : {"", "Reviewer", "2a", "_a", "a-b", "a.b", "a b", "ü", "../x"}) {
    EXPECT_FALSE(is_snake_case_name(bad)) << bad;
  }
}

TEST_F(WorkspaceAgentsTest, ReadingFrontMatter) {
  struct Case {
    std::string text;
    // The file name without its extension, used when the text gives no valid name. "Code-Reviewer"
    // breaks the name rule, so stem "reviewer" is taken; stem "Reviewer" is taken unchanged too,
    // as the parser does not check it.
    std::string stem;
    std::string expect;  // "name|title|description|model|tools|task", or "none"
  };
  // Some rows pin a precedence. A blank prompt gives no spec. "tools-mode: deny" without a tools
  // line still means all tools. "True" does not grant task, while a quoted "true" does. An empty
  // model is passed over for the next model line, so "fast" wins. "display" goes before "title",
  // and the name stands in when both are missing. A byte order mark and CRLF line ends are
  // accepted.
  const Case cases[] = {
      {"---\nname: reviewer\n---\n  \n", "reviewer", "none"},
      {"just a prompt", "helper", "helper|helper||-|all|0"},
      {"---\nname: Code-Reviewer\n---\nbody", "reviewer", "reviewer|reviewer||-|all|0"},
      {"---\nname: Code-Reviewer\n---\nbody", "Reviewer", "Reviewer|Reviewer||-|all|0"},
      {"---\nname: r\ntools: [fs_read, 'grep', \"glob\"]\n---\nb", "x", "r|r||-|allow fs_read grep glob|0"},
      {"---\nname: r\ntools: [fs_read, 'grep', \"glob\"]\ntools-mode: deny\n---\nb", "x",
       "r|r||-|deny fs_read grep glob|0"},
      {"---\nname: r\ntools:\n  - fs_read\n  - grep\nmodel: x\n---\nb", "x", "r|r||x|allow fs_read grep|0"},
      {"---\nname: r\ntools-mode: deny\n---\nb", "x", "r|r||-|all|0"},
      {"---\nname: r\ntask: True\n---\nb", "x", "r|r||-|all|0"},
      {"---\nname: r\ntask: \"true\"\n---\nb", "x", "r|r||-|all|1"},
      {"---\nname: r\nmodel: \"\"\nmodel: fast\n---\nb", "x", "r|r||fast|all|0"},
      {"---\nname: r\ntitle: 'Review'\n---\nb", "x", "r|Review||-|all|0"},
      {"---\nname: r\ndisplay: 审查\ntitle: T\n---\nb", "x", "r|审查||-|all|0"},
      {"\xEF\xBB\xBF---\r\nname: r\r\ntools: a, b\r\n---\r\nb", "x", "r|r||-|allow a b|0"},
      // A description holding "---" ends the block for the lookups.
      {"---\nname: r\ndescription: a --- b\nmodel: m\ntools: t\ntask: true\n---\nbody", "x",
       "r|r|a --- b|-|all|0"},
  };
  for (const auto& c : cases) {
    auto spec = parse_workspace_agent_file(c.text, c.stem);
    std::string got = "none";
    if (spec) {
      got = spec->name + "|" + spec->title + "|" + spec->description + "|" + spec->model.value_or("-") + "|" +
            tools_text(spec->tools) + "|" + (spec->task_grant ? "1" : "0");
      // These members do not come from the file's text, so each parsed spec must have them at
      // these values.
      EXPECT_TRUE(spec->enabled && !spec->builtin && spec->mcp_groups.empty() && !spec->ws);
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST_F(WorkspaceAgentsTest, WriteThenListGivesTheSpecBack) {
  AgentSpec spec;
  spec.name = "reviewer";
  spec.title = "reviewer";
  // The blanks around the description and around the prompt below are there to be trimmed by the
  // write.
  spec.description = " 审查代码 ";
  spec.model = "fast";
  spec.tools = ToolSelection::Deny{{"shell", "a,b"}};
  spec.system_prompt = "\n  You review.\n\n";
  spec.task_grant = true;
  // The switch and the connector groups have no line in the written file, so the listing gives
  // back enabled and no groups.
  spec.enabled = false;
  spec.mcp_groups = {"g"};
  ASSERT_TRUE(write_workspace_agent_file(ws(), spec, std::nullopt));
  // The display line is written even though the title equals the name, and the prompt ends in
  // exactly one newline.
  EXPECT_EQ(read_file(agents() / "reviewer.md"),
            "---\nname: reviewer\ndisplay: reviewer\ndescription: 审查代码\nmodel: fast\ntools: shell, a,b\n"
            "tools-mode: deny\ntask: true\n---\n\nYou review.\n");
  auto listed = list_workspace_agents(ws());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "reviewer");
  EXPECT_EQ(listed[0].description, "审查代码");
  EXPECT_EQ(listed[0].model, "fast");
  EXPECT_EQ(tools_text(listed[0].tools), "deny shell a b");  // a name holding "," splits
  EXPECT_EQ(listed[0].system_prompt, "You review.");
  EXPECT_TRUE(listed[0].task_grant);
  EXPECT_TRUE(listed[0].enabled);
  EXPECT_TRUE(listed[0].mcp_groups.empty());
  EXPECT_EQ(listed[0].ws, fs::canonical(ws()).string());
}

TEST_F(WorkspaceAgentsTest, ListingSkipsWhatIsNoSubAgentAndSortsByPath) {
  // The agents folder does not exist yet, which counts as no sub-agents and not as an error.
  EXPECT_TRUE(list_workspace_agents(ws()).empty());
  // Written before a.md, though the listing must put a first.
  write_file(agents() / "b.md", "B");
  write_file(agents() / "a.md", "A");
  // The extension is matched by case, so "x.MD" is left out just like the text file.
  write_file(agents() / "x.MD", "X");
  write_file(agents() / "notes.txt", "N");
  // Without front matter the name comes from the stem, and "Bad" breaks the name rule.
  write_file(agents() / "Bad.md", "bad");
  write_file(agents() / "blank.md", "---\nname: blank\n---\n");
  // A lone 0xE9 byte is not valid UTF-8, so the file is skipped.
  write_file(agents() / "latin.md", "caf\xe9");
  fs::create_directories(agents() / "y.md");
  write_file(ws() / "elsewhere.md", "E");
  // A link to a regular file is followed and takes its name from the link, so the content of
  // elsewhere.md is listed as "linked".
  fs::create_symlink(ws() / "elsewhere.md", agents() / "linked.md");
  std::vector<std::string> names;
  for (const auto& spec : list_workspace_agents(ws())) names.push_back(spec.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "linked"}));
}

TEST_F(WorkspaceAgentsTest, RenameAndDelete) {
  AgentSpec spec;
  spec.name = "a";
  spec.system_prompt = "p";
  ASSERT_TRUE(write_workspace_agent_file(ws(), spec, std::nullopt));
  spec.name = "b";
  // The third argument is the name the agent had before; once b.md is written, a.md has to go.
  ASSERT_TRUE(write_workspace_agent_file(ws(), spec, std::string_view("a")));
  EXPECT_FALSE(fs::exists(agents() / "a.md"));
  EXPECT_TRUE(fs::exists(agents() / "b.md"));
  // When the old and new names are equal, removing the old file would delete the one just written.
  ASSERT_TRUE(write_workspace_agent_file(ws(), spec, std::string_view("b")));
  // An old name that breaks the rule does not fail the save, and b.md stays.
  ASSERT_TRUE(write_workspace_agent_file(ws(), spec, std::string_view("../b")));
  EXPECT_TRUE(fs::exists(agents() / "b.md"));

  EXPECT_TRUE(delete_workspace_agent_file(ws(), "b"));
  EXPECT_FALSE(fs::exists(agents() / "b.md"));
  // Deleting a file that is already gone succeeds, while a name that breaks the rule is refused.
  EXPECT_TRUE(delete_workspace_agent_file(ws(), "b"));
  auto refused = delete_workspace_agent_file(ws(), "../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "名称「../x」无效：须 snake_case（小写字母开头，仅小写字母/数字/下划线）");

  // A root where the directory cannot be made.
  write_file(dir_.path() / "file-root", "x");
  auto failed = write_workspace_agent_file(dir_.path() / "file-root", spec, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("创建目录失败："));
}

}  // namespace
}  // namespace agent::app
