// The update client's persistent state: typed key=value lines in
// "data.txt" of a data directory, read at open, changed in memory and
// written back as a whole at close.
#pragma once

#include <cstddef>

#include "platform/btree.h"
#include "platform/types.h"

struct DataStore {
  char *path;   // directory + separator + "data.txt"
  btree *vars;  // "data": one variable per key, in byte order of the keys
  char *kept;   // lines of the file the reader could not parse, kept as read
};

// None for a missing or empty directory, or when the file exists but cannot
// be opened. A missing file gives an empty store.
DataStore *DataStoreOpen(const char *dir);
// Writes every variable that has a value (and the kept lines), creating the
// directory when missing, then frees the store. None is ignored.
void DataStoreClose(DataStore *store);

// The value is typed as when read (numbers, yes/no/true/false, quotes
// dropped); an empty value is an empty text. A key or value holding a line
// break is refused. 1/0.
int DataStorePutString(DataStore *store, const char *key, const char *value);
int DataStorePutInt(DataStore *store, const char *key, int value);
// Texts and booleans ("yes"/"no"), cut to size. 1/0.
int DataStoreGetString(DataStore *store, const char *key, char *dst, size_t size);
// Integers and longs (clamped to the int range). 1/0.
int DataStoreGetInt(DataStore *store, const char *key, u32 *out);
// Drops the value, so the key is not written at close. Always 1.
int DataStoreRemove(DataStore *store, const char *key);
