// The engine scan of one requested object: the per-object engine
// parameters built from the request ({u32 tag, u32 length, data} records in
// host order), on whose behalf quarantine operations run, the exclusion
// check of the file-scanning clients, the object's stream, the engine scan
// and the antivirus status of its result.
#pragma once

#include <sys/stat.h>

#include "daemon/scan/scan_messages.h"
#include "engine/scan/engine_scan.h"
#include "ipc/ipc_message.h"
#include "platform/buffer.h"
#include "platform/param_list.h"
#include "platform/types.h"

class DaemonCon;
struct ScanWorker;

// Antivirus statuses of a scan.
enum : i32 {
  AV_STATUS_UNUSED = 100,  // nothing scanned
  AV_STATUS_CLEAN = 200,
  AV_STATUS_CLEANED = 201,
  AV_STATUS_DELETED = 202,
  AV_STATUS_EXCLUDED = 203,
  AV_STATUS_INFECTED = 300,
  AV_STATUS_NOT_SCANNED = 400,
};

// ScanInternal's answer for a request whose client block (words 17-18)
// leaves the message: the caller sends the error reply.
constexpr i32 kScanRequestMalformed = -1;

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
  const char *quarantine_owner;  // whose quarantine folder takes the objects
  u32 user_id;
  i32 session_handle;  // non-zero for a scan in a session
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
  buffer *engine_params;  // the caller's, empty; the parameters go here

  // The scan session's engine settings; none: the scanner's own.
  void *engine_session;
  // Outputs of the scan. The result record and the detection list are
  // allocated by the scan when there is something to say (the caller
  // frees them: free() and detection_list_free()); the buffers are the
  // caller's and each is optional: modification data (proxy web objects),
  // engine note texts (mail), the information and the category text.
  EngineScanResult *scan_result;
  EngineDetectionList *detections;
  buffer *modifications, *notes, *information, *category;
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

// An empty buffer for ctx->engine_params. An object's parameters take a
// few dozen bytes: room made for them up front keeps the block within the
// allocator's per-thread cache, where a buffer's first growth (to over
// 1 KiB) would leave it and, on every object, merge the allocator's free
// lists.
buffer *scan_engine_params_new();

// Appends the object's engine parameters to ctx->engine_params in the
// engine's order and fills plan. flags is 0 or 0x10 (the first object
// flags). -1 when the request's block of words 17-18 leaves the message or
// one of its records does: the caller sends the error reply.
int scan_params_build(ScanRequestContext *ctx, u32 flags, ScanObjectPlan *plan);

// What a scan of the guest-file client needs of its request.
struct ScanGuestContext {
  DaemonCon *connection;
  ScanWorker *worker;
  const char *machine_uuid;
  const char *guest_object_ref;
};

// Scans the object of ctx with the profile's engine scanner and returns its
// antivirus status: 203 for a file-scanning client's excluded object (the
// engine is never asked), 200-202, 300, 400 (also when the engine call
// fails or gives a class it does not know, with an event), 100 when a
// parameter-list object's stream cannot be made, or kScanRequestMalformed.
// metadata: the request's list of word 15 (may be none); status: the
// object's stat record (may be none; file objects get its identity);
// changed (may be none): set when the engine could not remove a client's
// file that was gone; guest: only for the guest-file client; flags 0 or
// 0x10 (request flag 0x4000): it starts the object flags and lets a guest
// file the engine deleted be removed in the guest. The calling
// thread must not hold a quarantine owner: one is set for the scan and
// unset after.
i32 ScanInternal(EngineScanner *scanner, ScanRequestContext *ctx, const param_list *metadata,
                 const struct stat *status, int *changed, const ScanGuestContext *guest,
                 u32 flags);

// The engine client type of a sender (0 and event 0x15100101 for one
// missing from the table); the proxy client gives its word 16.
u32 scan_engine_client_type(u32 sender, u32 request_flags, u32 word16);

// The engine client type a client's scans use (its scanner id) and the
// client id that selects its profile; both 0, with event 0x15100101, for a
// client without one. value: the proxy's own type; flags 0x2000 lets the
// guest-file client scan as a desktop scanner.
struct ScannerIds {
  u32 scanner_id;
  u32 client_id;
};
ScannerIds scanner_id_for_client(u32 client_id, u32 value, u32 flags);
