// The feature table, its observer and the boolean lookup.
#include "daemon/config/runtime_flags.h"

#include <cstdlib>
#include <string>

#include "daemon/settings/json_path.h"
#include "ipc/config_rpc.h"
#include "platform/components.h"

// Turns an install-type record into a tree of feature flags, writes that tree into the
// configuration engine and reads single flags back. Publishing goes through the process RPC object
// and never touches the observer held here. Lookups go the other way: they take a snapshot from
// the observer and follow a dotted path inside its JSON value. So a publish comes first, then an
// attach, then lookups, then the release.
CERefCounter<CERuntime> *ce_runtime = nullptr;

namespace {

struct Feature {
  const char *name;
  int (*offered)(const install_type *record);
};

// Flags the built-in records do not carry are never offered.
int never(const install_type *) { return 0; }

const Feature kFeatures[] = {
    {"ondemand", [](const install_type *r) { return itype_rec_has_ondemand(1, r); }},
    {"onaccess", [](const install_type *r) { return itype_rec_has_onaccess(1, r); }},
    {"web_protection", [](const install_type *r) { return itype_rec_has_web_protection(1, r); }},
    {"email_protection",
     [](const install_type *r) { return itype_rec_has_email_protection(1, r); }},
    {"mac", [](const install_type *r) { return itype_rec_has_media_control(1, r); }},
    {"pfw", [](const install_type *r) { return itype_rec_has_pfw(1, r); }},
    {"devctl", [](const install_type *r) { return itype_rec_has_devctl(1, r); }},
    {"parctl", [](const install_type *r) { return itype_rec_has_parctl(1, r); }},
    {"webctl", [](const install_type *r) { return itype_rec_has_webctl(1, r); }},
    {"antispam", [](const install_type *r) { return itype_rec_has_antispam_feature(1, r); }},
    {"delivery_manager", [](const install_type *r) { return r->vgn_enabled ? 1 : 0; }},
    {"scache_client", [](const install_type *r) { return r->scache_client_enabled ? 1 : 0; }},
    {"show_password", [](const install_type *r) { return r->show_password_enabled ? 1 : 0; }},
    {"show_av_update_servers", never},
    {"vigilix_boots", never},
    {"presentation_mode", never},
    {"antiphishing", [](const install_type *r) { return itype_rec_has_antiphishing(1, r); }},
    {"scan_virtual_machines", [](const install_type *r) { return itype_rec_has_sva(1, r); }},
    {"appliance_updates", [](const install_type *r) { return itype_rec_is_appliance(1, r); }},
};

}  // namespace

json_t *runtime_feature_table(const install_type *record) {
  json_t *table = json_object();
  for (const Feature &f : kFeatures) {
    // Without a record every feature is still listed, with both members 0, so the table keeps its
    // shape.
    const int enabled = record ? f.offered(record) : 0;
    // The dotted path nests the entry: "onaccess" ends up as member onaccess of the object
    // features.
    const std::string path = std::string("features.") + f.name;
    json_path_set(table, path.c_str(),
                  json_pack("{s:i, s:i}", "enabled", enabled, "display", enabled != 0));
  }
  return table;
}

// Only the features: the rest of the run-time state stays its owners'.
void ce_runtime_publish() {
  json_t *table = runtime_feature_table(zorvs_itype);
  // The format O takes its own reference to the inner object, which therefore outlives the table
  // released next. The key is the whole dotted path as one member name.
  json_t *wrapper = json_pack("{s:O}", kRuntimeFeaturesPath, json_object_get(table, "features"));
  json_decref(table);
  json_t *error = rpc_api_screen_values_set_keep(wrapper, 0);
  json_decref(wrapper);
  // A store that cannot be written (a full settings folder) has reported
  // it; the start goes on with what the store holds.
  json_decref(error);
}

void ce_runtime_attach_nowatch() {
  ce_runtime = new CERefCounter<CERuntime>(kRuntimeSettingsPath, nullptr, nullptr, false);
}

void ce_runtime_release() {
  // Deleting a null pointer does nothing, and clearing it afterwards makes a second release
  // harmless.
  delete ce_runtime;
  ce_runtime = nullptr;
}

bool runtime_settings_get_bool(const char *path, bool def) {
  // Get hands out a reference that Unref gives back below. The flag is copied into a plain bool
  // before that, because the JSON value belongs to the snapshot.
  CERuntime *snapshot = ce_runtime->Get();
  bool value = def;
  json_get_bool_default(json_path_get(snapshot->Value(), path), &value, def);
  snapshot->Unref();
  return value;
}
