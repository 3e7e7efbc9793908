// Test helper: scan logs as the engine writes them through a scan session.
// The store's first record is the scan-start document (kind 0x10004) with
// the user and the five summary values as named values, the second a
// threat record of our scanner's layout carrying the detection-data
// version; further records are detections of the same layout.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/logs/disklog_store.h"

namespace scanlog_test {

struct ScanLog {
  std::string user = "root";
  std::string paths = "/srv";
  std::string total = "12";
  std::string infected = "1";
  std::string cleaned = "0";
  std::string status = "finished";
  std::string version = "1042 (20261201)";
  std::vector<std::string> threats;  // one detection record each, by threat name
  u64 created = 0;                   // FILETIME ticks; 0 keeps the time of writing
  bool with_version = true;          // false: only the start record
};

inline std::string utf16(const std::string &text) {
  std::string out;
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out + std::string(2, '\0');
}

inline std::string word(u32 v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

inline std::string start_document(const ScanLog &log) {
  auto node = [](const char *name, const std::string &value) {
    return std::string("<NODE NAME=\"") + name + "\" TYPE=\"STRING\" VALUE=\"" + value + "\" />";
  };
  return "<SCAN>" + node("USERNAME", log.user) + node("PATHS", log.paths) +
         node("TOTAL", log.total) + node("INFECTED", log.infected) +
         node("CLEANED", log.cleaned) + node("STATUS", log.status) + "</SCAN>";
}

// Our scanner's threat record: {size, code, 5} and five UTF-16 texts.
inline std::string threat_record(u32 code, const std::string &object, const std::string &version,
                                 const std::string &threat) {
  std::string texts;
  for (const std::string &t : {object, version, threat, std::string("detected"),
                               std::string("information")})
    texts += utf16(t);
  return word(12 + static_cast<u32>(texts.size())) + word(code) + word(5) + texts;
}

// Writes the scan log at path -> false when the store cannot be written.
inline bool write_scan_log(const std::string &path, const ScanLog &log) {
  disklog_store *store = disklog_store_open(path.c_str(), DISKLOG_OPEN_WRITE);
  if (!store) return false;
  bool ok = true;
  auto append = [&](u32 kind, const std::string &body) {
    ok = ok && disklog_store_append(store, kind, body.data(), static_cast<u32>(body.size()), 0,
                                    DISKLOG_APPEND_RETURN_VALUE, nullptr, DISKLOG_NEXT_VALUE) >= 0;
  };
  append(0x10004, start_document(log));
  if (log.with_version) append(0x10001, threat_record(0, "", log.version, ""));
  u32 code = 0x41A00001;
  for (const std::string &threat : log.threats)
    append(0x10001, threat_record(code++, log.paths + "/" + threat, log.version, threat));
  disklog_store_close(store);
  if (!ok || log.created == 0) return ok;
  // The creation time lies at byte 20 of the file header.
  FILE *f = fopen(path.c_str(), "r+b");
  if (!f) return false;
  ok = fseek(f, 20, SEEK_SET) == 0 && fwrite(&log.created, sizeof log.created, 1, f) == 1;
  return fclose(f) == 0 && ok;
}

}  // namespace scanlog_test
