/*
 * Receives DNS questions over UDP one at a time, looks the name up in a table and sends back a
 * packet built from the question's own bytes. The server object and the serve() coroutine share
 * one State, so tests can fill the table and read the counter while the loop runs. start() binds
 * the socket before it launches the loop, so the address is known once it returns. The loop ends
 * when receiving fails, which is how stop() ends it.
 */
#include "fakes/fake_dns_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace fakes {

namespace asio = boost::asio;
using asio::ip::udp;

// Held by both the server object and the running serve() coroutine, so the socket outlives
// whichever lets go first.
struct FakeDnsServer::State {
  explicit State(asio::any_io_executor executor) : socket(std::move(executor)) {}
  udp::socket socket;
  std::uint16_t port = 0;
  mutable std::mutex state_lock;  // guards txt and queries
  std::map<std::string, std::vector<std::string>> txt;
  std::size_t queries = 0;
};

namespace fake_dns_server_detail {

constexpr std::uint16_t kTypeTxt = 16;
constexpr std::size_t kHeader = 12;

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset after the question
};

// Reads the first question after the 12-byte header. For "a.b" the labels start at 12 and 14, the
// closing zero is at 16, type and class take 17 to 20, and end is 21. The shortest packet accepted
// is 17 bytes: header, a zero byte for the root name, type and class.
std::optional<Question> read_question(const std::vector<std::uint8_t>& q, std::size_t length) {
  if (length < kHeader + 5) return std::nullopt;
  Question out;
  std::size_t at = kHeader;
  while (at < length && q[at] != 0) {
    const std::size_t label = q[at];
    // Lengths above 63 include compression pointers, which are not followed. The second test makes
    // sure the byte after the label, read next as a length, is still inside the packet.
    if (label > 63 || at + 1 + label >= length) return std::nullopt;
    if (!out.name.empty()) out.name.push_back('.');
    out.name.append(reinterpret_cast<const char*>(&q[at + 1]), label);
    at += 1 + label;
  }
  if (at + 5 > length) return std::nullopt;
  out.type = static_cast<std::uint16_t>((q[at + 1] << 8) | q[at + 2]);
  out.end = at + 5;
  out.name = lower(out.name);
  return out;
}

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& q, const Question& question,
                                 const std::vector<std::string>* texts) {
  // Copying up to the end of the question brings the query's ID along, which the client needs to
  // match the reply. Anything after the question is left out, so the authority and additional
  // counts are zeroed below.
  std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question.end));
  const bool found = texts != nullptr;
  const bool txt = question.type == kTypeTxt;
  out[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x01) | 0x04);  // response, authoritative, RD copied
  out[3] = static_cast<std::uint8_t>(0x80 | (found ? 0 : 3));       // RA; NXDOMAIN when unknown
  // A known name asked for another type gets a success reply without answers, not NXDOMAIN.
  const std::size_t answers = found && txt ? texts->size() : 0;
  out[4] = 0;
  out[5] = 1;
  out[6] = static_cast<std::uint8_t>(answers >> 8);
  out[7] = static_cast<std::uint8_t>(answers & 0xff);
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  for (std::size_t i = 0; i < answers; ++i) {
    const std::string& text = (*texts)[i];
    std::vector<std::uint8_t> rdata;
    // TXT data is a run of strings, each behind a length byte: a 300-byte text becomes pieces of
    // 255 and 45, 302 bytes in all. The second condition lets an empty text in once, giving a
    // single zero length byte.
    for (std::size_t at = 0; at < text.size() || (at == 0 && text.empty()); at += 255) {
      const std::size_t piece = std::min<std::size_t>(255, text.size() - at);
      rdata.push_back(static_cast<std::uint8_t>(piece));
      rdata.insert(rdata.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                   text.begin() + static_cast<std::ptrdiff_t>(at + piece));
      if (text.empty()) break;
    }
    // A compression pointer to offset 12, where the copied question begins.
    put16(out, 0xC00C);  // the question's name
    put16(out, kTypeTxt);
    put16(out, 1);  // IN
    put16(out, 0);
    put16(out, 60);  // TTL
    put16(out, rdata.size());
    out.insert(out.end(), rdata.begin(), rdata.end());
  }
  return out;
}

asio::awaitable<void> serve(std::shared_ptr<FakeDnsServer::State> state) {
  std::vector<std::uint8_t> buffer(4096);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await state->socket.async_receive_from(asio::buffer(buffer), from,
                                                             asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto question = read_question(buffer, n);
    if (!question) continue;
    std::vector<std::uint8_t> reply;
    {
      // Held until the reply is built, because answer() reads the texts through a pointer into the
      // table. Questions that could not be read are not counted.
      std::lock_guard lock(state->state_lock);
      ++state->queries;
      auto it = state->txt.find(question->name);
      reply = answer(buffer, *question, it == state->txt.end() ? nullptr : &it->second);
    }
    boost::system::error_code ignored;
    state->socket.send_to(asio::buffer(reply), from, 0, ignored);
  }
}

}  // namespace fake_dns_server_detail

asio::awaitable<std::shared_ptr<FakeDnsServer>> FakeDnsServer::start() {
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<FakeDnsServer>();
  out->state_ = std::make_shared<State>(executor);
  auto& socket = out->state_->socket;
  // Port 0 lets the system pick a free one; it is read back after the bind.
  const udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  socket.open(udp::v4());
  socket.bind(loopback);
  out->state_->port = socket.local_endpoint().port();
  asio::co_spawn(executor, fake_dns_server_detail::serve(out->state_), asio::detached);
  co_return out;
}

FakeDnsServer::~FakeDnsServer() = default;

std::string FakeDnsServer::address() const { return "127.0.0.1:" + std::to_string(state_->port); }

// Replaces the name's whole list. An empty list still makes the name known, so it is answered
// without records rather than with NXDOMAIN.
void FakeDnsServer::set_txt(const std::string& name, std::vector<std::string> texts) {
  std::lock_guard lock(state_->state_lock);
  state_->txt[fake_dns_server_detail::lower(name)] = std::move(texts);
}

std::size_t FakeDnsServer::query_count() const {
  std::lock_guard lock(state_->state_lock);
  return state_->queries;
}

void FakeDnsServer::stop() {
  // The posted task has its own share of the state, so the server object may be destroyed before
  // it runs. Closing on the socket's executor makes the pending receive fail, and serve() then
  // leaves its loop.
  auto state = state_;
  asio::post(state->socket.get_executor(), [state] {
    boost::system::error_code ignored;
    state->socket.close(ignored);
  });
}

}  // namespace fakes
