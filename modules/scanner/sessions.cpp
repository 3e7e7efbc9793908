// The companion's on-demand scan sessions: their parameters, the state the
// host's stop and pause requests leave for the running scan, and the calls
// back into the host while a scan of the session reads.
#include "modules/scanner/sessions.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <iterator>
#include <string>

#include "modules/scanner/records.h"
#include "modules/scanner/scanner.h"

namespace {

constexpr uint32_t kSessionTag = 0x53657373;
constexpr uint32_t kWriterAppend = 8;
constexpr uint32_t kWriterFlush = 4;
constexpr int32_t kNewRecord = -1;
constexpr size_t kUserMax = 64;

}  // namespace

struct ScanSession {
  Record params{kSessionTag};
  uint64_t slot = 0;
  SessionProgress progress = nullptr;
  SessionPausePoint pause_point = nullptr;
  SessionLogWriter writer = nullptr;
  std::string user;
  std::string paths;  // as the summary document's attribute value
  std::atomic<bool> log_attached{false};
  std::atomic<bool> pause_asked{false};
  std::atomic<uint32_t> stops{0};
  // Guarded by the registry lock.
  int users = 1;
  // Guarded by log_lock.
  std::mutex log_lock;
  int32_t summary_record = kNewRecord;
  uint32_t objects = 0;
  uint32_t found = 0;
};

namespace {

std::mutex registry_lock;
std::set<ScanSession *> &registry() {
  static std::set<ScanSession *> live;
  return live;
}

template <typename T>
T arg(__builtin_ms_va_list &args) {
  return __builtin_va_arg(args, T);
}

// A pointer value of the parameters, or none.
template <typename T>
T param_pointer(Record *params, uint32_t id) {
  void *data = nullptr;
  uint32_t bytes = 0;
  uint64_t value = 0;
  if (record_get_data(params, id, &data, &bytes) == 0 && bytes <= sizeof value)
    memcpy(&value, data, bytes);
  return reinterpret_cast<T>(value);
}

// The user name as plain ASCII for the summary document: markup characters
// and anything beyond ASCII become '_'.
std::string param_user(Record *params) {
  void *data = nullptr;
  uint32_t bytes = 0;
  std::string user;
  if (record_get_data(params, SCANNER_ID_SESSION_USER, &data, &bytes) != 0) return user;
  const auto *units = static_cast<const char16_t *>(data);
  for (uint32_t i = 0; i < bytes / 2 && user.size() < kUserMax; i++) {
    const char16_t c = units[i];
    const bool plain = c >= 0x20 && c < 0x7F && c != '<' && c != '>' && c != '&' && c != '"';
    user += plain ? static_cast<char>(c) : '_';
  }
  return user;
}

// A character a document may hold (a reference included).
bool xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A UTF-16 text as an XML attribute value that keeps every character:
// printable ASCII other than markup as it is, anything else as a numeric
// character reference (U+FFFD for what no document may hold).
std::string attribute_value(const char16_t *units, size_t count) {
  std::string value;
  for (size_t i = 0; i < count && units[i]; i++) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (!xml_char(c)) c = 0xFFFD;
    const bool plain = c >= 0x20 && c < 0x7F && c != '<' && c != '>' && c != '&' && c != '"' &&
                       c != '\'';
    if (plain) {
      value += static_cast<char>(c);
    } else {
      char reference[16];
      snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(c));
      value += reference;
    }
  }
  return value;
}

// The session's targets text, the scan's targets as its client gave them.
std::string param_paths(Record *params) {
  void *data = nullptr;
  uint32_t bytes = 0;
  if (record_get_data(params, SCANNER_ID_SESSION_TARGETS, &data, &bytes) != 0) return {};
  return attribute_value(static_cast<const char16_t *>(data), bytes / 2);
}

void release(ScanSession *session) {
  bool last;
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    last = --session->users == 0;
  }
  if (last) delete session;
}

// The session of a handle with one more user, or none.
ScanSession *acquire(void *handle) {
  // Most scans run without a session: they need not queue on the registry.
  if (!handle) return nullptr;
  auto *session = static_cast<ScanSession *>(handle);
  std::lock_guard<std::mutex> hold(registry_lock);
  if (!registry().count(session)) return nullptr;
  ++session->users;
  return session;
}

uint32_t open_session(void **out, const void *data, uint64_t length) {
  if (!out || (!data && length)) return 7010;
  auto *session = new (std::nothrow) ScanSession;
  if (!session) return 7002;
  if (record_set_tagged(&session->params, data, length) != 0) {
    delete session;
    return 7010;
  }
  session->slot = param_pointer<uint64_t>(&session->params, SCANNER_ID_SESSION_SLOT);
  session->progress = param_pointer<SessionProgress>(&session->params, SCANNER_ID_SESSION_PROGRESS);
  session->pause_point =
      param_pointer<SessionPausePoint>(&session->params, SCANNER_ID_SESSION_PAUSE_POINT);
  session->writer = param_pointer<SessionLogWriter>(&session->params, SCANNER_ID_SESSION_WRITER);
  session->user = param_user(&session->params);
  session->paths = param_paths(&session->params);
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    registry().insert(session);
  }
  *out = session;
  return 0;
}

uint32_t close_session(void *handle) {
  auto *session = static_cast<ScanSession *>(handle);
  {
    std::lock_guard<std::mutex> hold(registry_lock);
    if (!registry().erase(session)) return 7010;
  }
  release(session);
  return 0;
}

void put_word(std::string *out, uint32_t value) {
  out->append(reinterpret_cast<const char *>(&value), sizeof value);
}

// The record after the summary: a threat record without a threat that
// carries the detection data's version, as readers of the log expect.
std::string version_record() {
  std::string texts;
  const std::u16string fields[] = {u"", reinterpret_cast<const char16_t *>(scanner_data_version()),
                                   u"", u"", u""};
  for (const std::u16string &field : fields)
    texts.append(reinterpret_cast<const char *>(field.c_str()), (field.size() + 1) * 2);
  std::string record;
  put_word(&record, static_cast<uint32_t>(12 + texts.size()));
  put_word(&record, 0);
  put_word(&record, static_cast<uint32_t>(std::size(fields)));
  return record + texts;
}

// The summary document keeps one length, so that a rewrite covers it.
std::string summary(const ScanSession &session) {
  char counts[160];
  snprintf(counts, sizeof counts,
           "<NODE NAME=\"TOTAL\" TYPE=\"STRING\" VALUE=\"%010u\" />"
           "<NODE NAME=\"INFECTED\" TYPE=\"STRING\" VALUE=\"%010u\" />",
           session.objects, session.found);
  return "<SCAN><NODE NAME=\"USERNAME\" TYPE=\"STRING\" VALUE=\"" + session.user + "\" />" +
         "<NODE NAME=\"PATHS\" TYPE=\"STRING\" VALUE=\"" + session.paths + "\" />" + counts +
         "<NODE NAME=\"CLEANED\" TYPE=\"STRING\" VALUE=\"0\" />" +
         "<NODE NAME=\"STATUS\" TYPE=\"STRING\" VALUE=\"finished\" /></SCAN>";
}

}  // namespace

uint32_t scan_control(__builtin_ms_va_list args) {
  const uint32_t operation = arg<uint32_t>(args);
  auto handle = arg<void **>(args);
  auto data = arg<const void *>(args);
  const uint64_t length = arg<uint64_t>(args);
  if (!handle) return 7010;
  if (operation == SCAN_CONTROL_OPEN) return open_session(handle, data, length);
  if (operation == SCAN_CONTROL_CLOSE) return close_session(*handle);
  ScanSession *session = acquire(*handle);
  if (!session) return 7010;
  uint32_t rc = 0;
  switch (operation) {
    case SCAN_CONTROL_LOG_ATTACHED:
      session->log_attached = true;
      break;
    case SCAN_CONTROL_FINISH:
      break;
    case SCAN_CONTROL_STOP:
      session->stops.fetch_add(1);
      break;
    case SCAN_CONTROL_PAUSE:
      session->pause_asked = true;
      break;
    default:
      rc = 7000;
  }
  release(session);
  return rc;
}

SessionScan scan_session_scan_begin(void *handle) {
  SessionScan scan;
  scan.session = acquire(handle);
  if (!scan.session) return scan;
  // A pause or stop meant for an earlier scan does not reach this one.
  scan.session->pause_asked = false;
  scan.stops = scan.session->stops.load();
  return scan;
}

bool scan_session_block(const SessionScan &scan, uint32_t blocks) {
  ScanSession *session = scan.session;
  if (session->progress) session->progress(blocks, session->slot);
  if (session->pause_asked.exchange(false) && session->pause_point)
    session->pause_point(session->slot);
  return session->stops.load() == scan.stops;
}

void scan_session_scan_end(const SessionScan &scan, bool scanned, bool found) {
  ScanSession *session = scan.session;
  if (session->log_attached && session->writer) {
    std::lock_guard<std::mutex> hold(session->log_lock);
    if (scanned) ++session->objects;
    if (found) ++session->found;
    const std::string document = summary(*session);
    const bool first = session->summary_record == kNewRecord;
    session->writer(&session->summary_record, first ? kWriterAppend | kWriterFlush : kWriterFlush,
                    document.data(), static_cast<uint32_t>(document.size()), session->slot);
    if (first) {
      const std::string version = version_record();
      int32_t record = kNewRecord;
      session->writer(&record, kWriterFlush, version.data(), static_cast<uint32_t>(version.size()),
                      session->slot);
    }
  }
  release(session);
}
