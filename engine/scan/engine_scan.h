// The object scan: one engine object opened for a stream, handed its
// per-object parameters, scanned, and its results collected into the
// caller's result record, detection list and text buffers. The scan entry
// points build the parameters from an EngineScanParams record.
#pragma once

#include "engine/scan/engine_scanner.h"
#include "engine/scan/virtual_stream.h"
#include "platform/buffer.h"
#include "platform/types.h"
#include "transport/streams/stream.h"

// The result record; it travels in the scan reply as it is (56 bytes,
// little-endian). Counts and state add up over scans into one record.
struct EngineScanResult {
  u32 result;
  u32 detail;
  u32 counts[4];
  u32 state;
  u32 flags;  // bits below
  char engine_text[24];
};
static_assert(sizeof(EngineScanResult) == 56, "the scan result is a 56-byte wire record");

enum : u32 {
  kScanFlagNamedStreams = 0x1,  // the stream reports named streams
  kScanFlagAdvancedHeur = 0x2,  // the object's advanced-heuristics value is set
  kScanFlagObjectBit23 = 0x4,   // bit 23 of the object's flags word
};

// One detection: the engine record's four texts, the mail texts the scan
// read, and the code (class << 24 | level << 21 | number).
struct EngineDetection {
  char *object;
  char *threat;
  char *action;
  char *information;
  char *message_id;
  char *sender;
  char *recipient;
  u32 code;
};

constexpr u32 kDetectionListMagic = 0x10205;

// One malloc'd block: the header, then count entries.
struct EngineDetectionList {
  u32 magic;
  i32 count;
  EngineDetection *entries() { return reinterpret_cast<EngineDetection *>(this + 1); }
};

// Entry index, or none (own 10) for a bad list or index.
EngineDetection *detection_list_get(EngineDetectionList *list, i32 index);
// The count, or -1 (own 10).
i32 detection_list_count(EngineDetectionList *list);
// Frees every entry's texts and the list; a list without the magic stays.
void detection_list_free(EngineDetectionList *list);

// 0 when the engine object could be opened and closed, else -1 with the
// last error; the verdict is in the result record. params (tagged records
// of length bytes) must be given. Each output is optional: *result and
// *list are allocated on first need and belong to the caller afterwards.
// Modification data is appended to modifications when given; without it,
// a stream over a descriptor its client passed open for writing gets the
// data inserted into its file.
int engine_scan_object(EngineScanner *scanner, CStream *stream, const void *params, u32 length,
                       void *session, EngineScanResult **result, EngineDetectionList **list,
                       buffer *modifications, buffer *notes, buffer *information,
                       buffer *category);

// A stream over a descriptor its client passed: modification lists are
// written only through such a descriptor, never by reopening a name.
class ClientDescriptorStream {
 public:
  virtual ~ClientDescriptorStream() = default;
  virtual int ClientDescriptor() const = 0;
};

// --- scan parameters and entry points ---

// The caller's scan parameters (100 bytes, copied whole).
struct EngineScanParams {
  u32 size;  // 100
  u32 type;  // object type bit 1, 2, 4, 8 or 16
  u32 action;
  u32 kind;  // 0, 1, 2, 0xFEFEFF, 0xFEFEFE; 0xFFFFFFFF from engine_scan_params_new
  u32 flag_a;
  u32 flag_b;
  u32 client_id;
  char user[64];
  u32 encoded_name;
  u32 value;
};
static_assert(sizeof(EngineScanParams) == 100, "scan parameters are 100 bytes");

enum : u32 {
  kScanKindEmptyStream = 0xFEFEFF,
  kScanKindCallbackStream = 0xFEFEFE,
};

// Zero-filled, size 100, type 1, kind 0xFFFFFFFF; free with free().
EngineScanParams *engine_scan_params_new();

// Appends the engine action modes of the record; the daemon core installs
// its own, engine_action_modes_default is the plain conversion.
using EngineActionModeFn = void (*)(const EngineScanParams *params, buffer *out);
void engine_action_modes_default(const EngineScanParams *params, buffer *out);
extern EngineActionModeFn zorvs_action_mode_to_raw;

// Appends the tagged parameters of a record -> 0, or -1 with own 10 for no
// record or an unknown type (what was appended so far stays).
int engine_scan_params_append(const EngineScanParams *params, buffer *out);

int engine_scan_with_params(CStream *stream, EngineScanner *scanner, const EngineScanParams *params,
                            EngineScanResult **result, EngineDetectionList **list);
int engine_scan_path(const char *path, const char *display_name, EngineScanner *scanner,
                     const EngineScanParams *params, EngineScanResult **result,
                     EngineDetectionList **list);
int engine_scan_file(const char *path, const char *display_name, EngineScanner *scanner,
                     const EngineScanParams *params, EngineScanResult **result,
                     EngineDetectionList **list);
// Called after each named stream; non-zero drops the list.
using EngineNamedStreamCheck = int (*)(EngineDetectionList *list, void *user, u32 result,
                                       u32 detail);
// 1 when the file has named streams (each scanned as "path:name"), else 0.
int engine_scan_named_streams(const char *path, EngineScanner *scanner,
                              const EngineScanParams *params, EngineScanResult **result,
                              EngineDetectionList **list, EngineNamedStreamCheck check,
                              void *user);
int engine_scan_empty_stream(EngineScanner *scanner, const EngineScanParams *params,
                             EngineScanResult **result, EngineDetectionList **list);
int engine_scan_callback_stream(const char *name, const VirtualStreamCallbacks *callbacks,
                                void *user, EngineScanner *scanner,
                                const EngineScanParams *params, EngineScanResult **result,
                                EngineDetectionList **list);
