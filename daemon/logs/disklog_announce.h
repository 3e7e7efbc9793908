// Announcing the disk logs' undelivered records to the management agent
// that sent a command: one log, every log and finished scan log, one log
// by slot, and one finished scan-log file.
#pragma once

#include "daemon/mgmt/mdm_send.h"
#include "platform/types.h"

class Disklog;

// Batches of the log's texts to the command's sender while it stays
// connected and a batch was found.
void disklog_announce(Disklog *log, const mdm_command_t *cmd);
void disklog_announce_all(const mdm_command_t *cmd);
// Slot 3 announces the scan log at path; other slots their table log.
void disklog_announce_one(const mdm_command_t *cmd, int slot, const char *path);
// The management agent asked again on connection (its number): what it was
// sent there is marked delivered in the logs; what went only to its closed
// connections will be announced again.
void disklog_agent_queried(u32 connection);
// The scan log at path, unless a scan still has it open.
void zorvs_daemon_disklogs_announce_ondemand(const mdm_command_t *cmd, const char *path);
