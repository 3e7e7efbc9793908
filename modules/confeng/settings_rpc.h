// The configuration engine's JSON-RPC methods over a settings store:
// "_CE.rpc_api.screen_values_get", "..._set", "..._set_todefault",
// "_CE.rpc_api.screen_default_get" and "_CE.rpc_api.value_flags_get", in
// the short form and the long form of the request texts. Request texts come
// from other programs: anything malformed gets a reply with an "error" text.
//
// Value flags: the store's member "_value_flags" maps a settings path to
// an object of flag names and integers ({"plugins.scache.port":
// {"set_by_zal_flag": 1}}); "_CE.rpc_api.value_flags_get" answers each
// asked flag from it, and 0 for a flag it does not hold. Tests set it like
// any setting, through the settings dump they import.
#pragma once

// The store's member of value flags.
constexpr const char *kValueFlagsMember = "_value_flags";

#include <string>
#include <vector>

#include "modules/confeng/settings_store.h"

// The reply text to request; *changed receives the paths the request
// changed in the store.
std::string settings_rpc_reply(SettingsStore *store, const char *request,
                               std::vector<std::string> *changed);
