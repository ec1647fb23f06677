// media_file assembling a video sent in 64 cached parts of 786 432 bytes (the composer's part
// size; 48 MiB in all) into the media cache, against a baseline in the same run that reads the
// same cache files, Base64-decodes them and writes one file. media_file also checks each part
// against its hash, goes through the blocking workers, and writes through a temporary file that it
// flushes and renames. Goal: at most 1.5 times the baseline.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/local_store/blob_cache.hpp"
#include "app/media/media_files.hpp"
#include "base/encoding.hpp"
#include "base/runtime.hpp"
#include "crypto/blake3.hpp"

namespace media_bench {

constexpr int kParts = 64;
constexpr std::size_t kPartBytes = 786'432;

// A node that is connected but never asked: every part is cached.
class CachedOnlyNode final : public app::media::BlobNode {
 public:
  boost::asio::awaitable<mesh_client::CallResult<mesh::BlobRef>> put(base::Bytes,
                                                                     std::string) const override {
    co_return mesh_client::call_failed("not in this benchmark");
  }
  boost::asio::awaitable<mesh_client::CallResult<mesh::BlobData>> get(mesh::BlobRef) const override {
    co_return mesh_client::call_failed("not in this benchmark");
  }
};

boost::asio::awaitable<base::Result<std::shared_ptr<const app::media::BlobNode>>> cached_only() {
  co_return std::make_shared<const CachedOnlyNode>();
}

struct Fixture {
  std::filesystem::path dir;
  std::vector<std::string> refs;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("tv-media-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::mt19937_64 random(19);
    for (int i = 0; i < kParts; ++i) {
      base::Bytes part(kPartBytes);
      for (auto& b : part) b = static_cast<std::uint8_t>(random());
      const std::string hash = base::hex_encode(crypto::blake3_hash(part));
      app::local_store::store_blob_cache(dir, hash, "video/mp4", part);
      refs.push_back("b3:" + hash);
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_MediaFile(benchmark::State& state) {
  Fixture& f = fixture();
  base::Runtime runtime;
  app::media::MediaContext context{[] { return cached_only(); },
                                   [&f]() -> base::Result<std::filesystem::path> { return f.dir; },
                                   runtime.blocking_executor()};
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(f.dir / "media-cache");
    state.ResumeTiming();
    auto path = boost::asio::co_spawn(runtime.executor(), app::media::media_file(context, f.refs, "", "mp4"),
                                      boost::asio::use_future)
                    .get();
    if (!path) state.SkipWithError(path.error().message.c_str());
    benchmark::DoNotOptimize(path);
  }
  state.SetBytesProcessed(state.iterations() * kParts * static_cast<std::int64_t>(kPartBytes));
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_MediaFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadDecodeWriteBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  const auto out_path = f.dir / "baseline.mp4";
  for (auto _ : state) {
    base::Bytes out;
    for (const auto& ref : f.refs) {
      std::ifstream in(f.dir / "blobs" / (ref.substr(3) + ".uri"), std::ios::binary);
      const std::string uri((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto bytes = base::base64_decode(std::string_view(uri).substr(uri.find(',') + 1));
      out.insert(out.end(), bytes->begin(), bytes->end());
    }
    std::ofstream(out_path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * kParts * static_cast<std::int64_t>(kPartBytes));
}
BENCHMARK(BM_ReadDecodeWriteBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace media_bench

BENCHMARK_MAIN();
