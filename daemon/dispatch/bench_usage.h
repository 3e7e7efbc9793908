// What a bench pass cost the process: CPU time and context switches per
// request from getrusage, so that a change adding a hop to the request path
// shows beside the throughput. The clients run in the same process and are
// counted too.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace bench_usage {

class Usage {
 public:
  Usage() { getrusage(RUSAGE_SELF, &start_); }

  // Sets the per-request counters of state for requests made since start.
  void Report(benchmark::State &state, double requests) const {
    if (requests <= 0) return;
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    const double cpu_us = Micros(end.ru_utime) + Micros(end.ru_stime) - Micros(start_.ru_utime) -
                          Micros(start_.ru_stime);
    const double switches = static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw) +
                            static_cast<double>(end.ru_nivcsw - start_.ru_nivcsw);
    state.counters["cpu_us_per_req"] = cpu_us / requests;
    state.counters["ctxsw_per_req"] = switches / requests;
  }

 private:
  static double Micros(const timeval &t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  }

  rusage start_{};
};

}  // namespace bench_usage
