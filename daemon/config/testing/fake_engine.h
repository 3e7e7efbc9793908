// An in-memory configuration engine for tests: one JSON tree answering the
// daemon's values-get, values-set and default-get requests, with change watches that
// fire on the writing thread after the store's lock is let go.
#pragma once

#include <jansson.h>

#include <string>

#include "daemon/config/ce_engine.h"

namespace fake_engine {

// Replaces the tree (taking over doc), drops every watch and installs the
// engine's binding; the process RPC object is the test's to create. A
// dropped watch may still be unsubscribed once, so that a snapshot built by
// an earlier test can be torn down.
void Reset(json_t *doc);
// Defaults the engine reports (taking over doc); until then, and after a
// Reset, the tree itself stands for them.
void SetDefaults(json_t *doc);
// Sets path to the parsed JSON text and fires the watches, as a client's
// write through the engine would.
void Set(const char *path, const char *json_text);
// Removes the member at path (a dotted path of objects).
void Remove(const char *path);
int WatchCount();
int OpenCount();
int CloseCount();
// Engine calls that fail from now on: "open", "subscribe", "unsubscribe",
// "values_set" (a settings write answered with an error).
void Fail(const std::string &call);
// The last import's text and format.
const std::string &LastImport();

}  // namespace fake_engine
