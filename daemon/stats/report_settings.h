// The report settings at "daemon.settings.report": whether mail results are
// recorded, the report root directory and the listed mail domains, each
// with the lock and last event number that keep one scan from being
// recorded twice in a domain.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/config/ce_observer.h"
#include "platform/types.h"

struct ReportDomain {
  explicit ReportDomain(const std::string &domain) : name(domain) {}
  std::recursive_mutex lock;
  u64 last_event = 0;  // under lock
  const std::string name;
};

class CEReport : public CEJsonPathObserver {
 public:
  // "enabled" must be a boolean and, when true, "path" a string. The
  // directory is created; when that fails (event 0x15100041) the snapshot
  // is not enabled.
  explicit CEReport(const char *path);
  explicit CEReport(json_t *value);

  bool enabled = false;
  std::string path;  // also kept when not enabled, when it is a string
  // Ordered by byte-wise comparison; a later equal name replaces the earlier.
  std::map<std::string, std::unique_ptr<ReportDomain>> domains;

 private:
  void Build();
};

extern CERefCounter<CEReport> *ce_report;

// The observer, subscribed; the release deletes it.
void ce_report_attach();
void ce_report_release();
