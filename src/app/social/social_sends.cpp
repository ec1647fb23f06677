#include "app/social/social_sends.hpp"

#include "app/connection/send_to_command.hpp"
#include "app/connection/text_rules.hpp"
#include "app/social/node_queries.hpp"
#include "base/clock.hpp"
#include "mesh_client/session_rpc.hpp"

#include <algorithm>

namespace app::social {

namespace social_sends_detail {

using Client = std::shared_ptr<mesh_client::MeshClient>;

// A call of the node as an attempt of the send rule: 0 on success.
boost::asio::awaitable<base::Result<std::uint64_t>> as_attempt(
    boost::asio::awaitable<mesh_client::CallResult<void>> call) {
  auto done = co_await std::move(call);
  if (!done) co_return std::unexpected(mesh_client::call_error_text(done.error()));
  co_return std::uint64_t{0};
}

boost::asio::awaitable<base::Result<std::uint64_t>> publish_once(Client client, p2p::NodeId channel,
                                                                 std::string body) {
  co_return co_await as_attempt(mesh_client::rpc_channel_publish(*client, channel, body));
}

boost::asio::awaitable<base::Result<std::uint64_t>> mark_once(Client client, p2p::NodeId conversation,
                                                              std::uint64_t read_up_to_ms) {
  co_return co_await as_attempt(mesh_client::rpc_read_mark(*client, conversation, read_up_to_ms));
}

boost::asio::awaitable<base::Result<std::uint64_t>> presence_once(Client client, std::string status) {
  co_return co_await as_attempt(mesh_client::rpc_presence_set(*client, status));
}

connection::SendAttempt publish_attempt(p2p::NodeId channel, std::string body) {
  return [channel, body = std::move(body)](Client client) {
    return publish_once(std::move(client), channel, body);
  };
}

// A post's time on the node's clock may be behind the publisher's start by this much.
constexpr std::int64_t kClockSlackMs = 10000;
// Pages of a channel read at most while a publish looks for its first attempt.
constexpr int kLookPages = 64;

// Where a publish whose answer was lost looks for its first attempt on the node: a post of the
// publisher's own identity with exactly its body, after `since` (the newest seq known before the
// first attempt, 0 when none) and no older than `from_ms`.
struct Lookout {
  std::shared_ptr<connection::ChannelPosts> posts;
  std::uint64_t ticket = 0;
  p2p::NodeId channel{};
  std::string body;
  std::uint64_t since = 0;
  std::int64_t from_ms = 0;
  std::chrono::milliseconds timeout{0};
};

bool is_id(const std::string& bytes, const p2p::NodeId& id) {
  return bytes.size() == id.size() &&
         std::equal(id.begin(), id.end(), bytes.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

// The seq of the first attempt's post when the node holds it. Posts of the same body that other
// publishes of this process made meanwhile may be there too: only a post beyond as many as those
// is this publish's, so that a text posted twice is never taken for one post sent again.
boost::asio::awaitable<std::optional<std::uint64_t>> find_landed(Client client,
                                                                 std::shared_ptr<const Lookout> look) {
  // Those already seen at or below the seq known before the first attempt are not among the posts
  // looked at.
  const std::int64_t window = look->from_ms - kClockSlackMs;
  const std::size_t running = look->posts->others_like(look->ticket, window);
  const std::size_t seen = look->posts->own_seen(look->channel, look->body, look->since, window);
  const std::size_t others = running - std::min(running, seen);
  std::vector<std::uint64_t> found;
  std::uint64_t since = look->since;
  for (int page = 0; page < kLookPages; ++page) {
    auto log = co_await channel_log_page(*client, look->channel, since, look->timeout);
    if (!log) co_return std::nullopt;
    std::uint64_t last = since;
    for (const mesh::ChannelMsg& msg : log->msgs()) {
      last = std::max(last, msg.seq());
      if (msg.seq() <= look->since || static_cast<std::int64_t>(msg.ts()) < look->from_ms ||
          msg.body() != look->body)
        continue;
      if (is_id(msg.sender(), client->self_id)) found.push_back(msg.seq());
    }
    if (found.size() > others) co_return found.back();
    if (!log->more() || last == since) break;
    since = last;
  }
  co_return std::nullopt;
}

connection::LandedCheck landed_check(std::shared_ptr<const Lookout> look) {
  return [look = std::move(look)](Client client) { return find_landed(std::move(client), look); };
}

// Ends a publish's entry in the channels' publishes when the publish ends, however it ends.
struct PublishEntry {
  std::shared_ptr<connection::ChannelPosts> posts;
  std::uint64_t ticket = 0;
  PublishEntry(std::shared_ptr<connection::ChannelPosts> p, std::uint64_t t)
      : posts(std::move(p)), ticket(t) {}
  PublishEntry(const PublishEntry&) = delete;
  PublishEntry& operator=(const PublishEntry&) = delete;
  ~PublishEntry() { posts->end(ticket, base::now_unix_millis()); }
};

connection::SendAttempt mark_attempt(p2p::NodeId conversation, std::uint64_t read_up_to_ms) {
  return [conversation, read_up_to_ms](Client client) {
    return mark_once(std::move(client), conversation, read_up_to_ms);
  };
}

connection::SendAttempt presence_attempt(std::string word) {
  return [word = std::move(word)](Client client) { return presence_once(std::move(client), word); };
}

boost::asio::awaitable<base::Status> run(std::shared_ptr<connection::ConnectionState> state, AppHandle app,
                                         connection::SendAttempt attempt,
                                         connection::LandedCheck landed = nullptr) {
  auto done = co_await connection::run_send_rule(std::move(state), std::move(app), std::move(attempt),
                                                 std::move(landed));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return base::Status{};
}

}  // namespace social_sends_detail

boost::asio::awaitable<base::Status> channel_publish(std::shared_ptr<connection::ConnectionState> state,
                                                     AppHandle app, std::string channel_id,
                                                     std::string body) {
  using namespace social_sends_detail;
  auto channel = connection::parse_entity_id(channel_id);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  // The first attempt may reach the node and lose only its answer (the node stalled): the retry
  // after the reconnect is then made only when the node does not hold the post.
  const std::shared_ptr<connection::ChannelPosts> posts = state->channel_posts;
  const std::int64_t started = base::now_unix_millis();
  const PublishEntry entry{posts, posts->begin(*channel, body, started)};
  auto look = std::make_shared<const Lookout>(Lookout{posts, entry.ticket, *channel, body,
                                                      posts->newest(*channel).value_or(0),
                                                      started - kClockSlackMs, state->timings.send_deadline});
  co_return co_await run(std::move(state), std::move(app), publish_attempt(*channel, std::move(body)),
                         landed_check(std::move(look)));
}

boost::asio::awaitable<base::Status> read_mark(std::shared_ptr<connection::ConnectionState> state,
                                               AppHandle app, std::string conversation,
                                               std::uint64_t read_up_to_ms) {
  using namespace social_sends_detail;
  auto conv = connection::parse_entity_id(conversation);
  if (!conv) co_return std::unexpected(std::move(conv.error()));
  co_return co_await run(std::move(state), std::move(app), mark_attempt(*conv, read_up_to_ms));
}

boost::asio::awaitable<base::Status> presence_set(std::shared_ptr<connection::ConnectionState> state,
                                                  AppHandle app, std::string status) {
  using namespace social_sends_detail;
  co_return co_await run(std::move(state), std::move(app),
                         presence_attempt(std::string(connection::trim_unicode(status))));
}

std::vector<p2p::NodeId> collect_entity_ids(const std::vector<std::string>& texts) {
  std::vector<p2p::NodeId> keys;
  for (const std::string& text : texts) {
    auto key = connection::parse_entity_id(text);
    if (!key) continue;
    if (keys.empty()) keys.reserve(4);
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace app::social
