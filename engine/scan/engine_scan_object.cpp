// The object scan: open an engine object, hand it the stream and the
// per-object parameters, scan, then read what the engine found.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/host/engine_operations.h"
#include "engine/scan/engine_output.h"
#include "engine/scan/engine_scan.h"
#include "platform/charset.h"
#include "platform/heap_policy.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"

namespace {

// Object parameters set before the scan.
enum : u32 {
  kIdAlwaysOne = 0x450001,
  kIdSession = 0xB000B,
  kIdSettings = 0x10008,
  kIdStream = 0xF03E9,
  kIdObjectOne = 0x3000C,
  kIdInstanceState = 0x31784,
};
// Object results read after it.
enum : u32 {
  kIdResult = 0x4513EC,
  kIdDetail = 0x4513ED,
  kIdObjectState = 0x52134,
  kIdAdvancedHeur = 0x31777,
  kIdFlags = 0x4503EA,
  kIdModifications = 0x42138D,
  kIdCategory = 0xE1D8B,
};
// Read in this order into counts[0] to counts[3] of the result record.
constexpr u32 kIdCounts[4] = {0x451392, 0x451393, 0x451394, 0x451395};
constexpr u32 kIdNotes[3] = {0xD17E7, 0xD17E8, 0xD17E9};
constexpr u32 kIdMail[3] = {0x4E1B62, 0x4E1B63, 0x4E1B64};
// Tested in the kIdFlags value and reported as kScanFlagObjectBit23.
constexpr u32 kFlagsBit23 = 0x800000;

enum : u32 {
  kQueryLog = 1,
  kQueryKind = 0x10001,
  kQueryInformation = 1,
  kQueryDetections = 3,
  kEngineTextSelector = 3,
  // The one query result that leads to a retry with a larger buffer; any other failure ends the
  // query.
  kBufferTooSmall = 7009,
};
constexpr size_t kQueryFirstSize = 1024;
constexpr size_t kInformationMaxSize = 0x20000;
constexpr size_t kTextMaxBytes = 4096;
constexpr size_t kMailTextBytes = 128;
constexpr size_t kCopyBlock = 64 * 1024;
constexpr u32 kStateBit = 0x2;

// Views the string's own storage, so the pointer is good only while the string lives unchanged.
const u16 *units(const std::u16string &s) { return reinterpret_cast<const u16 *>(s.c_str()); }

// A new text of (units times the longest multibyte character, plus 33)
// bytes; none when memory is short.
char *new_text(const u16 *text) {
  size_t n = 0;
  while (text[n]) n++;
  // With MB_CUR_MAX at 6, a text of 5 units gets 5 * 6 + 33 = 63 bytes. An empty text still gets
  // 33, so the result is an empty string and not null.
  const size_t size = n * MB_CUR_MAX + 33;
  char *out = static_cast<char *>(malloc(size));
  if (out) Utf16ToStr(text, out, size);
  return out;
}

// The engine object of one scan, with the context it was opened through.
struct EngineObject {
  EngineContext *ctx;
  void *object;

  // The engine's return code is dropped and value starts at 0, so a property the engine does not
  // write reads as 0.
  i32 Int(u32 id) const {
    i32 value = 0;
    engine_op_4005(ctx, object, id, &value, nullptr);
    return value;
  }
  // The engine's bytes of a text or data value, or none.
  const void *Data(u32 id, u32 *bytes) const {
    void *data = nullptr;
    u32 length = 0;
    // On failure *bytes keeps its old value, so callers must test the pointer before using the
    // length.
    if (engine_op_4007(ctx, object, id, &data, &length) != ENGINE_OK) return nullptr;
    if (bytes) *bytes = length;
    return data;
  }
  // An integer is handed over by address, here that of the parameter copy, whereas SetPointer
  // passes the pointer itself as the value.
  void SetInt(u32 id, i32 value) const { engine_op_4006(ctx, object, id, &value, nullptr); }
  void SetPointer(u32 id, void *value) const { engine_op_4006(ctx, object, id, value, nullptr); }
};

// Runs query 4033 of the selector into a buffer that grows on 7009 as
// grow says -> the records, or false (last error set).
template <typename Send>
bool query_records(Send send, bool keep_growing, size_t limit, std::vector<QueryRecord> *out) {
  // Every scan asks for its detections: the first buffer, which nearly
  // every answer fits, is on the stack, a grown one on the heap.
  u8 first[kQueryFirstSize] = {};
  std::vector<u8> grown;
  u8 *buf = first;
  size_t size = sizeof first;
  u32 rc = send(buf, size);
  // Without keep_growing there is one retry, at the size the engine's answer asks for. With it the
  // size doubles each time: 1024 reaches the 0x20000 limit after seven steps.
  for (int retries = 0; rc == kBufferTooSmall && (keep_growing || retries < 1); retries++) {
    size_t next = keep_growing ? size * 2 : query_buffer_needed(buf, size);
    // A size that does not grow, or passes the limit, leaves rc at 7009, so the query fails below
    // with that code as the last error.
    if (next <= size || next > limit) break;
    // The needed size was already taken from the old buffer, whose contents are dropped here; the
    // new one starts zeroed like the first.
    grown.assign(next, 0);
    buf = grown.data();
    size = next;
    rc = send(buf, size);
  }
  if (rc != ENGINE_OK) {
    qor_lasterr_set(QOR_KIND_RESULT, static_cast<int>(rc));
    return false;
  }
  return query_buffer_read(buf, size, out);
}

// Appends this object's detections to the caller's list, creating the list if there is none. A
// failed query, a foreign magic or a failed allocation leaves *list as it was, and the scan's
// return value does not reflect it.
void collect_detections(const EngineObject &obj, EngineDetectionList **list) {
  std::vector<QueryRecord> records;
  auto send = [&](u8 *buf, size_t size) {
    return engine_op_4033(obj.ctx, kQueryLog, kQueryKind, kQueryDetections,
                          reinterpret_cast<u64>(obj.object), 0, reinterpret_cast<u64>(buf), size);
  };
  if (!query_records(send, false, kQueryBufferMax, &records)) return;
  EngineDetectionList *old = *list;
  if (old && old->magic != kDetectionListMagic) return;
  const size_t before = old ? static_cast<size_t>(old->count) : 0;
  const size_t count = before + records.size();
  // A null list makes this a plain allocation. With 1 old entry and 2 records it makes room for 3,
  // and the old entry keeps index 0. The block may move, so the new pointer must be stored even
  // when no records follow.
  auto *grown = static_cast<EngineDetectionList *>(
      realloc(old, sizeof(EngineDetectionList) + count * sizeof(EngineDetection)));
  if (!grown) return;
  grown->magic = kDetectionListMagic;
  grown->count = static_cast<i32>(count);
  *list = grown;

  // The mail texts go into each detection; a clean object has none to read them for.
  if (records.empty()) return;
  // Zeroed so that a property the object lacks becomes an empty string in the detection.
  char mail[3][kMailTextBytes] = {};
  for (size_t i = 0; i < 3; i++) {
    if (const void *text = obj.Data(kIdMail[i], nullptr)) {
      Utf16ToStr(static_cast<const u16 *>(text), mail[i], sizeof mail[i]);
    }
  }
  // realloc leaves the new entries uninitialised although count already includes them, so this
  // loop has to fill every field. A field added to EngineDetection needs a value here too.
  for (size_t i = 0; i < records.size(); i++) {
    EngineDetection &d = grown->entries()[before + i];
    d.object = new_text(units(records[i].texts[0]));
    d.threat = new_text(units(records[i].texts[1]));
    d.action = new_text(units(records[i].texts[2]));
    d.information = new_text(units(records[i].texts[3]));
    // The mail texts belong to the object as a whole, but every detection gets its own copies, so
    // no two entries share a pointer.
    d.message_id = strdup(mail[0]);
    d.sender = strdup(mail[1]);
    d.recipient = strdup(mail[2]);
    d.code = records[i].code;
  }
}

// Copies [from, to) of the stream into fd at its position; stops early at
// the stream's end or a failed read -> the position reached.
i64 copy_range(CStream *stream, i64 from, i64 to, int fd, std::vector<u8> *block) {
  while (to < 0 || from < to) {
    // A negative end means up to the end of the stream. With a 65536-byte block, the range 0 to
    // 100000 is asked for as 65536 and then 34464 bytes.
    const i64 want = to < 0 || to - from > static_cast<i64>(block->size()) ? block->size() : to - from;
    const i64 got = stream->Read(from, block->data(), static_cast<u64>(want));
    if (got <= 0 || write(fd, block->data(), static_cast<size_t>(got)) != got) break;
    from += got;
  }
  return from;
}

// Writes the whole temporary file over the client's descriptor from 0.
bool write_back(int temp_fd, int client_fd, std::vector<u8> *block) {
  // pread and pwrite take explicit offsets, so the temporary file's position, left at its end by
  // the writes, does not matter and the client's position is not moved.
  for (off_t at = 0;;) {
    const ssize_t got = pread(temp_fd, block->data(), block->size(), at);
    if (got < 0) return false;
    if (got == 0) return true;
    if (pwrite(client_fd, block->data(), static_cast<size_t>(got), at) != got) return false;
    at += got;
  }
}

// Inserts each entry's data at its position of the client's file: built in
// an exclusive temporary file first, then written through the descriptor
// the client passed open for writing. Any other stream is left alone.
void apply_modifications(CStream *stream, const void *data, u32 length) {
  auto *client = dynamic_cast<ClientDescriptorStream *>(stream);
  if (!client) return;
  const int fd = client->ClientDescriptor();
  // A negative descriptor skips fcntl and is refused together with a failed fcntl and a read-only
  // mode, all with the same access error.
  const int mode = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (mode < 0 || ((mode & O_ACCMODE) != O_WRONLY && (mode & O_ACCMODE) != O_RDWR)) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_ACCESS_DENIED);
    return;
  }
  const i64 size = stream->GetSize();
  std::vector<Modification> entries;
  // The list is parsed against the stream's size before a temporary file is made, so a list that
  // does not parse, or holds no entries, costs no disk work.
  if (size < 0 || !modification_list_read(data, length, static_cast<u64>(size), &entries) ||
      entries.empty()) {
    return;
  }
  char path[1024];
  _qor_file_t_ *temp = qor_file_create_temp("qortmp", path, sizeof path, nullptr);
  if (!temp) return;
  const int temp_fd = qor_file_get_fd(temp);
  std::vector<u8> block(kCopyBlock);
  i64 at = 0;
  bool written = true;
  for (const Modification &m : entries) {
    // Copies the original up to the entry's position, then adds the entry's data. For a 10-byte
    // file and 3 bytes at position 4, the output is bytes 0 to 3, the 3 new bytes, then bytes 4 to
    // 9 from the tail copy: 13 bytes.
    at = copy_range(stream, at, m.position, temp_fd, &block);
    written = written && write(temp_fd, m.data, m.length) == static_cast<ssize_t>(m.length);
  }
  copy_range(stream, at, -1, temp_fd, &block);
  // The client's file is first written here, so a failed write of any entry's data leaves it
  // unchanged.
  if (written) write_back(temp_fd, fd, &block);
  qor_file_close(temp);
  unlink(path);
}

// Moves the object's findings into the record and the optional buffers. The verdict, detail and
// engine text are overwritten, while counts and state are added to and flags are only ever set, so
// one record can total several scans. A caller that wants figures for one object must pass a fresh
// record.
void read_results(const EngineObject &obj, _t_zorvs_scanner_ *instance, CStream *stream,
                  EngineScanResult *result, buffer *modifications, buffer *notes,
                  buffer *information, buffer *category) {
  result->result = static_cast<u32>(obj.Int(kIdResult));
  result->detail = static_cast<u32>(obj.Int(kIdDetail));
  for (size_t i = 0; i < 4; i++) result->counts[i] += static_cast<u32>(obj.Int(kIdCounts[i]));
  result->state += static_cast<u32>(obj.Int(kIdObjectState));

  const u16 *text = nullptr;
  if (engine_op_3024(obj.ctx, kEngineTextSelector, &text, nullptr, nullptr, nullptr, nullptr,
                     nullptr) == ENGINE_OK &&
      text) {
    Utf16ToStr(text, result->engine_text, sizeof result->engine_text);
  } else {
    result->engine_text[0] = 0;
  }

  if (notes) {
    u32 bytes = 0;
    if (const void *note = obj.Data(kIdNotes[0], &bytes)) BufferAppend(notes, note, bytes);
    // The newline goes before a later note, not after the previous one: notes "a", none and "c"
    // give "a\nc". If only the second exists, the text starts with the newline.
    for (size_t i = 1; i < 3; i++) {
      if (const void *note = obj.Data(kIdNotes[i], &bytes)) {
        BufferAppend(notes, "\n", 1);
        BufferAppend(notes, note, bytes);
      }
    }
  }

  // Only the low byte counts, so a value of 0x100 would read as off.
  if (obj.Int(kIdAdvancedHeur) & 0xFF) result->flags |= kScanFlagAdvancedHeur;
  if (static_cast<u32>(obj.Int(kIdFlags)) & kFlagsBit23) result->flags |= kScanFlagObjectBit23;

  u32 list_bytes = 0;
  const void *list = obj.Data(kIdModifications, &list_bytes);
  if (list && list_bytes) {
    // A caller that passes a buffer gets the raw list and its file is not touched; without one the
    // changes are applied to the file behind the stream.
    if (modifications) {
      BufferAppend(modifications, list, list_bytes);
    } else if (stream) {
      apply_modifications(stream, list, list_bytes);
    }
  }

  int state = 0;
  if (stream && stream->QueryState(0, 0, 0, 0, &state) == 1 && (state & 1)) {
    result->flags |= kScanFlagNamedStreams;
  }

  if (category) {
    const void *wide = obj.Data(kIdCategory, nullptr);
    // An empty category appends nothing, so the buffer keeps exactly what it held.
    if (wide && *static_cast<const u16 *>(wide)) {
      char converted[kTextMaxBytes];
      Utf16ToStr(static_cast<const u16 *>(wide), converted, sizeof converted);
      BufferAppendString(category, converted);
    }
  }

  // Asked for on result 10, or on result 0 with a nonzero detail. This relies on both fields
  // having been stored at the top of the function.
  if (information && (result->result == 10 || (result->result == 0 && result->detail != 0))) {
    std::vector<QueryRecord> records;
    auto send = [&](u8 *buf, size_t size) {
      return engine_scanner_call(instance, engine_op_4033, kQueryLog, kQueryKind,
                                 kQueryInformation, reinterpret_cast<u64>(obj.object), u64{0},
                                 reinterpret_cast<u64>(buf), u64{size});
    };
    if (query_records(send, true, kInformationMaxSize, &records) && !records.empty()) {
      char converted[kTextMaxBytes];
      Utf16ToStr(units(records[0].texts[3]), converted, sizeof converted);
      // Uses the fourth text of the first record alone. The terminating zero is appended as well,
      // unlike for the category.
      BufferAppendStringZ(information, converted);
    }
  }
}

}  // namespace

// Runs one object from opening to closing under the scanner's read lock. The parameters must be
// set before operation 4002, and the detections and results are read between it and 4014. Returns
// -1 for a bad scanner, null params, no context or object, or no memory for the record; a
// detection is reported in the record, not by the return value.
int engine_scan_object(EngineScanner *scanner, CStream *stream, const void *params, u32 length,
                       void *session, EngineScanResult **result, EngineDetectionList **list,
                       buffer *modifications, buffer *notes, buffer *information,
                       buffer *category) {
  if (engine_scanner_check(scanner) != 0) return -1;
  if (!params) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  _t_zorvs_scanner_ *instance = scanner->instance;
  // A read lock lets several threads scan with one scanner at once, while the setters, which take
  // the write lock, wait for running scans.
  qor_rwlock_rdlock(scanner->lock);
  u32 unavailable = 0;
  EngineContext *ctx = engine_instance_context(instance, &unavailable);
  void *object = nullptr;
  // A success code without an object counts as failure. Clearing ctx sends both cases through the
  // one exit that unlocks.
  if (ctx && (engine_context_call(ctx, 4020u, scanner->handle, &object) != ENGINE_OK || !object)) {
    engine_context_release(ctx);
    ctx = nullptr;
  }
  if (!ctx) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
    qor_rwlock_unlock(scanner->lock);
    return -1;
  }
  const EngineObject obj{ctx, object};
  obj.SetInt(kIdAlwaysOne, 1);
  // The object gets either the caller's session or the scanner's own settings handle, not both.
  if (session) {
    obj.SetPointer(kIdSession, session);
  } else {
    obj.SetPointer(kIdSettings, scanner->handle);
  }
  if (stream) obj.SetPointer(kIdStream, stream);
  obj.SetInt(kIdObjectOne, 1);
  obj.SetInt(kIdInstanceState, (engine_instance_state(instance) & kStateBit) ? 1 : 0);
  engine_context_call(ctx, 4037u, object, params, u64{length});

  int rc = 0;
  {
    // The block ends the thread's instance setting after 4014 but before the context is released.
    EngineThreadInstance scope(instance);
    engine_op_4002(ctx, object);
    if (list) collect_detections(obj, list);
    if (result) {
      // Zeroed memory matters because counts and state are added to, not assigned. The record
      // passes to the caller, who also gets it back when supplying an existing one.
      if (!*result) *result = static_cast<EngineScanResult *>(heap_zeroed(sizeof(EngineScanResult)));
      if (*result) {
        read_results(obj, instance, stream, *result, modifications, notes, information, category);
      } else {
        qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
        // Falls through rather than returning, so the object, the context and the lock are still
        // released.
        rc = -1;
      }
    }
    engine_op_4014(ctx, object);
  }
  engine_context_release(ctx);
  qor_rwlock_unlock(scanner->lock);
  return rc;
}
