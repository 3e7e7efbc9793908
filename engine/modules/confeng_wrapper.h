// The configuration-engine wrapper (module kind 38) and the entry points
// through which every program reads, writes and watches its settings. Each
// entry takes a reference from the process's holder, loads the module once
// and calls one operation; 8000 when the module cannot be loaded. Requests,
// imports and exports run one at a time under the wrapper's recursive lock,
// so a watch callback on the same thread may make another request.
#pragma once

#include <cstddef>

#include "engine/modules/ref_module.h"
#include "modules/confeng/confeng_records.h"
#include "platform/qor_sync.h"

class RefConfeng : public RefModule {
 public:
  RefConfeng(const char *dir, const char *alt_dir);
  explicit RefConfeng(_t_zorvs_scanner_ *instance);
  _qor_lmutex_t_ *Lock() const { return lock_; }

 protected:
  ~RefConfeng() override;

 private:
  _qor_lmutex_t_ *lock_;
};

// The process's holder; none before the first create or attach.
RefCounter *confeng_holder();
// Installs a wrapper loading from module_dir (alt_dir when the module does
// not start there), or one around an instance loaded elsewhere; the
// wrapper it replaces goes once its users are done. Start-up only.
void confeng_module_create(const char *module_dir, const char *alt_dir);
void confeng_module_attach(_t_zorvs_scanner_ *instance);
// Deletes the holder and its wrapper.
void confeng_module_release();

u32 confeng_export_settings(u32 format, char **out, size_t *out_length);
u32 confeng_import_settings(const void *data, u32 length, u32 format);
// The next path of a change a watch callback was given, into path: 0 while
// one was delivered.
u32 confeng_next_changed_path(const void *change, ModuleString<char> *path);
u32 subscribe_config_observer(ConfengChangeCallback callback, void *observer, const char *path,
                              u64 value);
u32 unsubscribe_config_observer(ConfengChangeCallback callback, void *observer, const char *path,
                                u64 value);
// Opens the settings of the process's install type (first_start: the
// daemon's first start) / ends that use. The holder forms answer 6002
// without a holder.
u32 confeng_open(u8 first_start);
u32 confeng_open(RefCounter *holder, u8 first_start);
u32 confeng_close();
u32 confeng_close(RefCounter *holder);
