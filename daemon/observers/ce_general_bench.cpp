// Reading the general settings (Get, then Unref) from 1 and 8 threads,
// beside a bare reader/writer lock taken and let go for reading, the floor
// of what a lock-guarded read costs.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/observers/ce_general.h"
#include "ipc/config_rpc.h"
#include "platform/install_type.h"

namespace {

// Times a Get and Unref pair on one shared settings observer beside a pthread read lock taken and
// let go around a single load. The observer is built once over an in-memory settings document and
// stays for the later run with 8 threads, so both runs read the same object.
void set_up_observer() {
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  fake_engine::Reset(json_loads(R"({
    "daemon": {"settings": {"general": {"sock_path": "/run/trov.sock", "num_thrd_fast": 1,
      "num_thrd_shared": 1, "num_thrd_normal": 1, "restricted_user": "nobody",
      "restart_ex_unavailable_time_delay": 10, "restart_sigerr_time_min_delta": 60,
      "restart_sigerr_max_count": 5, "lang": "", "language": "en"}}},
    "runtime": {"settings": {"features": {"onaccess": {"enabled": 1}}}}})",
                                0, nullptr));
  rpc_daemon_create("TROV", nullptr, nullptr);
  ce_runtime_attach_nowatch();
  ce_general = new CERefCounter<CEGeneral>(kGeneralSettingsPath, nullptr, nullptr, false);
}

void BM_GeneralGetUnref(benchmark::State &state) {
  // Thread 0 builds the observer before its loop. The library holds the threads at the loop start
  // until all have arrived, so the others never see a null pointer there.
  if (state.thread_index() == 0 && !ce_general) set_up_observer();
  for (auto _ : state) {
    CEGeneral *g = ce_general->Get();
    benchmark::DoNotOptimize(g->num_thrd_fast);
    g->Unref();
  }
}
BENCHMARK(BM_GeneralGetUnref)->Threads(1)->Threads(8)->UseRealTime();

// Shared by all threads of the run, so the readers contend for the same lock word.
pthread_rwlock_t bare_lock = PTHREAD_RWLOCK_INITIALIZER;
int bare_value = 1;

void BM_BareRwlockRead(benchmark::State &state) {
  for (auto _ : state) {
    pthread_rwlock_rdlock(&bare_lock);
    benchmark::DoNotOptimize(bare_value);
    pthread_rwlock_unlock(&bare_lock);
  }
}
BENCHMARK(BM_BareRwlockRead)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
