// The engine scan of one requested object: the per-object engine
// parameters built from the request ({u32 tag, u32 length, data} records in
// host order), on whose behalf quarantine operations run, and the
// exclusion check of the file-scanning clients.
#pragma once

#include "daemon/scan/scan_messages.h"
#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/types.h"

// Results of a scan.
enum : i32 {
  AV_STATUS_EXCLUDED = 203,
};

// The profile settings the parameters follow.
struct ScanProfileView {
  i32 action_av_action = 0;    // `action_av` `action`
  i32 eml_action_as = 0;       // `eml` `action_as`
  bool quarantine_enabled = false;
  bool preserve_atime = false;
};

// What the request handler hands over for one object; zero it first.
struct ScanRequestContext {
  u32 client_id;
  const char *user;
  u32 user_id;
  i32 session_handle;
  u32 object_kind;
  i32 engine_mark_a, engine_mark_b;
  i32 rtp_override, sfx_override, adv_heur_override, no_default_archives_override;
  i32 archive_max_level, archive_max_size;
  i32 event_type;
  const char *requester_executable;
  const IpcMessageHeader *message;  // the whole request, word 0 its size
  const char *path, *display_name;
  i32 list_index;
  ScanProfileView profile;
  const char *machine_uuid;
  bool has_metadata;  // the request brought a metadata list (word 15)
  buffer *engine_params;
};

// How the object is opened and checked, decided with the parameters.
struct ScanObjectPlan {
  u32 object_flags = 0;
  u32 stream_flags = 0;
  u32 client_type = 0;
  bool check_exclusion = false;   // gui, sci, host sva, guest file and fac
  bool client_stream = false;     // the client's file rather than a plain one
};

// The install's flag that lets mail objects go without tag 0x503EB = 2
// when the profile's `eml` `action_as` is 0.
extern bool scan_mail_plain_install;

// Appends the object's engine parameters to ctx->engine_params in the
// engine's order and fills plan. flags is 0 or 0x10 (the first object
// flags). -1 when the request's block of words 17-18 leaves the message or
// one of its records does: the caller sends the error reply.
int scan_params_build(ScanRequestContext *ctx, u32 flags, ScanObjectPlan *plan);

// The engine client type of a sender (0 and event 0x15100101 for one
// missing from the table); the proxy client gives its word 16.
u32 scan_engine_client_type(u32 sender, u32 request_flags, u32 word16);
