// A DNS server on 127.0.0.1 (UDP, a free port) that answers TXT questions from a table
// that tests fill; any other name gets NXDOMAIN. Counts the questions it was asked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fakes {

class FakeDnsServer {
 public:
  static boost::asio::awaitable<std::shared_ptr<FakeDnsServer>> start();
  ~FakeDnsServer();

  // "127.0.0.1:<port>"
  std::string address() const;
  // The TXT records of `name` (each split into strings of at most 255 bytes).
  void set_txt(const std::string& name, std::vector<std::string> texts);
  std::size_t query_count() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fakes
