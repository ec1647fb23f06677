#include "app/ipc/store_bindings.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_store/blob_cache.hpp"
#include "app/local_store/catalog_db.hpp"
#include "app/local_store/chat_store.hpp"
#include "app/local_store/ui_state.hpp"
#include "app/vault/identity_store.hpp"
#include "base/json_reader.hpp"

namespace app::ipc {
namespace store_bindings_detail {

namespace ls = local_store;
using Path = std::filesystem::path;

// A body that works in the data directory, resolved per call; its failure is the answer.
using StoreBody = CommandResult (*)(const CommandServices& services, const Path& dir,
                                    const CommandArgs& args);

SyncBody in_data_dir(const CommandServices& services, StoreBody body) {
  return [services, body](const CommandArgs& args) -> CommandResult {
    auto dir = services.data_dir();
    if (!dir) return std::unexpected(dir.error());
    return body(services, *dir, args);
  };
}

// Reading commands answer the store's JSON text as a JSON string; the page parses it.
CommandResult as_text(base::Result<std::string> text) {
  if (!text) return std::unexpected(text.error());
  return base::Json(std::move(*text));
}

CommandResult as_null(const base::Status& done) {
  if (!done) return std::unexpected(done.error());
  return base::Json(nullptr);
}

template <class T>
CommandResult as_value(base::Result<T> value) {
  if (!value) return std::unexpected(value.error());
  return base::Json(*value);
}

ls::ProfileVault profile_vault(const CommandServices& services, const Path& dir) {
  return ls::ProfileVault{services.state.vault_key.copy(),
                          [dir](const crypto::SecretKey& vault_key, const std::string& user_key) {
                            return vault::load_identity_seed(dir, vault_key, user_key);
                          }};
}

// The page has stored these messages (or had them): the connection holds them no longer.
void release_held(const CommandServices& services, std::string_view messages) {
  auto value = base::parse_json_text(messages, &base::decode_json_value);
  if (value) services.state.connection->held_messages->release_all(*value);
}

// After an append: what the page stored is held no longer, nor kept as an unkept copy; a store that
// refused the write (a full disk) has the held events handed to the page again once writes succeed,
// and keeps the user's own copy it refused for the history reads.
template <class T>
void note_stored(const CommandServices& services, const base::Result<T>& stored, const CommandArgs& args,
                 std::string_view messages) {
  auto& connection = *services.state.connection;
  if (stored) {
    release_held(services, messages);
    connection.unkept_copies.stored(args.text("user"), args.text("conv"), messages);
  } else if (base::is_io(stored.error().kind)) {
    connection.held_messages->page_refused();
    if constexpr (std::is_same_v<T, bool>) {
      // Sent already (a model conversation's copy): the hold's retry stores it.
      if (connection.unkept_copies.refused(args.text("user"), args.text("conv"), messages))
        connection.held_messages->copies_wait();
    }
  }
}

// A sent copy whose receipt is held (it came while the copy was not stored) shows delivered.
void show_receipts(const CommandServices& services, std::string_view conv, base::Json& copy) {
  const auto status = copy.find("status");
  const auto gram = copy.find("gramId");
  if (status == copy.end() || *status != 1 || gram == copy.end()) return;
  const auto gram_id = ls::gram_id_from_json(*gram);
  if (gram_id && services.state.connection->held_messages->holds_receipt(conv, *gram_id)) copy["status"] = 2;
}

// The user's own copies of `conv` the store did not keep, as their sends stand.
std::vector<base::Json> shown_copies(const CommandServices& services, std::string_view user,
                                     std::string_view conv) {
  auto copies = services.state.connection->unkept_copies.copies(user, conv);
  for (auto& copy : copies) show_receipts(services, conv, copy);
  return copies;
}

std::map<std::string, base::Json> newest_copies(const CommandServices& services, std::string_view user) {
  auto newest = services.state.connection->unkept_copies.newest(user);
  for (auto& [conv, copy] : newest) show_receipts(services, conv, copy);
  return newest;
}

struct Binding {
  const char* name;
  StoreBody body;
};

const Binding kBindings[] = {
    {"chat_open",
     [](const CommandServices& s, const Path& d, const CommandArgs& a) {
       // The conversation list's last message is the one the conversation's view ends with.
       auto index = ls::chat_open(d, a.text("user"));
       if (!index) return as_text(std::move(index));
       return as_text(connection::index_with_unkept(std::move(*index), newest_copies(s, a.text("user"))));
     }},
    {"chat_tail",
     [](const CommandServices& s, const Path& d, const CommandArgs& a) {
       auto tail = ls::chat_tail(d, a.text("user"), a.text("conv"), a.u32("limit"));
       // The newest page ends with the user's own copies that the store could not keep; a store the
       // full disk keeps from opening has those alone.
       auto unkept = shown_copies(s, a.text("user"), a.text("conv"));
       if (!tail && (unkept.empty() || !base::is_io(tail.error().kind))) return as_text(std::move(tail));
       return as_text(connection::tail_with_unkept(tail ? std::move(*tail) : std::string("[]"), unkept));
     }},
    {"chat_before",
     [](const CommandServices&, const Path& d, const CommandArgs& a) {
       return as_text(ls::chat_before(d, a.text("user"), a.text("conv"), a.u32("before"), a.u32("limit")));
     }},
    {"chat_around",
     [](const CommandServices&, const Path& d, const CommandArgs& a) {
       return as_text(ls::chat_around(d, a.text("user"), a.text("conv"), a.text("id"), a.u32("limit")));
     }},
    {"chat_search",
     [](const CommandServices&, const Path& d, const CommandArgs& a) {
       return as_text(ls::chat_search(d, a.text("user"), a.text("conv"), a.text("q"), a.u32("limit")));
     }},
    {"chat_append",
     [](const CommandServices& s, const Path& d, const CommandArgs& a) {
       auto stored = ls::chat_append(d, a.text("user"), a.text("conv"), a.text("msg"));
       note_stored(s, stored, a, a.text("msg"));
       return as_value(std::move(stored));
     }},
    {"chat_append_many",
     [](const CommandServices& s, const Path& d, const CommandArgs& a) {
       auto stored = ls::chat_append_many(d, a.text("user"), a.text("conv"), a.text("data"));
       note_stored(s, stored, a, a.text("data"));
       return as_value(std::move(stored));
     }},
    {"chat_mark",
     [](const CommandServices& s, const Path& d, const CommandArgs& a) {
       const auto gram_id = a.gram_id("gramId");
       const std::string id = a.text("id");
       const std::int64_t status = a.i64("status");
       auto marked = ls::chat_mark(d, a.text("user"), a.text("conv"), id, gram_id, status, a.text("me"));
       // The copy the receipt names is stored delivered: the receipt is held no longer. A mark by gram
       // id that changed nothing found no such copy yet (its send's answer is still to come, or the
       // page that had it died): the receipt stays for the page or the settling that gives it one.
       if (marked && status >= 2 && gram_id > 0 && (!id.empty() || *marked))
         (void)s.state.connection->held_messages->release_receipt(a.text("conv"), gram_id);
       return as_value(std::move(marked));
     }},
    {"chat_unread_save",
     [](const CommandServices&, const Path& d, const CommandArgs& a) {
       return as_null(ls::chat_unread_save(d, a.text("user"), a.text("data")));
     }},
    {"catalog_save",
     [](const CommandServices&, const Path& d, const CommandArgs& a) {
       return as_null(ls::save_catalog(d, a.text("user"), a.text("kind"), a.text("data")));
     }},
    {"catalog_load", [](const CommandServices&, const Path& d,
                        const CommandArgs& a) { return as_text(ls::load_catalog(d, a.text("user"))); }},
    {"server_save", [](const CommandServices&, const Path& d,
                       const CommandArgs& a) { return as_null(ls::save_servers(d, a.text("data"))); }},
    {"server_load",
     [](const CommandServices&, const Path& d, const CommandArgs&) { return as_text(ls::load_servers(d)); }},
    {"profile_save",
     [](const CommandServices& s, const Path& d, const CommandArgs& a) {
       return as_null(ls::save_profile(d, a.text("id"), a.text("data"), profile_vault(s, d)));
     }},
    {"profile_load", [](const CommandServices& s, const Path& d,
                        const CommandArgs&) { return as_text(ls::load_profiles(d, profile_vault(s, d))); }},
    {"ui_kv_set",
     [](const CommandServices&, const Path& d, const CommandArgs& a) {
       const auto value = a.opt_text("value");
       return as_null(
           ls::set_ui_kv(d, a.text("key"), value ? std::optional<std::string_view>(*value) : std::nullopt));
     }},
    {"ui_kv_get_all",
     [](const CommandServices&, const Path& d, const CommandArgs&) -> CommandResult {
       return base::Json(ls::load_ui_kv(d));
     }},
};

// blob_cached: one text per reference, the cached data URI or the empty text; with no data
// directory nothing is cached.
CommandResult blob_cached(const CommandServices& services, const CommandArgs& args) {
  const auto references = args.texts("references");
  auto dir = services.data_dir();
  if (!dir) return base::Json(std::vector<std::string>(references.size()));
  return ls::blob_cached(*dir, references);
}

}  // namespace store_bindings_detail

base::Status register_store_commands(Dispatcher& dispatcher, const CommandServices& services) {
  namespace d = store_bindings_detail;
  for (const d::Binding& b : d::kBindings) {
    if (auto done = dispatcher.register_sync(b.name, d::in_data_dir(services, b.body)); !done) return done;
  }
  return dispatcher.register_sync(
      "blob_cached", [services](const CommandArgs& args) { return d::blob_cached(services, args); });
}

}  // namespace app::ipc
