// Changes to the update client's data.txt that are known to have been
// written: the store writes the file back when it is closed, so what was
// written is read back before success is reported.
#pragma once

#include <cstddef>

// One key to set (value) or to remove (value none).
struct UpdStateEntry {
  const char *key;
  const char *value;
};

// 0, or 12548 when data.txt cannot be opened or does not hold the entries
// afterwards.
int upd_state_write(const char *data_dir, const UpdStateEntry *entries, size_t count);
