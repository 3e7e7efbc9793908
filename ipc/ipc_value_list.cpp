// Typed values: building, serialising into a list, and the small vocabulary
// of update stages and update-server types.
#include "ipc/ipc_value_list.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/proc_utils.h"

namespace {

// Builds typed values that each hold a heap copy of their data, and packs them into a growable
// buffer as one header plus data per value, closed by a zero header. The ipc_value_init functions
// go through fill, which makes the copy; ipc_values_serialize later frees it, so a value is built
// once and then serialised once. The remaining functions find a payload inside a received message
// by its offset and map update stages and server types to names and list positions.
IpcValue *fill(IpcValue *value, u32 kind, u32 type, const void *data, size_t size) {
  if (size > std::numeric_limits<u32>::max()) abort();
  value->kind = kind;
  value->type = type;
  value->size = static_cast<u32>(size);
  value->data = memdup_or_abort(data, size);
  return value;
}

IpcValue *fill_string(IpcValue *value, u32 kind, const char *s) {
  if (!s) abort();
  // The size counts the NUL, so "hi" is stored as 3 bytes and an empty string as 1.
  return fill(value, kind, IPC_TYPE_STRING, s, strlen(s) + 1);
}

void append_or_abort(buffer *out, const void *data, size_t n) {
  if (!BufferAppend(out, data, n)) qor_out_of_memory();
}

}  // namespace

IpcValue *ipc_value_init_char(IpcValue *value, int c) {
  const char byte = static_cast<char>(c);
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_CHAR, &byte, 1);
}

IpcValue *ipc_value_init_uchar(IpcValue *value, int c) {
  // Only the low byte survives: 0x1FF is stored as 0xFF.
  const unsigned char byte = static_cast<unsigned char>(c);
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_UCHAR, &byte, 1);
}

IpcValue *ipc_value_init_i32(IpcValue *value, int v) {
  const i32 word = v;
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_INT, &word, 4);
}

IpcValue *ipc_value_init_u32(IpcValue *value, unsigned v) {
  const u32 word = v;
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_UINT, &word, 4);
}

IpcValue *ipc_value_init_i64(IpcValue *value, i64 v) {
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_INT64, &v, 8);
}

IpcValue *ipc_value_init_u64(IpcValue *value, u64 v) {
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_UINT64, &v, 8);
}

IpcValue *ipc_value_init_double(IpcValue *value, double v) {
  static_assert(sizeof(double) == 8, "IEEE double");
  return fill(value, IPC_KIND_PLAIN, IPC_TYPE_DOUBLE, &v, 8);
}

IpcValue *ipc_value_init_string_a(IpcValue *value, const char *s) {
  return fill_string(value, IPC_KIND_PLAIN, s);
}

IpcValue *ipc_value_init_string_b(IpcValue *value, const char *s) {
  return fill_string(value, IPC_KIND_PLAIN, s);
}

// Differs from the two plain string builders only in its kind, which marks the text for
// translation by the receiver.
IpcValue *ipc_value_init_string(IpcValue *value, const char *s) {
  return fill_string(value, IPC_KIND_TEXT_ID, s);
}

IpcValue *ipc_value_init_errno(IpcValue *value, int e) {
  const i32 word = e;
  return fill(value, IPC_KIND_ERRNO, IPC_TYPE_INT, &word, 4);
}

IpcValue *ipc_value_init_last_error(IpcValue *value) {
  // The error is read during this call, so build the value before anything else on the thread can
  // replace the last error.
  const u64 packed = qor_lasterr_get();
  return fill(value, IPC_KIND_LAST_ERROR, IPC_TYPE_ERROR, &packed, 8);
}

buffer *ipc_values_serialize(size_t count, buffer *out, IpcValue *values) {
  // This comes before the buffer is created, so a count of 0 allocates nothing. It gives NULL even
  // when out was passed in, so the caller must keep its own pointer to out.
  if (count == 0) return nullptr;
  if (!out && !(out = BufferNew(0))) qor_out_of_memory();
  for (size_t i = 0; i < count; ++i) {
    IpcValue &v = values[i];
    // The words go out in host byte order. A plain int is {0, 4, 4} and then 4 data bytes, 16
    // bytes in all.
    const u32 head[3] = {v.kind, v.type, v.size};
    append_or_abort(out, head, sizeof head);
    if (v.size) append_or_abort(out, v.data, v.size);
    free(v.data);
    v.data = nullptr;
  }
  static const u32 terminator[3] = {0, 0, 0};
  append_or_abort(out, terminator, sizeof terminator);
  return out;
}

// v1 is a copy, so only the copy's data pointer is cleared. The caller's IpcValue still holds the
// freed address and must be initialised again before it is reused.
buffer *ipc_values_serialize1(IpcValue v1) { return ipc_values_serialize(1, nullptr, &v1); }

buffer *ipc_values_serialize2(IpcValue v1, IpcValue v2) {
  IpcValue values[] = {v1, v2};
  return ipc_values_serialize(2, nullptr, values);
}

buffer *ipc_values_serialize3(IpcValue v1, IpcValue v2, IpcValue v3) {
  IpcValue values[] = {v1, v2, v3};
  return ipc_values_serialize(3, nullptr, values);
}

// The new list lands behind whatever out already holds, terminator included. Appending to a
// finished list therefore gives two lists in a row, not one longer list.
buffer *ipc_values_append1(buffer *out, IpcValue v1) { return ipc_values_serialize(1, out, &v1); }

buffer *ipc_values_append2(buffer *out, IpcValue v1, IpcValue v2) {
  IpcValue values[] = {v1, v2};
  return ipc_values_serialize(2, out, values);
}

buffer *ipc_values_append3(buffer *out, IpcValue v1, IpcValue v2, IpcValue v3) {
  IpcValue values[] = {v1, v2, v3};
  return ipc_values_serialize(3, out, values);
}

const u8 *ipc_msg_get_data(const IpcMessageHeader *msg, u32 offset, size_t *len) {
  // Testing the offset first keeps the subtraction from wrapping. With size 30, offset 24 leaves 6
  // bytes and offset 30 gives NULL.
  if (offset == 0 || offset >= msg->size) {
    *len = 0;
    return nullptr;
  }
  *len = msg->size - offset;
  return reinterpret_cast<const u8 *>(msg) + offset;
}

const char *update_stage_name(unsigned stage) {
  // The position in the table is the stage number, so the order must not change: 0 is "start" and
  // 5 is "rollback".
  static const char *const kNames[] = {"start", "done", "error", "download", "compile", "rollback"};
  return stage < sizeof kNames / sizeof kNames[0] ? kNames[stage] : "?";
}

const char *update_server_type_name(int type) {
  switch (type) {
    case UPDATE_SERVER_PRERELEASE:
      return "prerelease";
    case UPDATE_SERVER_NORMAL:
      return "normal";
    case UPDATE_SERVER_DELAYED:
      return "delayed";
    default:
      return nullptr;
  }
}

namespace {
// Server types in the order the console lists them.
constexpr u32 kTypeOfIndex[] = {UPDATE_SERVER_NORMAL, UPDATE_SERVER_PRERELEASE,
                                UPDATE_SERVER_DELAYED};
}  // namespace

u32 upd_server_type_from_index(u32 index) {
  // An index outside the table falls back to the normal type instead of failing.
  return index < 3 ? kTypeOfIndex[index] : static_cast<u32>(UPDATE_SERVER_NORMAL);
}

u32 upd_server_index_from_type(u32 type) {
  // The table maps both ways: it is its own inverse.
  return type < 3 ? kTypeOfIndex[type] : 0;
}
