// Shared-memory segments of the qor_ layer over shmget/shmat.
#include "platform/qor_shm.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/lasterr.h"

namespace {

// shmat reports failure with all ones, not with null.
void *const kNotAttached = reinterpret_cast<void *>(~uintptr_t{0});

void set_errno_error() { qor_lasterr_set(QOR_KIND_ERRNO, errno); }

// Undoes a step of a failing create or open; a failure there leaves the
// system in a state nobody can clean up, so it aborts.
void remove_segment(int id) {
  if (shmctl(id, IPC_RMID, nullptr) != 0) abort();
}
void detach(void *address) {
  if (shmdt(address) != 0) abort();
}

// A decimal segment id: digits only, within int.
bool parse_id(const char *text, int *id) {
  long value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checking after each digit keeps value small enough that the next step cannot overflow a
    // 64-bit long: 99999999999 is refused at its tenth digit. A text without digits would give 0,
    // so qor_shm_open rejects it beforehand.
    if (value > INT_MAX) return false;
  }
  *id = static_cast<int>(value);
  return true;
}

qor_shm *new_handle(int id, void *address) {
  auto *handle = static_cast<qor_shm *>(malloc(sizeof(qor_shm)));
  if (!handle) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  handle->id = id;
  handle->address = address;
  return handle;
}

}  // namespace

qor_shm *qor_shm_create(const char *, char *id_out, size_t id_size, size_t size, void **address,
                        u32 flags) {
  if (!address || !id_out || flags != 0) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  // IPC_PRIVATE makes a new segment on each call, so other processes can find it only through the
  // id.
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) {
    set_errno_error();
    return nullptr;
  }
  int len = snprintf(id_out, id_size, "%i", id);
  if (len < 0 || static_cast<size_t>(len) >= id_size) {
    remove_segment(id);
    // Clears the truncated digits, which could otherwise be read as another segment's id.
    if (id_size) id_out[0] = '\0';
    qor_lasterr_set_code(QOR_E_BUFFER_TOO_SMALL);
    return nullptr;
  }
  void *mem = shmat(id, nullptr, 0);
  if (mem == kNotAttached) {
    // The error is saved before the cleanup, whose own system call could change errno.
    set_errno_error();
    remove_segment(id);
    return nullptr;
  }
  qor_shm *handle = new_handle(id, mem);
  // new_handle has already set the error; the steps are undone in reverse order.
  if (!handle) {
    detach(mem);
    remove_segment(id);
    return nullptr;
  }
  *address = mem;
  return handle;
}

qor_shm *qor_shm_open(const char *id_text, u32 access, void **address) {
  int id = 0;
  if (!id_text || !*id_text || !address || (access & 3) == 0 || !parse_id(id_text, &id)) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return nullptr;
  }
  void *mem = shmat(id, nullptr, (access & 2) ? 0 : SHM_RDONLY);
  if (mem == kNotAttached) {
    set_errno_error();
    return nullptr;
  }
  // The id -1 marks a handle that does not own the segment, so closing it only detaches.
  qor_shm *handle = new_handle(-1, mem);
  if (!handle) {
    detach(mem);
    return nullptr;
  }
  *address = mem;
  return handle;
}

int qor_shm_close(qor_shm *handle) {
  if (!handle) {
    qor_lasterr_set_code(QOR_E_INVALID_ARG);
    return -1;
  }
  int result = 0;
  // Removal only marks the segment while attachments remain, so it can precede the detach. Both
  // steps are tried even if the first fails; the last error then comes from the later failure, and
  // the handle is freed in either case.
  if (handle->id != -1 && shmctl(handle->id, IPC_RMID, nullptr) != 0) {
    set_errno_error();
    result = -1;
  }
  if (handle->address != kNotAttached && shmdt(handle->address) != 0) {
    set_errno_error();
    result = -1;
  }
  free(handle);
  return result;
}
