// The application's own link scheme "sorvanti": a desktop entry in the user's applications folder
// claims x-scheme-handler/sorvanti and starts the program with the link as its one argument (the
// browser's log-in call-back "sorvanti://oauth/callback?…"). That start finds the running instance
// and hands its arguments over the single-instance channel.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "shell/opener.hpp"

namespace shell {

inline constexpr const char* kLinkScheme = "sorvanti";
inline constexpr const char* kLinkEntryName = "quorvel-app-link.desktop";

// $XDG_DATA_HOME/applications (or ~/.local/share/applications when unset or not absolute).
std::filesystem::path default_applications_dir();

// The entry's text: hidden from menus, MimeType x-scheme-handler/sorvanti, Exec with "%u".
std::string link_handler_entry_text(const std::filesystem::path& executable);

// Writes `dir`/quorvel-app-link.desktop (atomically; creating `dir`) when its text differs, and
// then makes it the scheme's handler with `xdg-mime default`, started by `launcher`. Nothing is
// run when the entry was already in place.
base::Status install_link_handler(const std::filesystem::path& dir, const std::filesystem::path& executable,
                                  const Launcher& launcher = launch_detached);

}  // namespace shell
