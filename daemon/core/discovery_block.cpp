// Publishing the discovery block and the single-instance test over it.
#include "daemon/core/discovery_block.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/daemon_globals.h"
#include "platform/event_log.h"
#include "platform/str.h"
#include "schema/settings_bounds.h"

namespace {

// Every language name the settings take fits the field whole with its NUL;
// the block is read by other programs, so the settings follow the field.
static_assert(DAEMON_BLOCK_LANGUAGE_SIZE == kSettingsLocaleNameMax + 1,
              "a language the settings take is cut in the discovery block");

// Rounds of "inspect the owner, then create" before giving up: two
// scanners that start together each find the other's fresh block live.
constexpr int kPublishRounds = 10;

int block_id = -1;
char *block_at = nullptr;

void put_le(char *at, u64 value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

void log_errno(u32 event_id, const char *name, long long id, int err) {
  EventLogArg id_arg(name, id);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &id_arg, &reason);
}

// 1 when the existing segment belongs to a live scanner; else removes it.
int remove_unless_owned(int id) {
  shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) {
    log_errno(0x151000DC, "Id", id, errno);
    exit(1);
  }
  const bool gone = kill(ds.shm_cpid, 0) != 0 && errno == ESRCH;
  if (!gone && ds.shm_perm.cuid == 0) return 1;
  if (shm_remove(id) != 0) exit(1);
  EventLogArg process("Process", "trov_daemon");
  EventLogArg pid("Pid", static_cast<long long>(ds.shm_cpid));
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, 0x15100030, &process, &pid);
  return 0;
}

[[noreturn]] void not_attached() {
  EventLogArg id("Id", static_cast<long long>(block_id));
  EventLogArg reason("Reason", "");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x151000D8, &id, &reason);
  exit(71);
}

}  // namespace

int build_socket_name(char *out, unsigned size, const char *path) {
  if (size < 2) return 0;
  out[0] = '\0';
  StrCopy(out + 1, size - 1, path);
  return static_cast<int>(strlen(out + 1)) + 1;
}

void discovery_block_image(char *image, const char *sock_path, const char *language, pid_t pid) {
  memset(image, 0, DAEMON_BLOCK_SIZE);
  build_socket_name(image, DAEMON_BLOCK_NAME_SIZE, sock_path);
  put_le(image + DAEMON_BLOCK_VERSION_AT, DAEMON_PROTOCOL_VERSION, 8);
  StrCopy(image + DAEMON_BLOCK_LANGUAGE_AT, DAEMON_BLOCK_LANGUAGE_SIZE, language);
  put_le(image + DAEMON_BLOCK_PID_AT, static_cast<u64>(static_cast<i64>(pid)), 8);
}

int shm_block_publish(const char *image) {
  const key_t key = daemon_ftok_logged(DAEMON_PROJ_DISCOVERY);
  int id = -1;
  for (int round = 0; round < kPublishRounds && id < 0; ++round) {
    const int existing = shmget(key, 0, 0);
    if (existing >= 0 && remove_unless_owned(existing)) return 1;
    id = shmget(key, DAEMON_BLOCK_SIZE, IPC_CREAT | IPC_EXCL | 0644);
    // EEXIST: another scanner created one meanwhile; inspect its owner.
    if (id < 0 && errno != EEXIST) break;
  }
  if (id < 0) {
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x151000D9, &reason);
    exit(71);
  }
  void *at = shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void *>(-1)) {
    log_errno(0x151000D8, "Id", id, errno);
    exit(71);
  }
  block_id = id;
  block_at = static_cast<char *>(at);
  memcpy(block_at, image, DAEMON_BLOCK_SIZE);
  return 0;
}

char *shm_block_address() {
  if (!block_at) abort();
  return block_at;
}

void shm_block_set_socket_name(const char *name) {
  if (!block_at) not_attached();
  memcpy(block_at, name, DAEMON_BLOCK_NAME_SIZE);
}

void shm_block_set_pool_name(const char *text) {
  if (!block_at) not_attached();
  StrCopy(block_at + DAEMON_BLOCK_POOL_AT, DAEMON_BLOCK_POOL_SIZE, text);
}

int shm_remove(int id) {
  if (shmctl(id, IPC_RMID, nullptr) == 0) return 0;
  log_errno(0x151000DA, "Id", id, errno);
  return 1;
}
