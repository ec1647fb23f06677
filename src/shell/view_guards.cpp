#include "shell/view_guards.hpp"

#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "shell/bridge_policy.hpp"

namespace shell {
namespace view_guards_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::window"};

// The entries the page's context menu keeps, with their labels: editing and copying only. Back,
// forward, stop and reload would throw the page's state away, and opening or downloading
// would leave the application's page; everything not listed goes.
struct KeptEntry {
  WebKitContextMenuAction action;
  const char* label;
};
constexpr KeptEntry kKeptEntries[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "剪切"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "粘贴为纯文本"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "删除"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "全选"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "插入表情"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "复制链接地址"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "复制图片"},
};

const KeptEntry* kept_entry(WebKitContextMenuAction action) {
  for (const auto& entry : kKeptEntries) {
    if (entry.action == action) return &entry;
  }
  return nullptr;
}

// Rebuilds the menu from its kept entries, in their order, with a separator where the default
// menu had one between two kept groups. True when an entry is left.
bool keep_editing_entries(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> kept;  // NO_ACTION marks a separator
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!kept.empty() && kept.back() != WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION)
        kept.push_back(WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION);
      continue;
    }
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    if (kept_entry(action) != nullptr) kept.push_back(action);
  }
  if (!kept.empty() && kept.back() == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) kept.pop_back();
  webkit_context_menu_remove_all(menu);
  for (WebKitContextMenuAction action : kept) {
    webkit_context_menu_append(menu, action == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action_with_label(
                                               action, kept_entry(action)->label));
  }
  return !kept.empty();
}

// The microphone for the app's own page; the camera, the screen and every other page are
// refused. Device listing follows the same rule. Other requests keep WebKit's default (refused).
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const gchar* uri = webkit_web_view_get_uri(view);
  const std::string_view page = uri != nullptr ? uri : "";
  bool allowed = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allowed = audio_capture_allowed(page, webkit_user_media_permission_is_for_audio_device(media) != FALSE,
                                    webkit_user_media_permission_is_for_video_device(media) != FALSE,
                                    webkit_user_media_permission_is_for_display_device(media) != FALSE);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    allowed = audio_capture_allowed(page, true, false, false);
  } else {
    return FALSE;
  }
  if (allowed)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// The page shows its own dialogs, in Chinese. A script's alert, confirm or prompt would be the
// toolkit's box, titled with the page's address and buttoned in English, over a page that stops
// drawing until it is answered: none is shown. A confirm or a prompt counts as cancelled; a page
// being left (a reload after its web process ended) is let go.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  kLog.warn("a script dialog of the page was refused");
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // An empty menu is not shown at all.
  return keep_editing_entries(menu) ? FALSE : TRUE;
}

}  // namespace view_guards_detail

void guard_view(WebKitWebView* view) {
  namespace vgd = view_guards_detail;
  g_signal_connect(view, "context-menu", G_CALLBACK(vgd::on_context_menu), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(vgd::on_permission_request), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(vgd::on_script_dialog), nullptr);
}

}  // namespace shell
