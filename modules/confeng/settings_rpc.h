// The configuration engine's JSON-RPC methods over a settings store:
// "_CE.rpc_api.screen_values_get", "..._set", "..._set_todefault",
// "_CE.rpc_api.screen_default_get" and "_CE.rpc_api.value_flags_get", in
// the short form and the long form of the request texts. Request texts come
// from other programs: anything malformed gets a reply with an "error" text.
#pragma once

#include <string>
#include <vector>

#include "modules/confeng/settings_store.h"

// The reply text to request; *changed receives the paths the request
// changed in the store.
std::string settings_rpc_reply(SettingsStore *store, const char *request,
                               std::vector<std::string> *changed);
