// One operation through its instance wrapper (context acquire, thread
// instance set and restore, call, release, each count change under the
// global engine mutex) against a direct call of the same operation entry,
// on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <cstring>

#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"

namespace {

__attribute__((ms_abi)) u32 quick_entry(u32 code, ...) { return code == 21517 ? 0 : 7000; }

EngineInterface iface{nullptr, nullptr, &quick_entry};

// An instance whose kind 38 is a hand-made context around quick_entry.
_t_zorvs_scanner_ *bench_instance() {
  static _t_zorvs_scanner_ *instance = [] {
    EngineInitParams *params = engine_init_params_create();
    strcpy(params->dirs[0], "/tmp/");
    _t_zorvs_scanner_ *created = engine_instance_create_default(params, kEngineBitConfeng2);
    engine_init_params_free(params);
    if (!created) return created;
    EngineContext ctx{};
    ctx.iface = &iface;
    engine_context_publish(&created->contexts[kEngineKindConfeng2 - 1], &ctx);
    created->loaded_kinds |= kEngineBitConfeng2;
    return created;
  }();
  return instance;
}

void BM_OperationThroughWrapper(benchmark::State &state) {
  _t_zorvs_scanner_ *instance = bench_instance();
  if (!instance) {
    state.SkipWithError("no instance");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine_kind_call(instance, kEngineKindConfeng2, engine_op_21517));
  }
}
BENCHMARK(BM_OperationThroughWrapper)->Threads(1)->Threads(8)->UseRealTime();

void BM_DirectOperationEntry(benchmark::State &state) {
  EngineOperationEntry entry = iface.operation;
  for (auto _ : state) {
    benchmark::DoNotOptimize(entry(21517));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DirectOperationEntry)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
