// The daemon's option table and the handlers of both parse passes.
#include "daemon/cmdline/daemon_options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/onaccess/preload.h"
#include "daemon/protect/protect_services.h"
#include "daemon/services/process_info.h"
#include "daemon/update/update_engine_ops.h"
#include "daemon/observers/ce_general.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/proc_utils.h"
#include "platform/qor_modmap.h"
#include "platform/qor_time.h"
#include "platform/str.h"
#include "platform/translate.h"

daemon_options daemon_opts;
int dumpcfg = 0;
// Starts as 1 and is only ever cleared here: by the first pass for any option but
// stop-scan-process, prefix and ebase, and by the second for scan-process.
int ug_is_daemon_process = 1;
char stop_scan_process = 0;

namespace {

constexpr u32 kInvalidParamEvent = 0x1510007F;
constexpr u32 kBadArgumentEvent = 0x15100029;
constexpr u32 kReadFailedEvent = 0x151000B8;
constexpr u32 kNoInstallTypeEvent = 0x15100078;
constexpr i64 kLatestTime = 0x7FFFFFFF;

// The numbers start at 400, above the character codes, so they cannot collide with 'h' and 'v' in
// the same table. They also stay below 0x201 (513), the id of the second heading.
enum : int {
  OPT_DUMPCFG = 400,
  OPT_DUMPVOL = 401,
  OPT_DUMPOPT = 402,
  OPT_ANTIVIRUS = 403,
  OPT_RTP = 404,
  OPT_STATUS = 405,
  OPT_WAIT_RESPOND = 406,
  OPT_REMOVE_PRELOAD = 407,
  OPT_DESKTOPS = 408,
  OPT_PRINT_INSTALL_DIRS = 409,
  OPT_PRODUCTNAME = 410,
  OPT_SETPRODUCTNAME = 411,
  OPT_PREFIX = 412,
  OPT_INFO = 413,
  OPT_UPDATE = 414,
  OPT_UPDATE_ROLLBACK = 415,
  OPT_UPDATE_RESUME = 416,
  OPT_UPDATE_ISBLOCKED = 417,
  OPT_REMOVE_PROXY = 418,
  OPT_EXPORT_SETTINGS = 420,
  OPT_IMPORT_SETTINGS = 421,
  OPT_ISINPRIVGRPS = 422,
  OPT_DESTROY_PAM_MODULE = 423,
  OPT_COPYRIGHT = 424,
  OPT_SCAN_PROCESS = 425,
  OPT_STOP_SCAN_PROCESS = 426,
  OPT_REPORT = 427,
  OPT_REPORT_DOMAIN = 428,
  OPT_REPORT_TIME_PERIOD = 429,
  OPT_REPORT_MAIL = 430,
  OPT_REPORT_CLEAR = 431,
  OPT_MDM = 432,
  OPT_MDM_LISTENER = 433,
  OPT_JSON_RPC = 434,
  OPT_EBASE = 436,
  OPT_IMPORT_DUMPCFG = 437,
  OPT_ZAL_VERSION = 438,
  OPT_WEBCTL_VERBOSE = 439,
  OPT_DEVCTL_VERBOSE = 440,
  OPT_URLCTL_VERBOSE = 441,
  OPT_MODULES_INFO = 442,
  OPT_BIOS_UUID = 444,
  OPT_OS_UPDATES_AVAIL = 445,
  OPT_OS_UPDATE = 446,
};

// These flags are combined with the id in the table's first column; the switches of both handlers
// compare against the bare ids.
constexpr int H = static_cast<int>(CMDLINE_HIDDEN);
constexpr int HO = static_cast<int>(CMDLINE_HIDDEN | CMDLINE_OPTIONAL_VALUE);

// "all" carries the bits of the three other names. The entry with a null name ends the list.
const syslog_class_def kListenerClasses[] = {
    {"req", MDM_LISTEN_REQ},
    {"send", MDM_LISTEN_SEND},
    {"broadcast", MDM_LISTEN_BROADCAST},
    {"all", MDM_LISTEN_REQ | MDM_LISTEN_SEND | MDM_LISTEN_BROADCAST},
    {nullptr, 0},
};

// daemon_opts owns the command, and a later one replaces and frees an earlier one: after "--status
// --update" only the Update is left.
void set_command(Command *command) {
  delete daemon_opts.command;
  daemon_opts.command = command;
}

// The old text is freed before the new one is copied, so value must not point into the field
// itself. A null value is kept as an empty string, so the field is not null afterwards.
void keep_copy(char **field, const char *value) {
  free(*field);
  *field = strdup_or_abort(value ? value : "");
}

// "enable" or "disable", whole and case-sensitive; -1 for anything else.
int switch_word(const char *value) {
  if (value && strcmp(value, "enable") == 0) return 1;
  if (value && strcmp(value, "disable") == 0) return 0;
  return -1;
}

void switch_command(int id, const char *value) {
  const int on = switch_word(value);
  if (on < 0) {
    // A wrong word ends the run with 2 only if no command is set yet: "--rtp on" alone exits,
    // while after "--update" it is ignored and the Update stays.
    if (!daemon_opts.command) exit(2);
    return;
  }
  if (id == OPT_ANTIVIRUS)
    set_command(new Antivirus(on == 1));
  else
    set_command(new Rtp(on == 1));
}

// Ends the process with 70 and does not return, so rollback_deadline() can go on as if its checks
// had passed. _exit skips the exit handlers and the flushing of stdio.
[[noreturn]] void rollback_refused() {
  EventLogArg param("Param", "--update-rollback");
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kInvalidParamEvent, &param);
  _exit(70);
}

// The rollback deadline: now plus value hours, not past the last 32-bit
// second. The value is a whole number of at least -1.
i64 rollback_deadline(const char *value) {
  // Checked first because strtol reads an empty text as 0 without reporting an error.
  if (!value || !*value) rollback_refused();
  char *end = nullptr;
  // strtol sets errno only on failure, so an older ERANGE would otherwise be taken for its own.
  errno = 0;
  const long hours = strtol(value, &end, 10);
  // Text after the number is refused too: "12h" stops at the "h". The lowest value, -1, gives a
  // deadline one hour before now.
  if (errno == ERANGE || *end || hours < -1) rollback_refused();
  const i64 deadline = static_cast<i64>(qor_time()) + static_cast<i64>(hours) * 3600;
  if (hours > kLatestTime / 3600 || deadline > kLatestTime) rollback_refused();
  return deadline;
}

// Logs the argument as it was given and ends the process with 64, so verbose_level() returns only
// for a value it accepted.
[[noreturn]] void bad_argument(const char *value) {
  EventLogArg arg("Arg", value);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kBadArgumentEvent, &arg);
  _exit(64);
}

// A verbose level: a whole number without a sign, at most 0xFFFFFFFF
// (decimal, 0x hexadecimal or leading-0 octal; empty reads as 0).
u32 verbose_level(const char *value) {
  // strtoul itself takes a leading sign, and negates the number after a minus, so the first
  // character is checked before it is called.
  if (value[0] == '-' || value[0] == '+' || value[0] == ' ') bad_argument(value);
  char *end = nullptr;
  errno = 0;
  // Base 0 lets the prefix choose: "10" is 10, "0x10" is 16 and "010" is 8.
  const unsigned long level = strtoul(value, &end, 0);
  // unsigned long can be wider than 32 bits, so the limit is checked before the cast, which would
  // silently drop the upper bits.
  if (errno == ERANGE || *end || level > 0xFFFFFFFFul) bad_argument(value);
  return static_cast<u32>(level);
}

void verbose_command(int id, const char *value) {
  // The value is optional. Without one the command gets false and level 0, and verbose_level() is
  // not called, as it reads value[0]. An empty value is different: it gives true and level 0.
  const bool set = value != nullptr;
  const u32 level = set ? verbose_level(value) : 0;
  if (id == OPT_WEBCTL_VERBOSE)
    set_command(new WebctlVerbose(set, level));
  else if (id == OPT_DEVCTL_VERBOSE)
    set_command(new DevctlVerbose(set, level));
  else
    set_command(new UrlctlVerbose(set, level));
}

// Without any known class nothing would be listened to: the run ends with
// a command-line error.
void listener_command(const char *value) {
  // A missing value is parsed as an empty text, so it takes the same way out as one without a
  // known name.
  const u32 mask = syslog_class_parse("mdm-listener", value ? value : "", kListenerClasses);
  if (mask == 0) _exit(64);
  set_command(new ListenerCmd(mask));
}

}  // namespace

// Both passes go through here with the same table and differ only in the callback. The table and
// the context are locals, so a callback must not keep pointers to them after the parse.
void daemon_parse_cmdline(int argc, char **argv, cmdline_callback callback) {
  // The columns are the id with its flags, the long name, the label of the value and the help
  // text. The handlers use no value for rows without a label. A new option needs an id, a row and
  // a case in daemon_option_handler(); without the case it would fall through to the common
  // options.
  const cmdline_option table[] = {
      {0, nullptr, nullptr, translate_ids("IDUS_LABEL_OPTIONS|Options:")},
      {OPT_DUMPCFG | H, "dumpcfg", nullptr, nullptr},
      {OPT_IMPORT_DUMPCFG | H, "import-dumpcfg", "dumpcfg-file", nullptr},
      {OPT_DUMPVOL | H, "dumpvol", nullptr, nullptr},
      {OPT_DUMPOPT | H, "dumpopt", nullptr, nullptr},
      {OPT_ANTIVIRUS | H, "antivirus", "action", nullptr},
      {OPT_REMOVE_PROXY | H, "remove-proxy", nullptr, nullptr},
      {OPT_RTP | H, "rtp", "action", nullptr},
      {OPT_STATUS | H, "status", nullptr, nullptr},
      {OPT_REMOVE_PRELOAD | H, "remove-preload", nullptr, nullptr},
      {OPT_DESKTOPS | H, "desktops", nullptr, nullptr},
      {OPT_PRINT_INSTALL_DIRS | H, "print-install-dirs", nullptr, nullptr},
      {OPT_PRODUCTNAME | H, "productname", nullptr, nullptr},
      {OPT_SETPRODUCTNAME | H, "setproductname", "pkgid dir", nullptr},
      {OPT_EXPORT_SETTINGS | H, "export-settings", "file", nullptr},
      {OPT_IMPORT_SETTINGS | H, "import-settings", "file", nullptr},
      {OPT_PREFIX | H, "prefix", "prefix", nullptr},
      {OPT_EBASE | H, "ebase", "elib-dir", nullptr},
      {OPT_INFO | H, "info", "info", nullptr},
      {OPT_UPDATE | H, "update", nullptr, nullptr},
      {OPT_WAIT_RESPOND | H, "wait-respond", nullptr, nullptr},
      {OPT_UPDATE_ROLLBACK | H, "update-rollback", translate_ids("IDUS_CMDL_VALUE|VALUE"),
       translate_ids("IDUS_CMDL_UPDATE_ROLLBACK|rolls back to the oldest snapshot of the scanner "
                     "module and blocks all updates for VALUE hours.")},
      {OPT_UPDATE_ISBLOCKED | H, "update-isblocked", nullptr, nullptr},
      {OPT_UPDATE_RESUME | H, "update-resume", nullptr,
       translate_ids("IDUS_CMDL_UPDATE_RESUME|unblocks updates")},
      {OPT_ISINPRIVGRPS | H, "isinprivgrps", "user", nullptr},
      {OPT_DESTROY_PAM_MODULE | H, "destroy-pam-module", nullptr, nullptr},
      {OPT_COPYRIGHT | H, "copyright", nullptr, nullptr},
      {OPT_SCAN_PROCESS | H, "scan-process", nullptr, nullptr},
      {OPT_STOP_SCAN_PROCESS | H, "stop-scan-process", nullptr, nullptr},
      {OPT_REPORT | H, "report", translate_ids("IDUS_CMDL_FILE|FILE"),
       translate_ids("IDUS_CMDL_REPORT_TEMPLATE|template for generating report. Parameters "
                     "\"report-domain,report-time_period\" must be set too")},
      {OPT_REPORT_DOMAIN | H, "report-domain", translate_ids("IDUS_CMDL_DOMAIN|DOMAIN"),
       translate_ids("IDUS_CMDL_REPORT_DOMAIN|domain for filling in template")},
      {OPT_REPORT_TIME_PERIOD | H, "report-time-period", translate_ids("IDUS_CMDL_FMT|FORMAT"),
       translate_ids("IDUS_CMDL_REPORT_TIME_PERIOD|specific time period for filling in template. "
                     "Format is: [1..n][d,w,m] or YY/MM/DD-YY/MM/DD. d - previous day, w - "
                     "previous week, m - previos mounth, Y  - year, MM - month, DD - day")},
      {OPT_REPORT_MAIL | H, "report-mail", translate_ids("IDUS_CMDL_MAIL|MAIL"),
       translate_ids("IDUS_CMDL_REPORT_MAIL|email for filling in template")},
      {OPT_REPORT_CLEAR | H, "report-clear", nullptr, nullptr},
      {OPT_MDM | H, "mdm", "mdm-file", nullptr},
      {OPT_MDM_LISTENER | H, "mdm-listener", "req/send/broadcast", nullptr},
      {OPT_JSON_RPC | H, "json-rpc", "json_rpc_string", nullptr},
      {OPT_ZAL_VERSION | H, "zal-version", nullptr, nullptr},
      {OPT_BIOS_UUID | H, "bios-uuid", nullptr, nullptr},
      {OPT_OS_UPDATES_AVAIL | H, "os-updates-avail", nullptr, nullptr},
      {OPT_OS_UPDATE | H, "os-update", nullptr, nullptr},
      {OPT_WEBCTL_VERBOSE | HO, "webctl-verbose", "verbose", nullptr},
      {OPT_DEVCTL_VERBOSE | HO, "devctl-verbose", "verbose", nullptr},
      {OPT_URLCTL_VERBOSE | HO, "urlctl-verbose", "verbose", nullptr},
      {OPT_MODULES_INFO | HO, "modules-info", "path_to_modules", nullptr},
      {0x201, nullptr, nullptr,
       translate_ids("IDUS_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, translate_ids("IDUS_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr, translate_ids("IDUS_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  // Carries the arguments and the table on to the handler, which passes them to the common
  // options.
  cmdline_context context{argc,
                          argv,
                          table,
                          nullptr,
                          translate_ids("IDUS_DAEMON_DESC|${ProductName} Daemon"),
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};
  cmdline_parse(argc, argv, table, callback, &context);
}

void option_pass1(unsigned id, const cmdline_option *, const char *value, void *) {
  switch (id) {
    // Returns ahead of the default, so this option by itself leaves the process marked as the
    // daemon.
    case OPT_STOP_SCAN_PROCESS:
      return;
    // The prefix and the engine base are stored in this pass only, and they too leave the daemon
    // mark alone.
    case OPT_PREFIX:
      keep_copy(&daemon_opts.root_prefix, value);
      return;
    case OPT_EBASE:
      keep_copy(&daemon_opts.engine_base, value);
      return;
    case OPT_COPYRIGHT:
      daemon_opts.copyright = true;
      ug_is_daemon_process = 0;
      return;
    default:
      // Any option without a case of its own gets here, "--status" as well as "--help".
      ug_is_daemon_process = 0;
  }
}

void daemon_option_handler(unsigned id, const cmdline_option *, const char *value,
                           void *context) {
  switch (static_cast<int>(id)) {
    case OPT_DUMPCFG: dumpcfg = 1; break;
    case OPT_DUMPVOL: daemon_opts.dump_volumes = true; break;
    case OPT_DUMPOPT: daemon_opts.dump_options = true; break;
    case OPT_ANTIVIRUS:
    case OPT_RTP: switch_command(static_cast<int>(id), value); break;
    case OPT_STATUS: set_command(new Status); break;
    case OPT_WAIT_RESPOND: daemon_opts.wait_respond = 1; break;
    // Done during the parse itself: the process exits at once, so options further along the line
    // are not handled and a command set earlier does not run.
    case OPT_REMOVE_PRELOAD:
      preload_remove();
      exit(0);
    case OPT_DESKTOPS: daemon_opts.desktops = true; break;
    case OPT_PRINT_INSTALL_DIRS: daemon_opts.print_install_dirs = true; break;
    case OPT_PRODUCTNAME: daemon_opts.product_name = true; break;
    // The one value holds both the package id and the directory, and is stored unsplit. The option
    // also turns on product_name, as "--productname" does.
    case OPT_SETPRODUCTNAME:
      keep_copy(&daemon_opts.pkgid_dir, value);
      daemon_opts.product_name = true;
      break;
    // The first pass has dealt with these. The empty cases keep them from the default branch,
    // which would treat them as common options.
    case OPT_PREFIX:
    case OPT_COPYRIGHT:
    case OPT_EBASE: break;
    // info is an array inside daemon_opts and not an allocated text like the other values, so the
    // copy is given its size.
    case OPT_INFO: StrCopy(daemon_opts.info, sizeof daemon_opts.info, value ? value : ""); break;
    case OPT_UPDATE: set_command(new Update); break;
    // The deadline is worked out before the command is built, so a refused value ends the process
    // with no UpdateRollback made.
    case OPT_UPDATE_ROLLBACK: set_command(new UpdateRollback(rollback_deadline(value))); break;
    case OPT_UPDATE_RESUME: set_command(new UpdateResume); break;
    case OPT_UPDATE_ISBLOCKED: set_command(new UpdateIsBlocked); break;
    case OPT_REMOVE_PROXY:
      proxy_iptables_cleanup();
      exit(0);
    case OPT_EXPORT_SETTINGS: set_command(new ExportSettingsCmd(value)); break;
    case OPT_IMPORT_SETTINGS: set_command(new ImportSettingsCmd(value)); break;
    case OPT_ISINPRIVGRPS: keep_copy(&daemon_opts.privileged_group_user, value); break;
    case OPT_DESTROY_PAM_MODULE: daemon_opts.destroy_pam_module = true; break;
    case OPT_SCAN_PROCESS: ug_is_daemon_process = 0; break;
    case OPT_STOP_SCAN_PROCESS: stop_scan_process = 1; break;
    case OPT_REPORT: keep_copy(&daemon_opts.report_template, value); break;
    case OPT_REPORT_DOMAIN: keep_copy(&daemon_opts.report_domain, value); break;
    case OPT_REPORT_TIME_PERIOD: keep_copy(&daemon_opts.report_time_period, value); break;
    case OPT_REPORT_MAIL: keep_copy(&daemon_opts.report_mail, value); break;
    case OPT_REPORT_CLEAR: daemon_opts.report_clear = true; break;
    case OPT_MDM: set_command(new MDM(value)); break;
    case OPT_MDM_LISTENER: listener_command(value); break;
    case OPT_JSON_RPC: set_command(new JsonRpc(value)); break;
    case OPT_IMPORT_DUMPCFG: keep_copy(&daemon_opts.settings_dump_file, value); break;
    case OPT_ZAL_VERSION: daemon_opts.management_version = true; break;
    case OPT_WEBCTL_VERBOSE:
    case OPT_DEVCTL_VERBOSE:
    case OPT_URLCTL_VERBOSE: verbose_command(static_cast<int>(id), value); break;
    // The log pointer is cleared and the engine operations are installed before the listing
    // starts. Its result becomes the exit status. The value may be null, since the option can be
    // given without one.
    case OPT_MODULES_INFO:
      qor_log = nullptr;
      update_engine_ops_install();
      exit(engine_list_modules(value));
    case OPT_BIOS_UUID: exit(ce_general_print_bios_uuid());
    case OPT_OS_UPDATES_AVAIL: set_command(new OSUpdatesAvailCmd); break;
    case OPT_OS_UPDATE: set_command(new OSUpdateCmd); break;
    default:
      // Takes 'h', 'v' and any other id without a case. The context must be the one
      // daemon_parse_cmdline() built, since it is cast back to that type.
      cmdline_handle_common_option(id, value, static_cast<const cmdline_context *>(context));
  }
}

// Reads the whole template from standard input before expanding it with zorvs_itype and info, so
// nothing is written until the input has ended.
void dump_install_options(const char *info) {
  buffer *input = BufferNew(2048);
  if (!input) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, 0x14100002);
    abort();
  }
  char chunk[2047];
  for (;;) {
    const ssize_t n = read(0, chunk, sizeof chunk);
    if (n > 0) {
      BufferAppend(input, chunk, static_cast<size_t>(n));
      continue;
    }
    // End of input is the only way on to the expansion; a read error returns further down.
    if (n == 0) break;
    // An interrupted read, or one with no data ready yet, has lost nothing, so it is tried again.
    if (errno == EINTR || errno == EAGAIN) continue;
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kReadFailedEvent, &reason);
    BufferFree(input);
    // After a read error the part already read is dropped and nothing is written, so the reader
    // never gets a cut-off result.
    return;
  }
  buffer *out = itype_expand_template(BufferCStr(input), zorvs_itype, info, nullptr);
  // Without an expansion only the event is logged; standard output stays empty.
  if (!out) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoInstallTypeEvent);
  } else {
    size_t done = 0;
    const char *data = BufferData(out);
    const size_t length = BufferLength(out);
    // write may take less than it was offered. If 4096 of 10000 bytes go out first, the next call
    // starts at 4096 with 5904 left.
    while (done < length) {
      const ssize_t n = write(1, data + done, length - done);
      if (n < 0 && errno == EINTR) continue;
      // Any other failure, or a write that takes nothing, ends the loop, which could otherwise run
      // forever.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    BufferFree(out);
  }
  BufferFree(input);
}
