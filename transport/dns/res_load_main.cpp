// Load program for the resolver against a running DNS server: questions per
// second with the cache bypassed (distinct names), answers per second from
// the cache, and the time of one pipelined batch.
// Usage: res_load SERVER DOMAIN THREADS SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/dns/res_public.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Questions per second over threads, each asking names of its own.
double question_rate(res_base *r, const std::string &domain, int threads, double seconds,
                     unsigned flags, bool distinct) {
  std::vector<long> answered(static_cast<size_t>(threads), 0);
  std::vector<std::thread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      char name[256];
      for (long i = 0; seconds_since(start) < seconds; ++i) {
        snprintf(name, sizeof name, "t%d-%ld.%s", t, distinct ? i : i % 64, domain.c_str());
        const res_result rc = res_query_flgs_com(r, 1, 1, name, flags, nullptr);
        if (res_result_is_code(rc)) continue;
        res_reply_release(res_result_reply(rc));
        ++answered[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread &w : workers) w.join();
  const double elapsed = seconds_since(start);
  long total = 0;
  for (long n : answered) total += n;
  return static_cast<double>(total) / elapsed;
}

// Milliseconds for one pipelined batch of count names; *answered receives
// the replies that came back.
double batch_ms(res_base *r, const std::string &domain, u32 count, int *answered) {
  std::vector<res_pquery> queries(count);
  char name[256];
  for (u32 i = 0; i < count; ++i) {
    snprintf(name, sizeof name, "batch-%u.%s", i, domain.c_str());
    res_pquery_init(r, &queries[i], 1, 1, name);
  }
  res_pstate state;
  res_pstate_init(r, &state);
  const Clock::time_point start = Clock::now();
  res_call_psend(r, &state, queries.data(), count, nullptr);
  *answered = res_call_precv(r, &state, queries.data(), count, nullptr);
  const double ms = seconds_since(start) * 1000;
  res_pquery_release(r, 0, queries.data(), count);
  return ms;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: res_load SERVER DOMAIN THREADS SECONDS\n");
    return 64;
  }
  res_config config;
  res_config_init(&config);
  config.timeout = 2;
  config.server_text = strdup(argv[1]);
  res_base *r = res_create(&config, nullptr, 0);
  res_config_clear(&config);
  if (!r) return 1;
  const std::string domain = argv[2];
  const int threads = atoi(argv[3]);
  const double seconds = atof(argv[4]);

  printf("uncached %d thread(s): %.0f questions/s\n", threads,
         question_rate(r, domain, threads, seconds, RES_FLAG_BYPASS_CACHE, true));
  if (threads == 1) {
    question_rate(r, domain, 1, 0.2, 0, false);  // fills the cache
    printf("cached: %.0f answers/s\n", question_rate(r, domain, 1, seconds, 0, false));
    int answered = 0;
    const double ms = batch_ms(r, domain, 1000, &answered);
    printf("pipelined batch of 1000: %.1f ms, %d answered\n", ms, answered);
  }
  res_free(r);
  return 0;
}
