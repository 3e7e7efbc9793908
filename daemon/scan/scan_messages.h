// The scan request (message 4) and its reply: decoding a request with every
// offset, string, list and block checked against its size word, the kind of
// object it names, the reply's header and payload, and the texts derived
// from a detection code.
#pragma once

#include "engine/scan/engine_scan.h"
#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/param_list.h"
#include "platform/types.h"

enum : u32 {
  SCAN_MESSAGE_TYPE = 4,
  SCAN_REQUEST_HEADER_SIZE = 92,
  SCAN_REPLY_HEADER_SIZE = 76,
  SCAN_REPLY_WORDS = SCAN_REPLY_HEADER_SIZE / 4,
};

// A malformed request gets the error reply with this event and "Reason".
constexpr u32 kScanRequestErrorEvent = 0x1510007B;
constexpr char kScanRequestReason[] = "HOP";

// Request flags (word 6).
enum : u32 {
  SCAN_FLAG_MAIL = 0x1,
  SCAN_FLAG_WEB = 0x2,
  SCAN_FLAG_MARK = 0x4,
  SCAN_FLAG_MARK_QUIET = 0x8,  // also: clean file and web results are not logged
  SCAN_FLAG_NO_CACHE = 0x10,
  SCAN_FLAG_OPEN = 0x20,
  SCAN_FLAG_CREATE = 0x40,
  SCAN_FLAG_EXECUTE = 0x80,
  SCAN_FLAG_PARAM_LIST = 0x200,
  SCAN_FLAG_RENAME = 0x400,
  SCAN_FLAG_NO_STREAM_FLAG = 0x800,
  SCAN_FLAG_DETACH = 0x1000,
  SCAN_FLAG_GUEST_FILE = 0x2000,
  SCAN_FLAG_OBJECT_FLAGS_0X10 = 0x4000,
};

// Scan object kinds.
enum : u32 {
  SCAN_OBJECT_MAIL = 0,
  SCAN_OBJECT_FILE = 1,
  SCAN_OBJECT_WEB = 2,
  SCAN_OBJECT_BOOT_SECTORS = 4,
  SCAN_OBJECT_PARAM_LIST = 0xFEFEFD,
};

// The machine of a request that names none.
constexpr char kScanNoMachine[] = "00000000-0000-0000-0000-000000000000";

// A decoded request; the pointers point into the message. Absent strings
// are null, except machine_uuid.
struct ScanRequest {
  u32 size;
  u32 cookie;
  u32 sender_id;
  const char *name;  // the scanner profile the client chose
  u32 flags;
  const char *path;
  const char *display_name;
  const char *user;
  u32 pid;
  u32 session_slot;
  u32 session_id;
  u64 client_tag;
  const param_list *metadata;  // its terminator lies inside the message
  u32 client_subtype;
  const u8 *engine_params;  // {tag, length, data} records
  u32 engine_params_length;
  u64 event_stamp;
  const char *machine_uuid;
  const char *guest_object;
};

// false when msg is shorter than the request header or anything it names
// does not lie wholly inside its size word: no offset past the end, every
// string ended inside, the metadata list's entries and terminator inside,
// the engine-parameter block inside (and absent when its offset is 0 but
// its length is not). msg->size must be the bytes held at msg.
bool scan_request_decode(const IpcMessageHeader *msg, ScanRequest *out);

// The kind, decided in this order: a parameter list for SCAN_FLAG_PARAM_LIST,
// else a file; a file named exactly "BOOTSECTORS" (path or display name) is
// the boot sectors when boot_sectors is on; mail for SCAN_FLAG_MAIL;
// otherwise web for SCAN_FLAG_WEB.
u32 scan_object_kind(u32 flags, const char *path, const char *display_name, bool boot_sectors);

// What a reply says; absent or empty parts are left out.
struct ScanReplyFields {
  u32 cookie;
  u32 action;
  u32 av_status;
  u32 as_status;
  u32 data_version;
  u32 action_source;
  u64 client_tag;
  u32 scanner_pid;
  const EngineScanResult *result;
  const void *modifications;
  u32 modifications_length;
  const char *information;
  const buffer *detection_text;
};

// The reply's header words (word 0 = the header's own size, as the senders
// of daemon_reply.h take it) and its payload appended to payload, in the
// order result record, modification data, information text (with its NUL),
// detection-list text.
void scan_reply_build(const ScanReplyFields &fields, u32 header[SCAN_REPLY_WORDS], buffer *payload);

// Appends for each detection its object name, threat name, action text and
// information text, each followed by a NUL (a missing text is empty).
void scan_detection_list_text(EngineDetectionList *list, buffer *out);

// Texts of a detection code: class code >> 24, level (code >> 21) & 7.
const char *detection_alert_severity(u32 code);
const char *detection_alert_priority(u32 code);
const char *detection_malware_severity(u32 code);
