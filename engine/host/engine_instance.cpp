// Creating and destroying engine instances, opening one for a module kind,
// and starting or reloading all the kinds an instance asks for.
#include "engine/host/engine_instance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/host/delivery.h"
#include "engine/host/engine_db.h"
#include "platform/eapi.h"
#include "platform/lasterr.h"
#include "platform/qor_init.h"
#include "platform/qor_modmap.h"
#include "platform/sha1.h"

namespace {

// Written into each new parameter block; engine_instance_create raises a level of 0 to 1 but
// otherwise takes the caller's value.
constexpr u32 kInitParamsApiLevel = 2;
constexpr u32 kUpdateChannel = 1;

// Kinds after the scanner, in start and reload order, with their bits.
struct KindStep {
  // Kind and bit are kept side by side because two kinds may share a bit, as the retirement table
  // does for protoscan and netprot.
  u32 kind;
  u32 bit;
};
// The database and the scanner are absent because start_all and reload_all handle them before this
// table. Netprot is absent because it follows protoscan.
constexpr KindStep kKindOrder[] = {
    {kEngineKindSwat, kEngineBitSwat},
    {kEngineKindTranslator, kEngineBitTranslator},
    {kEngineKindProtoscan, kEngineBitProtoscan},
    {kEngineKindParental, kEngineBitParental},
    {kEngineKindModuleList, kEngineBitModuleList},
    {kEngineKindConfeng, kEngineBitConfeng},
    {kEngineKindConfeng2, kEngineBitConfeng2},
};
// Retirement order at destruction.
constexpr KindStep kRetireOrder[] = {
    {kEngineKindScanner, kEngineBitScanner},
    {kEngineKindParental, kEngineBitParental},
    {kEngineKindProtoscan, kEngineBitProtoscan},
    {kEngineKindNetprot, kEngineBitProtoscan},
    {kEngineKindTranslator, kEngineBitTranslator},
    {kEngineKindModuleList, kEngineBitModuleList},
    {kEngineKindConfeng, kEngineBitConfeng},
    {kEngineKindConfeng2, kEngineBitConfeng2},
};

// Makes sure a directory ends in a slash, so file names can be appended: "/opt/a" becomes
// "/opt/a/". An empty path stays empty and does not turn into the root. A path that fills the
// buffer without a slash gives up its last character for one.
void copy_dir(char *dst, const char *src) {
  size_t n = strnlen(src, kEngineDirSize - 1);
  memcpy(dst, src, n);
  if (n > 0 && dst[n - 1] != '/') {
    if (n == kEngineDirSize - 1) --n;
    dst[n++] = '/';
  }
  dst[n] = 0;
}

// Cuts the text to size - 1 characters and terminates it; a null source gives an empty string.
// size must be at least 1.
void copy_text(char *dst, size_t size, const char *src) {
  const size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

u32 requested_kinds(_t_zorvs_scanner_ *instance) {
  // Takes a copy under the shared lock, so callers work on one value throughout even if the
  // settings change meanwhile.
  std::shared_lock<std::shared_mutex> lock(instance->settings_lock);
  return instance->settings.requested_kinds;
}

// Drops the instance's reference to the database context.
void release_database(_t_zorvs_scanner_ *instance) {
  // The instance's fields are cleared before the release, so they never point at a context whose
  // last user may just have gone.
  EngineContext *held = instance->contexts[kEngineKindDatabase - 1];
  instance->contexts[kEngineKindDatabase - 1] = nullptr;
  instance->handles[kEngineKindDatabase - 1] = 0;
  engine_context_release(held);
}

// Loads or reloads the process-wide database module and takes a fresh
// reference to it. The bit is set only when there is a context to use.
void refresh_database(_t_zorvs_scanner_ *instance) {
  release_database(instance);
  // The result is not needed: a reload that fails leaves the previous module in the slot, and the
  // acquire below tells whether there is one to use.
  engine_db_reload(instance->dirs[0], api_callback);
  EngineContext *ctx = engine_db_context_acquire();
  if (ctx) {
    instance->contexts[kEngineKindDatabase - 1] = ctx;
    instance->handles[kEngineKindDatabase - 1] = engine_db_handle();
    instance->loaded_kinds |= kEngineBitDatabase;
  } else {
    // Clearing the bit makes the missing database show up in the mask that start_all and
    // reload_all return.
    instance->loaded_kinds &= ~kEngineBitDatabase;
  }
  engine_module_info_update(instance, kEngineKindDatabase);
}

// A bit of 0 is for a kind that has none of its own. On failure neither the loaded bits nor the
// module information change.
bool start_kind(_t_zorvs_scanner_ *instance, u32 kind, u32 bit) {
  if (engine_kind_start(instance, kind) != 0) return false;
  if (bit) instance->loaded_kinds |= bit;
  engine_module_info_update(instance, kind);
  return true;
}

// Returns -1 when the scanner fails, else a mask of the differences between what was asked and
// what runs; 0 means all is as asked. If scanner and translator were asked for and the translator
// fails, the result is kEngineBitTranslator.
int start_all(_t_zorvs_scanner_ *instance) {
  const u32 requested = requested_kinds(instance);
  // An empty hook restricts nothing.
  const u32 groups = zorvs_get_upd_groups_to_initialize
                         ? zorvs_get_upd_groups_to_initialize(instance)
                         : ~0u;
  u32 asked = requested & groups;
  if (asked & kEngineBitDatabase) refresh_database(instance);
  engine_module_files_record(instance);

  // Lives until the function returns, so it spans every kind started below but not the database
  // refresh above.
  EngineThreadInstance scope(instance);
  // The test is on requested, not asked: no request at all means the scanner, whereas a request
  // emptied by the update groups starts no scanner.
  if (requested == 0 || (asked & kEngineBitScanner)) {
    // Only the scanner's failure ends the start; the other kinds are tried independently and their
    // failures are reported through the mask.
    if (!start_kind(instance, kEngineKindScanner, kEngineBitScanner)) return -1;
  }
  for (const KindStep &step : kKindOrder) {
    // The module list is started when the creator asked for it, whatever
    // the update groups say.
    const u32 wanted = step.kind == kEngineKindModuleList ? requested : asked;
    if (!(wanted & step.bit)) continue;
    // Without this, a module list that the groups exclude but that started properly would be
    // reported as a difference.
    if (step.kind == kEngineKindModuleList) asked |= step.bit;
    if (start_kind(instance, step.kind, step.bit) && step.kind == kEngineKindProtoscan) {
      // Started only once protoscan runs. With no bit of its own, its failure does not show in the
      // result.
      start_kind(instance, kEngineKindNetprot, 0);
    }
  }
  // The default scanner was never in the request, so it is put in here to match the bit start_kind
  // has set.
  if (requested == 0) asked = kEngineBitScanner;
  return static_cast<int>(asked ^ (instance->loaded_kinds & ~kEngineBitDelivery));
}

void reload_kind(_t_zorvs_scanner_ *instance, u32 kind, u32 bit) {
  if (engine_kind_reload(instance, kind) != 0) {
    // A cleared bit also makes later calls of reload_all pass over this kind.
    instance->loaded_kinds &= ~bit;
  } else {
    engine_module_info_update(instance, kind);
  }
}

// Touches only kinds whose bit is set. One that was asked for but did not start is not tried again
// here, and its bit remains in the returned mask.
int reload_all(_t_zorvs_scanner_ *instance) {
  engine_module_files_record(instance);
  if (instance->loaded_kinds & kEngineBitDatabase) refresh_database(instance);

  EngineThreadInstance scope(instance);
  if (instance->loaded_kinds & kEngineBitScanner) {
    // Not done through reload_kind, because a scanner that fails has to end the whole reload with
    // -1.
    if (engine_kind_reload(instance, kEngineKindScanner) != 0) {
      instance->loaded_kinds &= ~kEngineBitScanner;
      return -1;
    }
    engine_module_info_update(instance, kEngineKindScanner);
  }
  for (const KindStep &step : kKindOrder) {
    if (!(instance->loaded_kinds & step.bit)) continue;
    reload_kind(instance, step.kind, step.bit);
    // Kind 43 rides on kind 20's bit; it is reloaded when it runs.
    if (step.kind == kEngineKindProtoscan && (instance->loaded_kinds & step.bit) &&
        instance->contexts[kEngineKindNetprot - 1]) {
      engine_kind_reload(instance, kEngineKindNetprot);
    }
  }
  const u32 requested = requested_kinds(instance);
  // As in start_all, an empty request stands for the scanner alone.
  const u32 asked = requested ? requested : kEngineBitScanner;
  return static_cast<int>(asked ^ (instance->loaded_kinds & ~kEngineBitDelivery));
}

}  // namespace

_t_zorvs_scanner_ *ug_zorvs_scanner = nullptr;

// The block is zero-filled, so fields not set here start as 0 or empty. The caller owns it and may
// free it once an instance exists, since creation copies it.
EngineSettings *engine_settings_create(const char *name, u32 requested) {
  auto *settings = static_cast<EngineSettings *>(calloc(1, sizeof(EngineSettings)));
  if (!settings) return nullptr;
  settings->update_channel = kUpdateChannel;
  copy_text(settings->name, sizeof settings->name, name);
  settings->requested_kinds = requested;
  return settings;
}

void engine_settings_free(EngineSettings *settings) { free(settings); }

EngineInitParams *engine_init_params_create() {
  auto *params = static_cast<EngineInitParams *>(calloc(1, sizeof(EngineInitParams)));
  if (!params) return nullptr;
  // Records the size of the structure as this build knows it.
  params->size = sizeof *params;
  params->api_level = kInitParamsApiLevel;
  params->last = 1;
  return params;
}

void engine_init_params_free(EngineInitParams *params) { free(params); }

// The checks that can fail come before qor_init where possible, so their early returns owe no
// qor_fini. From there on each failure must call it, and a finished instance leaves it to
// engine_instance_destroy.
_t_zorvs_scanner_ *engine_instance_create(const EngineInitParams *params,
                                          const EngineSettings *settings, u32 creation_value) {
  if (!params || !settings) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return nullptr;
  }
  if (!engine_thread_key_init()) return nullptr;
  if (!qor_modmap_dir(params->dirs[0])) return nullptr;
  qor_init();
  auto *instance = new (std::nothrow) _t_zorvs_scanner_();
  if (!instance) {
    qor_fini();
    // Set after qor_fini, so nothing done there can replace the error the caller will read.
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
    return nullptr;
  }
  instance->api_level = std::max<u32>(params->api_level, 1);
  for (size_t i = 0; i < kEngineDirCount; ++i) copy_dir(instance->dirs[i], params->dirs[i]);
  {
    // Settings are written under the exclusive lock, the counterpart of the shared one in
    // requested_kinds.
    std::unique_lock<std::shared_mutex> lock(instance->settings_lock);
    memcpy(instance->settings_block, params->settings_block, sizeof instance->settings_block);
    instance->settings = *settings;
    sha1_context sha;
    sha1_init(&sha);
    // One SHA-1 runs over the text of all credentials in order. strnlen keeps to the field, so one
    // that fills it without a terminator is read no further.
    for (const char *credential : settings->credentials) {
      sha1_update(&sha, credential, strnlen(credential, sizeof settings->credentials[0]));
    }
    sha1_final(&sha);
    memcpy(instance->credentials_digest, sha1_result(&sha), sizeof instance->credentials_digest);
  }
  instance->creation_value = creation_value;
  // The one product this installation updates for, with no further groups.
  instance->products[0].in_use = 1;
  instance->products[0].type = eapi_get_veltra_app_type();
  // Set last, when every other field has its value.
  instance->created = 1;
  return instance;
}

_t_zorvs_scanner_ *engine_instance_create_default(const EngineInitParams *params,
                                                  u32 requested) {
  EngineSettings *settings = engine_settings_create("api", requested);
  if (!settings) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
    return nullptr;
  }
  _t_zorvs_scanner_ *instance = engine_instance_create(params, settings, 0);
  // Freed whether or not creation worked, as an instance has its own copy.
  engine_settings_free(settings);
  return instance;
}

int engine_instance_destroy(_t_zorvs_scanner_ *instance) {
  if (!instance) return 0;
  if (instance->loaded_kinds) {
    // Delivery stops first, while the kinds are still loaded.
    if (instance->loaded_kinds & kEngineBitDelivery) delivery_stop(instance);
    for (const KindStep &step : kRetireOrder) {
      // Called for each kind in the table without looking at its bit, which also covers netprot,
      // whose presence no bit records.
      engine_kind_retire(instance, step.kind);
      instance->loaded_kinds &= ~step.bit;
    }
    if (instance->loaded_kinds & kEngineBitDatabase) {
      // The instance's own reference goes before the slot is retired. Retiring empties the slot
      // for the whole process, not just for this instance.
      release_database(instance);
      engine_db_context_retire();
      instance->loaded_kinds &= ~kEngineBitDatabase;
    }
  }
  // Kinds outside the order (and kinds whose reload failed, which keep
  // their old copy) must not stay mapped after their instance.
  for (u32 kind = 1; kind <= kEngineKindCount; ++kind) {
    // The database is left out because its context is shared and only a reference to it belongs to
    // the instance.
    if (kind != kEngineKindDatabase) engine_kind_retire(instance, kind);
  }
  release_database(instance);
  // The settings hold the update and proxy passwords.
  explicit_bzero(instance->settings_block, sizeof instance->settings_block);
  explicit_bzero(&instance->settings, sizeof instance->settings);
  delete instance;
  // Balances the qor_init of engine_instance_create and comes after the instance is gone.
  qor_fini();
  return 0;
}

// Succeeds even when some kinds did not start, because only -1 counts as failure here. A caller
// that depends on a certain kind has to look at loaded_kinds, as engine_module_open does.
u32 engine_instance_open(u32 mask, _t_zorvs_scanner_ **out, const char *directory) {
  if (!out || !directory) return ENGINE_E_INVALID_ARG;
  *out = nullptr;
  EngineSettings *settings = engine_settings_create("", mask);
  if (!settings) return ENGINE_E_NO_MEMORY;
  EngineInitParams *params = engine_init_params_create();
  if (!params) {
    engine_settings_free(settings);
    return ENGINE_E_NO_MEMORY;
  }
  copy_text(params->dirs[0], sizeof params->dirs[0], directory);
  u32 rc = ENGINE_OK;
  _t_zorvs_scanner_ *instance = engine_instance_create(params, settings, 0);
  if (!instance) {
    rc = ENGINE_E_NO_MEMORY;
  } else if (engine_reload_modules(instance) == -1) {
    engine_instance_destroy(instance);
    rc = ENGINE_E_NOT_INITIALISED;
  } else {
    *out = instance;
  }
  // Both blocks are freed on every path from here, since the instance works on copies.
  engine_init_params_free(params);
  engine_settings_free(settings);
  return rc;
}

u32 engine_module_open(u32 kind, _t_zorvs_scanner_ **out, const char *directory) {
  if (!out || !directory) return ENGINE_E_INVALID_ARG;
  *out = nullptr;
  // Every kind that can be opened here brings the translator along, so the mask usually has two
  // bits.
  u32 mask;
  switch (kind) {
    case kEngineKindTranslator:
      mask = kEngineBitTranslator;
      break;
    case kEngineKindProtoscan:
      mask = kEngineBitTranslator | kEngineBitProtoscan;
      break;
    case kEngineKindModuleList:
      mask = kEngineBitTranslator | kEngineBitModuleList;
      break;
    case kEngineKindConfeng:
      mask = kEngineBitTranslator | kEngineBitConfeng;
      break;
    case kEngineKindConfeng2:
      mask = kEngineBitTranslator | kEngineBitConfeng2;
      break;
    default:
      return ENGINE_E_NOT_SUPPORTED;
  }
  _t_zorvs_scanner_ *instance;
  const u32 rc = engine_instance_open(mask, &instance, directory);
  if (rc != ENGINE_OK) return rc;
  const u32 bit = engine_kind_mask(kind);
  // Looks only at the bit of the wanted kind. If confeng fails while the translator loads, the XOR
  // leaves confeng's bit, and the instance is destroyed with 7001. A translator that fails beside
  // a running confeng is accepted.
  if ((instance->loaded_kinds ^ instance->settings.requested_kinds) & bit) {
    engine_instance_destroy(instance);
    return ENGINE_E_REFUSED;
  }
  *out = instance;
  return ENGINE_OK;
}

int engine_reload_modules(_t_zorvs_scanner_ *instance) {
  if (!instance) {
    qor_lasterr_set(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE);
    return -1;
  }
  // The loaded bits choose the path, so after an attempt that left nothing loaded the next call
  // starts from the beginning. The result is 0, a mask of differing kinds, or -1.
  return instance->loaded_kinds == 0 ? start_all(instance) : reload_all(instance);
}
