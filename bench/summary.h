// Latency and throughput summary shared by the load programs. Latencies are
// kept in microseconds, one entry per request; percentiles are exact.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelk_bench {

struct latency_summary {
  double p50_ms = 0, p90_ms = 0, p99_ms = 0, max_ms = 0, mean_ms = 0;
};

inline latency_summary summarize(std::vector<uint32_t> us) {
  latency_summary s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * (us.size() - 1) + 0.5);
    return us[std::min(i, us.size() - 1)] / 1000.0;
  };
  s.p50_ms = at(0.50);
  s.p90_ms = at(0.90);
  s.p99_ms = at(0.99);
  s.max_ms = us.back() / 1000.0;
  double sum = 0;
  for (uint32_t v : us) sum += v;
  s.mean_ms = sum / us.size() / 1000.0;
  return s;
}

}  // namespace zelk_bench
