// The kinds of local client the scanner knows, identified by the component
// id (header word 3) of a client's first message.
#pragma once

#include "platform/types.h"

// Statistics groups of a kind's scans.
enum : int {
  CLIENT_STATS_NONE = -1,
  CLIENT_STATS_DESKTOP = 0,
  CLIENT_STATS_ONACCESS = 1,
  CLIENT_STATS_MAIL = 2,
  CLIENT_STATS_WEB = 4,
};

// Row flags.
enum : u32 {
  // The client receives the detection-list text of scan replies.
  CLIENT_KIND_DETECTION_TEXT = 0x100,
};

// Client component ids the daemon core itself tests.
enum : u32 {
  CLIENT_ID_GUI = 0x200010F,
  CLIENT_ID_CTL = 0x2000600,
  CLIENT_ID_SYSCON = 0x2000604,
  CLIENT_ID_MDM = 0x2000606,
  CLIENT_ID_PROXY = 0x2000115,
  CLIENT_ID_ZALG2 = 0x2000700,
  CLIENT_ID_DAEMON = 0x2000120,
  CLIENT_ID_SCACHE = 0x2000118,
  CLIENT_ID_FAC = 0x2000114,
  CLIENT_ID_MAC = 0x2000510,
  CLIENT_ID_PFW = 0x2000200,
  CLIENT_ID_COORDINATOR = 0x2000121,
  CLIENT_ID_SVA = 0x2000116,       // the guest-protection agent
  CLIENT_ID_SVA_SCAN = 0x2000117,  // its scans of guest files
  CLIENT_ID_PNX = 0x2000A00,       // the running-process inspection program
};

struct ClientKind {
  const char *name;
  u32 client_id;
  // Whether such a client can be served now; none: always.
  bool (*available)();
  u32 mask;
  u32 flags;
  int stats_group;
  // The client must run as root or as the daemon's configured user.
  bool own_user;
};

// The table, ended by a row with a NULL name.
extern const ClientKind client_kinds[];

// The row of client_id, or none.
const ClientKind *client_kind_find(u32 client_id);
// The name of the row of client_id; "unknown" for an id outside the table.
const char *client_kind_name(u32 client_id);
