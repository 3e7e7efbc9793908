// Naming cached ids from 1 and 8 threads against asking the system database
// for the same ids.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "daemon/core/name_cache.h"

namespace {

// The ids of the accounts the machine has, at most 32.
const std::vector<u32> &account_ids() {
  static const std::vector<u32> ids = [] {
    std::vector<u32> out;
    setpwent();
    for (passwd *p; out.size() < 32 && (p = getpwent());) out.push_back(p->pw_uid);
    endpwent();
    return out;
  }();
  return ids;
}

PWName *warm_cache() {
  static PWName *cache = [] {
    auto *c = new PWName;
    for (u32 id : account_ids()) name_get(c, id);
    return c;
  }();
  return cache;
}

void BM_NameGetCached(benchmark::State &state) {
  PWName *cache = warm_cache();
  const std::vector<u32> &ids = account_ids();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(name_get(cache, ids[i++ % ids.size()]));
}
BENCHMARK(BM_NameGetCached)->Threads(1)->Threads(8);

void BM_GetpwuidR(benchmark::State &state) {
  const std::vector<u32> &ids = account_ids();
  std::vector<char> buffer(16384);
  size_t i = 0;
  for (auto _ : state) {
    passwd entry;
    passwd *found = nullptr;
    getpwuid_r(ids[i++ % ids.size()], &entry, buffer.data(), buffer.size(), &found);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_GetpwuidR)->Threads(1)->Threads(8);

}  // namespace
