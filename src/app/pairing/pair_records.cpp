/*
 * Maps the pairing messages to and from JSON. Each json_spec overload lists a record's members
 * once, and the encoders and decoders work from those lists, so a member added to a struct stays
 * out of the JSON until its spec names it. The ticket is the exception: it has no spec and is
 * written and read by hand, as a request's members with one more beside them. decode_ticket
 * therefore splits the object and passes the request's share to the ordinary request reader.
 */
#include "app/pairing/pair_records.hpp"

#include "base/json_record.hpp"
#include "base/json_release.hpp"

namespace app::pairing {

namespace json = base::json;

// The function-local static is built on the first call, and the returned reference stays valid
// afterwards. Whether dk is usable is not settled here; check_and_register parses it, and only for
// version 2.
const json::RecordSpec& json_spec(std::type_identity<Request>) {
  static const json::RecordSpec spec =
      json::record<Request>("Request", {
                                           json::field("v", &Request::v),
                                           json::field("rid", &Request::rid),
                                           json::field("xpk", &Request::xpk),
                                           json::field("device", &Request::device).defaulted(),
                                           json::field("name", &Request::name).defaulted(),
                                           json::field("ts", &Request::ts),
                                           json::field("dk", &Request::dk).defaulted(),
                                       });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<Offer>) {
  static const json::RecordSpec spec = json::record<Offer>("Offer", {
                                                                        json::field("v", &Offer::v),
                                                                        json::field("rid", &Offer::rid),
                                                                        json::field("xpk", &Offer::xpk),
                                                                    });
  return spec;
}

// The record is called "Grant" here although the struct is PairGrant.
const json::RecordSpec& json_spec(std::type_identity<PairGrant>) {
  static const json::RecordSpec spec =
      json::record<PairGrant>("Grant", {
                                           json::field("v", &PairGrant::v),
                                           json::field("rid", &PairGrant::rid),
                                           json::field("ct", &PairGrant::ct),
                                       });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<Deny>) {
  static const json::RecordSpec spec = json::record<Deny>("Deny", {
                                                                      json::field("v", &Deny::v),
                                                                      json::field("rid", &Deny::rid),
                                                                  });
  return spec;
}

// A grant without admin rights leaves the seed empty, and the member is then omitted from the
// JSON.
const json::RecordSpec& json_spec(std::type_identity<GrantBody>) {
  static const json::RecordSpec spec =
      json::record<GrantBody>("GrantBody", {
                                               json::field("cert", &GrantBody::cert),
                                               json::field("seed", &GrantBody::seed).omit_if_default(),
                                           });
  return spec;
}

std::string encode_request(const Request& request) { return json::encode(request); }

// The request's members are written straight into the ticket's own object rather than nested,
// giving the shape {"v":2,"rid":"...",...,"eph":"..."}. Using the request's spec keeps the two
// forms in step when a member is added.
std::string encode_ticket(const Ticket& ticket) {
  std::string out;
  base::JsonWriter writer(out);
  writer.begin_object();
  json::write_record_members(writer, json_spec(std::type_identity<Request>{}), &ticket.request);
  writer.key("eph");
  writer.string(ticket.eph);
  writer.end_object();
  return out;
}

std::string encode_offer(const Offer& offer) { return json::encode(offer); }
std::string encode_pair_grant(const PairGrant& grant) { return json::encode(grant); }
std::string encode_deny(const Deny& deny) { return json::encode(deny); }
std::string encode_grant_body(const GrantBody& body) { return json::encode(body); }

base::JsonResult<Request> decode_request(base::ByteView bytes) { return json::parse_bytes<Request>(bytes); }

// The ticket is read whole first: "eph" is its own member, and every other member, repeated keys
// included, is handed in its order to the request's reader.
base::JsonResult<Ticket> decode_ticket(base::ByteView bytes) {
  base::JsonReader reader(bytes);
  const int next = reader.peek_value();
  if (next < 0) return std::unexpected(reader.take_error());
  // Anything but an object is refused before its content is read, which also lets the loop below
  // take the object pointer without a null check.
  if (next != '{') {
    reader.fail_invalid_type("struct Ticket");
    return std::unexpected(reader.take_error());
  }
  // The ticket's content and the members handed on go without allocating however the read ends.
  base::Json content;
  // Declared after the value it guards, so it runs before that value is destroyed, on the early
  // returns too. The guard for rest follows the same order.
  base::ReleaseJsonOnExit release_content(content);
  if (!reader.read_content(content)) return std::unexpected(reader.take_error());
  // Text after the closing brace is refused before the members are looked at.
  if (!reader.finish()) return std::unexpected(reader.take_error());

  Ticket ticket;
  bool have_eph = false;
  base::Json rest = base::Json::object();
  base::ReleaseJsonOnExit release_rest(rest);
  for (auto& [key, value] : *content.get_ptr<base::Json::object_t*>()) {
    if (key != "eph") {
      // The key is copied before the value moves: a copy that fails leaves the value in `content`.
      std::string name(key);
      // Members are appended, not assigned by key, so a repeated "rid" reaches the request's
      // reader as two members instead of silently becoming one.
      json::append_member(rest, std::move(name), std::move(value));
      continue;
    }
    // The request's spec does not know this member, so its repeats have to be caught here:
    // {"eph":"a","eph":"b"} fails at the second one.
    if (have_eph) return std::unexpected(base::JsonError::duplicate_field("eph"));
    if (!value.is_string()) {
      return std::unexpected(base::JsonError::invalid_type(json::found_text(value), "a string"));
    }
    ticket.eph = value.get<std::string>();
    have_eph = true;
  }
  // Tested before the request is decoded, so a ticket lacking both "eph" and "rid" reports the
  // missing "eph".
  if (!have_eph) return std::unexpected(base::JsonError::missing_field("eph"));
  auto request = json::decode_content<Request>(rest);
  if (!request) return std::unexpected(std::move(request.error()));
  ticket.request = std::move(*request);
  return ticket;
}

// The remaining messages have no members outside their specs, so the general parser reads them
// directly.
base::JsonResult<Offer> decode_offer(base::ByteView bytes) { return json::parse_bytes<Offer>(bytes); }
base::JsonResult<PairGrant> decode_pair_grant(base::ByteView bytes) {
  return json::parse_bytes<PairGrant>(bytes);
}
base::JsonResult<Deny> decode_deny(base::ByteView bytes) { return json::parse_bytes<Deny>(bytes); }
base::JsonResult<GrantBody> decode_grant_body(base::ByteView bytes) {
  return json::parse_bytes<GrantBody>(bytes);
}

}  // namespace app::pairing
