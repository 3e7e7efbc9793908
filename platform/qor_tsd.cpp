// Thread-specific data keys.
#include "platform/qor_tsd.h"

#include <cerrno>
#include <cstdlib>

#include "platform/lasterr.h"

_qor_tsd_t_ *qor_tsd_create() {
  pthread_key_t key;
  // The pthread calls return their error number instead of setting errno, so rc itself becomes the
  // last error.
  int rc = pthread_key_create(&key, nullptr);
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, rc);
    return nullptr;
  }
  auto *t = static_cast<_qor_tsd_t_ *>(malloc(sizeof(_qor_tsd_t_)));
  if (!t) {
    // Saved first, because the calls below may change errno before malloc's error is recorded.
    int err = errno;
    if (pthread_key_delete(key) != 0) abort();
    qor_lasterr_set(QOR_KIND_ERRNO, err);
    return nullptr;
  }
  t->key = key;
  return t;
}

int qor_tsd_set(_qor_tsd_t_ *key, const void *value) {
  int rc = pthread_setspecific(key->key, value);
  if (rc != 0) {
    qor_lasterr_set(QOR_KIND_ERRNO, rc);
    return -1;
  }
  return 0;
}

void *qor_tsd_get(_qor_tsd_t_ *key) { return pthread_getspecific(key->key); }

// Null is accepted. The pthread key is deleted before the free, since its number is read from the
// record.
void qor_tsd_destroy(_qor_tsd_t_ *key) {
  if (!key) return;
  if (pthread_key_delete(key->key) != 0) abort();
  free(key);
}
