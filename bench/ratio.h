// Benchmarks that run a peer beside the code under test: a console reporter
// that also keeps every benchmark's time, and a main that prints, after the
// run, the ratio of each named pair (ours / peer) that was measured.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quillery::bench {

class TimeKeeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the benchmark.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median) {
        nanos_[r.run_name.str()] = r.GetAdjustedRealTime() * nanosPer(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Real time per iteration in nanoseconds, or a negative value.
  double Nanos(const std::string& name) const {
    auto it = nanos_.find(name);
    return it == nanos_.end() ? -1 : it->second;
  }

 private:
  static double nanosPer(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kSecond:
        return 1e9;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kMicrosecond:
        return 1e3;
      default:
        return 1;
    }
  }
  std::map<std::string, double> nanos_;
};

// pairs: (ours, peer) benchmark names as printed (arguments included).
inline int RunWithRatios(int argc, char** argv,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TimeKeeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  for (const auto& [ours, peer] : pairs) {
    double a = keeper.Nanos(ours), b = keeper.Nanos(peer);
    if (a < 0 || b < 0) continue;
    std::printf("ratio %s / %s = %.4f (%.0f ns vs %.0f ns)\n", ours.c_str(), peer.c_str(), a / b, a,
                b);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace quillery::bench
