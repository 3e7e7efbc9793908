// The process-wide resolver handle: references, permits, and the
// operations that borrow the resolver for one call.
#include "transport/dns/res_handle.h"

#include <cstdlib>
#include <cstring>

#include "transport/dns/res_server.h"

res_handle res_static_handle;

namespace {

constexpr u32 kDefaultPermits = 32;

// Set up before main, torn down at exit: the daemon links this file whole.
struct StaticHandleLifetime {
  // res_static_handle is defined above in the same file, so it is already constructed when this
  // runs.
  StaticHandleLifetime() {
    res_handle_init(&res_static_handle);
    atexit([] { res_handle_destroy(&res_static_handle); });
  }
};
StaticHandleLifetime static_handle_lifetime;

// One permit of the static handle for the length of a call.
class Borrowed {
 public:
  // mode_ is declared before resolver_, so its initial 0 is in place before the acquire writes the
  // hold's mode through its address. The other order would overwrite that mode.
  Borrowed() : resolver_(res_handle_acquire(&res_static_handle, &mode_)) {}
  ~Borrowed() {
    if (resolver_) res_handle_release(&res_static_handle, &mode_);
  }
  Borrowed(const Borrowed &) = delete;
  Borrowed &operator=(const Borrowed &) = delete;
  res_base *get() const { return resolver_; }

 private:
  int mode_ = 0;
  res_base *resolver_;
};

// res_lookup's error word for a result code.
u16 lookup_error(res_result rc) {
  switch (rc) {
    case 0:
    case -4:
      return 1;
    case -1:
      return 2;
    default:
      // Codes -2 to -11 map to 3 to 12, except -4, which is taken above: -3 gives 1 + 3 = 4. A
      // code outside the range gives 2.
      return rc <= -2 && rc >= -11 ? static_cast<u16>(1 - rc) : 2;
  }
}

}  // namespace

int res_handle_init(res_handle *h) {
  h->refs = 0;
  h->lock = nullptr;
  h->gate = res_gate{};
  h->resolver.store(nullptr);
  h->permits = kDefaultPermits;
  return res_handle_setup(h);
}

int res_handle_setup(res_handle *h) {
  // A non-null lock marks a handle already set up; that is why res_handle_init clears it first.
  // The permit count survives the destroy and sizes the new gate.
  if (h->lock) res_handle_destroy(h);
  h->lock = qor_lmutex_create();
  if (!h->lock) return -1;
  if (res_gate_init(&h->gate, h->permits) < 0) {
    qor_lmutex_destroy(h->lock);
    h->lock = nullptr;
    return -1;
  }
  return 0;
}

void res_handle_destroy(res_handle *h) {
  // Stops at the first failed unref as well, so a count without a lock or resolver cannot loop
  // forever.
  while (h->refs != 0 && res_handle_unref(h) == 0) {
  }
  if (h->lock) qor_lmutex_destroy(h->lock);
  h->lock = nullptr;
  res_gate_destroy(&h->gate);
  h->refs = 0;
  h->resolver.store(nullptr);
}

// Only stores the number; the gate keeps its present slots until the next res_handle_setup.
void res_handle_set_permits(res_handle *h, u32 n) { h->permits = n; }

void res_set_permits(u32 n) {
  res_static_handle.permits = n;
  res_handle_setup(&res_static_handle);
}

int res_handle_ref(res_handle *h, const res_config *config, const void *servers, size_t size) {
  if (!h->lock) return -1;
  qor_lmutex_lock(h->lock);
  int rc = 0;
  if (h->refs == 0) {
    res_base *r = res_create(config, servers, size);
    if (r) h->resolver.store(r);
    else rc = -1;
  }
  if (rc == 0) ++h->refs;
  qor_lmutex_unlock(h->lock);
  return rc;
}

int res_handle_unref(res_handle *h) {
  if (!h->lock) return -1;
  qor_lmutex_lock(h->lock);
  res_base *r = h->resolver.load();
  if (!r) {
    qor_lmutex_unlock(h->lock);
    return -1;
  }
  if (--h->refs == 0) {
    int mode = 0;
    // Taking every permit waits for calls still using r, and the pointer is cleared before the
    // permits return, so a later acquire finds null. The caller must not hold a permit itself, or
    // it would wait for its own slot.
    res_gate_write_lock(&h->gate, &mode);
    h->resolver.store(nullptr);
    res_free(r);
    res_gate_unlock(&h->gate, &mode);
  }
  qor_lmutex_unlock(h->lock);
  return 0;
}

res_base *res_handle_acquire(res_handle *h, int *gate_mode) {
  if (!gate_mode || !h->gate.sem) return nullptr;
  res_gate_read_lock(&h->gate, gate_mode);
  // The pointer is read after the permit is taken: res_handle_unref clears and frees under all
  // permits, so a resolver found here stays alive until the release.
  res_base *r = h->resolver.load();
  if (!r) res_gate_unlock(&h->gate, gate_mode);
  return r;
}

int res_handle_release(res_handle *h, int *gate_mode) {
  if (!gate_mode) return -1;
  if (h->resolver.load()) res_gate_unlock(&h->gate, gate_mode);
  return 0;
}

res_answer *res_lookup(u16 type, u32, const char *name, u16 *error, u32 flags) {
  u16 unused_error;
  if (!error) error = &unused_error;
  if (!name) {
    *error = 2;
    return nullptr;
  }
  Borrowed borrowed;
  res_base *r = borrowed.get();
  if (!r) {
    *error = 6;
    return nullptr;
  }
  const res_result rc = res_call_query_flgs(r, type, 1, name, flags, nullptr);
  res_reply *reply = res_result_reply(rc);
  if (!reply) {
    *error = lookup_error(rc);
    return nullptr;
  }
  res_answer *answer = res_rr_answer(res_reply_first(r, reply));
  if (!answer) {
    res_reply_release(reply);
    *error = 2;
    return nullptr;
  }
  *error = 0;
  // The reply reference passes to the caller with the answer; res_answer_release gives it back
  // through owner.
  return answer;
}

int res_send(u16 type, u32, const char *name) {
  if (!name) return -1;
  Borrowed borrowed;
  if (!borrowed.get()) return -1;
  return res_call_send(borrowed.get(), type, 1, name, nullptr);
}

u32 res_last_error() {
  Borrowed borrowed;
  return borrowed.get() ? res_last_error_detail(borrowed.get()) : 1;
}

void res_answer_release(res_answer *answer) {
  if (answer) res_reply_release(answer->owner);
}

int res_set_servers(const void *list, size_t size) {
  Borrowed borrowed;
  res_base *r = borrowed.get();
  if (!r) return -1;
  u32 count = 0;
  // The count is the list's first four bytes, copied because the list may not be aligned. A list
  // shorter than that counts as 0.
  if (list && size >= 4) memcpy(&count, list, 4);
  if (count == 0) {
    const u32 empty = 0;
    res_servers_set_pending(r, &empty, sizeof empty);
    return -2;
  }
  res_servers_set_pending(r, list, size);
  return 0;
}

int res_pstate_prepare(res_pstate *state) {
  Borrowed borrowed;
  return borrowed.get() ? res_pstate_init(borrowed.get(), state) : -1;
}

int res_pquery_prepare(res_pquery *q, u16 type, u16 qclass, const char *name) {
  if (!name) return -1;
  Borrowed borrowed;
  return borrowed.get() ? res_pquery_init(borrowed.get(), q, type, qclass, name) : -1;
}

int res_psend(res_pstate *state, res_pquery *queries, u32 count, const char *unused) {
  Borrowed borrowed;
  return borrowed.get() ? res_call_psend(borrowed.get(), state, queries, count, unused) : -1;
}

int res_precv(res_pstate *state, res_pquery *queries, u32 count, const char *unused) {
  Borrowed borrowed;
  return borrowed.get() ? res_call_precv(borrowed.get(), state, queries, count, unused) : -1;
}

res_rr *res_pquery_answer(res_pquery *q, int) {
  Borrowed borrowed;
  return borrowed.get() ? res_pquery_first(borrowed.get(), q, 0) : nullptr;
}

void res_pquery_free(u32, res_pquery *queries, u32 count) {
  // No permit is borrowed, so queries can be released when the resolver is already gone.
  res_pquery_release(nullptr, 0, queries, count);
}
