// The daemon's binding to the configuration engine: opening and closing the
// store, watching settings paths and importing settings. Every observer,
// the observer registry and the one-shot settings runs go through these
// calls, so tests can put an engine of their own in place.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/types.h"

class CERefCounterInterface;

// What the engine calls after a change of a watched path: the change (read
// only by the engine's own walk) and the observer given when watching.
using ce_watch_callback = int (*)(const void *change, CERefCounterInterface *observer);

struct CeEngineOps {
  int (*open)(u8 first_start);
  int (*close)();
  int (*subscribe)(ce_watch_callback callback, CERefCounterInterface *observer, const char *path,
                   u64 value);
  int (*unsubscribe)(ce_watch_callback callback, CERefCounterInterface *observer,
                     const char *path, u64 value);
  // Imports length bytes of settings in the engine's format.
  int (*import)(const void *data, u32 length, u32 format);
  // Binds the process's engine reference to the engine instance that the
  // scanner loaded with its module set.
  void (*rebind)(void *loaded_instance);
  // The next path of a change a watch was called with, into *path: 0 while
  // one was delivered.
  int (*next_changed_path)(const void *change, std::string *path);
  // The whole settings as text of the format, into *out (free()).
  int (*export_settings)(u32 format, char **out, size_t *length);
};

// Installs ops (kept, not copied); none puts the built-in binding back.
void ce_engine_install(const CeEngineOps *ops);

// Each returns 0 or the engine's code; without an engine 8000.
int ce_engine_open(u8 first_start);
int ce_engine_close();
int ce_engine_subscribe(ce_watch_callback callback, CERefCounterInterface *observer,
                        const char *path, u64 value);
int ce_engine_unsubscribe(ce_watch_callback callback, CERefCounterInterface *observer,
                          const char *path, u64 value);
int ce_engine_import(const void *data, u32 length, u32 format);
void ce_engine_rebind(void *loaded_instance);
int ce_engine_next_changed_path(const void *change, std::string *path);
// Every path a change (none: no change) names, in the engine's order.
std::vector<std::string> ce_engine_changed_paths(const void *change);
int ce_engine_export_settings(u32 format, char **out, size_t *length);
// Why the engine refused this thread's last import (the first value it did
// not accept); "" when it names none.
std::string ce_engine_last_refusal();
