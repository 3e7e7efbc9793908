// Storage of the per-thread last error. Each thread's record lives in
// thread-specific data created once per process and freed with the thread.
#include "platform/lasterr.h"

#include <pthread.h>

#include <cstdlib>

namespace {

struct LastError {
  i32 kind;
  i32 code;
};

pthread_once_t key_once = PTHREAD_ONCE_INIT;
pthread_key_t key;
bool key_usable = false;

void create_key() { key_usable = pthread_key_create(&key, free) == 0; }

// The calling thread's record, created zeroed on first use; none when the
// key or the allocation is unavailable.
LastError *lasterr_slot() {
  pthread_once(&key_once, create_key);
  if (!key_usable) return nullptr;
  auto *rec = static_cast<LastError *>(pthread_getspecific(key));
  if (rec) return rec;
  rec = static_cast<LastError *>(calloc(1, sizeof(LastError)));
  if (!rec) return nullptr;
  if (pthread_setspecific(key, rec) != 0) abort();
  return rec;
}

}  // namespace

void qor_lasterr_set(int kind, int code) {
  if (LastError *rec = lasterr_slot()) {
    rec->kind = kind;
    rec->code = code;
  }
}

void qor_lasterr_set_code(int code) { qor_lasterr_set(QOR_KIND_OWN, code); }

u64 qor_lasterr_get() {
  const LastError *rec = lasterr_slot();
  if (!rec) return qor_lasterr_pack(QOR_KIND_OWN, QOR_E_LASTERR_UNSUPPORTED);
  return qor_lasterr_pack(rec->kind, rec->code);
}

unsigned qor_lasterr_code() { return qor_lasterr_to_code(qor_lasterr_get()); }

const char *qor_lasterr_text() { return qor_error_text(qor_lasterr_get()); }
