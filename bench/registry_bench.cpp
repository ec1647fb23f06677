// 100 requests of the exact-bytes HTTPS client to the fake HTTPS service on loopback, with the
// built-in root certificates parsed anew for every request (the baseline) against the roots parsed
// once and kept. Goal: kept at most 0.5 times the baseline.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fakes/fake_https_server.hpp"
#include "net/exact_https.hpp"

namespace registry_bench {

constexpr int kRequests = 100;

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<fakes::FakeHttpsServer> server;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("tv-registry-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    server = fakes::FakeHttpsServer::start(dir);
    ::setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    server->answer_json("/api/catalog", 200, R"({"items":[{"domain":"fake.test"}]})");
  }
  ~Fixture() {
    server.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_requests(benchmark::State& state, bool keep_roots) {
  Fixture& f = fixture();
  net::ExactHttpsOptions options;
  options.keep_builtin_roots = keep_roots;
  const std::string url = f.server->base_url() + "/api/catalog";
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      auto response = net::exact_https_get(url, options);
      if (!response) {
        state.SkipWithError(response.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(response);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_RootsParsedPerRequest(benchmark::State& state) { run_requests(state, false); }
BENCHMARK(BM_RootsParsedPerRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RootsKept(benchmark::State& state) { run_requests(state, true); }
BENCHMARK(BM_RootsKept)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace registry_bench

BENCHMARK_MAIN();
