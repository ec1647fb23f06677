// tv_fake_market_source: the loopback market source as a program of its own, for end-to-end runs.
// Serves on 127.0.0.1 (a free port) the index files given as PATH=FILE arguments, each under its
// path, and prints its base address ("http://127.0.0.1:PORT") as one line on standard output. The
// files are read once at the start. Serves until SIGINT or SIGTERM.
//   tv_fake_market_source /market.json=index.json [PATH=FILE ...]

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_market_source.hpp"
#include "fakes/tool/fake_program.hpp"

namespace fake_market_main_detail {

namespace asio = boost::asio;

using Served = std::vector<std::pair<std::string, std::string>>;  // path, text

Served read_arguments(int argc, char** argv) {
  Served out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto cut = arg.find('=');
    if (cut == std::string::npos || cut == 0 || arg[0] != '/')
      throw std::runtime_error("expected PATH=FILE, got " + arg);
    std::ifstream in(arg.substr(cut + 1), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + arg.substr(cut + 1));
    out.emplace_back(arg.substr(0, cut), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  if (out.empty()) throw std::runtime_error("usage: tv_fake_market_source PATH=FILE [PATH=FILE ...]");
  return out;
}

asio::awaitable<void> serve(asio::io_context& io, Served served) {
  auto source = co_await fakes::FakeMarketSource::start();
  for (auto& [path, text] : served) source->set_index(path, std::move(text));
  co_await fake_program::announce_and_wait(io, source->url("") + "\n");
  source->stop();
}

}  // namespace fake_market_main_detail

int main(int argc, char** argv) {
  namespace d = fake_market_main_detail;
  d::Served served;
  try {
    served = d::read_arguments(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tv_fake_market_source: %s\n", e.what());
    return 2;
  }
  return fake_program::run("tv_fake_market_source",
                           [&](boost::asio::io_context& io) { return d::serve(io, std::move(served)); });
}
