// Unlocking the vault against one raw Argon2id derivation with the parameters stored in vault.json
// (65536 KiB, 3 passes, 1 lane), in the same run:
//   - BM_RawArgon2id: the derivation alone, the floor of any unlock;
//   - BM_VaultUnlock: vault_unlock in this process (read and parse vault.json, derive, open the
//     verifier and the wrapped key);
//   - BM_ProcessUnlock: a whole new process of this binary that unlocks and exits (start-up,
//     loading, unlock), as a fresh start of the application pays it; BM_ProcessNoop is the same
//     process doing nothing, to show what the process itself costs.
// BM_UnlockRatio times all of them in each iteration and reports the ratios to the derivation.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/vault/vault.hpp"
#include "app/vault/vault_meta.hpp"
#include "app/vault/vault_storage.hpp"
#include "crypto/argon2id.hpp"

extern char** environ;

namespace vault_bench {

namespace v = app::vault;

constexpr const char* kPassword = "bench-device-vault-password";
constexpr const char* kUnlockMode = "--unlock-child";
constexpr const char* kNoopMode = "--noop-child";

// A data directory with a vault set up once for the whole run.
struct SetUpVault {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tv-vault-bench-" + std::to_string(::getpid()));
  v::VaultMeta meta;
  SetUpVault() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto held = v::VaultFileLock::acquire(dir);
    if (!held || !v::vault_setup(*held, dir, kPassword)) std::abort();
    meta = v::vault_meta_load(dir).value();
  }
  ~SetUpVault() { std::filesystem::remove_all(dir); }
};

SetUpVault& vault() {
  static SetUpVault v;
  return v;
}

bool raw_derivation() {
  const auto& kdf = vault().meta.kdf;
  const crypto::Argon2idParams params{.memory_kib = kdf.m, .passes = kdf.t, .lanes = kdf.p};
  return crypto::argon2id_key(params, base::as_bytes(std::string_view(kPassword)), kdf.salt).has_value();
}

bool unlock_here() { return v::vault_unlock(vault().dir, kPassword).has_value(); }

// Runs this binary in a child mode and waits for it; true when it exited with 0.
bool run_self(const char* mode) {
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string dir = vault().dir.string();
  std::vector<char*> argv{exe.data(), const_cast<char*>(mode), dir.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_RawArgon2id(benchmark::State& state) {
  for (auto _ : state)
    if (!raw_derivation()) state.SkipWithError("derivation failed");
}
BENCHMARK(BM_RawArgon2id)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_VaultUnlock(benchmark::State& state) {
  for (auto _ : state)
    if (!unlock_here()) state.SkipWithError("unlock failed");
}
BENCHMARK(BM_VaultUnlock)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ProcessUnlock(benchmark::State& state) {
  for (auto _ : state)
    if (!run_self(kUnlockMode)) state.SkipWithError("child unlock failed");
}
BENCHMARK(BM_ProcessUnlock)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ProcessNoop(benchmark::State& state) {
  for (auto _ : state)
    if (!run_self(kNoopMode)) state.SkipWithError("child failed");
}
BENCHMARK(BM_ProcessNoop)->Unit(benchmark::kMillisecond)->Iterations(10);

double ms_of(bool (*fn)(), bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = fn() && ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool process_unlock() { return run_self(kUnlockMode); }

void BM_UnlockRatio(benchmark::State& state) {
  double raw = 0, here = 0, process = 0;
  bool ok = true;
  for (auto _ : state) {
    raw += ms_of(&raw_derivation, ok);
    here += ms_of(&unlock_here, ok);
    process += ms_of(&process_unlock, ok);
  }
  if (!ok) state.SkipWithError("a step failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = raw / n;
  state.counters["unlock_ms"] = here / n;
  state.counters["process_ms"] = process / n;
  state.counters["unlock_x"] = here / raw;
  state.counters["process_x"] = process / raw;
}
BENCHMARK(BM_UnlockRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

// The child modes: unlock the vault of the directory given, or nothing; the exit code tells.
int child_main(const char* mode, const char* dir) {
  if (std::strcmp(mode, kNoopMode) == 0) return 0;
  return v::vault_unlock(dir, kPassword) ? 0 : 1;
}

}  // namespace vault_bench

int main(int argc, char** argv) {
  if (argc == 3 && (std::strcmp(argv[1], vault_bench::kUnlockMode) == 0 ||
                    std::strcmp(argv[1], vault_bench::kNoopMode) == 0))
    return vault_bench::child_main(argv[1], argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
