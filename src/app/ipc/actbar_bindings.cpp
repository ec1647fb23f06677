/*
 * Three commands load, register and remove action bar items in the local store, resolving the data
 * directory on each run. Before an item is stored, its link is normalised and tested against the
 * few forms a frame may open. Registering and removing also pass the store a callback that tells
 * the page about a change.
 */
#include "app/ipc/actbar_bindings.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/local_store/store_keys.hpp"
#include "app/local_store/ui_state.hpp"

namespace app::ipc {
namespace actbar_bindings_detail {

namespace ls = local_store;

constexpr std::string_view kAppOrigin = "quorvel://localhost/";

// The link as a browser reads it: tabs and line breaks anywhere are dropped, and control
// characters and blanks at both ends are stripped.
std::string as_browser_reads(std::string_view url) {
  std::string out;
  // Dropping these characters first matters for the tests that follow: a slash, a tab, a slash and
  // "host" become "//host", which names another host, while the raw text would look like a path.
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && static_cast<unsigned char>(out[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(out[end - 1]) <= 0x20) --end;
  return ls::ascii_lower(std::string_view(out).substr(begin, end - begin));
}

bool has_scheme(std::string_view url) {
  // A colon counts as the end of a scheme only if it comes before any slash, question mark, hash
  // or backslash. "mailto:x" stops at index 6 on the colon and has one; "a/b:c" stops at index 1
  // on the slash and has none.
  const std::size_t stop = url.find_first_of(":/?#\\");
  return stop != std::string_view::npos && stop > 0 && url[stop] == ':';
}

// What the id rule of the store accepts; a bad id is answered by the store itself.
bool has_valid_id(const base::Json& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("id");
  if (it == item.end() || !it->is_string()) return false;
  const std::string_view id = ls::trim_unicode_space(it->get_ref<const std::string&>());
  // The length is counted in bytes after trimming, so an id with many non-ASCII characters reaches
  // the limit sooner.
  return !id.empty() && id.size() <= ls::kMaxActbarIdBytes;
}

bool url_allowed(const base::Json& item) {
  const auto it = item.find("url");
  // A missing or null link is allowed, but one of another type, such as a number, is refused
  // below.
  if (it == item.end() || it->is_null()) return true;  // a blank frame
  return it->is_string() && is_allowed_actbar_url(it->get_ref<const std::string&>());
}

}  // namespace actbar_bindings_detail

bool is_allowed_actbar_url(std::string_view url) {
  namespace d = actbar_bindings_detail;
  const std::string link = d::as_browser_reads(url);
  if (link.starts_with("http://") || link.starts_with("https://")) return link.size() > 8;
  if (link == "about:blank" || link.starts_with(d::kAppOrigin)) return true;
  // This must come after the accepted forms above, as it turns away whatever else has a scheme,
  // including "about:blank#x" and "https:a".
  if (d::has_scheme(link)) return false;
  // A relative reference stays on the app's origin unless it names another host.
  return !link.empty() && !link.starts_with("//") && !link.starts_with("/\\") && !link.starts_with("\\");
}

base::Status register_actbar_commands(Dispatcher& dispatcher, const CommandServices& services) {
  namespace d = actbar_bindings_detail;
  // Only the emitter is captured, and it may be empty; the store then changes without an event.
  const auto changed = [emit = services.emit] {
    if (emit) emit("core://event", base::Json{{"type", "actbar"}});
  };
  auto done = dispatcher.register_sync("actbar_load", [services](const CommandArgs&) -> CommandResult {
    auto dir = services.data_dir();
    // The answer is the JSON text of an array, held in a string. A directory that cannot be
    // resolved reads as an empty bar, not as an error.
    return base::Json(dir ? local_store::load_actbar(*dir) : std::string("[]"));
  });
  if (!done) return done;
  done = dispatcher.register_sync("actbar_register",
                                  [services, changed](const CommandArgs& args) -> CommandResult {
                                    const base::Json& item = args.json("item");
                                    // The link is judged only when the id is valid, so that an
                                    // item with both wrong gets the store's answer about its id.
                                    // The id test also makes sure that the item is an object.
                                    if (d::has_valid_id(item) && !d::url_allowed(item))
                                      return base::fail(kActbarUrlRefusedText, base::ErrorKind::InvalidInput);
                                    auto dir = services.data_dir();
                                    if (!dir) return std::unexpected(dir.error());
                                    return local_store::register_actbar_item(*dir, item, changed);
                                  });
  if (!done) return done;
  return dispatcher.register_sync(
      "actbar_remove", [services, changed](const CommandArgs& args) -> CommandResult {
        auto dir = services.data_dir();
        if (!dir) return std::unexpected(dir.error());
        auto removed = local_store::remove_actbar_item(*dir, args.text("id"), changed);
        if (!removed) return std::unexpected(removed.error());
        return base::Json(nullptr);
      });
}

}  // namespace app::ipc
