// The memory write gate, the canonical rewrite after an extraction run and the index rebuild.
#include <gtest/gtest.h>

#include "agent/app/memory/memory_config.hpp"
#include "agent/app/memory/memory_maintenance.hpp"
#include "agent/core/guards.hpp"
#include "memory_rig.hpp"

namespace agent::app {
namespace {

namespace fs = std::filesystem;
using memory_rig::fact;
using memory_rig::read_file;

// Adds nothing to the rig: the separate fixture name gives the write gate its own suite, and each
// test runs on its own temporary root, so the switches and links one test leaves behind do not
// reach the next.
class MemoryWriteGateTest : public memory_rig::MemoryRig {};

// The table runs before a switch file exists, so the default switches apply. Relative paths are
// taken from the data root, and `..` is folded before the place is judged:
// `./data/x/../memories/...` is allowed although `data/x` does not exist, while
// `data/memories/../a.md` ends outside the tree and is refused.
TEST_F(MemoryWriteGateTest, EntryPaths) {
  fs::create_directories(memory_dir());
  struct Case {
    std::string path;
    bool allowed;
  };
  // U+200D is invisible and some file systems ignore it when comparing names, so a folder spelled
  // with it inside `.git` has to be refused like `.git` itself. The escape keeps the character
  // visible in the source.
  const std::string zwj = "\u200D";
  const Case cases[] = {
      {"data/memories/projects/ws/memory/fact-1.md", true},
      {"data/memories/projects/other/memory/new-fact.md", true},
      {"data/memories/fact.md", true},
      {"./data/x/../memories/projects/ws/memory/a.md", true},
      {(root() / "data/memories/projects/ws/memory/a.md").string(), true},
      {"data/memories/projects/ws/memory/MEMORY.md", false},
      {"data/memories/projects/ws/memory/Fact.md", false},
      {"data/memories/projects/ws/memory/fact.txt", false},
      {"data/memories/.GIT/a.md", false},
      {"data/memories/.git. /a.md", false},
      {"data/memories/.g" + zwj + "it/a.md", false},
      {"data/memories/x/Node_Modules/a.md", false},
      {"data/memories/hooks:stream/a.md", false},
      {"data/memories/../a.md", false},
      {"data/memories", false},
      {"data/other/a.md", false},
      {"  ", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_memory_entry_path(root(), c.path), c.allowed) << c.path;

  // The middle value is `use`. Turning it off closes the gate for the very path the first row
  // allowed, so the switches count as well as the shape of the path.
  ASSERT_TRUE(save_memory_config(root(), {true, false, true}));
  EXPECT_FALSE(is_memory_entry_path(root(), "data/memories/projects/ws/memory/fact-1.md"));
}

// A link inside the memory tree that leads out of it: a write through it needs approval like any
// other write outside the workspace.
TEST_F(MemoryWriteGateTest, AWriteThroughALinkOutOfTheTreeIsNotWavedThrough) {
  // `outside` is a sibling of the data root, not a folder below it.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // Just the parent is created, because the last component, `memory`, has to be the link itself.
  fs::create_directories(memory_dir().parent_path());
  fs::create_directory_symlink(outside, memory_dir());
  fs::create_directories(memory_dir("ws2"));
  // The target file does not exist, so this link dangles. A write through it would create the file
  // outside the tree, which means the check cannot rely on the target being there.
  fs::create_symlink(outside / "target.md", memory_dir("ws2") / "linked.md");

  auto spec = tool_spec_new("fs_write", "write");
  spec.traits.path_params = {"path"};
  spec.traits.memory_gate = true;
  auto call = [](const fs::path& path) {
    return tool_call_new("c1", "fs_write", Json{{"path", path.string()}});
  };
  // The gate is installed outside the fixture, since `memory_write_allowed` is not handed one. It
  // has to be taken out again at the end of the test, or it would stay in place for later tests
  // with a root that belongs to this one.
  set_memory_write_gate(memory_write_gate(root()));
  // The counter-example: `ws3` has not been created, yet an ordinary path below the tree passes.
  // The refusals that follow therefore come from the links and not from a missing folder.
  EXPECT_TRUE(memory_write_allowed(call(memory_dir("ws3") / "fact.md"), spec));
  EXPECT_FALSE(memory_write_allowed(call(memory_dir() / "fact.md"), spec));
  EXPECT_FALSE(memory_write_allowed(call(memory_dir("ws2") / "linked.md"), spec));
  // The same file as in the first refusal, spelled relative to the root. The spelling must not
  // change the answer.
  EXPECT_FALSE(memory_write_allowed(call("data/memories/projects/ws/memory/fact.md"), spec));
  set_memory_write_gate(nullptr);
}

class MemoryMaintenance : public memory_rig::MemoryRig {};

TEST_F(MemoryMaintenance, NormalisationRewritesOnlyWhatIsNotCanonical) {
  const std::string canonical_text =
      "---\nname: c\ndescription: d\nmetadata:\n  node_type: memory\n  type: project\n"
      "  origin_session_id: s-0\n---\n\nbody\n";
  // The modification times lie in early 2025, so a rewrite would show as a jump to the present.
  const auto canonical = put("canonical.md", canonical_text, 10);
  // Parses, but is not canonical: keys out of order, a CR at a line end, no `node_type`, no blank
  // line before the body and no final newline. It has no origin either, so it takes the session id
  // of the run.
  const auto sloppy =
      put("sloppy.md", "---\ndescription: two\r\nname: one\nmetadata:\n  type: user\n---\nbody", 20);
  // Already names a session, and that one is kept over `s-new`. The absent description is written
  // as an empty one and the absent type as `reference`.
  const auto owned = put("owned.md", "---\nname: o\nmetadata:\n  origin_session_id: s-old\n---\nbody\n", 30);
  // This text would parse as a fact, so its name alone keeps the index from being rewritten. The
  // same goes for `Upper.md`, whose capital letter makes it no entry id, while `plain.md` has a
  // good name but no front matter.
  const auto index = put("MEMORY.md", "---\nname: i\n---\n", 40);
  const auto upper = put("Upper.md", "---\nname: u\n---\n", 40);
  const auto plain = put("plain.md", "no front matter", 40);
  const auto canonical_time = fs::last_write_time(canonical);

  ASSERT_TRUE(normalize_memory_entry_files(root(), "ws", "s-new"));
  EXPECT_EQ(read_file(sloppy),
            "---\nname: one\ndescription: two\nmetadata:\n  node_type: memory\n  type: user\n"
            "  origin_session_id: s-new\n---\n\nbody\n");
  EXPECT_EQ(read_file(owned),
            "---\nname: o\ndescription: \nmetadata:\n  node_type: memory\n  type: reference\n"
            "  origin_session_id: s-old\n---\n\nbody\n");
  EXPECT_EQ(read_file(index), "---\nname: i\n---\n");
  EXPECT_EQ(read_file(upper), "---\nname: u\n---\n");
  EXPECT_EQ(read_file(plain), "no front matter");
  // Comparing the text could not tell an untouched file from one rewritten with the same bytes;
  // the time can.
  EXPECT_EQ(fs::last_write_time(canonical), canonical_time);
  EXPECT_EQ(read_file(canonical), canonical_text);
  // Without a session id nothing is added.
  const auto bare = put("bare.md", fact("bare"), 50);
  ASSERT_TRUE(normalize_memory_entry_files(root(), "ws", ""));
  EXPECT_EQ(read_file(bare), fact("bare"));

  // A project without a folder has nothing to normalise and succeeds. `prn` has no folder either
  // but fails, so the key is checked first.
  EXPECT_TRUE(normalize_memory_entry_files(root(), "gone", "s"));
  EXPECT_EQ(normalize_memory_entry_files(root(), "prn", "s").error().kind, AppErrorKind::BadRequest);
}

TEST_F(MemoryMaintenance, RebuiltIndexListsTheNewestFirst) {
  // The test has created no project folder at this point; a rebuild without facts still succeeds
  // and the index reads as empty.
  ASSERT_TRUE(rebuild_memory_index(root(), "ws"));
  EXPECT_EQ(read_file(memory_dir() / "MEMORY.md"), "");
  put("older.md", fact("older", "the first"), 10);
  put("newer.md", fact("newer", "the second"), 20);
  // `MEMORY.md` now lies beside the facts and does not list itself. Each line links the fact's
  // name to its file name and ends with the description.
  ASSERT_TRUE(rebuild_memory_index(root(), "ws"));
  EXPECT_EQ(read_file(memory_dir() / "MEMORY.md"),
            "- [newer](newer.md) — the second\n- [older](older.md) — the first\n");
}

TEST_F(MemoryMaintenance, IndexIsNotWrittenThroughALinkOutOfTheTree) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(memory_dir().parent_path());
  fs::create_directory_symlink(outside, memory_dir());
  EXPECT_EQ(rebuild_memory_index(root(), "ws").error(), (AppError{AppErrorKind::BadRequest, "记忆路径越权"}));
  // The error alone would not show that nothing was written before the check.
  EXPECT_FALSE(fs::exists(outside / "MEMORY.md"));
  EXPECT_EQ(rebuild_memory_index(root(), "lpt1").error().kind, AppErrorKind::BadRequest);
}

}  // namespace
}  // namespace agent::app
