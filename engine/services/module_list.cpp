// The process-wide module-information list: engine modules add and remove
// entries, and every change (but one of kind 1) is handed to the module-list
// slot under the list's lock.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/services/callback_services.h"
#include "engine/services/service_result.h"
#include "platform/eapi.h"

namespace {

struct ModuleList {
  std::recursive_mutex lock;  // the slot may call back while it holds it
  ModuleInfoList list{};
  ~ModuleList() { free(list.storage); }
};

ModuleList &modules() {
  static ModuleList instance;
  return instance;
}

constexpr u32 kKindWithoutNotice = 1;

bool resize(ModuleInfoList *list, u64 capacity) {
  void *grown = realloc(list->storage, capacity * sizeof(ModuleInfo));
  if (!grown) return false;
  list->storage = static_cast<ModuleInfo *>(grown);
  list->capacity = capacity;
  return true;
}

// Grows by half when that leaves room to spare, else to exactly needed;
// when memory is short exactly needed is tried once more.
bool reserve(ModuleInfoList *list, u64 needed) {
  if (needed <= list->capacity) return true;
  const u64 capacity = list->capacity;
  const u64 target = needed / 3 < capacity / 2 ? capacity + capacity / 2 : needed;
  return resize(list, target < needed ? needed : target) || resize(list, needed);
}

u32 notify(u32 kind, ModuleInfoList *list) {
  const auto slot = zorvs_app_pelar_update_module_list;
  if (!slot) return SVC_NO_INSTANCE;
  if (kind == kKindWithoutNotice) return SVC_OK;
  return slot(list);
}

}  // namespace

size_t module_list_snapshot(ModuleInfo *out, size_t count) {
  ModuleList &m = modules();
  std::lock_guard<std::recursive_mutex> hold(m.lock);
  const size_t n = m.list.count < count ? m.list.count : count;
  if (n) memcpy(out, m.list.storage, n * sizeof(ModuleInfo));
  return m.list.count;
}

namespace engine_service {

u32 ModuleListAdd(u32 kind, u64 key, u32 data1, u32 data2) {
  ModuleList &m = modules();
  std::lock_guard<std::recursive_mutex> hold(m.lock);
  if (reserve(&m.list, m.list.count + 1)) {
    m.list.storage[m.list.count++] = ModuleInfo{kind, key, data1, data2};
  }
  return notify(kind, &m.list);
}

u32 ModuleListRemove(u32 kind, u64 key) {
  ModuleList &m = modules();
  std::lock_guard<std::recursive_mutex> hold(m.lock);
  ModuleInfoList &list = m.list;
  for (u64 i = 0; i < list.count; ++i) {
    if (list.storage[i].kind == kind && list.storage[i].key == key) {
      memmove(list.storage + i, list.storage + i + 1, (list.count - i - 1) * sizeof(ModuleInfo));
      --list.count;
      break;
    }
  }
  return notify(kind, &list);
}

}  // namespace engine_service
