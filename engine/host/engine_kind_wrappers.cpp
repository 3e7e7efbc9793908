// The operation wrappers with behaviour of their own.
#include "engine/host/engine_kind_wrappers.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/lasterr.h"
#include "platform/str.h"

namespace {

// Byte size of the five u32 words at the front of the record engine_object_query builds; UTF-16
// text follows, then the data. The offsets stored in the header start from this size, so a change
// here must go together with the put_u32 calls.
constexpr u32 kQueryHeaderSize = 20;
constexpr u32 kQuerySelector = 1;
constexpr u32 kQueryRecordFormat = 1;
constexpr u32 kQueryAnswerSize = 12;
constexpr u32 kQueryDataLimit = 16;
// Units with the terminator counted: the longest path accepted is 1023 units.
constexpr size_t kPathUnits = 1024;

// Copies bytes in host order, so at needs no alignment; the caller must have sized the record to
// hold at + 4 bytes.
void put_u32(std::vector<u8> *record, size_t at, u32 value) {
  memcpy(record->data() + at, &value, sizeof value);
}

}  // namespace

int (*zorvs_expand_macro)(u32 a, void **text, void *previous) = nullptr;

// A language set here outlives a reload of the translator: the handle moves to the fresh copy, or
// else carry_language reads the language back and sets it there with this same operation.
u32 module_set_language(_t_zorvs_scanner_ *instance, u16 language) {
  return engine_kind_call(instance, kEngineKindTranslator, engine_op_18000, language);
}

u32 module_disklog_alloc(_t_zorvs_scanner_ *instance, u32 log_type, const void *record,
                         u64 record_length, u32 mode, void *area, u64 area_size,
                         const void *params) {
  // Both lengths travel as pointer-typed values: the number itself is the argument and nothing is
  // pointed at.
  return engine_kind_call(instance, kEngineKindTranslator, engine_op_18007, log_type,
                          const_cast<void *>(record), reinterpret_cast<void *>(record_length),
                          mode, area, reinterpret_cast<void *>(area_size),
                          const_cast<void *>(params));
}

// The module writes its result over *text, so the old value is saved before the call. With *text
// at 0x1234, success gives the slot the new pointer in *text and 0x1234 as previous, while a
// failure puts 0x1234 back and leaves the slot uncalled. A null text is passed on, with a null
// previous.
int module_expand_text(_t_zorvs_scanner_ *instance, u32 a, void *b, void **text) {
  void *previous = text ? *text : nullptr;
  const u32 rc = engine_kind_call(instance, kEngineKindTranslator, engine_op_18002, a, b,
                                  static_cast<void *>(text));
  if (rc != ENGINE_OK) {
    if (text) *text = previous;
    return static_cast<int>(rc);
  }
  // Read once, so the test for null and the call use the same pointer.
  const auto expand = zorvs_expand_macro;
  return expand ? expand(a, text, previous) : 0;
}

// Takes whatever context the scanner slot holds, without looking at the loaded-kinds bits as
// engine_scanning_start does. The reason for a missing context is dropped, since having nothing to
// take over counts as success.
int engine_scanner_take_over(_t_zorvs_scanner_ *instance, void *old_handle) {
  u32 missing;
  EngineContext *ctx = engine_instance_context(instance, &missing);
  if (!ctx) return 0;
  u32 rc;
  {
    // The block ends the thread's instance scope before the context is released. The context stays
    // acquired during the call, so a reload on another thread cannot retire the image under it.
    EngineThreadInstance scope(instance);
    rc = engine_op_4057(ctx, old_handle);
  }
  engine_context_release(ctx);
  // Success is not noted, so an older last error stays in place after a return of 0.
  engine_result_note(rc);
  return rc == ENGINE_OK ? 0 : -1;
}

int engine_scanning_start(_t_zorvs_scanner_ *instance) {
  u32 missing;
  // Unlike engine_instance_context, this also demands the scanner's bit in loaded_kinds; an
  // instance with just a translator ends here with 0.
  EngineContext *ctx = engine_kind_context(instance, kEngineKindScanner, &missing);
  if (!ctx) return 0;
  u32 rc;
  {
    EngineThreadInstance scope(instance);
    rc = engine_op_4043(ctx);
  }
  engine_context_release(ctx);
  engine_result_note(rc);
  return rc == ENGINE_OK ? 0 : -1;
}

u32 engine_scan_control(_t_zorvs_scanner_ *instance, u32 operation, void **session,
                        const void *data, u32 length, u32 extra) {
  constexpr u32 kScannerUnavailable = 5000;
  u32 missing;
  EngineContext *ctx = engine_instance_context(instance, &missing);
  // Stands for a null instance and for a missing context alike; the finer code in missing is not
  // passed on.
  u32 rc = kScannerUnavailable;
  if (ctx) {
    EngineThreadInstance scope(instance);
    // The module gets the address of the caller's handle, not the handle, so that opening a
    // session can store one there.
    rc = engine_op_4031(ctx, operation, static_cast<void *>(session), const_cast<void *>(data),
                        reinterpret_cast<void *>(static_cast<u64>(length)), extra);
    engine_context_release(ctx);
  }
  // Placed after the if so that 5000 for an unavailable scanner becomes the last error too.
  engine_result_note(rc);
  return rc;
}

int engine_object_query(_t_zorvs_scanner_ *instance, const char *text, const void *data,
                        u32 data_length, u8 *out) {
  // Null data is accepted with a length of 0. *out is written on success alone, so after -1 it
  // still holds the caller's old value.
  if (!out || (data_length && !data)) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  std::vector<u16> units;
  if (text) {
    // One unit per byte plus the terminator is enough for UTF-8: a three-byte character takes one
    // unit and a four-byte one takes two.
    units.resize(strlen(text) + 1);
    StrToUtf16(text, units.data(), units.size());
    // Cuts the spare units but keeps the terminator, because text_bytes and the data offset come
    // from this size. A two-byte UTF-8 character reserves 3 units and leaves 2.
    units.resize(Utf16Len(units.data()) + 1);
  }
  const size_t text_bytes = units.size() * sizeof(u16);
  // For "ab" with 3 data bytes the text takes 6 bytes, the record 29, and the header words are 20,
  // 1, 20, 26, 3.
  std::vector<u8> record(kQueryHeaderSize + text_bytes + data_length);
  put_u32(&record, 0, kQueryHeaderSize);
  put_u32(&record, 4, kQueryRecordFormat);
  // Offset 0 says there is no text; an empty text still has offset 20 and a 2-byte terminator. The
  // data offset below is filled in even when there is no data.
  put_u32(&record, 8, text ? kQueryHeaderSize : 0);
  put_u32(&record, 12, static_cast<u32>(kQueryHeaderSize + text_bytes));
  put_u32(&record, 16, data_length);
  // The length tests keep null pointers away from memcpy when text or data is absent.
  if (text_bytes) memcpy(record.data() + kQueryHeaderSize, units.data(), text_bytes);
  if (data_length) memcpy(record.data() + kQueryHeaderSize + text_bytes, data, data_length);

  // The engine is offered 12 of these 16 bytes, so its third u32 lands in the low half of
  // answer[1] on a little-endian host. The zero fill keeps the remaining 4 bytes from making the
  // test below true.
  u64 answer[2] = {};
  const u32 rc = engine_scanner_call(instance, engine_op_4034, kQuerySelector,
                                     static_cast<void *>(record.data()),
                                     reinterpret_cast<void *>(record.size()),
                                     static_cast<void *>(answer),
                                     reinterpret_cast<void *>(u64{kQueryAnswerSize}), nullptr);
  if (rc != ENGINE_OK) return -1;
  *out = answer[1] != 0;
  return 0;
}

int engine_object_query_data(_t_zorvs_scanner_ *instance, const void *data, u32 data_length,
                             u8 *out) {
  // Checked before a record is built; 16 bytes make a 36-byte record. A null data or out is left
  // to engine_object_query to refuse.
  if (data_length > kQueryDataLimit) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  return engine_object_query(instance, nullptr, data, data_length, out);
}

int engine_object_query_url(_t_zorvs_scanner_ *instance, const char *url, u8 *out) {
  if (!url) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  const char *from = strstr(url, "://");
  return engine_object_query(instance, from ? from : url, nullptr, 0, out);
}

bool engine_scanner_query_flag(_t_zorvs_scanner_ *instance) {
  u32 word = 0;
  // Any word other than 1 reads as false, and so does a failed call; a caller who must tell them
  // apart cannot do so from the return value.
  return engine_scanner_call(instance, engine_op_4035, static_cast<void *>(&word)) == ENGINE_OK &&
         word == 1;
}

int engine_scanner_status(_t_zorvs_scanner_ *instance, void *record, u32 value, void *out) {
  if (engine_scanner_call(instance, engine_op_4036, record, value, out) == ENGINE_OK) return 0;
  // Set after the call, so it replaces the module's code: a result of 5000 shows up as
  // QOR_E_UNSPEC.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_UNSPEC);
  return -1;
}

int scanner_is_path_excluded(_t_zorvs_scanner_ *instance, const char *path, u32 *flag) {
  if (!path || !*path || !flag) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  // One unit more than allowed shows a path that would have been cut.
  u16 units[kPathUnits + 1];
  // A path of 1023 units passes. One of 1024 still fits the 1025-unit buffer with its terminator,
  // so its true length is seen and refused.
  if (StrToUtf16(path, units, kPathUnits + 1) >= kPathUnits) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  // The module's result passes through unchanged, so callers must test for non-zero, not just for
  // -1.
  return static_cast<int>(
      engine_scanner_call(instance, engine_op_4050, static_cast<void *>(units),
                          static_cast<void *>(flag)));
}

u32 engine_log_decode_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 kind, u32 variant,
                           const void *body, u32 length, void *out, u32 capacity) {
  // Pointers go as u64 numbers here. Capacity goes by value, so the size needed can come back
  // through out alone.
  return engine_scanner_call(instance, engine_op_4033, log_id, kind, variant,
                             reinterpret_cast<u64>(body), u64{length}, reinterpret_cast<u64>(out),
                             u64{capacity});
}

u32 engine_log_encode_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 kind, const void *body,
                           u32 length, void *out, u32 *capacity) {
  // Capacity goes by address and may be overwritten with the size needed; set it again before
  // reusing it for another call.
  return engine_scanner_call(instance, engine_op_4093, log_id, kind, const_cast<void *>(body),
                             reinterpret_cast<void *>(u64{length}), out,
                             static_cast<void *>(capacity));
}

u32 engine_log_text_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 number, u16 *out,
                         u32 capacity) {
  // The capacity is a count of UTF-16 units, not bytes, carried in a pointer-typed argument.
  return engine_scanner_call(instance, engine_op_4032, log_id, number, static_cast<void *>(out),
                             reinterpret_cast<void *>(u64{capacity}));
}

u32 engine_module_log_text_call(_t_zorvs_scanner_ *instance, u32 log_id, u32 number, u16 *out,
                                u32 *capacity) {
  return engine_kind_call(instance, kEngineKindTranslator, engine_op_18006, log_id, number,
                          static_cast<void *>(out), static_cast<void *>(capacity));
}

u32 scanner_engine_op_4034(_t_zorvs_scanner_ *instance, u32 selector, const void *in, u32 in_size,
                           void *out, u32 out_size, void *extra) {
  // The same operation as engine_object_query, but selector, input and sizes are the caller's own
  // and no record is built around them. The sizes are widened to pointer width before the cast.
  return engine_scanner_call(instance, engine_op_4034, selector, const_cast<void *>(in),
                             reinterpret_cast<void *>(static_cast<uintptr_t>(in_size)), out,
                             reinterpret_cast<void *>(static_cast<uintptr_t>(out_size)), extra);
}

u32 scanner_cloud_info(_t_zorvs_scanner_ *instance, const u16 *list, u32 length, void *answer,
                       u32 answer_size, u32 *size) {
  // The const casts fit the operation's argument types. The length counts bytes: a list of 4 units
  // is passed as 8.
  return engine_scanner_call(instance, engine_op_4071,
                             static_cast<void *>(const_cast<u16 *>(list)), length, answer,
                             answer_size, static_cast<void *>(size));
}

u32 scanner_set_cloud_enabled(_t_zorvs_scanner_ *instance, u32 flag) {
  return engine_scanner_call(instance, engine_op_4077, flag);
}

u32 engine_info_request(_t_zorvs_scanner_ *instance, const char *request, u64 length, void *answer,
                        u64 size) {
  return engine_scanner_call(instance, engine_op_4065, static_cast<void *>(const_cast<char *>(request)),
                             length, answer, size);
}
