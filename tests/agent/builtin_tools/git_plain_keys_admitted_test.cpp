// The plain keys of a repository that a call reaching a remote admits besides its remotes and
// branches: what fetch prunes, whether resolutions are recorded, how the repository's storage is
// tidied (what `git maintenance start` writes among them), an editor that no run starts; and,
// beside them, every key of those sections that names a program, a path, a host or a transport,
// refused.
#include <gtest/gtest.h>

#include <string>

#include "agent/tools/git/git_network_keys.hpp"

namespace git_plain_keys_admitted_test {

TEST(GitPlainKeysAdmitted, CommonPlainKeysAreAdmittedAndTheirNeighboursThatNameAProgramOrAPathAreNot) {
  const struct {
    const char* key;
    bool admitted;
  } rows[] = {
      {"fetch.prune", true},
      {"FETCH.PruneTags", true},
      {"rerere.enabled", true},
      {"core.editor", true},
      // What `git maintenance start` writes into the repository.
      {"maintenance.auto", true},
      {"maintenance.strategy", true},
      {"maintenance.autoDetach", true},
      {"maintenance.gc.enabled", true},
      {"maintenance.commit-graph.schedule", true},
      {"maintenance.loose-objects.auto", true},
      {"maintenance.incremental-repack.auto", true},
      {"maintenance.loose-objects.batchSize", true},
      // Every gc key git knows that holds a count, an age or a switch.
      {"gc.aggressiveDepth", true},
      {"gc.aggressiveWindow", true},
      {"gc.auto", true},
      {"gc.autoDetach", true},
      {"gc.autoPackLimit", true},
      {"gc.bigPackThreshold", true},
      {"gc.cruftPacks", true},
      {"gc.maxCruftSize", true},
      {"gc.logExpiry", true},
      {"gc.packRefs", true},
      {"gc.pruneExpire", true},
      {"gc.worktreePruneExpire", true},
      {"gc.reflogExpire", true},
      {"gc.reflogExpireUnreachable", true},
      {"gc.refs/stash.reflogExpire", true},
      {"gc.refs/remotes/*.reflogExpireUnreachable", true},
      {"gc.rerereResolved", true},
      {"gc.rerereUnresolved", true},
      {"gc.writeCommitGraph", true},
      // A program, a path, which objects gc drops, paths of repositories.
      {"gc.recentObjectsHook", false},
      {"gc.repackFilterTo", false},
      {"gc.repackFilter", false},
      {"maintenance.repo", false},
      // The neighbours in fetch, rerere and core: a transport, a submodule's remote, the objects
      // checked, what git adds tomorrow.
      {"fetch.bundleURI", false},
      {"fetch.recurseSubmodules", false},
      {"fetch.negotiationAlgorithm", false},
      {"fetch.fsckObjects", false},
      {"fetch.fsck.skipList", false},
      {"fetch.origin.prune", false},
      {"rerere.somethingNew", false},
      {"core.pager", false},
      {"core.sshCommand", false},
      {"sequence.editor", false},
      {"gc.somethingNew", false},
      {"maintenance.somethingNew.x.y", false},
      {"gc.auto.x", false},
  };
  for (const auto& row : rows) EXPECT_EQ(agent::git_network_plain_key(row.key), row.admitted) << row.key;
  // Every row of the list says why its key may stay.
  for (const auto& row : agent::git_network_plain_keys()) EXPECT_FALSE(row.why.empty()) << row.key;
}

}  // namespace git_plain_keys_admitted_test
