// The application's own folders and files as the tools see them: its data and configuration
// folders lie outside every work root, whichever workspace holds them (a workspace that is the home
// folder, or any folder above the data folder), and its secret stores (the log-in token, the vault,
// the keyring file, the connectors' tokens) are no file any tool reads or writes. The application
// builder installs the places once, process-wide, as it installs the memory write gate.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace agent {

struct AppPlace {
  std::filesystem::path path;  // absolute
  std::string shown;           // how a card names it, e.g. "config/hooks.json"
  std::string what;            // what it holds, e.g. "用户级钩子"; empty for a plain folder
  bool secret = false;         // refused to every tool, read and write
  bool prefix = false;         // the last name is a beginning: every file of the folder so named
};

// Replaces the process-wide places (empty removes them).
void set_app_places(std::vector<AppPlace> places);

// What a write to `path` changes of the application, when it lands in one of its places: the most
// specific place holding it, by its text (lexically normalised) or where its links lead. A folder
// place does not count for a path that lies in a work root of `roots` strictly below that place
// (the default workspace the application keeps in its data folder). The words say it, e.g.
// "这会改动本应用的设置：config/hooks.json（用户级钩子）".
struct AppPlaceHit {
  std::string words;
  bool secret = false;
};
std::optional<AppPlaceHit> app_place_hit(const std::filesystem::path& path,
                                         const std::vector<std::filesystem::path>& roots);

// The refusal, in Chinese, of any tool's read or write of `path` when it is (or leads to) one of
// the secret stores, or lies in a secret folder, whatever name or link leads there (a hard link, a
// mount of its folder: the files are compared as the system knows them); nothing otherwise.
std::optional<std::string> app_secret_refusal(const std::filesystem::path& path);

// Whether the open file `st` describes is one of the secret stores under another name (a hard
// link): the readers of a walk ask it of every file they open with more than one name.
bool app_secret_file(const struct stat& st);

// Whether a directory entry named `name` may be a secret store by its name alone: the walkers ask
// app_secret_refusal only then.
bool app_secret_name(std::string_view name);

}  // namespace agent
