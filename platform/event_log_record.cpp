// Building parameter and text records.
#include "platform/event_record.h"

#include <cstdlib>

#include "platform/event_log.h"
#include "platform/param_string.h"
#include "platform/param_struct.h"

namespace {

using RecordHelper = CParamStructHelper<_WARNING_LOG_RECORD_HEADER_VER2>;

// Offsets that could not be stored stay 0.
u32 offset_or_zero(long at) { return at < 0 ? 0 : static_cast<u32>(at); }

// Copies the finished record into a buffer the caller frees with BufferFree, or returns null when
// that can't be allocated or filled.
buffer *to_buffer(const CBuffer &rec) {
  buffer *out = BufferNew(rec.Length());
  if (out && !BufferAppend(out, rec.Data(), rec.Length())) {
    BufferFree(out);
    return nullptr;
  }
  return out;
}

// The user name and the empty second string, back to back after the body.
void append_trailer(RecordHelper &rec) {
  // A copy owned by this function. Without a name the offset stays 0 and the record is still
  // built.
  char *user = event_user_name();
  const long user_at = user ? rec.AppendUtf16OrZero(user) : 0;
  free(user);
  const long second_at = rec.AppendUtf16OrZero("");
  rec.Header()->user_offset = offset_or_zero(user_at);
  rec.Header()->second_offset = offset_or_zero(second_at);
}

// The parameter block appended to rec -> its offset, or -1.
long append_param_block(RecordHelper &rec, u32 event_id, const EventLogArgBase *const args[7]) {
  ParamStringList list('|', '\\');
  for (int i = 0; i < 7; i++)
    if (args[i]) args[i]->Put(&list);

  CParamStructHelper<PARAM_STRING> block;
  // The caller turns -1 into body offset 0, so the record goes out without a body.
  if (!block.Header()) return -1;
  *block.Header() = PARAM_STRING{sizeof(PARAM_STRING), 0, event_id, 0};
  // With nothing to join, or if the append fails, string_offset stays 0. "${Param}=loglevel" is 17
  // characters, so with its terminator it adds 36 bytes and the block is 16 + 36 = 52 long.
  if (const char *joined = list.Join())
    if (block.AppendUtf16String(joined) >= 0) block.Header()->string_offset = sizeof(PARAM_STRING);
  // Set last, since the length has to include the string.
  block.Header()->size = static_cast<u32>(block.Length());
  return rec.Append(block.Data(), block.Length());
}

buffer *build_param(u32 app_id, u32 severity, u32 event_id, const EventLogArgBase *const args[7]) {
  RecordHelper rec;
  if (!rec.Header()) return nullptr;
  const long body_at = append_param_block(rec, event_id, args);
  // Taken after the body has been appended and not used once append_trailer runs, so the pointer
  // doesn't have to survive an append that moves the data.
  _WARNING_LOG_RECORD_HEADER_VER2 *h = rec.Header();
  h->header_size = EVENT_RECORD_PARAM_HEADER;
  h->app_id = app_id;
  h->severity = severity;
  h->kind = EVENT_RECORD_PARAM;
  h->body_offset = offset_or_zero(body_at);
  append_trailer(rec);
  return to_buffer(rec);
}

}  // namespace

// The severity is stored as passed in. Arguments that are null are left out of the parameter
// string.
buffer *event_log_build_record(u32 app_id, u32 severity_flags, u32 event_id,
                               const EventLogArgBase *a1, const EventLogArgBase *a2,
                               const EventLogArgBase *a3, const EventLogArgBase *a4,
                               const EventLogArgBase *a5, const EventLogArgBase *a6,
                               const EventLogArgBase *a7) {
  const EventLogArgBase *const args[7] = {a1, a2, a3, a4, a5, a6, a7};
  return build_param(app_id, severity_flags, event_id, args);
}

// Differs from event_log_build_record in taking a class, which is turned into its severity: info
// becomes 0x10000000.
buffer *event_log_build_record_for_class(u32 app_id, u32 cls, u32 event_id,
                                         const EventLogArgBase *a1, const EventLogArgBase *a2,
                                         const EventLogArgBase *a3, const EventLogArgBase *a4,
                                         const EventLogArgBase *a5, const EventLogArgBase *a6,
                                         const EventLogArgBase *a7) {
  const EventLogArgBase *const args[7] = {a1, a2, a3, a4, a5, a6, a7};
  return build_param(app_id, event_class_severity(cls), event_id, args);
}

buffer *event_log_build_text_record(u32 app_id, u32 severity_flags, const char *text) {
  RecordHelper rec;
  if (!rec.Header()) return nullptr;
  const long text_at = rec.AppendUtf16OrZero(text);
  _WARNING_LOG_RECORD_HEADER_VER2 *h = rec.Header();
  // The header size is 24 here, yet the text starts at 28: the kind field sits between them and is
  // written as well.
  h->header_size = EVENT_RECORD_TEXT_HEADER;
  h->app_id = app_id;
  h->severity = severity_flags;
  h->kind = EVENT_RECORD_TEXT;
  h->body_offset = offset_or_zero(text_at);
  append_trailer(rec);
  return to_buffer(rec);
}
