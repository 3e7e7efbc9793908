// Thread-specific data: one pointer per thread under a key. Keys have no
// destructor; whoever stores a value frees it.
#pragma once

#include <pthread.h>

struct _qor_tsd_t_ {
  pthread_key_t key;
};

// A new key, or null with the errno-kind last error.
_qor_tsd_t_ *qor_tsd_create();
// 0, or -1 with the errno-kind last error.
int qor_tsd_set(_qor_tsd_t_ *key, const void *value);
// The calling thread's value; null when it never set one.
void *qor_tsd_get(_qor_tsd_t_ *key);
void qor_tsd_destroy(_qor_tsd_t_ *key);
