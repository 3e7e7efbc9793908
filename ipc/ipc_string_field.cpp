// String fields: a text and a number that travel as two consecutive header
// words {offset of the text, number}.
#include <cstdlib>

#include "ipc/ipc_catalogue.h"
#include "platform/proc_utils.h"

void ipc_put_string_field(u32 header_size, const ipc_string_field *field, u32 words[2],
                          buffer *payload) {
  words[0] = ipc_payload_add_string(header_size, payload, field->text);
  words[1] = field->value;
}

void ipc_get_string_field(const u32 words[2], ipc_string_field *field,
                          const IpcMessageHeader *msg) {
  field->text = strdup_or_abort(ipc_msg_get_string(msg, words[0]));
  field->value = words[1];
}

void ipc_string_field_copy(ipc_string_field *out, const ipc_string_field *in) {
  if (!in) return;
  out->text = strdup_or_abort(in->text);
  out->value = in->value;
}

void ipc_string_field_init(ipc_string_field *out, const char *text, u32 value) {
  out->text = strdup_or_abort(text);
  out->value = value;
}
