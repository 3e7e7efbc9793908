// The system-log settings ("daemon.settings.syslog"): the observer that
// reopens the system log with the configured facility and class mask, and
// the formatter of the text line written for one detection.
#pragma once

#include "daemon/config/ce_observer.h"
#include "platform/buffer.h"
#include "platform/types.h"

class CESyslog : public CEJsonPathObserver {
 public:
  using CEJsonPathObserver::CEJsonPathObserver;
};

// The observer's change handler: closes the system log and opens it again
// with the snapshot's "facility" index and "cls" mask -> 0. A snapshot
// without both integers ends the process (status 70).
int syslog_settings_changed(void *user, CESyslog *now, CESyslog *before);

// The loaded detection data's version, read by the caller in one go.
struct DetectionDataVersion {
  u32 number;
  const char *text;
};

// The texts of one detection line; any may be null (see the defaults in
// syslog_format_detection).
struct DetectionLineTexts {
  const char *name;
  const char *virus;
  const char *action;
  const char *info;
  const char *agent;
  const char *profile;
  const char *userspec;
  const char *msgid;
  const char *sender;
  const char *recipient;
  const char *malware_severity;
  const char *malware_category;
  const char *alert_severity;
  const char *alert_priority;
  const char *avstatus;
  const char *asstatus;
  const char *hop;
};

// Expands tmpl: "%vdb%" and "%vdv%" give the version, "%name%", "%virus%",
// "%action%", "%info%", "%agent%", "%profile%", "%userspec%", "%msgid%",
// "%sndr%", "%rcpt%", "%malware_severity%", "%malware_category%",
// "%alert_severity%", "%alert_priority%", "%avstatus%", "%asstatus%" and
// "%hop%" the texts. A null name, agent, profile, hop, avstatus or asstatus
// shows as "unknown", any other null text as "". Control characters of the
// values are written as "\xHH", so no value can end the line or start a
// forged one. The line holds at most kLogLineMax bytes (platform/
// placeholders.h), however often the template repeats a value. out
// (cleared first) or a new buffer -> the line's buffer, the caller's.
buffer *syslog_format_detection(const char *tmpl, buffer *out, const DetectionDataVersion &version,
                                const DetectionLineTexts &texts);
