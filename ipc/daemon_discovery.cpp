// Reading the daemon's discovery block into the process's own copy.
#include "ipc/daemon_discovery.h"

#include <pthread.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/daemon_globals.h"

namespace {

// Looks up the segment by a key computed once, checks its size, creating user and version, then
// copies it into a static buffer that later calls can return without touching shared memory. A
// block that fails a check leaves an earlier copy in place. The lock covers writing the buffer
// together with its creator id, which daemon_block_creator reads back under the same lock.
pthread_once_t key_once = PTHREAD_ONCE_INIT;
key_t block_key = -1;

pthread_mutex_t copy_lock = PTHREAD_MUTEX_INITIALIZER;
char block_copy[DAEMON_BLOCK_SIZE];
std::atomic<bool> copy_taken{false};
pid_t copy_creator = 0;

void compute_key() { block_key = daemon_ftok(DAEMON_PROJ_DISCOVERY); }

void detach(const void *at) {
  if (shmdt(at) != 0) abort();
}

}  // namespace

pid_t daemon_block_creator() {
  if (pthread_mutex_lock(&copy_lock) != 0) abort();
  const pid_t creator = copy_creator;
  if (pthread_mutex_unlock(&copy_lock) != 0) abort();
  return creator;
}

const char *daemon_address_from_shm(pid_t *creator_out) {
  if (!creator_out && copy_taken) return block_copy;
  pthread_once(&key_once, compute_key);
  if (block_key < 0) return nullptr;
  // Size 0 without IPC_CREAT finds an existing segment of whatever size and never makes one; the
  // exact size is checked below.
  const int id = shmget(block_key, 0, 0);
  if (id < 0) return nullptr;
  shmid_ds ds;
  // Only root's block of the exact size is the daemon's: any user may
  // create a segment under the key.
  if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != DAEMON_BLOCK_SIZE || ds.shm_perm.cuid != 0)
    return nullptr;
  const void *at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void *>(-1)) return nullptr;
  u64 version;
  memcpy(&version, static_cast<const char *>(at) + DAEMON_BLOCK_VERSION_AT, sizeof version);
  if (uu_check_version != 0 && version != uu_check_version) {
    detach(at);
    return nullptr;
  }
  if (pthread_mutex_lock(&copy_lock) != 0) abort();
  memcpy(block_copy, at, DAEMON_BLOCK_SIZE);
  // Set after the bytes are in place, so on the first copy a caller that sees true without the
  // lock finds a filled buffer.
  copy_taken = true;
  copy_creator = ds.shm_cpid;
  if (pthread_mutex_unlock(&copy_lock) != 0) abort();
  detach(at);
  if (creator_out) *creator_out = ds.shm_cpid;
  return block_copy;
}
