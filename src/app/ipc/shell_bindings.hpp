// The commands that tell the page about its host and reach outside the window: the platform's
// name, the application's version, opening links in the browser, the expert-package and plug-in
// package pickers and the workbench's folder picker.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <string_view>

#include "app/ipc/dispatcher.hpp"

namespace shell {
class FileDialogs;
class LinkOpener;
}  // namespace shell

namespace app::ipc {

inline constexpr const char* kPlatformName = "linux";
inline constexpr const char* kLinkRefusedText = "这个地址不能打开";
inline constexpr const char* kExternalLinkRefusedText = "不支持打开的链接：";
inline constexpr const char* kExternalLinkFailedText = "打开失败：";
inline constexpr const char* kExpertPackagePickFailedText = "专家包选择任务失败：";
inline constexpr const char* kPluginPackagePickFailedText = "插件包选择任务失败：";
inline constexpr const char* kLocalDirectoryPickTitle = "选择工作空间文件夹";
inline constexpr const char* kLocalDirectoryPickFailedText = "文件夹选择任务失败：";

struct ShellServices {
  shell::LinkOpener& opener;
  // Used on the main thread only (the commands post to it).
  shell::FileDialogs& dialogs;
  std::string app_version;
};

// open_https: the trimmed link when it begins with "https://" or with one of the news site's two
// plain-http prefixes (app/registry/registry_settings.hpp), and holds no character at or
// below the blank nor from DEL through the C1 controls; "这个地址不能打开" otherwise.
base::Result<std::string> https_link_for_browser(std::string_view url);

base::Status register_shell_commands(Dispatcher& dispatcher, const ShellServices& services);

}  // namespace app::ipc
