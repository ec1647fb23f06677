// Throughput and latency percentiles of one round of an HTTP load bench, figured alike in every
// bench that compares request rates.
#pragma once

#include <algorithm>
#include <vector>

namespace bench_load {

struct Figures {
  double per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// The round's figures from every client's latencies (µs) and the round's wall time.
inline Figures figures_of(const std::vector<std::vector<double>>& latencies, double seconds) {
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  if (all.empty() || seconds <= 0) return f;
  std::sort(all.begin(), all.end());
  f.per_second = all.size() / seconds;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// Keeps the round with the higher request rate.
inline void keep_best(Figures& best, const Figures& round) {
  if (best.per_second == 0 || round.per_second > best.per_second) best = round;
}

}  // namespace bench_load
