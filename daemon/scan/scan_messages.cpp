// Scan request decoding and scan reply building.
#include "daemon/scan/scan_messages.h"

#include <cstring>

#include "platform/oom.h"

namespace {

// A list entry starts with a 32-bit tag and a 32-bit data length, so an entry with 2 bytes of data
// takes 10 bytes.
constexpr u32 kParamHeader = 8;
constexpr char kBootSectors[] = "BOOTSECTORS";

// Copies the bytes instead of casting, because entries are not padded: after a 2-byte entry at
// offset 92 the next one starts at 102, which is not a multiple of 4.
u32 word_at(const u8 *p) {
  u32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The string at a request offset: true with none for offset 0, false for
// one that does not end inside the message.
bool string_at(const IpcMessageHeader *msg, u32 offset, const char **out) {
  *out = offset ? ipc_msg_get_string(msg, offset) : nullptr;
  return offset == 0 || *out;
}

// Whether length bytes from offset lie inside the message.
bool inside(const IpcMessageHeader *msg, u32 offset, u64 length) {
  // The sum is taken in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass. A block
  // ending exactly at the size is inside.
  return static_cast<u64>(offset) + length <= msg->size;
}

// A tagged list from offset: every entry and the 8-byte terminator inside.
bool param_list_inside(const IpcMessageHeader *msg, u32 offset) {
  const u8 *base = reinterpret_cast<const u8 *>(msg);
  u64 at = offset;
  for (;;) {
    // Must come before either header word is read. It also makes the terminator need all 8 bytes,
    // although only its tag is looked at.
    if (at + kParamHeader > msg->size) return false;
    if (word_at(base + at) == 0) return true;
    // Moves on by at least 8, so the loop ends. A length of 0xFFFFFFF8 plus 8 would be 0 in 32
    // bits and stay on the same entry forever; in 64 bits it lands past the end and the check
    // above refuses it.
    at += kParamHeader + static_cast<u64>(word_at(base + at + 4));
  }
}

void append_or_abort(buffer *out, const void *data, size_t length) {
  if (!BufferAppend(out, data, length)) qor_out_of_memory();
}

// Class bands shared by the alert texts.
const char *by_class(u32 code, const char *low, const char *high) {
  const u32 cls = code >> 24;
  if (cls <= 0x40) return low;
  if (cls <= 0xA0) return high;
  return "Unknown";
}

}  // namespace

bool scan_request_decode(const IpcMessageHeader *msg, ScanRequest *out) {
  *out = ScanRequest{};
  // 92 bytes hold words 0 to 22, so this one check covers every header word read below.
  if (!msg || msg->size < SCAN_REQUEST_HEADER_SIZE) return false;
  auto word = [msg](unsigned n) { return ipc_msg_word(msg, n); };
  // The low word comes first: words 1 and 2 give 0x200000001.
  auto u64_at = [&word](unsigned n) { return word(n) | static_cast<u64>(word(n + 1)) << 32; };
  // Filled locally and copied out only on success, so a refused request leaves *out zeroed, not
  // half filled.
  ScanRequest r{};
  r.size = msg->size;
  r.cookie = word(2);
  r.sender_id = word(3);
  r.flags = word(6);
  r.pid = word(10);
  r.session_slot = word(11);
  r.session_id = word(12);
  r.client_tag = u64_at(13);
  r.client_subtype = word(16);
  r.event_stamp = u64_at(19);
  if (!string_at(msg, word(4), &r.name) || !string_at(msg, word(7), &r.path) ||
      !string_at(msg, word(8), &r.display_name) || !string_at(msg, word(9), &r.user) ||
      !string_at(msg, word(21), &r.machine_uuid) || !string_at(msg, word(22), &r.guest_object))
    return false;
  if (!r.machine_uuid) r.machine_uuid = kScanNoMachine;

  const u8 *base = reinterpret_cast<const u8 *>(msg);
  if (const u32 list = word(15)) {
    if (!param_list_inside(msg, list)) return false;
    r.metadata = reinterpret_cast<const param_list *>(base + list);
  }
  const u32 block = word(17);
  r.engine_params_length = word(18);
  // A length without a block would make readers that loop over the length go through a null
  // pointer.
  if (block == 0 && r.engine_params_length != 0) return false;
  if (block != 0) {
    if (!inside(msg, block, r.engine_params_length)) return false;
    r.engine_params = base + block;
  }
  *out = r;
  return true;
}

u32 scan_object_kind(u32 flags, const char *path, const char *display_name, bool boot_sectors) {
  if (flags & SCAN_FLAG_PARAM_LIST) return SCAN_OBJECT_PARAM_LIST;
  const bool named_boot = (path && strcmp(path, kBootSectors) == 0) ||
                          (display_name && strcmp(display_name, kBootSectors) == 0);
  // Tested before the mail and web flags, so a mail request named this way is still the boot
  // sectors; with boot_sectors off the name has no effect and the flags decide.
  if (boot_sectors && named_boot) return SCAN_OBJECT_BOOT_SECTORS;
  if (flags & SCAN_FLAG_MAIL) return SCAN_OBJECT_MAIL;
  if (flags & SCAN_FLAG_WEB) return SCAN_OBJECT_WEB;
  return SCAN_OBJECT_FILE;
}

void scan_reply_build(const ScanReplyFields &f, u32 header[SCAN_REPLY_WORDS], buffer *payload) {
  memset(header, 0, SCAN_REPLY_HEADER_SIZE);
  // Counts the header alone; the payload length is added when the frame is sent.
  header[0] = SCAN_REPLY_HEADER_SIZE;
  header[1] = SCAN_MESSAGE_TYPE;
  header[2] = f.cookie;
  header[6] = f.action;
  header[7] = f.av_status;
  header[8] = f.as_status;
  header[9] = f.data_version;
  header[10] = f.action_source;
  header[11] = static_cast<u32>(f.client_tag);
  header[12] = static_cast<u32>(f.client_tag >> 32);
  header[13] = f.scanner_pid;
  header[14] =
      ipc_payload_add(SCAN_REPLY_HEADER_SIZE, payload, f.result, f.result ? sizeof *f.result : 0);
  if (f.modifications && f.modifications_length) {
    header[15] =
        ipc_payload_add(SCAN_REPLY_HEADER_SIZE, payload, f.modifications, f.modifications_length);
    // The data is binary and may hold zero bytes, so its length travels in a word of its own.
    header[16] = f.modifications_length;
  }
  if (f.information && *f.information)
    header[17] = ipc_payload_add_string(SCAN_REPLY_HEADER_SIZE, payload, f.information);
  if (f.detection_text && BufferLength(f.detection_text))
    header[18] = ipc_payload_add_buffer(SCAN_REPLY_HEADER_SIZE, payload, f.detection_text);
}

void scan_detection_list_text(EngineDetectionList *list, buffer *out) {
  const i32 count = detection_list_count(list);
  for (i32 i = 0; i < count; ++i) {
    const EngineDetection *d = detection_list_get(list, i);
    for (const char *text : {d->object, d->threat, d->action, d->information}) {
      // A missing text still takes its place as a single NUL, which keeps four texts per
      // detection.
      if (!text) text = "";
      append_or_abort(out, text, strlen(text) + 1);
    }
  }
}

const char *detection_alert_severity(u32 code) { return by_class(code, "Information", "Critical"); }

const char *detection_alert_priority(u32 code) { return by_class(code, "Low", "High"); }

const char *detection_malware_severity(u32 code) {
  // Bits 21 to 23: 0x41A00001 gives level 5, "High".
  const u32 level = (code >> 21) & 7;
  if (level == 0) return "Unknown";
  return level <= 4 ? "Low" : "High";
}
