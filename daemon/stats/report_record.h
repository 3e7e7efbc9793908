// Recording of mail scans into the report data of the listed domains.
#pragma once

#include "daemon/stats/report_days.h"

class CEReport;

// Records threat (its time is the recording time) under event number event
// in every listed domain that its from or to address belongs to, at most
// once per domain. Nothing when settings is none or not enabled.
void report_record(CEReport *settings, u64 event, const ReportThreat &threat);
