// The clients' requests on the disk logs: GETDISKLOGRECORDS (11) a log's
// latest records or the list of visible scan logs, DELETEDISKLOGRECORDS
// (10) records of a log or all of them, FORMATLOG (8) one scan log
// rendered, DELETESCANLOG (9) scan-log files. Who may send 10 is the
// request table's rule; which scan logs a client may see is decided here.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class DaemonCon;

// The slot of the log a client names by its log type, 0 for none (a type
// whose feature is off, or an unknown one).
int disklog_log_type_to_slot(u32 log_type);

void disklog_get_records_request(DaemonCon *con, const IpcMessageHeader *msg);
void disklog_delete_records_request(DaemonCon *con, const IpcMessageHeader *msg);
void disklog_format_request(DaemonCon *con, const IpcMessageHeader *msg);
void disklog_delete_scanlog_request(DaemonCon *con, const IpcMessageHeader *msg);
