// Native file dialogs (GtkFileChooserNative, through the desktop portal when there is
// one), shown on the main thread and completed through a callback.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;                   // "图片"
  std::vector<std::string> patterns;  // "*.png"
};

struct FileDialogRequest {
  enum class Mode { OpenFile, SaveFile, SelectFolder };
  Mode mode = Mode::OpenFile;
  std::string title;
  std::vector<FileFilter> filters;
  std::string suggested_name;  // SaveFile
  std::optional<std::filesystem::path> start_folder;
};

// The chosen path, or nothing when the user cancelled.
using FileDialogDone = std::function<void(std::optional<std::filesystem::path>)>;
// The chosen paths in the dialog's order, or nothing when the user cancelled.
using FileDialogManyDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

// A filter's patterns for file-name extensions without dot, matched without regard to case: "png"
// gives "*.[pP][nN][gG]", "*" stays "*".
std::vector<std::string> extension_patterns(const std::vector<std::string>& extensions);

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Main thread only; `done` runs on the main thread exactly once.
  virtual void choose(const FileDialogRequest& request, FileDialogDone done) = 0;
  // Several files at once (an OpenFile request). Main thread only; `done` runs on the main
  // thread exactly once. Dialogs that cannot pick several offer the single-file dialog.
  virtual void choose_many(const FileDialogRequest& request, FileDialogManyDone done);
};

class NativeFileDialogs final : public FileDialogs {
 public:
  // `parent_window` is the GtkWindow* the dialog belongs to (nullptr for none).
  explicit NativeFileDialogs(void* parent_window) : parent_(parent_window) {}
  void choose(const FileDialogRequest& request, FileDialogDone done) override;
  void choose_many(const FileDialogRequest& request, FileDialogManyDone done) override;

 private:
  void* parent_;
};

}  // namespace shell
