// The clients' quarantine requests: QUAR (2) lists, adds and acts on
// objects, CHADD (3) adds a passed file, 44 answers the owner's figure.
// The daemon acts as root, so a client without privileges names files only
// through descriptors it passes, and a descriptor is used as itself and
// only for what its access mode allows: reading to add, writing to
// restore; one opened for its path alone (O_PATH) allows nothing. A
// directory to restore into with a name is created in by root: only a
// privileged client passes one, and a name needs a directory.
#include "daemon/quarantine/requests/quarantine_requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/quarantine/engine_quarantine.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/stats/collector_events.h"
#include "engine/host/engine_instance.h"
#include "ipc/ipc_catalogue.h"
#include "platform/buffer.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"

namespace {

constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kChaddFailedEvent = 0x151000BC;
constexpr u32 kQuarMin = 52;
constexpr u32 kChaddMin = 32;
constexpr u32 kReplyHeader = 28;
constexpr u32 kFailed = 0x1000;
enum : u32 {
  kList = 1,
  kAdd = 2,
  kRestore = 0x04,
  kRestoreNamed = 0x08,
  kThirdText = 0x10,
  kDelete = 0x20,
};
enum : int {
  kRestored = 17,
  kRestoreFailed = 18,
  kDeleted = 19,
  kDeleteFailed = 20,
};
constexpr size_t kFdPathSize = 32;
constexpr char kNameNeedsDirectory[] = "restore with a name needs a directory target";
constexpr size_t kLinkSize = 1024;

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *reason) {
  EventLogArg why("Reason", reason);
  daemon_reply_error(con, msg, kRefusedEvent, &why, nullptr);
}

void refuse_access(DaemonCon *con, const IpcMessageHeader *msg) {
  EventLogArgErrno why("Reason", EPERM);
  daemon_reply_error(con, msg, kRefusedEvent, &why, nullptr);
}

// Whether fd's access mode allows reading (or writing). A path-only
// descriptor reads as O_RDONLY but was opened without any check of the
// file's permissions.
bool fd_allows(int fd, bool write) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH)) return false;
  const int mode = flags & O_ACCMODE;
  return mode == O_RDWR || mode == (write ? O_WRONLY : O_RDONLY);
}

// Whether a passed descriptor may serve the operation (see above).
bool descriptor_serves(int fd, u32 operation, int level) {
  if (operation == kAdd) return fd_allows(fd, false);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    return level != 0 && (operation & kRestoreNamed) != 0 && !(fcntl(fd, F_GETFL) & O_PATH);
  }
  return fd_allows(fd, true);
}

// A restore with a name creates that name in a directory; onto a file the
// name would be dropped.
bool names_into_file(int fd, u32 operation) {
  struct stat st;
  return (operation & kRestoreNamed) && fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
}

// The engine takes "/dev/fd/N" for a passed descriptor; as a client's text
// it would name one of the daemon's own.
bool names_descriptor(const char *text) {
  static const char kDescriptors[] = "/dev/fd/";
  return text && strncmp(text, kDescriptors, sizeof kDescriptors - 1) == 0;
}

const char *text_at(const IpcMessageHeader *msg, unsigned word) {
  return ipc_msg_get_string(msg, ipc_msg_word(msg, word));
}

void put_u32(buffer *body, u32 value) {
  if (!BufferAppend(body, &value, sizeof value)) qor_out_of_memory();
}

void put_text(buffer *body, const char *text) {
  if (!BufferAppend(body, text, strlen(text) + 1)) qor_out_of_memory();
}

// The listing body: per object eight words and its three texts.
buffer *listing_body(const QuarantineList *list) {
  buffer *body = BufferNew(0);
  if (!body) qor_out_of_memory();
  for (int i = 0; i < quarantine_list_count(list); ++i) {
    const QuarantineEntry *e = quarantine_list_entry(list, i);
    for (u32 word : {e->id_low, e->id_high, e->value1_low, e->value1_high,
                     static_cast<u32>(e->time), e->time < 0 ? 0xFFFFFFFFu : 0u, e->value2_low,
                     e->value2_high}) {
      put_u32(body, word);
    }
    put_text(body, e->name);
    put_text(body, e->second_text);
    put_text(body, e->third_text);
  }
  return body;
}

void reply(DaemonCon *con, const IpcMessageHeader *msg, u32 operation, int result,
           buffer *body) {
  u32 header[7] = {kReplyHeader, IPC_MSG_QUAR, msg->sender_value, 0, 0, 0,
                   result == 0 ? operation : operation | kFailed};
  if (result == 0) {
    daemon_send_buffer(con, IPC_MSG_QUAR, msg->sender_value, header, body);
  } else {
    daemon_send_string(con, IPC_MSG_QUAR, msg->sender_value, header, qor_lasterr_text());
  }
}

int list_request(DaemonCon *con, const IpcMessageHeader *msg) {
  QuarantineList *list = nullptr;
  if (quarantine_list(ug_zorvs_scanner, &list) != 0) return -1;
  buffer *body = listing_body(list);
  quarantine_list_free(list);
  reply(con, msg, kList, 0, body);
  BufferFree(body);
  return 0;
}

u64 id_of(const QuarantineEntry *e) { return (u64{e->id_high} << 32) | e->id_low; }

void activity(const QuarantineEntry *entry, int code, const char *name) {
  if (entry) scom_quarantine_event(code, id_of(entry), entry->time, name);
}

// The action bits on one object, in their fixed order.
int act(u32 operation, u32 low, u32 high, const char *fd_path, const char *text1,
        const char *text3) {
  QuarantineList *list = nullptr;
  quarantine_list(ug_zorvs_scanner, &list);
  const QuarantineEntry *entry = nullptr;
  for (int i = 0; list && i < quarantine_list_count(list); ++i) {
    const QuarantineEntry *e = quarantine_list_entry(list, i);
    if (e->id_low == low && e->id_high == high) entry = e;
  }
  char fd_name[kLinkSize] = "";
  if (*fd_path) {
    const ssize_t n = readlink(fd_path, fd_name, sizeof fd_name - 1);
    if (n > 0) {
      fd_name[n] = '\0';
    } else {
      snprintf(fd_name, sizeof fd_name, "%s", fd_path);
    }
  }
  int result = 0;
  const char *target = text1;
  if (operation & kRestore) {
    target = *fd_path ? fd_path : text1;
    result = quarantine_restore(ug_zorvs_scanner, low, high, target);
    activity(entry, result == 0 ? kRestored : kRestoreFailed, fd_name);
  }
  if (operation & kRestoreNamed) {
    result = quarantine_restore_to(ug_zorvs_scanner, low, high, fd_path, target);
    activity(entry, result == 0 ? kRestored : kRestoreFailed, fd_name);
  }
  if (result == 0 && (operation & kThirdText)) {
    result = quarantine_set_text(ug_zorvs_scanner, low, high, text3);
  }
  if (result == 0 && (operation & kDelete)) {
    result = quarantine_delete(ug_zorvs_scanner, low, high);
    activity(entry, result == 0 ? kDeleted : kDeleteFailed, entry ? entry->name : "");
  }
  quarantine_list_free(list);
  return result;
}

}  // namespace

void quar_request(DaemonCon *con, const IpcMessageHeader *msg, int fd) {
  if (msg->size < kQuarMin) return refuse(con, msg, "QUAR");
  const int level = con ? con->AccessLevel() : 0;
  const u32 operation = ipc_msg_word(msg, 6);
  const u32 low = ipc_msg_word(msg, 7), high = ipc_msg_word(msg, 8);
  const char *text1 = text_at(msg, 9);
  const char *text2 = text_at(msg, 10);
  const char *text3 = text_at(msg, 11);
  // A file named by text is opened by root: only for privileged clients.
  const bool restores = operation != kList && operation != kAdd &&
                        (operation & (kRestore | kRestoreNamed));
  if (operation != kList && (operation == kAdd || restores)) {
    if (fd >= 0 ? !descriptor_serves(fd, operation, level) : level == 0) {
      return refuse_access(con, msg);
    }
    if (fd >= 0 && restores && names_into_file(fd, operation)) {
      return refuse(con, msg, kNameNeedsDirectory);
    }
    if (fd < 0 && names_descriptor(text1)) return refuse_access(con, msg);
  }
  const char *machine = level != 0 ? text_at(msg, 12) : nullptr;
  QuarantineOwnerScope owner(level != 0, con ? con->Identity().user_name : nullptr,
                   machine ? machine : kNoMachineUuid);
  if (operation == kList) {
    if (list_request(con, msg) != 0) reply(con, msg, kList, -1, nullptr);
    return;
  }
  char fd_path[kFdPathSize] = "";
  if (fd >= 0) snprintf(fd_path, sizeof fd_path, "/dev/fd/%i", fd);
  int result;
  if (operation == kAdd) {
    result = *fd_path ? quarantine_add(ug_zorvs_scanner, fd_path, text1, text2)
                      : quarantine_add_named(ug_zorvs_scanner, text1, text2);
  } else {
    result = act(operation, low, high, fd_path, text1 ? text1 : "", text3);
  }
  reply(con, msg, operation, result, nullptr);
}

void quar_chadd_request(DaemonCon *con, const IpcMessageHeader *msg, int fd) {
  if (msg->size < kChaddMin) return refuse(con, msg, "CHADD");
  if (fd < 0 || !fd_allows(fd, false)) return refuse_access(con, msg);
  char fd_path[kFdPathSize];
  snprintf(fd_path, sizeof fd_path, "/dev/fd/%i", fd);
  if (quarantine_add(ug_zorvs_scanner, fd_path, text_at(msg, 6), text_at(msg, 7)) != 0) {
    EventLogArgQorError why("Reason", qor_lasterr_code());
    daemon_reply_error(con, msg, kChaddFailedEvent, &why, nullptr);
    return;
  }
  daemon_send(con, IPC_MSG_CHADD, 0, nullptr, nullptr, 0);
}

void quar_user_request(DaemonCon *con, const IpcMessageHeader *msg) {
  const int level = con ? con->AccessLevel() : 0;
  QuarantineOwnerScope owner(level != 0, con ? con->Identity().user_name : nullptr, kNoMachineUuid);
  const int figure = quarantine_user_value(ug_zorvs_scanner);
  u32 header[7] = {kReplyHeader, IPC_MSG_44, msg->sender_value, 0, 0, 0,
                   figure < 0 ? 0u : static_cast<u32>(figure)};
  daemon_send_string(con, IPC_MSG_44, msg->sender_value, header,
                     figure < 0 ? qor_lasterr_text() : nullptr);
}
