// The scan entry points: the tagged parameters built from an
// EngineScanParams record, and scans of a stream, a path, a file's named
// streams, no stream at all and an owner-served virtual stream.
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/scan/engine_scan.h"
#include "engine/scan/path_stream.h"
#include "engine/services/stream_services.h"
#include "platform/lasterr.h"
#include "platform/qor_path.h"

namespace {

// Value, type, class and flags are written for every record that passes the checks; client id,
// user, name and the empty mark only where they apply. The two action-mode tags come from the
// replaceable function behind zorvs_action_mode_to_raw.
enum : u32 {
  kTagClientId = 0x450BC3,
  kTagUser = 0x4E03EE,
  kTagValue = 0x503F1,
  kTagType = 0x5177B,
  kTagName = 0x4E1B59,
  kTagClass = 0x450BBA,
  kTagEmpty = 0x31783,
  kTagFlags = 0x4503EA,
  kTagActionMode = 0x450BBF,
  kTagActionMode2 = 0x450BC0,
};
constexpr u32 kFlagA = 0x1000000;
constexpr u32 kFlagB = 0x80000;
constexpr u32 kPathStreamFlags = 1024;

void own_error(int code) { qor_lasterr_set(QOR_KIND_OWN, code); }

// 0, 1, 2, 3, 4 for the type bits 1, 2, 4, 8, 16; -1 for anything else.
int type_index(u32 type) {
  for (int i = 0; i < 5; i++) {
    // The whole value is compared, so 8 gives 3, while 0 or a combination such as 3 gives -1.
    if (type == (1u << i)) return i;
  }
  return -1;
}

// The user field up to its first zero, within its 64 bytes.
std::string user_of(const EngineScanParams *params) {
  // A user of exactly 64 bytes has no closing zero, so the length has to be bounded by the field.
  return std::string(params->user, strnlen(params->user, sizeof params->user));
}

int scan_with_buffer(CStream *stream, EngineScanner *scanner, buffer *tagged,
                     EngineScanResult **result, EngineDetectionList **list) {
  static const u8 kNoParameters = 0;
  // An empty buffer is passed as a valid pointer with length 0 instead of whatever its data
  // pointer may be.
  const void *data =
      BufferLength(tagged) ? static_cast<const void *>(BufferData(tagged)) : &kNoParameters;
  // No buffer for modifications is passed, so a list the engine returns may be applied through the
  // stream's client descriptor.
  return engine_scan_object(scanner, stream, data, static_cast<u32>(BufferLength(tagged)), nullptr,
                            result, list, nullptr, nullptr, nullptr, nullptr);
}

void clear_outputs(EngineScanResult **result, EngineDetectionList **list) {
  // The old pointers are overwritten, not freed; a caller that still needs them must keep a copy.
  if (result) *result = nullptr;
  if (list) *list = nullptr;
}

// The record with another kind (the caller's may be none).
EngineScanParams with_kind(const EngineScanParams *params, u32 kind) {
  // Working on a copy leaves the caller's record unchanged. Without a record every field but the
  // kind is zero.
  EngineScanParams copy{};
  if (params) memcpy(&copy, params, sizeof copy);
  copy.kind = kind;
  return copy;
}

}  // namespace

// Called as the last step of engine_scan_params_append. It can be replaced to write other modes,
// or set to null to write none.
EngineActionModeFn zorvs_action_mode_to_raw = engine_action_modes_default;

// A record must not simply be zeroed: type 0 is rejected and kind 0 has a meaning of its own. The
// kind set here matches no special case and leads to class 0.
EngineScanParams *engine_scan_params_new() {
  auto *params = static_cast<EngineScanParams *>(calloc(1, sizeof(EngineScanParams)));
  if (!params) return nullptr;
  params->size = sizeof(EngineScanParams);
  params->type = 1;
  params->kind = 0xFFFFFFFF;
  return params;
}

// Both tags are written in either case; an action adds the bit 0x10000 to each, for example
// 0x40007 becomes 0x50007.
void engine_action_modes_default(const EngineScanParams *params, buffer *out) {
  BufferAppendTaggedInt(out, kTagActionMode, params->action ? 0x50007 : 0x40007);
  BufferAppendTaggedInt(out, kTagActionMode2, params->action ? 0x10007 : 7);
}

// Appends to out step by step and does not roll back: when the type is rejected, the tags written
// before it stay in the buffer.
int engine_scan_params_append(const EngineScanParams *params, buffer *out) {
  if (!params) {
    own_error(QOR_E_INVALID_ARG);
    return -1;
  }
  // A client id of 0 and an empty user mean "not given" and are left out, whereas the value is
  // written even when it is 0.
  if (params->client_id) BufferAppendTaggedInt(out, kTagClientId, static_cast<i32>(params->client_id));
  if (params->user[0]) BufferAppendTaggedString(out, kTagUser, user_of(params).c_str());
  BufferAppendTaggedInt(out, kTagValue, static_cast<i32>(params->value));
  const int type = type_index(params->type);
  if (type < 0) {
    own_error(QOR_E_INVALID_ARG);
    return -1;
  }
  BufferAppendTaggedInt(out, kTagType, type);
  u32 flags = 0;
  // The kind decides the name, the class and the starting flags. Kind 1 has no case and takes
  // class 0, but it still matters for flag_b below.
  switch (params->kind) {
    case 0:
      BufferAppendTaggedString(out, kTagName, "#mme");
      BufferAppendTaggedInt(out, kTagClass, 5);
      flags = 0x11;
      break;
    case 2:
      BufferAppendTaggedString(out, kTagName, "#gz:file.htm");
      BufferAppendTaggedInt(out, kTagClass, 2);
      flags = 1;
      break;
    case kScanKindEmptyStream:
      BufferAppendTaggedInt(out, kTagEmpty, 1);
      BufferAppendTaggedInt(out, kTagClass, 7);
      break;
    default:
      BufferAppendTaggedInt(out, kTagClass, 0);
      break;
  }
  if (params->flag_a) flags |= kFlagA;
  // Kind 2 with both flags set gives 1 | 0x1000000 | 0x80000 = 0x1080001; for kind 0 flag_b has no
  // effect.
  if (params->flag_b && (params->kind == 1 || params->kind == 2)) flags |= kFlagB;
  BufferAppendTaggedInt(out, kTagFlags, static_cast<i32>(flags));
  if (zorvs_action_mode_to_raw) zorvs_action_mode_to_raw(params, out);
  return 0;
}

int engine_scan_with_params(CStream *stream, EngineScanner *scanner, const EngineScanParams *params,
                            EngineScanResult **result, EngineDetectionList **list) {
  buffer *tagged = BufferNew(256);
  if (!tagged) {
    own_error(QOR_E_NOMEM);
    return -1;
  }
  // The result is not used: a rejected record is still scanned with the tags written so far, and a
  // null one with no tags at all.
  engine_scan_params_append(params, tagged);
  const int rc = scan_with_buffer(stream, scanner, tagged, result, list);
  // Only after the scan, which reads the parameters directly from this buffer. The stream stays
  // with the caller.
  BufferFree(tagged);
  return rc;
}

int engine_scan_path(const char *path, const char *display_name, EngineScanner *scanner,
                     const EngineScanParams *params, EngineScanResult **result,
                     EngineDetectionList **list) {
  const param_list *options = params && params->encoded_name ? QOR_FILENAME_ATTR_ENCODED : nullptr;
  CStream *stream = nullptr;
  // A file that cannot be opened is scanned without a stream: the engine
  // then reports it as not scanned.
  if (path_stream_create(path, options, kPathStreamFlags, display_name, &stream) != STREAM_OK) {
    stream = nullptr;
  }
  const int rc = engine_scan_with_params(stream, scanner, params, result, list);
  if (stream) engine_service::StreamDestroy(stream);
  return rc;
}

// The outputs are cleared here because engine_scan_path does not do it.
int engine_scan_file(const char *path, const char *display_name, EngineScanner *scanner,
                     const EngineScanParams *params, EngineScanResult **result,
                     EngineDetectionList **list) {
  clear_outputs(result, list);
  return engine_scan_path(path, display_name, scanner, params, result, list);
}

// Returns 1 once the stream list could be opened, whatever the single scans gave, and 0 without a
// path or a list. All streams are scanned into the same result and list pointers.
int engine_scan_named_streams(const char *path, EngineScanner *scanner,
                              const EngineScanParams *params, EngineScanResult **result,
                              EngineDetectionList **list, EngineNamedStreamCheck check,
                              void *user) {
  if (!path) return 0;
  // The list call takes a writable string, so it gets a copy instead of the caller's path.
  std::string own_path(path);
  qor_stream_list *streams = qor_stream_list_open(&own_path[0], nullptr);
  if (!streams) return 0;
  char *full_name = nullptr;
  char *stream_name = nullptr;
  while (qor_stream_list_next(streams, &full_name, &stream_name) == 0) {
    engine_scan_path(full_name, full_name, scanner, params, result, list);
    // The check sees each stream's list before the next scan starts. A nonzero answer drops the
    // list here, and clearing the pointer keeps the caller from using freed memory; with 0 the
    // list stays in place.
    if (check && list) {
      const EngineScanResult *r = result ? *result : nullptr;
      if (check(*list, user, r ? r->result : 0, r ? r->detail : 0) != 0) {
        detection_list_free(*list);
        *list = nullptr;
      }
    }
  }
  qor_stream_list_close(streams);
  return 1;
}

int engine_scan_empty_stream(EngineScanner *scanner, const EngineScanParams *params,
                             EngineScanResult **result, EngineDetectionList **list) {
  clear_outputs(result, list);
  const EngineScanParams copy = with_kind(params, kScanKindEmptyStream);
  CStream *stream = nullptr;
  // Neither a fill function nor an owner is given, so there is nothing to supply content.
  if (virtual_stream_create("", nullptr, kPathStreamFlags, &stream, "", nullptr, nullptr) !=
      STREAM_OK) {
    stream = nullptr;
  }
  const int rc = engine_scan_with_params(stream, scanner, &copy, result, list);
  if (stream) engine_service::StreamDestroy(stream);
  return rc;
}

int engine_scan_callback_stream(const char *name, const VirtualStreamCallbacks *callbacks,
                                void *user, EngineScanner *scanner,
                                const EngineScanParams *params, EngineScanResult **result,
                                EngineDetectionList **list) {
  clear_outputs(result, list);
  const EngineScanParams copy = with_kind(params, kScanKindCallbackStream);
  // The owner lives on this function's stack and the stream keeps using it while it is read, so
  // the stream must be destroyed before the return.
  VirtualStreamOwner owner{callbacks, user};
  CStream *stream = nullptr;
  if (virtual_stream_create(name, nullptr, kPathStreamFlags, &stream, name, virtual_stream_fill,
                            &owner) != STREAM_OK) {
    stream = nullptr;
  }
  const int rc = engine_scan_with_params(stream, scanner, &copy, result, list);
  if (stream) engine_service::StreamDestroy(stream);
  return rc;
}
