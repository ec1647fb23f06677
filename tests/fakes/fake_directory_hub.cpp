/*
 * Answers the node's name and directory methods from two in-memory lists, names and entities.
 * install() binds the methods to handlers that parse the command's params and work on the lists,
 * and those that return records wrap them in a successful CommandResult through ok_record.
 * Entities come in from seed() and registrations alike through keep(), which takes the lock
 * itself; record_of() takes none and relies on its caller holding it. Names are compared
 * lower-cased, so seeding, claiming and looking up each lower-case first.
 */
#include "fakes/fake_directory_hub.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "mesh/signed_payload.hpp"

namespace fakes {

namespace fake_directory_hub_detail {

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Upper-case letters fail here, so callers pass the text through lower() first: "Ann" is accepted
// as "ann", while "a b" and an empty name are refused.
bool valid_local(std::string_view local) {
  if (local.empty() || local.size() > 63) return false;
  return std::ranges::all_of(local, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// An empty string stands for "no usable key": a value that is not a string, bad hexadecimal, or
// any length but 32 bytes (64 digits). Callers test for empty and skip the entry.
std::string key_of_hex(const nlohmann::json& hex) {
  if (!hex.is_string()) return {};
  auto bytes = base::hex_decode(hex.get<std::string>());
  return bytes && bytes->size() == 32 ? std::string(base::as_text(*bytes)) : std::string();
}

FakeReply ok_record(const char* type_url, const google::protobuf::MessageLite& record) {
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url(type_url);
  result.mutable_result()->set_value(record.SerializeAsString());
  return FakeReply::with_result(std::move(result));
}

}  // namespace fake_directory_hub_detail

std::shared_ptr<FakeDirectoryHub> FakeDirectoryHub::install(FakeHomeNode& node, std::string domain) {
  auto hub = std::make_shared<FakeDirectoryHub>(node.node_id(), std::move(domain));
  // The handlers kept by the node hold only this weak pointer, so the caller has to keep the
  // returned hub. Once it is gone, the methods stay registered but are refused.
  std::weak_ptr<FakeDirectoryHub> weak = hub;
  // Wraps a member call in the handler form the node expects; the lock() inside keeps the hub
  // alive until the call has returned.
  const auto bind = [&node, weak](const char* method, auto member) {
    node.on(method, [weak, member](const mesh::Gram& frame, const mesh::Command& command) {
      auto self = weak.lock();
      if (!self) return FakeReply::refuse("node is shutting down");
      return member(*self, frame, command);
    });
  };
  using F = const mesh::Gram&;
  using C = const mesh::Command&;
  bind("name.claim", [](FakeDirectoryHub& h, F f, C c) { return h.claim(f, c); });
  bind("name.resolve", [](FakeDirectoryHub& h, F, C c) { return h.resolve(c, false); });
  bind("name.reverse", [](FakeDirectoryHub& h, F, C c) { return h.resolve(c, true); });
  bind("directory.register", [](FakeDirectoryHub& h, F f, C c) { return h.register_entity(f, c); });
  bind("directory.query", [](FakeDirectoryHub& h, F, C c) { return h.query(c); });
  return hub;
}

FakeDirectoryHub::FakeDirectoryHub(p2p::NodeId node_id, std::string domain)
    : node_id_(node_id), domain_(std::move(domain)) {}

void FakeDirectoryHub::seed(const nlohmann::json& seed) {
  using namespace fake_directory_hub_detail;
  if (seed.contains("entities") && seed["entities"].is_array()) {
    for (const auto& e : seed["entities"]) {
      mesh::Entity entity;
      entity.set_entity_id(key_of_hex(e.value("id", nlohmann::json())));
      if (entity.entity_id().empty()) continue;
      entity.set_kind(e.value("kind", "person"));
      entity.set_display_name(e.value("name", ""));
      // Held in a named variable because items() only refers to the object it walks; called on a
      // temporary, it could be left referring to a destroyed object during the loop.
      const nlohmann::json attributes = e.value("attributes", nlohmann::json::object());
      for (const auto& [key, value] : attributes.items()) {
        if (value.is_string()) mesh::put_entry(*entity.mutable_attributes(), key, value.get<std::string>());
      }
      mesh::PersonProfile profile;
      profile.set_bio(e.value("bio", ""));
      entity.mutable_profile()->set_type_url("quorvel.v1/person");
      entity.mutable_profile()->set_value(profile.SerializeAsString());
      // directory_lock must not be held here: keep() locks it, and a std::mutex cannot be locked
      // twice by one thread. The names below are pushed directly, so that loop takes the lock
      // itself.
      keep(std::move(entity));
    }
  }
  if (seed.contains("names") && seed["names"].is_array()) {
    std::lock_guard lock(directory_lock);
    for (const auto& n : seed["names"]) {
      // A missing domain falls back to the node's own; a missing local part becomes empty and is
      // then dropped by valid_local.
      Name name{lower(n.value("local", "")), lower(n.value("domain", domain_)),
                key_of_hex(n.value("id", nlohmann::json()))};
      const bool held = std::ranges::any_of(
          names_, [&](const Name& n) { return n.local == name.local && n.domain == name.domain; });
      if (valid_local(name.local) && !name.key.empty() && !held) names_.push_back(std::move(name));
    }
  }
}

nlohmann::json FakeDirectoryHub::names_json() const {
  std::lock_guard lock(directory_lock);
  nlohmann::json out = nlohmann::json::array();
  for (const Name& name : names_)
    out.push_back(
        {{"local", name.local}, {"domain", name.domain}, {"id", base::hex_encode(base::as_bytes(name.key))}});
  return out;
}

std::vector<mesh::Entity> FakeDirectoryHub::entities() const {
  std::lock_guard lock(directory_lock);
  return entities_;
}

// Call with directory_lock held, since it reads serial_. Names store no serial of their own: the
// record carries the counter as it stands when the answer is made, and the time of the answer as
// its issue time.
mesh::NameRecord FakeDirectoryHub::record_of(const Name& name) const {
  mesh::NameRecord record;
  record.set_local_part(name.local);
  record.set_domain(name.domain);
  record.set_client_pubkey(name.key);
  record.set_serial(serial_);
  record.set_issued_at(static_cast<std::uint64_t>(base::now_unix_millis()));
  record.set_ttl(86400);
  record.set_home_node(std::string(base::as_text(node_id_)));
  return record;
}

FakeReply FakeDirectoryHub::claim(const mesh::Gram& frame, const mesh::Command& command) {
  using namespace fake_directory_hub_detail;
  mesh::NameOp op;
  if (!op.ParseFromString(command.params().value())) return FakeReply::refuse("bad name op");
  const std::string local = lower(op.local_part());
  if (!valid_local(local)) return FakeReply::refuse("invalid name");
  std::lock_guard lock(directory_lock);
  auto it =
      std::ranges::find_if(names_, [&](const Name& n) { return n.local == local && n.domain == domain_; });
  // The holder may claim its own name again and gets a fresh record; nothing is added to the list.
  if (it != names_.end() && it->key != frame.sender()) return FakeReply::refuse("name_taken");
  // Raised after the refusals, so a refused claim leaves the counter alone, and before
  // record_of(), so the first successful claim is answered with serial 1.
  ++serial_;
  if (it != names_.end()) return ok_record("quorvel.v1.NameRecord", record_of(*it));
  names_.push_back(Name{local, domain_, frame.sender()});
  return ok_record("quorvel.v1.NameRecord", record_of(names_.back()));
}

FakeReply FakeDirectoryHub::resolve(const mesh::Command& command, bool by_key) {
  using namespace fake_directory_hub_detail;
  mesh::NameQuery query;
  if (!query.ParseFromString(command.params().value())) return FakeReply::refuse("bad name query");
  const std::string wanted = lower(query.name());
  mesh::NameList out;
  std::lock_guard lock(directory_lock);
  for (const Name& name : names_) {
    // By key, the stored bytes must equal the query's exactly; by name, the full "local@domain"
    // must match, so a bare local part finds nothing.
    const bool hit = by_key ? name.key == query.pubkey() : name.local + "@" + name.domain == wanted;
    if (hit) *out.add_records() = record_of(name);
  }
  // No match is still a success, with an empty list.
  return ok_record("quorvel.v1.NameList", out);
}

void FakeDirectoryHub::keep(mesh::Entity entity) {
  // Whatever home node the entity came with is overwritten by this one.
  entity.set_home_node(std::string(base::as_text(node_id_)));
  std::lock_guard lock(directory_lock);
  auto it = std::ranges::find_if(entities_,
                                 [&](const mesh::Entity& e) { return e.entity_id() == entity.entity_id(); });
  // Replacing in place keeps the entity's position, which query() relies on for its order of first
  // registration.
  if (it != entities_.end()) {
    *it = std::move(entity);
  } else {
    entities_.push_back(std::move(entity));
  }
}

FakeReply FakeDirectoryHub::register_entity(const mesh::Gram& frame, const mesh::Command& command) {
  mesh::Entity entity;
  if (!entity.ParseFromString(command.params().value())) return FakeReply::refuse("bad entity");
  // A caller registers only itself (an empty id is the caller: older tests send no entity).
  if (entity.entity_id().empty()) return FakeReply::ok();
  // The sender is compared before anything is stored, so one client cannot replace another's
  // entity.
  if (entity.entity_id() != frame.sender()) return FakeReply::refuse("not the entity's key");
  keep(std::move(entity));
  return FakeReply::ok();
}

FakeReply FakeDirectoryHub::query(const mesh::Command& command) {
  mesh::DirectoryQuery query;
  if (!query.ParseFromString(command.params().value())) return FakeReply::refuse("bad query");
  mesh::EntityList out;
  std::lock_guard lock(directory_lock);
  for (const mesh::Entity& e : entities_) {
    // An empty prefix matches every entity, so a query without one lists the whole directory.
    if (e.kind().starts_with(query.kind_prefix())) *out.add_entities() = e;
  }
  return fake_directory_hub_detail::ok_record("quorvel.v1.EntityList", out);
}

}  // namespace fakes
