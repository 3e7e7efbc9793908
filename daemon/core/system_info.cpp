// The system-information texts, their text lines and file, requests 40 and
// 42, the update and resolver error arguments of events, and the logged-in
// user's name from the login records.
#include "daemon/core/system_info.h"

#include <paths.h>
#include <pthread.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>

#include "daemon/core/core_requests.h"
#include "daemon/core/daemon_con.h"
#include "daemon/services/proxy_settings.h"
#include "daemon/services/result_names.h"
#include "daemon/update/update_lock.h"
#include "daemon/update/version_check.h"
#include "ipc/ipc_message.h"
#include "platform/install_type.h"
#include "platform/list.h"
#include "platform/oom.h"
#include "platform/qor_file.h"
#include "platform/str.h"
#include "platform/sysinfo.h"
#include "platform/translate.h"

namespace {

// Keeps seven system texts in a process-wide array and serves them as labelled lines, as a file
// and as an answer message. It also answers version checks, reads the logged-in user's name from
// the login records and turns update and resolver errors into event arguments. sysinfo_refresh
// fills the array; until it has run, the texts read as empty. The array and the walk through the
// login records each have their own mutex, as they share no data.
constexpr u32 kSysinfoType = 40;
constexpr u32 kVersionCheckType = 42;
constexpr u32 kTextsHeaderSize = 52;

// The texts' order: of the lines and of the message offsets.
constexpr unsigned kTextCount = 7;
// Label i belongs to texts[i], so a change of order here needs the same change in the list that
// sysinfo_refresh builds.
const char *const kLabels[kTextCount] = {"system",    "distribution", "architecture", "kernel",
                                         "processor", "memory",       "server"};

pthread_mutex_t texts_mutex = PTHREAD_MUTEX_INITIALIZER;
// Heap strings owned by the array and guarded by texts_mutex; null before the first refresh or
// when a text could not be made.
char *texts[kTextCount];

// The login records are walked through process-wide state of the C library.
pthread_mutex_t records_mutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the mutex to the end of the scope, so early returns release it too. A copy would unlock it
// twice, hence no copying.
class Lock {
 public:
  explicit Lock(pthread_mutex_t *mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~Lock() { pthread_mutex_unlock(mutex_); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  pthread_mutex_t *mutex_;
};

char *first_processor() {
  struct_list *cpus = cpu_list_get();
  list_item *first = ListFirst(cpus);
  // Copied because the list is freed before the return; null when the list is empty.
  char *text = first ? strdup(static_cast<const char *>(ListItemData(first))) : nullptr;
  ListFree(cpus);
  return text;
}

const char *text_or_empty(unsigned index) { return texts[index] ? texts[index] : ""; }

}  // namespace

void sysinfo_refresh() {
  // Gathered before the lock is taken, so readers wait only while the pointers are exchanged.
  char *fresh[kTextCount] = {os_uname_sysname(), os_uname_release(), os_bitness_text(),
                             os_uname_version(), first_processor(),  mem_total_text(),
                             strdup("NO")};
  Lock lock(&texts_mutex);
  for (unsigned i = 0; i < kTextCount; ++i) {
    free(texts[i]);
    texts[i] = fresh[i];
  }
}

buffer *sysinfo_append_text(buffer *buf) {
  Lock lock(&texts_mutex);
  // When an append fails, the lines added before it stay in buf although the result is null.
  for (unsigned i = 0; i < kTextCount; ++i)
    if (!BufferAppendFormat(buf, "%s = %s\n", kLabels[i], text_or_empty(i))) return nullptr;
  return buf;
}

int sysinfo_write_file(const char *path) {
  buffer *lines = BufferNew(512);
  if (!lines) return -1;
  int result = -1;
  if (sysinfo_append_text(lines)) {
    _qor_file_t_ *file = qor_file_open(path, nullptr, QOR_ACCESS_WRITE, QOR_CREATE_ALWAYS);
    if (file) {
      const size_t length = BufferLength(lines);
      // A short write counts as a failure, and so does a failed close, which can be the first to
      // report a write error.
      const bool written = length == 0 || qor_file_write(file, BufferData(lines), length) ==
                                              static_cast<ssize_t>(length);
      const bool closed = qor_file_close(file) == 0;
      if (written && closed) result = 0;
    }
  }
  BufferFree(lines);
  return result;
}

bool logged_in_user_name(char *buf, size_t size) {
  return logged_in_user_name_from(_PATH_UTMPX, buf, size);
}

// Logins of root and root give "root", root and guest give the multiple-users text, and no login
// gives false with buf empty.
bool logged_in_user_name_from(const char *records_path, char *buf, size_t size) {
  if (size == 0) return false;
  buf[0] = '\0';
  Lock lock(&records_mutex);
  if (utmpxname(records_path) != 0) return false;
  setutxent();
  const utmpx *first = nullptr;
  utmpx first_copy;
  while (const utmpx *record = getutxent()) {
    if (record->ut_type != USER_PROCESS) continue;
    if (!first) {
      // getutxent reuses its record: keep the first one.
      first_copy = *record;
      first = &first_copy;
      // ut_user fills a fixed field and need not end in a NUL, so the copy and the comparison
      // below are bounded by the field's size.
      StrCopyN(buf, size, first->ut_user, strnlen(first->ut_user, sizeof first->ut_user));
      continue;
    }
    if (strncmp(record->ut_user, first->ut_user, sizeof first->ut_user) != 0) {
      StrCopy(buf, size, translate_ids("IDS_INFO_SECTION_USERINFO_MULTIPLEUSERS|Multiple users"));
      break;
    }
  }
  endutxent();
  // The choice of records file holds for the whole process, so the default is put back.
  utmpxname(_PATH_UTMPX);
  return buf[0] != '\0';
}

void sysinfo_send(DaemonCon *con, u32 handle) {
  // 52 bytes make 13 words: size, type and handle take words 0 to 2, and the seven text offsets
  // take words 6 to 12, the last one.
  u32 header[kTextsHeaderSize / 4] = {kTextsHeaderSize, kSysinfoType, handle};
  buffer *payload = BufferNew(256);
  if (!payload) qor_out_of_memory();
  {
    // Released before the send, so a slow client does not hold up a refresh.
    Lock lock(&texts_mutex);
    for (unsigned i = 0; i < kTextCount; ++i)
      header[6 + i] = ipc_payload_add_string(kTextsHeaderSize, payload, text_or_empty(i));
  }
  daemon_send_buffer(con, kSysinfoType, handle, header, payload);
  BufferFree(payload);
}

void sysinfo_request(DaemonCon *con, const IpcMessageHeader *msg) {
  sysinfo_send(con, msg->sender_value);
}

void version_check_request_handler(DaemonCon *con, const IpcMessageHeader *msg) {
  // With no install type or with version checks disabled, the client gets no answer at all.
  if (!zorvs_itype || !zorvs_itype->version_check_enabled) return;
  ProxyInfo proxy;
  proxy_info_fill(&proxy);
  version_check_result *result = nullptr;
  const int rc = version_check_request(&result, &proxy);
  // Clears the proxy settings from the stack once they are used; unlike a plain memset, this call
  // is not optimized away.
  explicit_bzero(&proxy, sizeof proxy);

  // A failed check answers with the bare header: no newer version, no texts.
  u32 header[kTextsHeaderSize / 4] = {kTextsHeaderSize, kVersionCheckType, msg->sender_value};
  buffer *payload = nullptr;
  if (rc == 0 && result) {
    payload = BufferNew(512);
    if (!payload) qor_out_of_memory();
    // Word 6 tells whether the version is newer, words 7 and 8 stay 0, and the four text offsets
    // take words 9 to 12.
    header[6] = result->newer ? 1 : 0;
    const char *const texts[] = {result->version, result->size_text, result->download_link,
                                 result->changelog};
    for (unsigned i = 0; i < 4; ++i)
      header[9 + i] = ipc_payload_add_string(kTextsHeaderSize, payload, texts[i] ? texts[i] : "");
  }
  version_check_result_free(result);
  daemon_send_buffer(con, kVersionCheckType, msg->sender_value, header, payload);
  BufferFree(payload);
}

// The error is mapped to an event code first, so the argument is built from that code and not from
// the raw number; the resolver variant below does the same.
EventLogArgUpdError::EventLogArgUpdError(const char *name, u32 update_error)
    : EventLogArg(name, EventCode{upd_error_to_message(update_error)}) {}

EventLogArgGaiError::EventLogArgGaiError(const char *name, int gai_error)
    : EventLogArg(name, EventCode{gai_error_to_event(gai_error)}) {}
