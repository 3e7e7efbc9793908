// The reference-counted wrapper of one engine module used outside the
// scanner: it opens a one-kind engine instance the first time somebody
// needs it (from the module directory, else the alternate one) and keeps it
// until the wrapper goes. Users take a reference from the wrapper's holder,
// call Load, use the instance and drop the reference.
#pragma once

#include <pthread.h>

#include <atomic>

#include "engine/host/engine_instance.h"
#include "ipc/refobj.h"

enum : int {
  MODULE_ID_TRANSLATOR = 18,
  MODULE_ID_PELAR = 30,  // module list
  MODULE_ID_CONFENG = 38,
  MODULE_ID_ATTACHED = 49,  // an instance loaded elsewhere
};

class RefModule : public RefObj {
 public:
  // A wrapper that loads kind id from dir or alt_dir (copied; none stays none).
  RefModule(int id, const char *dir, const char *alt_dir);
  // A wrapper of an instance loaded elsewhere, which it never releases.
  explicit RefModule(_t_zorvs_scanner_ *instance);

  // The instance, loaded on the first call. None when loading failed (the
  // next call tries again) or while another call is loading it: a module
  // asking for its own wrapper during its start-up gets none, not a
  // deadlock.
  virtual _t_zorvs_scanner_ *Load();
  // Runs the module start-up again on a held instance.
  void Reload();

  int Id() const { return id_; }

 protected:
  ~RefModule() override;

 private:
  // The load-failure event of result.
  void LogLoadFailure(u32 result);

  std::atomic<bool> busy_{false};
  int id_;
  char *dir_ = nullptr;
  char *alt_dir_ = nullptr;
  int owned_ = 0;
  std::atomic<_t_zorvs_scanner_ *> instance_{nullptr};
  pthread_mutex_t mutex_;
};

// A holder's wrapper with a new reference (drop it with Unref), or none.
template <typename Wrapper>
Wrapper *module_get(RefCounter *holder) {
  return holder ? static_cast<Wrapper *>(holder->Get()) : nullptr;
}
