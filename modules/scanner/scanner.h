// The scanning engine's companion (module kind 2, and kind 20 for its URL
// lists, url.h): its entries, the
// operation codes it answers and the fixed answers its callers test against.
// Settings handles and engine objects are records of the companion; every
// operation not listed answers 7000.
#pragma once

#include "modules/loader/companion.h"

enum : uint32_t {
  SCANNER_KIND = 2,
  SCANNER_OP_SCAN = 4002,              // (object)
  SCANNER_OP_SETTINGS_NEW = 4003,      // (void **handle)
  SCANNER_OP_SETTINGS_FREE = 4004,     // (handle)
  SCANNER_OP_GET_INT = 4005,           // (handle or object, u32 id, i32 *out, none)
  SCANNER_OP_SET_VALUE = 4006,         // (handle or object, u32 id, value, u64 byte length)
  SCANNER_OP_GET_DATA = 4007,          // (handle or object, u32 id, void **data, u32 *bytes)
  SCANNER_OP_OBJECT_CLOSE = 4014,      // (object)
  SCANNER_OP_OBJECT_OPEN = 4020,       // (settings handle, void **object)
  SCANNER_OP_MERGE = 4027,             // (source handle, target handle)
  SCANNER_OP_TEMPLATE = 4028,          // (u32 template, handle)
  SCANNER_OP_INIT_PACKET = 4029,       // (handle)
  SCANNER_OP_SETTINGS_RELEASE = 4030,  // (handle), before 4004
  SCANNER_OP_QUERY = 4033,             // (1, 0x10001, selector, object, none, buffer, u64 size)
                                       // or (log, kind, variant, body, u64 length, out, u64 capacity)
  SCANNER_OP_THREAT_RECORD = 4017,     // (object, buffer, u64 *size), log_records.h
  SCANNER_OP_LOG_TEXT = 4032,          // (log id, number, u16 *out, u64 units), log_records.h
  SCANNER_OP_LOG_ENCODE = 4093,        // (log id, kind, body, length, out, u32 *capacity)
  SCANNER_OP_OBJECT_PARAMS = 4037,     // (object, tagged records, u64 byte length)
  SCANNER_OP_SCANNING_START = 4043,    // () once the host serves; answers 0, nothing to prepare
  SCANNER_OP_TAKE_OVER = 4057,         // (old handle) after a reload: the running state lives
                                       // in the library, so an open handle is all it checks
  SCANNER_OP_SET_EXCLUSIONS = 4049,    // (u32 count, table, u64 size), exclusions.h
  SCANNER_OP_IS_EXCLUDED = 4050,       // (UTF-16 path, u32 *flag), exclusions.h
  SCANNER_OP_CLOSE = 3020,             // (handle)
  SCANNER_OP_VERSION = 3022,           // (handle, const u16 **version, u32 *build)
  SCANNER_OP_INFO = 3024,              // (row kind, const u16 **version, unused, u32 *build, u32 *date)
  SCANNER_BUILD = 1,
  SCANNER_BODY_UNCHANGED = 3104,       // 4093's answer: records leave as they are stored
  SCANNER_REPORT_THREAT = 801,         // host service (code, flags, UTF-16 name, object)
};

// Row kind of 3024 whose version is the detection data's.
constexpr uint32_t kScannerDataRow = 3;

// Object parameters the companion reads and answers.
enum : uint32_t {
  SCANNER_ID_STREAM = 0xF03E9,          // the object's stream (host stream handle)
  SCANNER_ID_RESULT = 0x4513EC,         // 0 clean, 10 found, 100 not scanned
  SCANNER_ID_RESULT_DETAIL = 0x4513ED,
  SCANNER_ID_COUNT_SCANNED = 0x451392,  // objects read
  SCANNER_ID_COUNT_FOUND = 0x451393,    // objects with a detection
  SCANNER_ID_COUNT_SKIPPED = 0x451394,  // objects not scanned
  SCANNER_ID_COUNT_DETECTIONS = 0x451395,
  SCANNER_ID_OBJECT_STATE = 0x52134,    // 1 when something was found
  SCANNER_ID_CATEGORY = 0xE1D8B,        // UTF-16 category text of a detection
  SCANNER_ID_OBJECT_CLASS = 0x450BBA,   // 5 for a mail
  SCANNER_ID_NOTE = 0xD17E7,            // narrow note text of a mail
  SCANNER_ID_SEARCH_OFF = 0x4513F0,     // 1: every byte is read, no signature is matched
};

// A mail whose first kScannerMailHead bytes hold a line starting with this
// marker gets the antispam verdict lines as its note: "X-ZORV-AS: " with the
// rest of the marker's line, then an "X-I-ZORV-AS:" line.
constexpr char kScannerSpamMarker[] = "X-Trov-Antispam-Test: ";
constexpr uint32_t kScannerMailClass = 5;
constexpr uint32_t kScannerMailHead = 16384;

// Results of a scan.
enum : uint32_t {
  SCANNER_RESULT_CLEAN = 0,
  SCANNER_RESULT_FOUND = 10,
  SCANNER_RESULT_NOT_SCANNED = 100,
};

// Query selectors of 4033: every detection, or the first one's information.
enum : uint32_t {
  SCANNER_QUERY_INFORMATION = 1,
  SCANNER_QUERY_DETECTIONS = 3,
};

// Objects are read through the host's stream services in blocks this large.
constexpr uint32_t kScannerReadBlock = 256 * 1024;

// One compiled-in signature: the bytes it matches anywhere in an object
// (the standard test file has its own rule), its name and its code.
struct ScannerSignature {
  const unsigned char *bytes;
  uint32_t length;
  const char16_t *threat;
  const char16_t *information;
  uint32_t code;  // class << 24 | level << 21 | number
};

// The standard test file's signature first, then our own.
const ScannerSignature *scanner_signatures(uint32_t *count);

extern "C" {
uint32_t MODULE_ABI module_companion_open(uint32_t kind, uint32_t flags,
                                          const uint16_t *module_dir, HostCallback callback,
                                          void **handle_out);
uint32_t MODULE_ABI module_companion_operation(uint32_t code, __builtin_ms_va_list args);
}

// The version text the answers point to (UTF-16, terminated).
const uint16_t *scanner_version();
// The detection data's version text (UTF-16, terminated).
const uint16_t *scanner_data_version();
