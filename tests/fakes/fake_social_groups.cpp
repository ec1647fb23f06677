// The fake home node's groups, rosters and invites (see fake_social_hub.hpp).
#include <algorithm>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "crypto/random.hpp"
#include "fakes/fake_social_hub.hpp"
#include "mesh/signed_payload.hpp"

namespace fakes {

namespace fake_social_groups_detail {

// Copies the sender only when it has the length of a NodeId; otherwise the id stays all zeros.
p2p::NodeId caller_of(const mesh::Gram& frame) {
  p2p::NodeId id{};
  if (frame.sender().size() == id.size()) std::copy(frame.sender().begin(), frame.sender().end(), id.begin());
  return id;
}

bool listed(const google::protobuf::RepeatedPtrField<std::string>& keys, const std::string& key) {
  return std::ranges::find(keys, key) != keys.end();
}

// Removing one match is enough, because add_once() lets no key into a list twice.
void drop(google::protobuf::RepeatedPtrField<std::string>& keys, const std::string& key) {
  auto it = std::ranges::find(keys, key);
  if (it != keys.end()) keys.erase(it);
}

void add_once(google::protobuf::RepeatedPtrField<std::string>& keys, const std::string& key) {
  if (!listed(keys, key)) *keys.Add() = key;
}

// Gives 32 raw bytes for 64 hex digits and an empty string for anything else, JSON null included,
// so callers can test the result by its length.
std::string key_bytes(const nlohmann::json& hex) {
  if (!hex.is_string()) return {};
  auto bytes = base::hex_decode(hex.get<std::string>());
  return bytes && bytes->size() == 32 ? std::string(base::as_text(*bytes)) : std::string();
}

FakeReply ok_text(std::string text) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url("text/plain");
  result.mutable_result()->set_value(std::move(text));
  return FakeReply::with_result(std::move(result));
}

FakeReply ok_record(std::string type_url, const google::protobuf::MessageLite& record) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url(std::move(type_url));
  result.mutable_result()->set_value(record.SerializeAsString());
  return FakeReply::with_result(std::move(result));
}

}  // namespace fake_social_groups_detail

void FakeSocialHub::install_groups(FakeHomeNode& node, const std::weak_ptr<FakeSocialHub>& weak) {
  // The stored handlers hold the hub weakly, so they do not keep it alive; a successful lock()
  // then keeps it for the length of the call. `node` is captured by reference, which is enough
  // because `bind` is used only while this function runs.
  const auto bind = [&node, weak](const char* method, auto member) {
    node.on(method, [weak, member](const mesh::Gram& frame, const mesh::Command& command) {
      auto self = weak.lock();
      if (!self) return FakeReply::refuse("node is shutting down");
      return member(*self, frame, command);
    });
  };
  using F = const mesh::Gram&;
  using C = const mesh::Command&;
  bind("group.list", [](FakeSocialHub& h, F f, C) { return h.group_list(f); });
  // All ten go to group_op(), which tells them apart by the method name. Its last branch takes
  // every name not tested before, so a method added here without a branch of its own would act as
  // a rename.
  for (const char* method :
       {"group.create", "group.join", "group.leave", "group.dissolve", "group.add", "group.kick",
        "group.promote", "group.demote", "group.rename", "group.set_meta"}) {
    bind(method, [](FakeSocialHub& h, F f, C c) { return h.group_op(f, c); });
  }
  for (const char* method : {"roster.add", "roster.update", "roster.remove", "roster.list"}) {
    bind(method, [](FakeSocialHub& h, F f, C c) { return h.roster(f, c); });
  }
  bind("invite.create", [](FakeSocialHub& h, F, C c) { return h.invite_create(c); });
}

std::vector<mesh::Group> FakeSocialHub::groups() const {
  std::lock_guard lock(hub_lock);
  return groups_;
}

// Adds to what the hub already holds, under one lock for all three sections. Sections that are
// missing or of the wrong JSON type are passed over, and so are groups, channels and presence
// entries whose id is not 32 bytes.
void FakeSocialHub::seed(const nlohmann::json& seed) {
  using namespace fake_social_groups_detail;
  std::lock_guard lock(hub_lock);
  if (seed.contains("groups") && seed["groups"].is_array()) {
    for (const auto& g : seed["groups"]) {
      mesh::Group group;
      group.set_group_id(key_bytes(g.value("id", nlohmann::json())));
      group.set_name(g.value("name", ""));
      group.set_owner(key_bytes(g.value("owner", nlohmann::json())));
      group.set_topic(g.value("topic", ""));
      group.set_home_node(std::string(base::as_text(node_id_)));
      for (const auto& m : g.value("members", nlohmann::json::array()))
        add_once(*group.mutable_members(), key_bytes(m));
      for (const auto& m : g.value("admins", nlohmann::json::array()))
        add_once(*group.mutable_admins(), key_bytes(m));
      if (group.group_id().size() != 32) continue;
      // From here on group_list() takes callers into this group as members.
      if (g.value("everyone", false)) open_groups_.push_back(group.group_id());
      groups_.push_back(std::move(group));
    }
  }
  if (seed.contains("channels") && seed["channels"].is_array()) {
    for (const auto& c : seed["channels"]) {
      ChannelState state;
      state.record.set_channel_id(key_bytes(c.value("id", nlohmann::json())));
      state.record.set_name(c.value("name", ""));
      state.record.set_owner(key_bytes(c.value("owner", nlohmann::json())));
      state.record.set_topic(c.value("topic", ""));
      state.record.set_home_node(std::string(base::as_text(node_id_)));
      state.record.set_pub_policy(mesh::PubPolicy::OWNER_ONLY);
      state.everyone = c.value("everyone", false);
      for (const auto& body : c.value("posts", nlohmann::json::array())) {
        if (!body.is_string()) continue;
        mesh::ChannelMsg msg;
        msg.set_channel_id(state.record.channel_id());
        msg.set_sender(state.record.owner());
        // The log grows by one per post, so seq runs 1, 2, 3. An entry that is not a string uses
        // up no number: "a", 5, "b" gives "a" seq 1 and "b" seq 2.
        msg.set_seq(state.log.size() + 1);
        msg.set_ts(static_cast<std::uint64_t>(base::now_unix_millis()));
        msg.set_body(body.get<std::string>());
        state.log.push_back(std::move(msg));
      }
      if (state.record.channel_id().size() == 32) channels_.push_back(std::move(state));
    }
  }
  if (seed.contains("presence") && seed["presence"].is_object()) {
    for (const auto& [id, word] : seed["presence"].items()) {
      auto bytes = base::hex_decode(id);
      if (!bytes || bytes->size() != 32 || !word.is_string()) continue;
      p2p::NodeId key{};
      std::copy(bytes->begin(), bytes->end(), key.begin());
      presence_[key] = word.get<std::string>();
    }
  }
}

FakeReply FakeSocialHub::group_list(const mesh::Gram& frame) {
  using namespace fake_social_groups_detail;
  mesh::GroupList out;
  std::lock_guard lock(hub_lock);
  for (mesh::Group& g : groups_) {
    const bool open = std::ranges::find(open_groups_, g.group_id()) != open_groups_.end();
    // Remembers that this caller was taken into this group, so someone who then leaves or is
    // kicked is not added again by the next listing. Group ids here have 32 bytes, so two
    // different pairs cannot run together into the same key.
    const std::string once = g.group_id() + frame.sender();
    if (open && std::ranges::find(taken_in_, once) == taken_in_.end()) {
      taken_in_.push_back(once);
      add_once(*g.mutable_members(), frame.sender());
    }
    // The owner is tested apart from the members because a seeded group need not list its owner
    // among them.
    if (g.owner() == frame.sender() || listed(g.members(), frame.sender())) *out.add_groups() = g;
  }
  return ok_record("quorvel.v1.GroupList", out);
}

FakeReply FakeSocialHub::group_op(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_groups_detail;
  mesh::GroupOp op;
  if (!op.ParseFromString(command.params().value()) || op.group_id().size() != 32) {
    return FakeReply::refuse("bad group op");
  }
  const std::string& method = command.method();
  const std::string& caller = frame.sender();
  std::lock_guard lock(hub_lock);
  auto it =
      std::ranges::find_if(groups_, [&](const mesh::Group& g) { return g.group_id() == op.group_id(); });
  // Handled before the lookup is tested, since creating needs the group to be absent and the other
  // methods need it present.
  if (method == "group.create") {
    if (it != groups_.end()) return FakeReply::refuse("group exists");
    mesh::Group group;
    group.set_group_id(op.group_id());
    group.set_name(op.name());
    // The creator becomes owner and first member but is not put in the admins; `admin` below is
    // true for an owner anyway.
    group.set_owner(caller);
    *group.add_members() = caller;
    group.set_home_node(std::string(base::as_text(node_id_)));
    group.set_updated_at(static_cast<std::uint64_t>(base::now_unix_millis()));
    groups_.push_back(std::move(group));
    return FakeReply::ok();
  }
  if (it == groups_.end()) return FakeReply::refuse("no such group");
  mesh::Group& group = *it;
  const bool owner = group.owner() == caller;
  const bool admin = owner || listed(group.admins(), caller);
  const std::string& target = op.member();
  if (method == "group.join") {
    add_once(*group.mutable_members(), caller);
  } else if (method == "group.leave") {
    if (owner) return FakeReply::refuse("the owner cannot leave");
    // Leaves both lists, so that someone who joins again later does not come back as an admin.
    drop(*group.mutable_members(), caller);
    drop(*group.mutable_admins(), caller);
  } else if (method == "group.dissolve") {
    if (!owner) return FakeReply::refuse("not the owner");
    // `group` refers into the vector and must not be touched after the erase, hence the return
    // ahead of the updated_at line.
    groups_.erase(it);
    return FakeReply::ok();
  } else if (method == "group.add" || method == "group.kick") {
    if (!admin) return FakeReply::refuse("not an admin");
    if (target.size() != 32) return FakeReply::refuse("bad member");
    if (method == "group.add") {
      add_once(*group.mutable_members(), target);
    } else {
      // An admin may remove another admin, but the owner stays, as in group.leave.
      if (target == group.owner()) return FakeReply::refuse("the owner cannot be kicked");
      drop(*group.mutable_members(), target);
      drop(*group.mutable_admins(), target);
    }
  } else if (method == "group.promote" || method == "group.demote") {
    if (!owner) return FakeReply::refuse("not the owner");
    if (method == "group.promote") {
      // New admins are drawn from the members. Demoting someone who is no admin succeeds and
      // changes no list.
      if (!listed(group.members(), target)) return FakeReply::refuse("not a member");
      add_once(*group.mutable_admins(), target);
    } else {
      drop(*group.mutable_admins(), target);
    }
  } else {  // group.rename, group.set_meta
    if (!admin) return FakeReply::refuse("not an admin");
    // An empty name keeps the old one, but set_meta writes topic and avatar as they come: sending
    // only a topic clears the avatar.
    if (!op.name().empty()) group.set_name(op.name());
    if (method == "group.set_meta") {
      group.set_topic(op.topic());
      group.set_avatar_url(op.avatar());
    }
  }
  group.set_updated_at(static_cast<std::uint64_t>(base::now_unix_millis()));
  return FakeReply::ok();
}

void FakeSocialHub::answer_next_roster_with(std::string text) {
  std::lock_guard lock(hub_lock);
  next_roster_answer_ = std::move(text);
}

FakeReply FakeSocialHub::roster(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_social_groups_detail;
  // With exceptions off, malformed JSON comes back as a discarded value, which is no object and is
  // refused below.
  const nlohmann::json params = nlohmann::json::parse(command.params().value(), nullptr, false);
  if (!params.is_object()) return FakeReply::refuse("bad roster params");
  const std::string& method = command.method();
  std::lock_guard lock(hub_lock);
  // Each caller id has a roster of its own, created empty on first use, even by roster.list.
  auto& entries = rosters_[caller_of(frame)];
  const auto answer_or = [this](const nlohmann::json& entry) {
    // The scripted text replaces the answer of one add or update, while the entry itself is stored
    // as usual. It stays pending through roster.list, roster.remove and refusals. The reset is
    // needed because an optional still holds a value after its content is moved out.
    std::string text = next_roster_answer_ ? std::move(*next_roster_answer_) : entry.dump();
    next_roster_answer_.reset();
    return text;
  };
  if (method == "roster.list") {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [id, entry] : entries) out.push_back(entry);
    return ok_text(out.dump());
  }
  const std::string id = params.value("id", "");
  if (key_bytes(id).empty()) return FakeReply::refuse("bad id");
  auto it = std::ranges::find_if(entries, [&](const auto& e) { return e.first == id; });
  if (method == "roster.remove") {
    // Removing an id that is not in the roster also answers ok.
    if (it != entries.end()) entries.erase(it);
    return FakeReply::ok();
  }
  if (method == "roster.add") {
    nlohmann::json entry = nlohmann::json::object();
    // Fields left out become "". Adding an id again replaces the whole entry, with a new addedAt,
    // in its old place in the list.
    for (const char* key : {"id", "kind", "name", "handle", "remark"}) entry[key] = params.value(key, "");
    entry["addedAt"] = base::now_unix_millis();
    if (it != entries.end()) {
      it->second = entry;
    } else {
      entries.emplace_back(id, entry);
    }
    return ok_text(answer_or(entry));
  }
  if (it == entries.end()) return FakeReply::refuse("not in roster");
  for (const char* key : {"name", "handle", "remark"}) {
    // Changes only fields sent as strings: a request with just a remark keeps name and handle. The
    // entry's id, kind and addedAt are not changed by an update.
    if (params.contains(key) && params[key].is_string()) it->second[key] = params[key];
  }
  return ok_text(answer_or(it->second));
}

FakeReply FakeSocialHub::invite_create(const mesh::Command& command) {
  using namespace fake_social_groups_detail;
  mesh::Invite invite;
  if (!invite.ParseFromString(command.params().value())) return FakeReply::refuse("bad invite");
  const std::string self(base::as_text(node_id_));
  // Whatever the client sent as seed node, issuer, nonce or signature is overwritten; the other
  // fields stay as parsed. The first three are set before encode_invite_payload() runs, so the
  // payload to sign is built from their final values.
  invite.set_seed_node(self);
  invite.set_issuer(self);
  const base::Bytes nonce = crypto::random_bytes(16);
  invite.set_nonce(std::string(base::as_text(nonce)));
  // The node is needed for its signature, and the hub holds it weakly, so it may be gone by now.
  auto node = node_.lock();
  if (!node) return FakeReply::refuse("node is shutting down");
  const crypto::Ed25519Signature sig = node->sign(mesh::encode_invite_payload(invite));
  invite.set_sig(std::string(base::as_text(sig)));
  return ok_record("quorvel.v1.Invite", invite);
}

}  // namespace fakes
