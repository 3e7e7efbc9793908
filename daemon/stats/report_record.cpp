// report_add_threat: one mail scan into the report data of its domains.
#include "daemon/stats/report_record.h"

#include <mutex>

#include "daemon/stats/report_settings.h"
#include "daemon/stats/reports.h"
#include "platform/qor_time.h"

namespace {

// Counts one mail scan in each listed domain that its sender or recipient falls under.
// report_add_threat numbers the scan, then report_record tries the sender's candidate names before
// the recipient's. record_address holds a domain's lock from the last_event check until the day
// files are updated and the number is stored.
std::mutex sequence_mutex;
// Starts at 1 because a new domain's last_event is 0, which would make a scan numbered 0 look
// recorded already.
u64 next_event = 1;

void record_address(CEReport *settings, u64 event, const std::string &address,
                    const ReportThreat &threat) {
  if (address.find('@') == std::string::npos) return;
  for (const std::string &name : report_domain_candidates(address.c_str())) {
    const auto found = settings->domains.find(name);
    if (found == settings->domains.end()) continue;
    ReportDomain &domain = *found->second;
    std::lock_guard<std::recursive_mutex> hold(domain.lock);
    if (domain.last_event == event) continue;
    report_day_update(settings->path, domain.name, threat);
    domain.last_event = event;
  }
}

}  // namespace

void report_record(CEReport *settings, u64 event, const ReportThreat &threat) {
  if (!settings || !settings->enabled) return;
  record_address(settings, event, threat.from, threat);
  record_address(settings, event, threat.to, threat);
}

void report_add_threat(const char *from, const char *to, const char *threat, int av_status,
                       int as_status, int action) {
  u64 event;
  {
    std::lock_guard<std::mutex> hold(sequence_mutex);
    event = next_event++;
  }
  if (!ce_report) return;
  ReportThreat scan;
  scan.time = qor_time();
  scan.from = from ? from : "";
  scan.to = to ? to : "";
  scan.threat = threat ? threat : "";
  scan.av_status = av_status;
  scan.as_status = as_status;
  scan.action = action;
  CEReport *settings = ce_report->Get();
  report_record(settings, event, scan);
  // Gives back the reference from Get(); settings must not be used after this.
  settings->Unref();
}
