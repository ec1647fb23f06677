// tv_fake_record_server: the fake signed-record discovery service as a program of its own,
// for end-to-end runs. Serves on 127.0.0.1 (a free port), prints its base URL as one line
// on standard output and serves until it receives SIGINT or SIGTERM.

#include <cstdio>
#include <string>

#include "fakes/fake_record_server.hpp"
#include "fakes/tool/fake_program.hpp"

namespace fake_record_main_detail {

namespace asio = boost::asio;

asio::awaitable<void> serve(asio::io_context& io) {
  auto records = co_await fakes::FakeRecordServer::start();
  co_await fake_program::announce_and_wait(io, records->base_url() + "\n");
  records->stop();
}

}  // namespace fake_record_main_detail

int main() {
  namespace d = fake_record_main_detail;
  return fake_program::run("tv_fake_record_server", &d::serve);
}
