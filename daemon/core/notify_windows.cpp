// The desktop windows: the alert and action windows with their answer wait
// tables, the detection notice, and the answers as they arrive.
#include "daemon/core/notify_windows.h"

#include <cstring>

#include "daemon/core/daemon_con.h"
#include "daemon/core/door_events.h"
#include "daemon/core/presentation_mode.h"
#include "daemon/core/reply_wait_table.h"
#include "daemon/core/scanner_keys.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/qor_tsd.h"

int notify_alert_wait_ms = 300000;
int notify_action_wait_ms = 900000;

namespace {

constexpr u32 kAlertType = 17;
constexpr u32 kActionType = 18;
constexpr u32 kDetectionNoticeType = 70;
constexpr u32 kAlertSeconds = 300;
constexpr u32 kActionSeconds = 900;
constexpr u32 kWindowHeaderSize = 32;
constexpr u32 kNoticeHeaderSize = 28;
constexpr u32 kEventBadRequest = 0x1510007B;
constexpr u32 kEventTooLong = 0x15100044;
constexpr u32 kEventAlertTimeout = 0x15100008;
constexpr u32 kEventActionTimeout = 0x15100004;
constexpr char kAlertName[] = "ALERTWIN";
constexpr char kActionName[] = "ACTIONWIN";

u32 answer_number(const void *answer) {
  return static_cast<const DaemonReq *>(answer)->Message()->sender_value;
}

void answer_release(void *answer) { static_cast<DaemonReq *>(answer)->Unref(); }

ReplyWaitTable &alert_table() {
  static ReplyWaitTable table(answer_number, answer_release);
  return table;
}

ReplyWaitTable &action_table() {
  static ReplyWaitTable table(answer_number, answer_release);
  return table;
}

void bad_answer(const char *window) {
  EventLogArg reason("Reason", window);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventBadRequest, &reason);
}

// Copies the answer's data (offset in word 6, length in word 7) into out
// when it lies in the message and fits capacity; releases the answer.
int take_answer(DaemonReq *answer, const char *window, void *out, u32 capacity, u32 *length) {
  const IpcMessageHeader *msg = answer->Message();
  u32 offset = 0, size = 0;
  daemon_msg_word(msg, 6, &offset);
  daemon_msg_word(msg, 7, &size);
  int result = 1;
  if (offset > msg->size || size > msg->size - offset) {
    bad_answer(window);
  } else if (size > capacity) {
    EventLogArgNull none;
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventTooLong, &none);
  } else if (size > 0) {
    memcpy(out, reinterpret_cast<const char *>(msg) + offset, size);
    *length = size;
    result = 0;
  }
  answer->Unref();
  return result;
}

void send_close(u32 type, u32 number, uid_t audience) {
  u32 header[8] = {kWindowHeaderSize, type, number, 0, 0, 0, 0, 0};
  daemon_send(DaemonDest::GuiOwnOrPrivileged, type, number, header, nullptr, 0, audience);
}

void post_answer(ReplyWaitTable &table, DaemonReq *request, const char *window) {
  // A desktop may send these whether a window waits or not: their events
  // keep the door's pace. The answers a window took are as many as windows.
  if (request->Length() < kWindowHeaderSize) {
    if (door_event_due(request->Con(), window)) bad_answer(window);
    return;
  }
  DaemonCon *con = request->Con();
  if (!con) return;
  const DaemonIdentity who = con->Identity();
  const u32 user = con->AccessLevel() > 0 ? 0 : static_cast<u32>(who.uid);
  request->Ref();
  table.Post(request, user, who.user_name ? who.user_name : "");
}

}  // namespace

DaemonCon *daemon_current_con() {
  return daemoncon_tsd ? static_cast<DaemonCon *>(qor_tsd_get(daemoncon_tsd)) : nullptr;
}

void daemon_set_current_con(DaemonCon *con) {
  if (daemoncon_tsd) qor_tsd_set(daemoncon_tsd, con);
}

int show_alert_window(int user, const void *data, u32 data_length, char *answer, u32 answer_size) {
  if (presentation_mode_active()) return 1;
  const uid_t audience = static_cast<uid_t>(user);
  ReplyWaitTable &table = alert_table();
  const u32 number = table.Register(static_cast<u32>(user));
  u32 header[8] = {kWindowHeaderSize, kAlertType, number, 0, 0, 0, kAlertSeconds, 0};
  void *got;
  if (daemon_send(DaemonDest::GuiOwnOrPrivileged, kAlertType, number, header, data, data_length,
                  audience) != 0) {
    got = table.Wait(number, 0);
  } else {
    got = table.Wait(number, notify_alert_wait_ms);
    send_close(kAlertType, number, audience);
    if (!got) {
      EventLogArgNull none;
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventAlertTimeout, &none);
    }
  }
  if (!got) return 1;
  u32 length = 0;
  return take_answer(static_cast<DaemonReq *>(got), kAlertName, answer, answer_size, &length);
}

int show_action_window(const void *data, u32 data_length, void *answer, u32 *answer_length) {
  if (!answer_length || presentation_mode_active()) return 1;
  DaemonCon *con = daemon_current_con();
  if (!con || con->IsClosed()) return 1;
  const uid_t audience = con->Identity().uid;
  ReplyWaitTable &table = action_table();
  // Only the asking user's desktop (or a privileged one) may decide.
  const u32 number = table.Register(static_cast<u32>(audience));
  u32 header[8] = {kWindowHeaderSize, kActionType, number, 0, 0, 0, kActionSeconds, 0};
  void *got = nullptr;
  bool waited = true;
  if (con->IsGui()) {
    daemon_send(con, kActionType, number, header, data, data_length);
  } else if (daemon_send(DaemonDest::GuiOwnOrPrivileged, kActionType, number, header, data,
                         data_length, audience) != 0) {
    got = table.Wait(number, 0);
    if (!got) return 1;
    waited = false;
  }
  if (waited) {
    got = table.Wait(number, notify_action_wait_ms);
    send_close(kActionType, number, audience);
    if (!got) {
      EventLogArgNull none;
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_WARNING, kEventActionTimeout, &none);
      return 1;
    }
  }
  return take_answer(static_cast<DaemonReq *>(got), kActionName, answer, *answer_length,
                     answer_length);
}

void report_virus_box(u32 value, const char *text) {
  if (!text) text = "";
  u32 header[7] = {kNoticeHeaderSize, kDetectionNoticeType, 0, 0, 0, 0, value};
  daemon_send_string(DaemonDest::Gui, kDetectionNoticeType, 0, header, text);
}

void alert_answer_received(DaemonReq *request) {
  post_answer(alert_table(), request, kAlertName);
}

void action_answer_received(DaemonReq *request) {
  post_answer(action_table(), request, kActionName);
}

void notify_windows_stop() {
  alert_table().Stop();
  action_table().Stop();
}
