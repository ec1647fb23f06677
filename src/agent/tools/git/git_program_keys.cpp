/*
 * Answers how a git setting that could run a program or name a path is handled, from one constant
 * table. Each row pairs a key form with a handling, a text used with it and the reason for the
 * choice. A single key is judged by walking the rows in order, while the same rows are also turned
 * into one regular expression that picks out the keys a call must act on. Both routes split a form
 * with the same helper, so a change to how placeholders are read affects both. Nothing here
 * changes at run time; callers get views and pointers into the table.
 */
#include "agent/tools/git/git_program_keys.hpp"

#include <array>
#include <cctype>

namespace agent::git_program_keys_detail {

using H = GitKeyHandling;

// A row may carry this reason only while the tool offers no command that runs the program. Adding
// a subcommand such as difftool or mergetool means judging its rows again.
constexpr std::string_view kNotRun = "only a git command that the tool does not offer runs it";
// For keys that are listed because their names resemble a program or a path, so that a reader of
// the table sees they were considered.
constexpr std::string_view kNoProgram = "a switch, a name or an address, neither a program nor a path";
// These rows are harmless here only because the network keys are refused elsewhere; loosening that
// refusal means judging them again.
constexpr std::string_view kNetwork =
    "read only by a call that may reach a remote, which the repository's value refuses "
    "(git_network_keys.hpp)";

// Rows with a fixed key come before a row of the same shape with a subsection placeholder.
constexpr auto kRows = std::to_array<GitProgramKey>({
    // Hooks, fsmonitor and editors: set on every run.
    {"core.hooksPath", H::SetForEveryRun, "", "-c core.hooksPath=/dev/null"},
    {"core.fsmonitor", H::SetForEveryRun, "", "-c core.fsmonitor=false"},
    {"core.editor", H::SetForEveryRun, "", "GIT_EDITOR=: wins over it"},
    {"sequence.editor", H::SetForEveryRun, "", "GIT_SEQUENCE_EDITOR=: wins over it"},
    {"core.askPass", H::SetForEveryRun, "", "an empty GIT_ASKPASS wins over it; no prompt is shown"},
    {"core.pager", H::SetForEveryRun, "", "GIT_PAGER=cat wins over it"},
    {"pager.<cmd>", H::SetForEveryRun, "", "git pages only a terminal, and its output is a pipe"},
    {"color.pager", H::Harmless, "", kNoProgram},
    {"core.gitProxy", H::Undone, "", "an empty GIT_PROXY_COMMAND, which git reads before any setting"},

    // Programs that the tool's subcommands reach, undone for the call.
    {"core.sshCommand", H::Undone, "ssh", "remote show and update connect with it"},
    {"core.alternateRefsCommand", H::Undone, "true",
     "fetch lists the alternates' refs with it; none are listed instead"},
    {"credential.helper", H::Undone, "", "the helper list is emptied and the user's own added back"},
    {"credential.<url>.helper", H::Undone, "", "as credential.helper"},
    {"credential.<url>.*", H::Harmless, "", "its helper is the row above; the rest are names and switches"},
    {"filter.<driver>.clean", H::Undone, "", "the driver's clean, smudge and process are all blanked"},
    {"filter.<driver>.smudge", H::Undone, "", "as clean"},
    {"filter.<driver>.process", H::Undone, "", "as clean"},
    {"merge.<driver>.driver", H::Undone, kGitBuiltinMergeDriver, "stash and checkout -m merge with it"},
    {"diff.external", H::Undone, "false", "diff, log and show also get --no-ext-diff"},
    {"diff.<driver>.command", H::Undone, "false", "diff, log and show also get --no-ext-diff"},
    {"diff.<driver>.textconv", H::Undone, "cat", "diff, log and show also get --no-textconv"},
    {"diff.<driver>.cachetextconv", H::Harmless, "", kNoProgram},
    {"interactive.diffFilter", H::Undone, "cat", "add, stash, checkout and restore -p show diffs through it"},
    {"gpg.program", H::Undone, "gpg", "commit signs and log verifies with it"},
    {"gpg.openpgp.program", H::Undone, "gpg", "as gpg.program"},
    {"gpg.x509.program", H::Undone, "gpgsm", "as gpg.program"},
    {"gpg.ssh.program", H::Undone, "ssh-keygen", "as gpg.program"},
    {"gpg.<format>.program", H::Undone, "false", "a format git does not know"},
    {"gpg.format", H::Harmless, "", "picks one of the program rows above"},
    {"gpg.minTrustLevel", H::Harmless, "", kNoProgram},
    {"gpg.ssh.allowedSignersFile", H::Harmless, "", "a file that the signing program reads"},
    {"gpg.ssh.revocationFile", H::Harmless, "", "a file that the signing program reads"},
    {"gpg.ssh.defaultKeyCommand", H::Undone, "false",
     "commit runs it for its key; signing then fails as with no key"},
    {"trailer.<token>.command", H::Undone, "false", "commit --trailer runs it"},
    {"trailer.<token>.cmd", H::Undone, "false", "commit --trailer runs it"},
    {"remote.<name>.vcs", H::Undone, "",
     "remote runs git-remote-<vcs>; a path is blanked, a plain name kept"},
    {"remote.<name>.uploadpack", H::Refused, "",
     "git uses the first value it reads, so no setting replaces it"},
    {"remote.<name>.receivepack", H::Refused, "", "as uploadpack"},
    // "<subcommand> --help" shows the manual with these.
    {"man.<tool>.cmd", H::Undone, ":", "the viewer shows nothing"},
    {"man.<tool>.path", H::Undone, "man", "the system's man"},
    {"browser.<tool>.cmd", H::Undone, ":", "the browser opens nothing"},
    {"browser.<tool>.path", H::Undone, "false", "the browser opens nothing"},
    {"man.viewer", H::Harmless, "", "names a viewer whose program is a man.<tool> row"},
    {"help.browser", H::Harmless, "", "names a browser whose program is a browser.<tool> row"},
    {"web.browser", H::Harmless, "", "names a browser whose program is a browser.<tool> row"},
    {"instaweb.browser", H::Harmless, "", kNotRun},

    // Reached by no subcommand of the tool.
    {"alias.*", H::Harmless, "", "an alias never replaces a built-in command, and every subcommand is one"},
    {"uploadpack.packObjectsHook", H::Harmless, "", "git reads it only from the user's and system settings"},
    {"submodule.<name>.update", H::Harmless, "", "its !command runs only from git submodule update"},
    {"diff.tool", H::Harmless, "", kNotRun},
    {"diff.guitool", H::Harmless, "", kNotRun},
    {"merge.tool", H::Harmless, "", kNotRun},
    {"merge.guitool", H::Harmless, "", kNotRun},
    {"difftool.<tool>.cmd", H::Harmless, "", kNotRun},
    {"difftool.<tool>.path", H::Harmless, "", kNotRun},
    {"mergetool.<tool>.cmd", H::Harmless, "", kNotRun},
    {"mergetool.<tool>.path", H::Harmless, "", kNotRun},
    {"guitool.<name>.cmd", H::Harmless, "", kNotRun},
    {"gitcvs.dbDriver", H::Harmless, "", kNotRun},
    {"instaweb.httpd", H::Harmless, "", kNotRun},
    {"sendemail.ccCmd", H::Harmless, "", kNotRun},
    {"sendemail.toCmd", H::Harmless, "", kNotRun},
    {"sendemail.smtpServer", H::Harmless, "", kNotRun},
    {"rebase.rescheduleFailedExec", H::Harmless, "", kNotRun},

    // Paths that git reads or writes.
    {"core.worktree", H::Contained, "",
     "every run names the work tree itself; one the repository puts outside the workspace refuses"},
    {"include.path", H::Included, "",
     "each git process finds the included file for itself, so no judgement made before the call holds; "
     "the repository's own files of settings are read before git runs, and an include refuses"},
    {"includeIf.<condition>.path", H::Included, "", "as include.path"},
    {"init.templateDir", H::Undone, "", "init copies the files of the folder it names into the repository"},
    {"commit.template", H::Undone, "", "commit takes the text of the file it names as the message"},
    {"http.cookieFile", H::Undone, "", "remote update reads it and, with http.saveCookies, writes it"},
    {"http.<url>.cookieFile", H::Undone, "", "as http.cookieFile"},
    {"user.signingKey", H::Undone, "", "commit signs with the key it names"},
    {"core.attributesFile", H::Harmless, "",
     "attributes as the work tree's own; the drivers they name are judged by their rows"},
    {"core.excludesFile", H::Harmless, "", "read to leave names unlisted; nothing of it is shown"},
    {"blame.ignoreRevsFile", H::Harmless, "", "read for commit names to skip; nothing of it is shown"},
    {"diff.orderFile", H::Harmless, "", "read for the order of paths; nothing of it is shown"},
    {"mailmap.file", H::Harmless, "", "read for names of the repository's own authors"},
    {"mailmap.blob", H::Harmless, "", "an object of the repository"},
    {"http.sslCAInfo", H::Harmless, "", kNetwork},
    {"http.sslCAPath", H::Harmless, "", kNetwork},
    {"http.sslCert", H::Harmless, "", kNetwork},
    {"http.sslKey", H::Harmless, "", kNetwork},
    {"http.pinnedPubkey", H::Harmless, "", kNetwork},
    {"http.proxySSLCAInfo", H::Harmless, "", kNetwork},
    {"http.proxySSLCert", H::Harmless, "", kNetwork},
    {"http.proxySSLKey", H::Harmless, "", kNetwork},
    {"fsck.skipList", H::Harmless, "", "read for object names; nothing of it is shown"},
    {"fetch.fsck.skipList", H::Harmless, "", "as fsck.skipList"},
    {"fsmonitor.socketDir", H::Harmless, "", "every run sets core.fsmonitor=false"},
    {"safe.directory", H::Harmless, "", "git reads it only from the user's and system settings"},
    {"help.htmlPath", H::Harmless, "", "the pages are opened only by a browser row, which opens nothing"},
    {"format.outputDirectory", H::Harmless, "", kNotRun},
    {"format.signatureFile", H::Harmless, "", kNotRun},
    {"gitcvs.logFile", H::Harmless, "", kNotRun},
    {"gui.newBranchTemplate", H::Harmless, "", kNotRun},
    {"guitool.<name>.needsFile", H::Harmless, "", kNotRun},
    {"instaweb.modulePath", H::Harmless, "", kNotRun},
    {"receive.fsck.skipList", H::Harmless, "", kNotRun},
    {"sendemail.aliasesFile", H::Harmless, "", kNotRun},
    {"sendemail.smtpSSLCertPath", H::Harmless, "", kNotRun},

    // Files, addresses and switches whose names only look like programs or paths.
    {"http.proxy", H::Harmless, "", kNetwork},
    {"remote.<name>.proxy", H::Harmless, "", kNetwork},
    {"remote.<name>.partialclonefilter", H::Harmless, "", kNoProgram},
    {"remote.<name>.skipDefaultUpdate", H::Harmless, "", kNoProgram},
    {"uploadpack.allowFilter", H::Harmless, "", kNoProgram},
    {"column.clean", H::Harmless, "", kNoProgram},
    {"rerere.autoUpdate", H::Harmless, "", kNoProgram},
    {"receive.shallowUpdate", H::Harmless, "", kNoProgram},
    {"receive.fsck.gitmodulesUpdate", H::Harmless, "", kNoProgram},
    {"fsck.gitmodulesUpdate", H::Harmless, "", kNoProgram},
    {"advice.ignoredHook", H::Harmless, "", kNoProgram},
    {"advice.pushRefNeedsUpdate", H::Harmless, "", kNoProgram},
    {"advice.waitingForEditor", H::Harmless, "", kNoProgram},
    {"core.quotePath", H::Harmless, "", kNoProgram},
    {"credential.useHttpPath", H::Harmless, "", kNoProgram},
    {"interactive.singleKey", H::Harmless, "", kNoProgram},
    {"http.sslCipherList", H::Harmless, "", kNetwork},
    {"http.schannelUseSSLCAInfo", H::Harmless, "", kNoProgram},
    {"fsck.gitmodulesPath", H::Harmless, "", kNoProgram},
    {"fsck.gitmodulesBlob", H::Harmless, "", kNoProgram},
    {"fsck.gitattributesBlob", H::Harmless, "", kNoProgram},
    {"receive.fsck.gitmodulesPath", H::Harmless, "", kNoProgram},
    {"receive.fsck.gitmodulesBlob", H::Harmless, "", kNoProgram},
    {"receive.fsck.gitattributesBlob", H::Harmless, "", kNoProgram},
});

// Compares without regard to case, since git ignores case in section and variable names while the
// table spells them in camel case: "core.sshcommand" finds the row "core.sshCommand". Two empty
// texts are equal, which lets a form with an empty tail match.
bool same_text(std::string_view a, std::string_view b) {
  // Also keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: a key can hold bytes above 127, and std::tolower is undefined for a
    // negative char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The row's form around its one placeholder ("<...>" or a final "*"): what comes before and after.
struct Shape {
  // Both parts are views into the form, in its own spelling, so they live as long as the form's
  // text does and callers deal with case themselves.
  std::string_view head;
  std::string_view tail;
  // An empty tail doesn't tell the two kinds apart: "pager.<cmd>" and "core.pager" both have one,
  // but only the first is open.
  bool open = false;  // holds a placeholder
};

// Splits a form at its placeholder: "filter.<driver>.clean" gives head "filter." and tail
// ".clean".
Shape shape_of(std::string_view form) {
  const std::size_t open = form.find('<');
  if (open != std::string_view::npos) {
    const std::size_t close = form.find('>', open);
    // Relies on each "<" in the table having its ">"; a new row must keep to that.
    return {form.substr(0, open), form.substr(close + 1), true};
  }
  // "alias.*" gives head "alias." and an empty tail, so what follows the dot is free.
  if (form.ends_with('*')) return {form.substr(0, form.size() - 1), "", true};
  // The whole key goes into head, so code that writes head and then tail needs no separate case
  // for a fixed key.
  return {form, "", false};
}

bool row_matches(std::string_view form, std::string_view key) {
  const Shape shape = shape_of(form);
  if (!shape.open) return same_text(form, key);
  // Strictly longer, so the placeholder stands for at least one character. "gpg.program" has 11
  // characters, while "gpg." and ".program" take 12, so it does not match "gpg.<format>.program".
  // The test must also come first: with a shorter key the subtraction for the tail could wrap
  // around and substr would throw. The middle may hold dots, as subsections do: "filter.a.b.clean"
  // matches "filter.<driver>.clean".
  return key.size() > shape.head.size() + shape.tail.size() &&
         same_text(key.substr(0, shape.head.size()), shape.head) &&
         same_text(key.substr(key.size() - shape.tail.size()), shape.tail);
}

// Escapes only the dot, which is enough while the fixed parts of the rows hold just letters and
// dots. A row with another character that is special in a regular expression needs it escaped here
// too.
void add_escaped_lower(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      // A bare dot would match any character: "diff..+.command" would also take "diff.my-command",
      // a key with no subsection at all.
      out += "\\.";
    } else {
      // git lists section and variable names in lower case, so the pattern has to be written that
      // way.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
}

}  // namespace agent::git_program_keys_detail

namespace agent {

namespace gpkd = git_program_keys_detail;

// The span views static storage and stays valid for the whole run.
std::span<const GitProgramKey> git_program_keys() { return gpkd::kRows; }

const GitProgramKey* find_git_program_key(std::string_view key) {
  // The first match wins, so row order decides. "gpg.openpgp.program" meets its own row, with
  // "gpg", before "gpg.<format>.program", with "false"; swapped, the general row would hide it.
  for (const auto& row : gpkd::kRows)
    if (gpkd::row_matches(row.key, key)) return &row;
  // Null means the table has no row for the key, which differs from a row that says Harmless.
  return nullptr;
}

// Builds one anchored alternation in table order, beginning "^(core\.gitproxy|core\.sshcommand|".
std::string git_program_keys_pattern() {
  std::string out = "^(";
  bool first = true;
  for (const auto& row : gpkd::kRows) {
    // Rows that are harmless or set on every run are left out, as neither depends on finding the
    // key. A new kind of handling stays out of the pattern until it is named here.
    if (row.handling != GitKeyHandling::Undone && row.handling != GitKeyHandling::Refused &&
        row.handling != GitKeyHandling::Contained && row.handling != GitKeyHandling::Included)
      continue;
    // Comes after the skip, so left-out rows add no separator and no empty alternative.
    if (!first) out += '|';
    first = false;
    const gpkd::Shape shape = gpkd::shape_of(row.key);
    gpkd::add_escaped_lower(out, shape.head);
    // Needs at least one character and runs across dots, in step with row_matches.
    if (shape.open) out += ".+";
    gpkd::add_escaped_lower(out, shape.tail);
  }
  // The group makes both anchors hold for every alternative; without it "^" would bind only the
  // first and "$" only the last.
  return out + ")$";
}

// Tells whether a value may stay although its row is Undone. The row is recognised by its exact
// spelling in the table, so renaming that form there must be repeated here.
bool git_program_value_kept(const GitProgramKey& row, std::string_view value) {
  if (row.key != "remote.<name>.vcs") return false;
  // A plain name such as "hg" is kept and leads to git-remote-hg. With a slash or backslash the
  // program name would become a path, so "x/../y" is not kept, nor is an empty value.
  return !value.empty() && value.find('/') == std::string_view::npos &&
         value.find('\\') == std::string_view::npos;
}

}  // namespace agent
