// The per-domain day files of the mail reports: the statistics of one UTC
// day ("<key>.stats", five little-endian u64 counters) and its threat list
// ("<key>.threats.dat", one tab-separated line per mail with a threat),
// under "<root>/reports/<domain>/", and how one scan result is recorded
// in them.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

enum : int {
  REPORT_CLEAN = 0,
  REPORT_THREATS = 1,
  REPORT_NOT_SCANNED = 2,
  REPORT_SPAM = 3,
  REPORT_TOTAL = 4,
  REPORT_COUNTERS = 5,
  REPORT_DAY_SECONDS = 86400,
  REPORT_LINE_MAX = 4094,  // characters of a threat line, newline included
};

// The start of t's UTC day.
i64 report_day_key(i64 t);

std::string report_domain_dir(const std::string &root, const std::string &domain);
std::string report_day_stats_path(const std::string &root, const std::string &domain, i64 key);
std::string report_day_threats_path(const std::string &root, const std::string &domain, i64 key);

// One day's counters: zeros for a missing, unreadable or short file.
void report_day_stats_read(const std::string &path, u64 counters[REPORT_COUNTERS]);

// One mail with a threat, as a threat line holds it.
struct ReportThreat {
  i64 time = 0;
  std::string from, to, threat;
  int av_status = 0, as_status = 0, action = 0;
};

// The line with its newline: tabs and line ends in the texts become blanks,
// and texts are shortened so that the line stays within REPORT_LINE_MAX.
std::string report_threat_line(const ReportThreat &threat);
// Parses one line (its newline, if any, included); fields may be empty but
// not longer than REPORT_LINE_MAX. false when it does not have seven fields.
bool report_threat_line_parse(const char *line, size_t length, ReportThreat *out);
// The lines of a threat list up to the first that does not parse; none for
// a missing file.
std::vector<ReportThreat> report_threats_read(const std::string &path);

// Which counters a scan result increments, and whether it is a threat.
bool report_classify(int av_status, int as_status, u64 increments[REPORT_COUNTERS]);

// Records one scan in the domain's files of the day of threat.time.
void report_day_update(const std::string &root, const std::string &domain,
                       const ReportThreat &threat);

// The names under which an address is looked up in the domain list: the
// whole address, the text after its first at sign, then the text after
// each following dot. None for an address without an at sign.
std::vector<std::string> report_domain_candidates(const char *address);
