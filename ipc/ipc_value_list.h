// Typed-value lists: a printf-style format and the values for its
// conversions, each tagged with its type and with how it becomes text, so the
// receiver composes the line in its own language. Also the locating of a
// payload inside a received message and the names of update stages and
// update-server types.
//
// Wire form: values back to back without padding, each a header {u32 kind,
// u32 type, u32 size} followed by size data bytes, ended by a zero header.
// The first value is the format.
#pragma once

#include <cstddef>

#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/types.h"

// How a value becomes text.
enum : u32 {
  IPC_KIND_PLAIN = 0,       // the value itself
  IPC_KIND_TEXT_ID = 1,     // a localisable text, translated by the receiver
  IPC_KIND_ERRNO = 2,       // an errno number: the system's error text
  IPC_KIND_LAST_ERROR = 3,  // a packed OS-layer error: its error text
};

enum : u32 {
  IPC_TYPE_CHAR = 2,
  IPC_TYPE_UCHAR = 3,
  IPC_TYPE_INT = 4,
  IPC_TYPE_UINT = 5,
  IPC_TYPE_INT64 = 6,
  IPC_TYPE_UINT64 = 7,
  IPC_TYPE_FLOAT = 8,
  IPC_TYPE_DOUBLE = 9,
  IPC_TYPE_STRING = 10,
  IPC_TYPE_ERROR = 11,
};

// Class of the conversion "%%", which takes no value.
constexpr int IPC_CONVERSION_PERCENT = 1;
// Longest conversion, from its '%' through its letter.
constexpr size_t IPC_CONVERSION_MAX = 135;

struct IpcValue {
  u32 kind;
  u32 type;
  u32 size;
  void *data;  // heap copy, owned until serialisation frees it
};

// Builders: fill value with a heap copy of the argument and return it. Out
// of memory aborts; so do a NULL string and one too long for the size word.
IpcValue *ipc_value_init_char(IpcValue *value, int c);
IpcValue *ipc_value_init_uchar(IpcValue *value, int c);
IpcValue *ipc_value_init_i32(IpcValue *value, int v);
IpcValue *ipc_value_init_u32(IpcValue *value, unsigned v);
IpcValue *ipc_value_init_i64(IpcValue *value, i64 v);
IpcValue *ipc_value_init_u64(IpcValue *value, u64 v);
IpcValue *ipc_value_init_double(IpcValue *value, double v);
IpcValue *ipc_value_init_string_a(IpcValue *value, const char *s);
IpcValue *ipc_value_init_string_b(IpcValue *value, const char *s);
// A localisable text id ("IDUS_X|default").
IpcValue *ipc_value_init_string(IpcValue *value, const char *s);
IpcValue *ipc_value_init_errno(IpcValue *value, int e);
// The calling thread's packed last error.
IpcValue *ipc_value_init_last_error(IpcValue *value);

// Appends the count values and the zero terminator to out (a new buffer when
// NULL) and frees each value's data (clearing the pointer). Count 0 gives
// NULL and leaves everything alone. Out of memory aborts.
buffer *ipc_values_serialize(size_t count, buffer *out, IpcValue *values);
buffer *ipc_values_serialize1(IpcValue v1);
buffer *ipc_values_serialize2(IpcValue v1, IpcValue v2);
buffer *ipc_values_serialize3(IpcValue v1, IpcValue v2, IpcValue v3);
buffer *ipc_values_append1(buffer *out, IpcValue v1);
buffer *ipc_values_append2(buffer *out, IpcValue v1, IpcValue v2);
buffer *ipc_values_append3(buffer *out, IpcValue v1, IpcValue v2, IpcValue v3);

// The byte at offset inside a received message, with *len = the bytes from
// there to the end; NULL and *len = 0 for offset 0 or one not below word 0.
const u8 *ipc_msg_get_data(const IpcMessageHeader *msg, u32 offset, size_t *len);

// Class of one conversion (its text from '%' through its letter): 1 for
// "%%", else the type code it takes, 0 when it is not part of the format.
int ipc_format_conversion_type(const char *conversion, size_t length);

// The list at offset of a message of total_size bytes formatted into a new
// buffer (NUL-terminated), or NULL when there is no usable format. A value
// that does not fit its conversion, a conversion outside the accepted
// grammar (flags "-+ #0", width and precision of at most four digits each,
// length h, hh, l, ll or L where the letter allows it; never '*' or 'n') or
// anything running past the message ends the text there.
buffer *ipc_values_format(const IpcMessageHeader *msg, u32 total_size, u32 offset);

// "start", "done", "error", "download", "compile", "rollback"; else "?".
const char *update_stage_name(unsigned stage);
// "prerelease", "normal", "delayed"; NULL for other types.
const char *update_server_type_name(int type);
// Between the order the console lists server types in and the types.
u32 upd_server_type_from_index(u32 index);
u32 upd_server_index_from_type(u32 type);
