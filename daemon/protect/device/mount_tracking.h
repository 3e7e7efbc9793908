// The mount table a privileged client reports (request 45), read back by any
// client (46) and pushed to desktop clients on every change. The daemon
// keeps two immutable tables of the last report: the device index (one
// entry per device number) that the scan path asks through mount_info.h,
// and the mount list in the order clients read it.
#pragma once

#include <sys/types.h>

#include "daemon/protect/mount_info.h"
#include "ipc/ipc_lists.h"
#include "ipc/ipc_message.h"
#include "platform/btree.h"
#include "platform/types.h"

class DaemonCon;

// One reported mount; the texts are the entry's own copies (none allowed).
// What they mean is the reporting client's business.
struct MountEntry {
  char *text[6];  // texts 1 to 6; 2 and 3 order the list
  u32 location;   // 0 internal, 2 unknown type, else external
  u32 flags;
  u32 media_class;  // 2: an external device
  u32 reserved;
  dev_t dev;
};

// The list order: device number, then text 2, then text 3.
int cmp_media_info(const void *a, const void *b);
// The device index's order: device number alone.
int mount_dev_compare(const void *a, const void *b);

// Copies a decoded record into tree (a btree *), replacing an equal entry.
void mount_entry_copy_insert(const ipc_mount_record *record, void *tree);
void mount_entry_free(void *entry);

// 45 with the sequence number the reader gave the request: a report older
// than the last applied one is dropped unanswered.
void mount_set_request(DaemonCon *con, const IpcMessageHeader *msg, u64 sequence);
// 46
void mount_get_request(DaemonCon *con, const IpcMessageHeader *msg);

// Fills header (nine words) and payload with a message 46 of the current
// mount list and handle; words 6 to 8 stay 0 before the first report.
void mount_list_build_reply(u32 *header, u32 handle, buffer *payload);
