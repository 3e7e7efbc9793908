// Use count of the qor_ layer and its registry of lazily initialised layer
// modules: process-wide state that is set up on first use and undone when
// the last user of the layer leaves.
#pragma once

#include <atomic>

// One per layer module, statically allocated by its owner.
struct qor_layer_module {
  std::atomic<int> initialised;  // cleared again by the last qor_fini
  int (*init)();                 // 0 on success
  void (*fini)();                // may be null
};

// Adds one user of the layer; always 0.
int qor_init();
// Removes one user; the last one runs every registered module's fini in
// registration order and empties the registry. Fewer users than finis aborts.
int qor_fini();
// Initialises and registers a module unless it already is: 0, or 1 when its
// init failed (the module stays unregistered).
int qor_module_register(qor_layer_module *module);
