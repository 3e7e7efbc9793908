// The engine scan of a requested object: its per-object engine parameters,
// its stream, the exclusion check, the scan and the status of its result.
#include "daemon/scan/scan_internal.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/core/session_file_stream.h"
#include "daemon/guests/sva_file_stream.h"
#include "daemon/onaccess/local_volumes.h"
#include "daemon/scan/exclusions.h"
#include "daemon/services/result_names.h"
#include "engine/scan/end_remembering_stream.h"
#include "engine/scan/path_stream.h"
#include "engine/services/disk_debug.h"
#include "engine/services/stream_services.h"
#include "platform/charset.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

// Turns one scan request into one engine call and its result into an AV status. ScanInternal first
// has scan_params_build append tagged records to the context's parameter buffer and fill a plan,
// which decides whether exclusions are checked and which stream is made. The object kind and the
// sender then choose between no stream, a metadata stream and a guest, client or path stream.
// ScanCall owns what the call creates and undoes the thread's quarantine user on return.
// Parameters must be complete before the engine runs, since it reads them straight from that
// buffer.
bool scan_mail_plain_install = false;

namespace {

constexpr u32 kTagAction = 0x503EB;
constexpr u32 kTagObjectClass = 0x450BBA;
constexpr u32 kTagObjectName = 0x4E1B59;
constexpr u32 kTagFileName = 0x4E0BBE;
constexpr u32 kTagRtp = 0x31780;
constexpr u32 kTagSfx = 0x3177F;
constexpr u32 kTagAdvHeur = 0x31777;
constexpr u32 kTagArchiveMaxLevel = 0x51786;
constexpr u32 kTagArchiveMaxSize = 0x51787;
constexpr u32 kTagOverrides = 0x3000C;
constexpr u32 kTagEventType = 0x4532C8;
constexpr u32 kTagRequester = 0x4E0BC4;
constexpr u32 kTagModesA = 0x450BBF;
constexpr u32 kTagModesB = 0x450BC0;
constexpr u32 kTagUser = 0x4E03EE;
constexpr u32 kTagUserId = 0x503F1;
constexpr u32 kTagObjectFlags = 0x4503EA;
constexpr u32 kTagClientType = 0x450BC3;

constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kUnknownSenderEvent = 0x15100101;

constexpr u32 kSenderSciHost = 0x2000100;
constexpr u32 kSenderGui = 0x200010F;
constexpr u32 kSenderSvaHost = 0x2000116;
constexpr u32 kSenderSci = 0x2000119;
constexpr u32 kSenderGuestFile = 0x2000117;
constexpr u32 kSenderFac = 0x2000114;
constexpr u32 kSenderProxy = 0x2000115;

constexpr u32 kFlagNoCache = 0x10;
constexpr u32 kFlagKeepAtime = 0x800;
constexpr u32 kFlagGuestFile = 0x2000;

// ScanInternal's flags argument: a guest file the engine deleted goes in
// the guest too.
constexpr u32 kRemoveDeletedGuestFile = 0x10;

struct ClientTypeRow {
  u32 sender;
  u32 client_type;
};
// Searched from the top by scan_engine_client_type. Each sender occurs once, so the order of rows
// is free, but several senders may share a client type.
constexpr ClientTypeRow kClientTypes[] = {
    {0x2000120, 0x200011E}, {0x2000100, 0x2010100}, {0x2000119, 0x201010C},
    {0x2000114, 0x201010B}, {0x2000111, 0x2020108}, {0x2000101, 0x2010106},
    {0x2000103, 0x2010102}, {0x200010F, 0x2010100}, {0x2000113, 0x2020109},
    {0x2000104, 0x2030100}, {0x200010E, 0x2010107}, {0x2000105, 0x2020101},
    {0x2000106, 0x2020102}, {0x2000108, 0x2020103}, {0x2000109, 0x2020104},
    {0x200010A, 0x2020105}, {0x200010B, 0x2020106}, {0x200010C, 0x2010105},
    {0x200010D, 0x2020107}, {0x2000117, 0x201010B},
};

// Parameters are small; an append fails only without memory.
void checked(int appended) {
  // Ends the process on failure, so the put_ helpers return nothing and a scan never starts with a
  // record left out for want of memory.
  if (appended != 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    abort();
  }
}

void put_int(buffer *params, u32 tag, i32 value) {
  checked(BufferAppendTaggedInt(params, tag, value));
}

void put_text(buffer *params, u32 tag, const char *text) {
  // A null text leaves the record out altogether; an empty one is still written.
  if (text) checked(BufferAppendTaggedString(params, tag, text));
}

// A file's name as the engine shows and reports it: every byte kept, those
// that are no text escaped.
void put_name(buffer *params, u32 tag, const char *name) {
  if (!name) return;
  char *text = NameToText(name);
  // A failed conversion is passed on as -1 and so ends the process like a failed append. The
  // converted text is freed here in either case.
  checked(text ? BufferAppendTaggedString(params, tag, text) : -1);
  free(text);
}

u32 word_at(const u8 *data, size_t at) {
  u32 word;
  // Copied bytewise because a record may start at an unaligned offset: a payload of 5 bytes makes
  // a record of 13, and the next tag then begins at byte 13.
  memcpy(&word, data + at, sizeof word);
  return word;
}

// Drops the first record of params tagged tag, if any.
void remove_first(buffer *params, u32 tag) {
  const u8 *data = reinterpret_cast<const u8 *>(BufferData(params));
  const size_t length = BufferLength(params);
  // A record is a 4-byte tag, a 4-byte payload length and the payload. The offset never passes the
  // length, so the unsigned subtraction cannot wrap.
  for (size_t at = 0; length - at >= 8;) {
    // Summed in 64 bits: a payload length of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits and pass
    // the bounds check below.
    const u64 record = 8 + static_cast<u64>(word_at(data, at + 4));
    if (record > length - at) return;
    if (word_at(data, at) == tag) {
      BufferRemove(params, at, static_cast<size_t>(record), 0);
      // The walk ends here because the data pointer and the length were taken before the removal
      // and no longer describe the buffer.
      return;
    }
    at += static_cast<size_t>(record);
  }
}

// The client's records of words 17-18 replace the handler's records of the
// same tags, then go in whole. false when the block leaves the message.
bool merge_client_block(const IpcMessageHeader *msg, buffer *params) {
  u32 offset = 0, length = 0;
  // Both words must be in the message, even when there is no block; an offset or length of 0 then
  // means none was sent, which is a success.
  if (!daemon_msg_word(msg, 17, &offset) || !daemon_msg_word(msg, 18, &length)) return false;
  if (offset == 0 || length == 0) return true;
  // The block must lie behind the header and end within the message. The sum is widened so that a
  // large offset and length cannot wrap below the message size.
  if (offset < IPC_HEADER_SIZE || static_cast<u64>(offset) + length > msg->size) return false;
  const u8 *block = reinterpret_cast<const u8 *>(msg) + offset;
  for (u32 at = 0; length - at >= 8;) {
    const u64 record = 8 + static_cast<u64>(word_at(block, at + 4));
    if (record > length - at) break;
    // The walk only removes; the block is appended after it. A tag that the client repeats
    // therefore never costs the client its own earlier record.
    remove_first(params, word_at(block, at));
    at += static_cast<u32>(record);
  }
  // BufferAppend reports success as true, the tagged appends as 0, hence the conversion for
  // checked().
  checked(BufferAppend(params, block, length) ? 0 : -1);
  return true;
}

bool file_client(u32 sender) {
  return sender == kSenderSciHost || sender == kSenderGui || sender == kSenderSvaHost ||
         sender == kSenderSci;
}

}  // namespace

u32 scan_engine_client_type(u32 sender, u32 request_flags, u32 word16) {
  if (sender == kSenderProxy) return word16;
  // Must come before the table, which lists this sender too: 0x2000117 with request flag 0x2000
  // gives 0x2010100, without it the table's 0x201010B.
  if (sender == kSenderGuestFile && (request_flags & kFlagGuestFile)) return 0x2010100;
  for (const ClientTypeRow &row : kClientTypes) {
    if (row.sender == sender) return row.client_type;
  }
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnknownSenderEvent);
  return 0;
}

// The last two arguments go on in swapped order: value serves as word 16, which counts only for
// the proxy sender. A client type of 0 clears both ids, so a pair never holds a client without a
// scanner. Client 0x2000101 gives {0x2010106, 0x2000101}.
ScannerIds scanner_id_for_client(u32 client_id, u32 value, u32 flags) {
  const u32 scanner_id = scan_engine_client_type(client_id, flags, value);
  return scanner_id ? ScannerIds{scanner_id, client_id} : ScannerIds{0, 0};
}

buffer *scan_engine_params_new() {
  constexpr size_t kUsualParamsBytes = 256;
  return BufferNew(kUsualParamsBytes);
}

// Appends to the context's engine_params and overwrites the plan; running it twice on one context
// would leave the records in twice. It returns -1 only when the client's own block is malformed,
// and that block is read for parameter lists and boot sectors alone.
int scan_params_build(ScanRequestContext *ctx, u32 flags, ScanObjectPlan *plan) {
  const IpcMessageHeader *msg = ctx->message;
  u32 request_flags = 0, word16 = 0;
  // Unlike in merge_client_block, the outcome of these two reads is not checked; both values start
  // at 0.
  daemon_msg_word(msg, 6, &request_flags);
  daemon_msg_word(msg, 16, &word16);
  buffer *params = ctx->engine_params;
  const u32 kind = ctx->object_kind;
  *plan = ScanObjectPlan{};

  // The marks below are added, not ORed, so the caller's flags must not already hold them. With
  // flags 0, a web object with engine_mark_a gives 0x1000001.
  u32 object_flags = flags;
  if (ctx->list_index == 1) object_flags += 0xD00000;
  if (ctx->engine_mark_a) object_flags += 0x1000000;
  if (ctx->engine_mark_b) object_flags += 0x80000;
  if (kind == SCAN_OBJECT_WEB) object_flags += 0x1;
  if (kind == SCAN_OBJECT_MAIL) object_flags += 0x11;
  if (kind == SCAN_OBJECT_FILE && (request_flags & kFlagNoCache) &&
      !(request_flags & kFlagKeepAtime)) {
    // Needs the no-cache flag without the keep-atime flag: request flags 0x10 set this bit, 0x810
    // do not.
    plan->stream_flags |= 0x400;
  }

  // Appending replaces nothing, so a file with an action configured carries this tag twice, first
  // with 1 and then with the 2 from the switch.
  if (ctx->profile.action_av_action != 0) put_int(params, kTagAction, 1);
  switch (kind) {
    case SCAN_OBJECT_FILE:
      put_int(params, kTagObjectClass, 0);
      put_int(params, kTagAction, 2);
      break;
    case SCAN_OBJECT_WEB:
      put_text(params, kTagObjectName, "#gz:file.htm");
      put_int(params, kTagObjectClass, 2);
      put_int(params, kTagAction, 2);
      break;
    case SCAN_OBJECT_MAIL:
      // The action record is left out only when both hold: a plain install and an eml_action_as of
      // 0.
      if (!(scan_mail_plain_install && ctx->profile.eml_action_as == 0)) {
        put_int(params, kTagAction, 2);
      }
      put_text(params, kTagObjectName, "#mme");
      put_int(params, kTagObjectClass, 5);
      break;
    case SCAN_OBJECT_BOOT_SECTORS:
      put_int(params, kTagObjectClass, 9);
      break;
  }
  // Boot sectors get no name, override, event type or requester records; parameter lists do,
  // although the switch above adds nothing for them.
  if (kind != SCAN_OBJECT_BOOT_SECTORS) {
    put_name(params, kTagFileName, ctx->display_name);
    if (ctx->rtp_override) put_int(params, kTagRtp, 1);
    if (ctx->sfx_override) put_int(params, kTagSfx, 1);
    if (ctx->adv_heur_override) put_int(params, kTagAdvHeur, 1);
    if (ctx->no_default_archives_override) {
      put_int(params, kTagArchiveMaxLevel, ctx->archive_max_level);
      put_int(params, kTagArchiveMaxSize, ctx->archive_max_size);
    }
    if (ctx->rtp_override || ctx->sfx_override || ctx->adv_heur_override ||
        ctx->no_default_archives_override) {
      // One summary record, present as soon as at least one of the four overrides is.
      put_int(params, kTagOverrides, 1);
    }
    if (ctx->event_type) put_int(params, kTagEventType, ctx->event_type);
    put_name(params, kTagRequester, ctx->requester_executable);
  }

  const i32 modes = ctx->profile.quarantine_enabled ? 0x10003 : 3;
  const bool own_metadata = kind == SCAN_OBJECT_BOOT_SECTORS && ctx->has_metadata;
  // With quarantine on, a file gets 0x10003 + 0x40004 = 0x50007 here and 0x10007 in the next
  // record; with it off, 0x40007 and 7. Boot sectors with metadata get the bare value in both.
  put_int(params, kTagModesA, own_metadata ? modes : modes + 0x40004);
  put_int(params, kTagModesB, own_metadata ? modes : modes + 4);

  const bool user = ctx->user && *ctx->user;
  // These two kinds ignore the sender: word 16 is the client type as given, and the plan keeps its
  // defaults of no exclusion check and no client stream.
  if (kind == SCAN_OBJECT_PARAM_LIST || kind == SCAN_OBJECT_BOOT_SECTORS) {
    if (user) put_text(params, kTagUser, ctx->user);
    put_int(params, kTagUserId, static_cast<i32>(ctx->user_id));
    put_int(params, kTagObjectFlags, static_cast<i32>(object_flags));
    put_int(params, kTagClientType, static_cast<i32>(word16));
    plan->object_flags = object_flags;
    plan->client_type = word16;
    // Merged last so that the client's records win over those written above. The plan keeps the
    // values from before the merge.
    return merge_client_block(msg, params) ? 0 : -1;
  }

  const u32 sender = ctx->client_id;
  if (file_client(sender)) {
    if (ctx->profile.preserve_atime) plan->stream_flags |= 0x800;
    // ORed because the first list entry's 0xD00000 already contains this bit; adding it again
    // would carry into the next one.
    if (ctx->session_handle != 0) object_flags |= 0x800000;
    plan->check_exclusion = plan->client_stream = true;
  } else if (sender == kSenderGuestFile) {
    if (user) put_text(params, kTagUser, ctx->user);
    if (request_flags & kFlagGuestFile) object_flags |= 0x800000;
    plan->check_exclusion = plan->client_stream = true;
  } else if (sender == kSenderFac) {
    if (user) put_text(params, kTagUser, ctx->user);
    put_int(params, kTagUserId, static_cast<i32>(ctx->user_id));
    plan->stream_flags |= 0x10000;
    plan->check_exclusion = plan->client_stream = true;
  }
  // A sender without a row gives 0 and an event, but does not fail the build. Senders outside the
  // branches above reach this point with no exclusion check and no client stream.
  plan->client_type = scan_engine_client_type(sender, request_flags, word16);
  plan->object_flags = object_flags;
  put_int(params, kTagObjectFlags, static_cast<i32>(object_flags));
  put_int(params, kTagClientType, static_cast<i32>(plan->client_type));
  return 0;
}

namespace {

// The client's own file: named by the request's display name, reached
// through the path (a passed descriptor's "/dev/fd/N"). Without a path
// there is none: the display name is never opened.
int client_stream_create(const ScanRequestContext *ctx, const param_list *metadata, u32 flags,
                         CStream **out) {
  if (!ctx->path || !*ctx->path) return STREAM_E_INVALID_ARG;
  const u32 started = uzorvs_disk_debug ? static_cast<u32>(qor_clock_ms()) : 0;
  auto *stream = new (std::nothrow) EndRememberingStream<SessionFileStream>;
  if (!stream) return STREAM_E_NO_MEMORY;
  // The name falls back to the path when the request has no display name; the path stays the one
  // that is opened.
  const char *name = ctx->display_name && *ctx->display_name ? ctx->display_name : ctx->path;
  const int rc = stream->Init(name, metadata, flags, ctx->path);
  return stream_create_finish(stream, rc, started, ctx->path, flags, ctx->display_name, out);
}

int guest_stream_create(const ScanRequestContext *ctx, const ScanGuestContext *guest,
                        const param_list *metadata, u32 flags, CStream **out) {
  const u32 started = uzorvs_disk_debug ? static_cast<u32>(qor_clock_ms()) : 0;
  auto *stream = new (std::nothrow) CSvaFileStream;
  if (!stream) return STREAM_E_NO_MEMORY;
  if (guest) {
    // Binds the stream to the guest's connection and worker before the second Init is given the
    // path. Without a guest context this step is skipped.
    CSvaFileStream::Init(stream, SvaStreamParams{guest->connection, guest->worker,
                                                 guest->machine_uuid, guest->guest_object_ref});
  }
  const int rc = stream->Init(ctx->path, metadata, flags);
  return stream_create_finish(stream, rc, started, ctx->path, flags, ctx->display_name, out);
}

// The stream of a parameter-list object: none for an empty path; false
// (the engine's result in the last error) when it cannot be made.
bool metadata_stream_create(const char *path, const param_list *metadata, u32 flags,
                            CStream **out) {
  *out = nullptr;
  // Success with a null stream: the engine is then called with the parameters alone.
  if (!path || !*path) return true;
  // One unit per byte plus the terminator is enough for UTF-8 input, which never needs more UTF-16
  // units than it has bytes.
  std::vector<u16> name(strlen(path) + 1);
  StrToUtf16(path, name.data(), name.size());
  const u32 rc = engine_service::StreamCreateFromFile(name.data(), metadata, flags, out);
  if (rc == 0) return true;
  *out = nullptr;
  qor_lasterr_set(QOR_KIND_RESULT, static_cast<int>(rc));
  return false;
}

// The object's identity for the engine: the request's metadata with the
// volume, the inode, the times and the size of the scanned file. Only
// installs with the cloud service keep a volume table; elsewhere the volume
// has no identifier, and the list keeps ids only as a pair, so the inode
// goes without one too.
param_list *identity_metadata(const param_list *metadata, const struct stat *status) {
  const u64 device = static_cast<u64>(status->st_dev);
  // Reads zorvs_itype unchecked, so the caller tests it first. The device number is passed in
  // halves, low 32 bits first: 0x801 becomes 0x801 and 0.
  const u64 volume = zorvs_itype->cloud_enabled
                         ? volume_id_of_device(static_cast<u32>(device), static_cast<u32>(device >> 32))
                         : 0;
  return ParamListNewWithIds(metadata, volume, status->st_ino,
                             static_cast<u64>(status->st_mtime), static_cast<u64>(status->st_ctime),
                             static_cast<u64>(status->st_size));
}

// Everything one call owns until it returns.
struct ScanCall {
  CStream *stream = nullptr;
  // Chooses how the stream is ended: StreamDestroy for one from metadata_stream_create,
  // StreamRelease for the others.
  bool metadata_stream = false;
  param_list *own_metadata = nullptr;

  // Runs on every return once the call object exists, early ones included. The stream goes before
  // the metadata list it was created with.
  ~ScanCall() {
    if (stream && metadata_stream) {
      engine_service::StreamDestroy(stream);
    } else if (stream) {
      engine_service::StreamRelease(stream, nullptr);
    }
    free(own_metadata);
    UnsetTsdQuarUser();
  }
};

}  // namespace

i32 ScanInternal(EngineScanner *scanner, ScanRequestContext *ctx, const param_list *metadata,
                 const struct stat *status, int *changed, const ScanGuestContext *guest,
                 u32 flags) {
  const u32 started = static_cast<u32>(qor_clock_ms());
  // Cleared first, so that every early return reports no refused removal.
  if (changed) *changed = 0;
  ScanObjectPlan plan;
  // Checked before the call object and the thread's quarantine user are set up, so there is
  // nothing to undo here.
  if (scan_params_build(ctx, flags, &plan) != 0) return kScanRequestMalformed;

  ScanCall call;
  if (ctx->object_kind == SCAN_OBJECT_FILE && status && zorvs_itype &&
      itype_rec_has_db(1, zorvs_itype)) {
    call.own_metadata = identity_metadata(metadata, status);
    // From here on the stream is given the extended list, which lives in the call object until the
    // function returns.
    metadata = call.own_metadata;
  }
  // Held per thread, so the engine call has to run on this same thread; ScanCall's destructor
  // clears it.
  SetTsdQuarUser(0, ctx->quarantine_owner, ctx->machine_uuid);

  const u32 kind = ctx->object_kind;
  const u32 sender = ctx->client_id;
  SessionFileStream *client_stream = nullptr;
  if (kind == SCAN_OBJECT_PARAM_LIST) {
    call.metadata_stream = true;
    if (!metadata_stream_create(ctx->path, metadata, plan.stream_flags, &call.stream)) {
      // The engine's result code stays in the last error for the caller.
      return AV_STATUS_UNUSED;
    }
  } else if (kind != SCAN_OBJECT_BOOT_SECTORS) {
    // Tested against the display name, since the path may be only "/dev/fd/N", and before a stream
    // is made, so an excluded object is not opened for scanning.
    if (plan.check_exclusion && is_path_excluded(ctx->display_name)) return AV_STATUS_EXCLUDED;
    int rc;
    if (sender == kSenderGuestFile) {
      rc = guest_stream_create(ctx, guest, metadata, plan.stream_flags, &call.stream);
    } else if (plan.client_stream) {
      rc = client_stream_create(ctx, metadata, plan.stream_flags, &call.stream);
      // The downcast holds because client_stream_create makes only streams built on
      // SessionFileStream; the guest and path branches leave this pointer null.
      if (rc == STREAM_OK) client_stream = static_cast<SessionFileStream *>(call.stream);
    } else {
      rc = path_stream_create(ctx->path, metadata, plan.stream_flags, ctx->display_name,
                              &call.stream);
    }
    // A stream that cannot be had leaves the verdict to the engine alone.
    if (rc != STREAM_OK) call.stream = nullptr;
  }

  // Boot sectors come here without a stream. The result and detections are passed by address, so
  // scan_result is tested for null again after the call.
  const int rc = engine_scan_object(
      scanner, call.stream, BufferData(ctx->engine_params),
      static_cast<u32>(BufferLength(ctx->engine_params)), ctx->engine_session, &ctx->scan_result,
      &ctx->detections, ctx->modifications, ctx->notes, ctx->information, ctx->category);
  if (changed && client_stream) *changed = client_stream->RemovalRefused() ? 1 : 0;
  if (rc != 0 && ctx->scan_result) {
    // Overwrites whatever the failed scan left, so that the status below is derived from -1 and -1
    // and not from a partial result.
    ctx->scan_result->result = 0xFFFFFFFFu;
    ctx->scan_result->detail = 0xFFFFFFFFu;
  }
  // The writer is read once into a local, so the test and the call use the same pointer.
  if (const DiskDebugWriter trace = uzorvs_disk_debug) {
    trace(qor_clock_ms_since(started), "ScanInternal(%s, %s) = %i",
          ctx->path ? ctx->path : "(null)", ctx->display_name ? ctx->display_name : "(null)", rc);
  }

  // Stands when the engine produced no result object at all.
  i32 av_status = AV_STATUS_NOT_SCANNED;
  if (ctx->scan_result) {
    av_status = av_status_from_engine(static_cast<i32>(ctx->scan_result->result),
                                      static_cast<i32>(ctx->scan_result->detail));
  }
  if (av_status == AV_STATUS_DELETED && guest && (flags & kRemoveDeletedGuestFile) && call.stream &&
      sender == kSenderGuestFile && itype_has_sva(1)) {
    // Deletes the guest's copy while the stream is still alive. If that fails the object still
    // exists in the guest, so the status goes back from deleted to infected.
    if (call.stream->Delete(0) != STREAM_OK) av_status = AV_STATUS_INFECTED;
  }
  return av_status;
}
