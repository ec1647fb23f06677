/*
 * Binds the channel, read-mark, presence, group and invite commands to the social namespace.
 * Registration gathers the connection state, an application handle and a timeout into one bundle,
 * and each asynchronous command carries its own copy into its coroutine. The bodies unpack
 * arguments by key, await one social call and shape its result: a value, null for a plain success,
 * or the error. Nine group operations share a single body driven by a table, while parsing an
 * invite link runs synchronously without the connection.
 */
#include "app/ipc/social_bindings.hpp"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/connection/text_rules.hpp"
#include "app/ipc/connection_bindings.hpp"
#include "app/social/channel_commands.hpp"
#include "app/social/group_commands.hpp"
#include "app/social/invite_create.hpp"
#include "app/social/invite_link.hpp"
#include "app/social/node_queries.hpp"
#include "app/social/social_sends.hpp"

namespace app::ipc {
namespace social_bindings_detail {

namespace asio = boost::asio;

// Passed by value into every body, so a suspended command keeps the connection state alive through
// its own shared pointer. Bodies that wait for a reply use state and timeout; publishing, marking
// as read and setting presence pass the shared pointer and app instead, and no timeout.
struct Bound {
  std::shared_ptr<connection::ConnectionState> state;
  connection::AppHandle app;
  std::chrono::milliseconds timeout;
};

// For calls that report only success or failure: success becomes JSON null, and an error is passed
// on unchanged.
CommandResult null_answer(const base::Status& done) {
  if (!done) return std::unexpected(done.error());
  return base::Json(nullptr);
}

asio::awaitable<CommandResult> create_body(Bound b, CommandArgs a) {
  auto id =
      co_await social::channel_create(*b.state, a.text("name"), a.text("topic"), a.text("avatar"), b.timeout);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return base::Json(std::move(*id));
}

asio::awaitable<CommandResult> list_body(Bound b) {
  co_return co_await social::channel_list(*b.state, b.timeout);
}

asio::awaitable<CommandResult> sub_body(Bound b, CommandArgs a) {
  co_return null_answer(
      co_await social::channel_sub(*b.state, a.text("channelId"), a.text("name"), b.timeout));
}

asio::awaitable<CommandResult> unsub_body(Bound b, CommandArgs a) {
  co_return null_answer(co_await social::channel_unsub(*b.state, a.text("channelId"), b.timeout));
}

asio::awaitable<CommandResult> set_meta_body(Bound b, CommandArgs a) {
  // Filled by position: channel id, name, topic, avatar, cover. The cover alone is read as an
  // optional text, so it may be left out of the call.
  social::ChannelMeta meta{a.text("channelId"), a.text("name"), a.text("topic"), a.text("avatar"),
                           a.opt_text("cover")};
  co_return null_answer(co_await social::channel_set_meta(*b.state, std::move(meta), b.timeout));
}

// Hands over the shared pointer itself, where the bodies above pass a reference to the state, so
// the callee can hold its own share of it.
asio::awaitable<CommandResult> publish_body(Bound b, CommandArgs a) {
  co_return null_answer(
      co_await social::channel_publish(b.state, b.app, a.text("channelId"), a.text("body")));
}

asio::awaitable<CommandResult> read_mark_body(Bound b, CommandArgs a) {
  co_return null_answer(co_await social::read_mark(b.state, b.app, a.text("conv"), a.u64("readUpToMs")));
}

asio::awaitable<CommandResult> backfill_body(Bound b, CommandArgs a) {
  co_return co_await social::channel_backfill(*b.state, a.text("channelId"), a.gram_id("sinceSeq"),
                                              b.timeout);
}

asio::awaitable<CommandResult> presence_query_body(Bound b, CommandArgs a) {
  co_return co_await social::presence_query(*b.state, a.texts("ids"), b.timeout);
}

asio::awaitable<CommandResult> presence_body(Bound b, CommandArgs a) {
  co_return null_answer(co_await social::presence_set(b.state, b.app, a.text("status")));
}

asio::awaitable<CommandResult> group_list_body(Bound b) {
  co_return co_await social::group_list(*b.state, b.timeout);
}

asio::awaitable<CommandResult> group_create_body(Bound b, CommandArgs a) {
  auto id = co_await social::group_create(*b.state, a.text("name"), b.timeout);
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return base::Json(std::move(*id));
}

// The group commands that take arguments by key: the method and which of the arguments it names.
struct GroupCommand {
  const char* command;
  const char* method;
  // The three flags say which arguments are read from the call; groupId is read for every command
  // and has no flag. One left false means its argument is never looked up. Meta adds only topic
  // and avatar, so a row that also needs the name must set name too.
  bool target = false;
  bool name = false;
  bool meta = false;  // name, topic and avatar
};

// Flags follow in the order target, name, meta. group_kick sets the first and so reads groupId and
// target; group_rename skips it and reads groupId and name; group_set_meta sets the last two and
// reads groupId, name, topic and avatar.
constexpr GroupCommand kGroupCommands[] = {
    {"group_join", "group.join"},
    {"group_leave", "group.leave"},
    {"group_dissolve", "group.dissolve"},
    {"group_add", "group.add", true},
    {"group_kick", "group.kick", true},
    {"group_promote", "group.promote", true},
    {"group_demote", "group.demote", true},
    {"group_rename", "group.rename", false, true},
    {"group_set_meta", "group.set_meta", false, true, true},
};

// The table row comes by value; its two pointers refer to string literals, so the copy stays valid
// however long the call takes. Fields of args that no flag selects keep their defaults.
asio::awaitable<CommandResult> group_op_body(Bound b, GroupCommand c, CommandArgs a) {
  social::GroupOpArgs args;
  args.group_id = a.text("groupId");
  if (c.target) args.target = a.text("target");
  if (c.name) args.name = a.text("name");
  if (c.meta) {
    args.topic = a.text("topic");
    args.avatar = a.text("avatar");
  }
  co_return null_answer(co_await social::group_op(*b.state, c.method, std::move(args), b.timeout));
}

// Both groupId and channelId are optional here and are passed on as they came; this body does not
// choose between them. On success the answer is the link itself.
asio::awaitable<CommandResult> invite_create_body(Bound b, CommandArgs a) {
  auto link = co_await social::invite_create(*b.state, a.opt_text("groupId"), a.opt_text("channelId"),
                                             a.u64("ttlSecs"), b.timeout);
  if (!link) co_return std::unexpected(std::move(link.error()));
  co_return base::Json(std::move(*link));
}

}  // namespace social_bindings_detail

base::Status register_social_commands(Dispatcher& dispatcher, const SocialServices& social) {
  namespace d = social_bindings_detail;
  // Built once, so the commands share one connection state and start from the same application
  // handle. The connection pointer is copied now: replacing it in the application state later
  // would not reach these commands.
  const d::Bound b{social.services.state.connection, connection_app_handle(social.services),
                   social.channel_timeout};
  const std::pair<const char*, AsyncBody> bodies[] = {
      {"channel_create", [b](CommandArgs a) { return d::create_body(b, std::move(a)); }},
      {"channel_list", [b](CommandArgs) { return d::list_body(b); }},
      {"channel_sub", [b](CommandArgs a) { return d::sub_body(b, std::move(a)); }},
      {"channel_unsub", [b](CommandArgs a) { return d::unsub_body(b, std::move(a)); }},
      {"channel_set_meta", [b](CommandArgs a) { return d::set_meta_body(b, std::move(a)); }},
      {"channel_publish", [b](CommandArgs a) { return d::publish_body(b, std::move(a)); }},
      {"read_mark", [b](CommandArgs a) { return d::read_mark_body(b, std::move(a)); }},
      {"presence_set", [b](CommandArgs a) { return d::presence_body(b, std::move(a)); }},
      {"channel_backfill", [b](CommandArgs a) { return d::backfill_body(b, std::move(a)); }},
      {"presence_query", [b](CommandArgs a) { return d::presence_query_body(b, std::move(a)); }},
      {"group_list", [b](CommandArgs) { return d::group_list_body(b); }},
      {"group_create", [b](CommandArgs a) { return d::group_create_body(b, std::move(a)); }},
      {"invite_create", [b](CommandArgs a) { return d::invite_create_body(b, std::move(a)); }},
  };
  // The table comes first, then the group commands, then invite_parse. The first failure ends
  // registration, and what was registered before it stays.
  for (const auto& [name, body] : bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  for (const d::GroupCommand& c : d::kGroupCommands) {
    // Capturing c copies the row, although the loop variable is a reference. The lambda is not a
    // coroutine; it passes copies of b and c into group_op_body, whose frame then owns them.
    auto done = dispatcher.register_async(
        c.command, [b, c](CommandArgs a) { return d::group_op_body(b, c, std::move(a)); });
    if (!done) return done;
  }
  // The clock is read inside the lambda, so each link is judged against the time of its own call,
  // not the time of registration.
  return dispatcher.register_sync("invite_parse", [](const CommandArgs& a) -> CommandResult {
    return social::parse_invite_link(a.text("link"), connection::now_ms());
  });
}

}  // namespace app::ipc
