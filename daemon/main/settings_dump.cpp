// The settings dump import: a settings file taken into this process's own
// configuration engine, as at installation time.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "daemon/config/ce_engine.h"
#include "daemon/main/startup_steps.h"
#include "daemon/protect/protect_services.h"
#include "ipc/config_rpc.h"
#include "platform/buffer.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"

namespace {

// The whole file is read into memory before the configuration engine is touched, so an unreadable
// file ends the process with nothing imported. The process then replaces its RPC interface with
// one of its own, opens the engine and hands it the text in one call. No path returns to the
// caller: success exits 0, a failed read or a refused import 66, an engine that does not open 69,
// and lack of memory aborts.
constexpr u32 kNoMemoryEvent = 0x14100002;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kReadFailedEvent = 0x1510005A;
constexpr u32 kEngineUnavailableEvent = 0x1510000C;
constexpr u32 kImportRefusedEvent = 0x1510014E;
constexpr u32 kDumpFormat = 4;

[[noreturn]] void no_memory() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoMemoryEvent);
  abort();
}

[[noreturn]] void file_failed(u32 event_id, const char *path, int err) {
  EventLogArg file("File", path);
  EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, event_id, &file, &reason);
  _exit(66);
}

}  // namespace

void settings_dump_import(const char *path) {
  buffer *text = BufferNew(4096);
  if (!text) no_memory();
  FILE *f = fopen(path, "rbe");
  if (!f) file_failed(kOpenFailedEvent, path, errno);
  char piece[4096];
  size_t n;
  // A 10000-byte file arrives as 4096, 4096 and 1808 bytes. A zero count means end of file or an
  // error, which only ferror tells apart; an empty file goes on to the import with length 0.
  while ((n = fread(piece, 1, sizeof piece, f)) > 0)
    if (!BufferAppend(text, piece, n)) no_memory();
  if (ferror(f)) file_failed(kReadFailedEvent, path, errno);

  rpc_api_destroy();
  rpc_daemon_create(zorvs_itype ? zorvs_itype->ce_product : nullptr, nullptr, nullptr);
  if (ce_engine_open(0) != 0) {
    EventLogArgQorError reason("Reason", qor_lasterr_code());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEngineUnavailableEvent, &reason);
    _exit(69);
  }
  const char *data = BufferCStr(text);
  if (!data) no_memory();
  const u32 length = static_cast<u32>(BufferLength(text));
  const int result = ce_engine_import(data, length, kDumpFormat);
  if (result != 0) {
    // The engine names the first value it did not accept, when there is one.
    const std::string refusal = ce_engine_last_refusal();
    if (!refusal.empty()) {
      EventLogArg reason("Reason", refusal.c_str());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kImportRefusedEvent, &reason);
    } else {
      // Without a refusal text, the import's own result is the error code reported, not the last
      // error as when opening fails.
      EventLogArgQorError reason("Reason", static_cast<unsigned>(result));
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kImportRefusedEvent, &reason);
    }
    _exit(66);
  }
  // Only the device-control variant of the mac feature takes over the
  // older media-control lines.
  if (itype_has_mac(1) && zorvs_itype->devctl_kind == 2) devctl_settings_parse(data, length);
  // The media-control parse above reads data, which belongs to the buffer, so the buffer is freed
  // only after it.
  ce_engine_close();
  fclose(f);
  BufferFree(text);
  exit(0);
}
