// Kernel-extension helper: the system's extension tools run synchronously
// through the command runner; failures are events and a result of 0.
#include "daemon/services/kext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/event_log.h"
#include "platform/proc_utils.h"
#include "platform/proc/run_cmd.h"

namespace {

// Asks the system's extension tools whether an extension is loaded, and loads or unloads it. Both
// unload functions go through unload(), which queries first and runs kextunload only for a loaded
// extension and an effective user id of 0; kext_load() goes to its tool without a query. A tool
// that ends with a non-zero status leaves an error event, while kext_load() without a path returns
// 0 with no event.
constexpr u32 kToolFailedEvent = 0x1510002B;
constexpr u32 kNotRootEvent = 0x15100099;
constexpr u32 kFileMissingEvent = 0x1510005C;
constexpr u32 kTargets = 13;

int run_tool(const char *tool, const char *option, const char *operand, buffer **out) {
  char *argv[] = {const_cast<char *>(tool), const_cast<char *>(option),
                  const_cast<char *>(operand), nullptr, nullptr};
  return run_cmd(argv, nullptr, out, nullptr, 0, nullptr, nullptr);
}

void report_tool(const char *name, int status) {
  EventLogArg cmd("Cmd", name);
  // Only the low byte of the status is logged, so a status of 2 shows as error:0x02.
  EventLogArgFmt reason("Reason", " error:0x%02x", status & 0xFF);
  event_log_write(kTargets, EVENT_CLASS_ERROR, kToolFailedEvent, &cmd, &reason);
}

bool running_as_root() {
  if (geteuid() == 0) return true;
  EventLogArgNull none;
  event_log_write(kTargets, EVENT_CLASS_ERROR, kNotRootEvent, &none);
  return false;
}

int unload(Kext *kext, const kext_tools &tools, const char *option, const char *operand) {
  // The query comes before the root check, so an extension that is not loaded counts as unloaded
  // for an ordinary user too, with no event about missing rights.
  if (!kext_is_loaded(kext, tools)) return 1;
  if (!operand) return 0;
  if (!running_as_root()) return 0;
  const int status = run_tool(tools.kextunload, option, operand, nullptr);
  if (status == 0) return 1;
  report_tool("kextunload", status);
  return 0;
}

}  // namespace

Kext::Kext(const char *name, const char *path) : path(path), bundle_id(nullptr) {
  if (name) format_new_string_or_exit(&bundle_id, "com.zorv.kext.%s-%s", "trov", name);
}

Kext::~Kext() { free(bundle_id); }

int kext_is_loaded(Kext *kext, const kext_tools &tools) {
  if (!kext->bundle_id) return 0;
  char *argv[] = {const_cast<char *>(tools.kextstat), const_cast<char *>("-b"), kext->bundle_id,
                  const_cast<char *>("-l"), nullptr};
  buffer *out = nullptr;
  const int status = run_cmd(argv, nullptr, &out, nullptr, 0, nullptr, nullptr);
  // Status 0 alone does not mean loaded: the tool must also have printed something. The length is
  // read here because the buffer is freed before the status is checked.
  const bool listed = out && BufferLength(out) > 0;
  BufferFree(out);
  if (status != 0) {
    report_tool("kextstat", status);
    return 0;
  }
  return listed ? 1 : 0;
}

int kext_unload_bundle(Kext *kext, const kext_tools &tools) {
  return unload(kext, tools, "-b", kext->bundle_id);
}

int kext_unload_path(Kext *kext, const kext_tools &tools) {
  return unload(kext, tools, "-q", kext->path);
}

int kext_load(Kext *kext, const kext_tools &tools) {
  if (!kext->path) return 0;
  if (!running_as_root()) return 0;
  const int status = run_tool(tools.kextload, "-q", kext->path, nullptr);
  if (status == 0) return 1;
  report_tool("kextload", status);
  // The tool's failure is already reported; this adds a warning when the cause may be that nothing
  // can be found at the path.
  struct stat st;
  if (stat(kext->path, &st) != 0) {
    EventLogArg file("File", kext->path);
    EventLogArgErrno reason("Reason", errno);
    event_log_write(kTargets, EVENT_CLASS_WARNING, kFileMissingEvent, &file, &reason);
  }
  return 0;
}
