// The file chooser an <input type="file"> of the page opens: the toolkit's own is titled "Select
// File" with the toolkit's buttons; ours is titled in Chinese after what the input takes and has
// the buttons 打开 and 取消.
#pragma once

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

// "选择图片" when every accepted type is a picture, "选择视频" when every one is a video, else
// "选择文件"; "（可多选）" after it when several files may be chosen.
std::string page_chooser_title(const std::vector<std::string_view>& mime_types, bool multiple);

// Answers the view's file chooser requests with a native dialog of ours.
void title_page_file_choosers(WebKitWebView* view);

}  // namespace shell
