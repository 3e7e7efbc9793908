// Requests read from a client connection, the process-wide request sequence
// and the bounds-checked readers that handlers use on request messages.
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/core/client_memory.h"
#include "daemon/core/daemon_con.h"
#include "platform/event_log.h"

namespace {

// Holds one client message for its handlers, with private copies of the message, its text, the
// sender's executable path and an identity, which the destructor releases together with the memory
// charge. While a connection is attached, Identity asks the connection; Detach stores that answer
// before letting go of it. Sequence numbers come from one atomic counter, and the first one handed
// out is 2. The readers at the end take a bare message pointer and need no request object.
std::atomic<u64> sequence{1};

[[noreturn]] void no_memory() {
  if (zorv_event_log) {
    EventLogArgNull none;
    zorv_event_log->Write(static_cast<int>(EVENT_SEVERITY_ERROR), 0x14100002, &none, &none, &none,
                          &none, &none, &none, &none);
  }
  abort();
}

char *copy_text(const char *text) {
  if (!text) return nullptr;
  char *copy = strdup(text);
  if (!copy) no_memory();
  return copy;
}

char *executable_path(pid_t pid) {
  if (pid == 0) return nullptr;
  char link[32];
  snprintf(link, sizeof link, "/proc/%i/exe", static_cast<int>(pid));
  char path[PATH_MAX];
  // readlink writes no NUL, so one byte of path is kept free for it.
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return nullptr;
  path[length] = '\0';
  return copy_text(path);
}

}  // namespace

u64 daemon_next_sequence() { return sequence.fetch_add(1) + 1; }

DaemonReq::DaemonReq(DaemonCon *con, const void *message, u32 length,
                     const DaemonIdentity *identity, const char *text, pid_t pid, u64 sequence,
                     int flags)
    : Req(con), flags_(flags), sequence_(sequence) {
  if (length < IPC_HEADER_SIZE) abort();
  message_ = static_cast<IpcMessageHeader *>(malloc(length));
  if (!message_) no_memory();
  memcpy(message_, message, length);
  // The flag is cleared in the copy, so the stored id is the plain type.
  message_->id &= ~IPC_MSG_FD_FLAG;
  text_ = copy_text(text);
  process_path_ = executable_path(pid);
  if (identity) identity_ = *identity;
}

DaemonReq::~DaemonReq() {
  if (memory_charged_)
    client_memory().Discharge(charged_connection_, charged_uid_, charged_bytes_,
                              charged_descriptors_);
  if (fd_ >= 0) close(fd_);
  free(message_);
  free(text_);
  free(process_path_);
}

void DaemonReq::SetText(const char *text) {
  // Copied before the old text is freed, so text may point into text_ itself.
  char *copy = copy_text(text);
  free(text_);
  text_ = copy;
}

bool DaemonReq::SetWord(unsigned n, u32 value) {
  // Word n ends at byte (n + 1) * 4: with size 24, n = 5 passes and n = 6 would need 28.
  if ((static_cast<size_t>(n) + 1) * 4 > message_->size) return false;
  memcpy(reinterpret_cast<u8 *>(message_) + n * 4, &value, sizeof value);
  return true;
}

int DaemonReq::TakeFd() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

DaemonIdentity DaemonReq::Identity() const {
  DaemonCon *con = Con();
  return con ? con->Identity() : identity_;
}

void DaemonReq::Detach() {
  DaemonCon *con = Con();
  if (!con) return;
  identity_ = con->Identity();
  DropConnection();
}

void DaemonReq::ChargeMemory(uid_t uid) {
  DaemonCon *con = Con();
  // A request is charged at most once; the amounts are recorded so that the destructor returns the
  // same ones even after TakeFd.
  if (memory_charged_ || !con) return;
  memory_charged_ = true;
  charged_connection_ = con->Number();
  charged_uid_ = uid;
  // The copy of the message and the request around it.
  charged_bytes_ = message_->size + static_cast<u32>(sizeof(DaemonReq));
  charged_descriptors_ = fd_ >= 0 ? 1 : 0;
  client_memory().Charge(charged_connection_, uid, charged_bytes_, charged_descriptors_);
}

bool daemon_msg_word(const IpcMessageHeader *msg, unsigned n, u32 *value) {
  // Whole words only: a size of 26 gives 6, so n = 5 is the last one readable.
  if (!msg || n >= msg->size / 4) return false;
  u32 word;
  memcpy(&word, reinterpret_cast<const u8 *>(msg) + 4 * static_cast<size_t>(n), sizeof word);
  *value = word;
  return true;
}

const char *daemon_msg_string(const IpcMessageHeader *msg, u32 offset) {
  if (!msg || offset < IPC_HEADER_SIZE) return nullptr;
  return ipc_msg_get_string(msg, offset);
}
