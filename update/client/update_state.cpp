// Writing data.txt entries and reading them back.
#include "update/client/update_state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/data_store.h"
#include "platform/types.h"

namespace {

// Whether the store holds the entry as it was written.
bool holds(DataStore *store, const UpdStateEntry &entry) {
  char text[4096];
  u32 number = 0;
  // Both forms are asked for, since an entry put as text may read back as a number.
  const bool as_text = DataStoreGetString(store, entry.key, text, sizeof text) != 0;
  const bool as_number = DataStoreGetInt(store, entry.key, &number) != 0;
  if (!entry.value) return !as_text && !as_number;
  if (as_text) return strcmp(text, entry.value) == 0;
  if (!as_number) return false;
  char *end = nullptr;
  errno = 0;
  const long long wanted = strtoll(entry.value, &end, 10);
  // The whole text must parse as decimal. Only the low 32 bits are compared, so "-1" matches
  // 4294967295.
  return errno == 0 && end && *end == '\0' && static_cast<u32>(wanted) == number;
}

}  // namespace

int upd_state_write(const char *data_dir, const UpdStateEntry *entries, size_t count) {
  DataStore *store = data_dir ? DataStoreOpen(data_dir) : nullptr;
  if (!store) return 12548;
  bool put = true;
  // Keys should be distinct: with two values for one key, the read-back finds just one of them and
  // the call returns 12548.
  for (size_t i = 0; i < count; ++i) {
    // The put stands before "&& put", so later entries are still tried after one has failed.
    if (entries[i].value)
      put = DataStorePutString(store, entries[i].key, entries[i].value) && put;
    else
      DataStoreRemove(store, entries[i].key);
  }
  DataStoreClose(store);
  if (!put) return 12548;
  store = DataStoreOpen(data_dir);
  if (!store) return 12548;
  bool written = true;
  for (size_t i = 0; i < count && written; ++i) written = holds(store, entries[i]);
  DataStoreClose(store);
  return written ? 0 : 12548;
}
