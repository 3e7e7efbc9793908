// The server side of a scan request (message 4): the object it names, the
// settings and profile that apply, the answer from the verdict caches or
// from a scan, the statuses and action, the log and syslog lines, and the
// reply. On the read thread it only answers what needs no scan.
#pragma once

#include <sys/stat.h>

#include "daemon/scan/scan_internal.h"
#include "engine/scan/engine_scanner.h"
#include "platform/param_list.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonReq;
struct ScanWorker;

// list_index: the list a worker serving all lists took the request from
// (0 or 1), -1 for a worker bound to one list. inline_mode: on the read
// thread, where 0 means the request needs a scan and must be queued. On a
// worker the result is always non-zero (the request is finished: replied,
// refused, handed over or dropped).
int handle_scan_request(int list_index, DaemonReq *request, int inline_mode, ScanWorker *worker,
                        ConfigSnapshot *snapshot);

// A scan on the fast list taking longer than this many seconds is reported.
constexpr double kLongScanSeconds = 5.0;

// The clock of the long-scan check, in seconds (wall clock by default).
using ScanRequestClock = double (*)();
extern ScanRequestClock scan_request_clock;

// The scan itself; ScanInternal by default.
using ScanRequestScanner = i32 (*)(EngineScanner *scanner, ScanRequestContext *ctx,
                                   const param_list *metadata, const struct stat *status,
                                   int *changed, const ScanGuestContext *guest, u32 flags);
extern ScanRequestScanner scan_request_scanner;
