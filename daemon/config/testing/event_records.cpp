// Event records kept by id and raw bytes, and printed for death tests.
#include "daemon/config/testing/event_records.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/event_log.h"
#include "platform/event_record.h"

namespace event_records {
namespace {

// Redirects the process's event log to a callback that either stores the raw records or prints
// them. Both modes share one setup that also silences standard error and the system log. The
// stored records, the saved log settings and the mutex are process-wide, so only one Capture may
// live at a time. Ids and texts are worked out from the raw bytes when asked for, not when a
// record arrives.
std::mutex mutex;
std::vector<std::string> kept;
event_log_settings saved{};

u32 id_of(const std::string &record) {
  _WARNING_LOG_RECORD_HEADER_VER2 h;
  // A record too short for its header, of another kind, or with its parameter block past the end
  // yields id 0 instead of reading beyond the data.
  if (record.size() < sizeof h) return 0;
  memcpy(&h, record.data(), sizeof h);
  if (h.kind != EVENT_RECORD_PARAM || h.body_offset + sizeof(PARAM_STRING) > record.size())
    return 0;
  PARAM_STRING p;
  memcpy(&p, record.data() + h.body_offset, sizeof p);
  return p.event_id;
}

// The ASCII characters of the record's UTF-16 texts, other bytes as spaces.
std::string texts_of(const std::string &record) {
  std::string out;
  // Reads two bytes at a time, low byte first: 41 00 gives "A", while a pair with a non-zero high
  // byte gives a space.
  for (size_t i = 0; i + 1 < record.size(); i += 2)
    out += record[i + 1] == 0 && record[i] >= 0x20 && record[i] < 0x7F ? record[i] : ' ';
  return out;
}

void keep(u32, u32, const void *record, size_t length, const char *) {
  std::lock_guard<std::mutex> hold(mutex);
  kept.emplace_back(static_cast<const char *>(record), length);
}

void print(u32, u32, const void *record, size_t length, const char *) {
  const std::string r(static_cast<const char *>(record), length);
  fprintf(stderr, "event 0x%X %s\n", id_of(r), texts_of(r).c_str());
}

void quiet_with(event_record_callback callback) {
  event_log_init();
  event_log_set_forwarding(1);
  log_zorvs_s.class_mask = EVENT_CLASS_ALL;
  log_zorvs_s.stderr_enabled = 0;
  log_zorvs_s.syslog_enabled = 0;
  log_zorvs_s.record_callback = callback;
}

}  // namespace

Capture::Capture() {
  // Taken before quiet_with overwrites the settings, since the destructor restores exactly this
  // copy.
  saved = log_zorvs_s;
  {
    std::lock_guard<std::mutex> hold(mutex);
    kept.clear();
  }
  // The callback goes in after the clearing, so no record of this capture is wiped.
  quiet_with(keep);
}

Capture::~Capture() { log_zorvs_s = saved; }

std::vector<u32> Capture::Ids() const {
  std::lock_guard<std::mutex> hold(mutex);
  std::vector<u32> ids;
  for (const std::string &r : kept) ids.push_back(id_of(r));
  return ids;
}

int Capture::Count(u32 id, const char *text) const {
  std::lock_guard<std::mutex> hold(mutex);
  int n = 0;
  for (const std::string &r : kept)
    if (id_of(r) == id && (!text || texts_of(r).find(text) != std::string::npos)) ++n;
  return n;
}

void print_on_stderr() { quiet_with(print); }

}  // namespace event_records
