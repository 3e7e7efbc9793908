// The one progress record of detection-module updates, the progress
// message (5) that tells the update clients about it, and the engine's
// download callbacks that feed it while a run downloads.
#include "daemon/update/update_progress.h"

#include <cstring>
#include <mutex>

#include "daemon/core/daemon_reply.h"
#include "daemon/update/update_lock.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_update_options.h"
#include "ipc/ipc_value_list.h"
#include "platform/event_log.h"

namespace {

constexpr u32 kProgressType = 5;
// Fourteen words make a header of 56 bytes. That is also the text's offset, since the text follows
// the header directly.
constexpr u32 kHeaderWords = 14;
constexpr u32 kNoMessage = 0xFFFFFFFF;
constexpr u32 kPausedResult = 0x7000;
constexpr u32 kQueryFailedMessage = 0x0E00004C;

// The lock guards all the other fields. The record owns text and frees it when the next one
// arrives.
struct ProgressRecord {
  std::mutex lock;
  u32 phase = UPDATE_PHASE_FINISHED;
  u32 value1 = 0;
  u32 value2 = 0;
  u64 value3 = 0;
  buffer *text = nullptr;
  u32 message_code = kNoMessage;
};

ProgressRecord &record() {
  // Never deleted, so threads that still report progress while the process exits find the record
  // intact.
  static ProgressRecord *progress = new ProgressRecord;
  return *progress;
}

// Download counters, touched only by the engine's callbacks on the
// updating thread.
u32 g_downloaded = 0;
u32 g_expected = 0;
u32 g_download_phase = UPDATE_PHASE_DOWNLOADING;

// The caller holds the record's lock. Words 3 to 5 stay zero, word 11 is the text's offset or 0
// without text, and value3 is split with the low half first: 0x100000002 gives 2 in word 9 and 1
// in word 10.
void fill_header(u32 *header, u32 handle, const ProgressRecord &r, u32 tag) {
  memset(header, 0, kHeaderWords * sizeof(u32));
  header[0] = kHeaderWords * sizeof(u32);
  header[1] = kProgressType;
  header[2] = handle;
  header[6] = r.phase;
  header[7] = r.value1;
  header[8] = r.value2;
  header[9] = static_cast<u32>(r.value3);
  header[10] = static_cast<u32>(r.value3 >> 32);
  header[11] = r.text && BufferLength(r.text) ? kHeaderWords * sizeof(u32) : 0;
  header[12] = tag;
  header[13] = r.message_code;
}

buffer *copy_text(const buffer *text) {
  if (!text || !BufferLength(text)) return nullptr;
  buffer *copy = BufferNew(BufferLength(text));
  BufferAppend(copy, BufferData(text), BufferLength(text));
  return copy;
}

}  // namespace

bool update_pause_query(u64 *until) {
  u64 end = 0;
  // The output is written only on success, so a caller's preset value survives a failed query.
  if (engine_update_paused_until(&end) != 0) return false;
  *until = end;
  return true;
}

u64 update_paused_until() {
  u64 until = 0;
  return update_pause_query(&until) ? until : 0;
}

void update_progress_notify(u32 phase, u32 value1, u32 value2, u64 value3, u32 result,
                            buffer *text, u32 tag) {
  // The mask drops the bits from 0x8000 up, so 0xF000 counts as paused just like 0x7000.
  if ((result & 0x7FFF) == kPausedResult || phase == UPDATE_PHASE_STOPPED) {
    // A pause end given by the caller wins. If the query fails, value3 stays 0 and the message
    // still goes out.
    if (value3 == 0 && !update_pause_query(&value3))
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kQueryFailedMessage);
    phase = UPDATE_PHASE_STOPPED;
  }
  ProgressRecord &r = record();
  u32 header[kHeaderWords];
  buffer *body = nullptr;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.phase = phase;
    r.value1 = value1;
    r.value2 = value2;
    r.value3 = value3;
    BufferFree(r.text);
    r.text = text;
    r.message_code = upd_error_to_message(result & 0x7FFF);
    fill_header(header, 0, r, tag);
    // The sends happen outside the lock, where another thread may already be replacing r.text, so
    // they need a copy of their own.
    body = copy_text(r.text);
  }
  // The second send gets a header of its own and does not depend on what the first one leaves in
  // the array.
  u32 again[kHeaderWords];
  memcpy(again, header, sizeof header);
  daemon_send_buffer(DaemonDest::Gui, kProgressType, 0, header, body, 0);
  if (phase == UPDATE_PHASE_FINISHED || phase == UPDATE_PHASE_FAILED ||
      phase == UPDATE_PHASE_STOPPED)
    daemon_send_buffer(DaemonDest::Ctl, kProgressType, 0, again, body, 0);
  BufferFree(body);
}

void update_progress_send(DaemonCon *con, u32 handle) {
  ProgressRecord &r = record();
  // Held across the send because the record's own text is passed without a copy.
  std::lock_guard<std::mutex> hold(r.lock);
  u32 header[kHeaderWords];
  fill_header(header, handle, r, 0);
  daemon_send_buffer(con, kProgressType, handle, header, r.text && BufferLength(r.text) ? r.text
                                                                                        : nullptr);
}

u32 update_progress_state(buffer *text_out) {
  ProgressRecord &r = record();
  std::lock_guard<std::mutex> hold(r.lock);
  if (text_out && r.text && BufferLength(r.text))
    BufferAppend(text_out, BufferData(r.text), BufferLength(r.text));
  return r.phase;
}

void start_update_callback(u32 expected, int kind) {
  // The engine announces only kinds 1 and 2; anything else counts as 1.
  g_download_phase = kind == 2 ? UPDATE_PHASE_DOWNLOADING_2 : UPDATE_PHASE_DOWNLOADING;
  g_downloaded = 0;
  g_expected = expected;
}

void downloaded_size_callback(const char *name, u32 size) {
  g_downloaded += size;
  // Keeps value 1 from exceeding value 2: with 100 expected, files of 60 and 50 bytes raise the
  // total to 110.
  if (g_downloaded > g_expected) g_expected = g_downloaded;
  IpcValue value;
  ipc_value_init_string(&value, name ? name : "");
  update_progress_notify(g_download_phase, g_downloaded, g_expected, 0, 0,
                         ipc_values_serialize1(value), 0);
}
