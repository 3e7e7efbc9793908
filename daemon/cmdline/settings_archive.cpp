// The settings archive requests 25 and 26 and their small helpers.
//
// The archivers (/bin/tar, /bin/gzip, /bin/zcat) run from argument vectors
// with a fixed environment; a child only moves descriptors, changes
// directory and execs, and reports a failed step over a close-on-exec pipe
// that the parent turns into the event. Unpacked files are used only when
// they are regular, unlinked elsewhere and of bounded size, so a hostile
// archive can neither point the import at another file nor block it.
#include "daemon/cmdline/settings_archive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/config/ce_engine.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/stats/security_status.h"
#include "daemon/observers/ce_registry.h"
#include "daemon/protect/protect_services.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_value_list.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/proc/run_cmd.h"
#include "platform/qor_file.h"
#include "platform/translate.h"
#include "schema/settings_bounds.h"
#include "transport/xml/xml_access.h"

namespace {

constexpr u32 kEventBadRequest = 0x1510007B;
constexpr u32 kEventNoDescriptor = 0x1410000A;
constexpr u32 kEventCloexec = 0x151000D2;
constexpr u32 kEventChdir = 0x1510001E;
constexpr u32 kEventExec = 0x1510004F;
constexpr u32 kEventFileClose = 0x15100054;
constexpr u32 kEventDirClose = 0x15100040;
// Nine 32-bit words, numbered 0 to 8. gui_blob reads words 7 and 8, so a shorter export request
// must be turned away before it is called.
constexpr u32 kExportSize = 36;
constexpr u32 kImportSize = 28;
constexpr u32 kImportReplySize = 40;
constexpr size_t kTextSize = 4096;
// The export of every tree the settings check takes fits.
constexpr off_t kLargestFile = kSettingsExportMax;
// Exit codes of a child that never became the archiver. Callers compare 127 to report a missing
// command; 126 falls under the general failure of that archiver.
constexpr int kExecFailed = 127;
constexpr int kChdirFailed = 126;
constexpr char kTrovXml[] = "trov.xml";
constexpr char kGuiCfg[] = "gui.cfg";
constexpr char kBadFormat[] = "IDUS_BAD_FORMAT|Bad format";
constexpr char kCannotImport[] = "IDUS_ERROR_CANNOT_IMPORT_SETTINGS|Cannot import settings: %s";
constexpr char kCannotExport[] = "IDUS_ERROR_CANNOT_EXPORT_SETTINGS|Cannot export settings: %s";
constexpr char kNotFound[] = "IDUS_ERROR_COMMAND_NOT_FOUND|Command not recognized: %s";
// The children see no inherited variables that could steer the archivers
// (TAPE, GZIP, TAR_OPTIONS).
char kPath[] = "PATH=/usr/bin:/bin";
char *const kChildEnvironment[] = {kPath, nullptr};

// Only text with a '|' goes through the translator. Plain text such as a strerror message, a path
// or "tar" comes back as it is, and null stays null.
const char *translated(const char *text) {
  return text && strchr(text, '|') ? translate_ids(text) : text;
}

// Where a child failed, sent to the parent with the errno.
enum ChildStep : int { kStepDescriptors = 1, kStepChdir = 2, kStepExec = 3 };

// Runs in the forked child. errno is captured before any other call can change it, and _exit skips
// the exit handlers and stdio flushing that belong to the parent's copy of the process.
[[noreturn]] void child_failed(int report, ChildStep step, int code) {
  const int words[2] = {step, errno};
  ssize_t ignored = write(report, words, sizeof words);
  (void)ignored;
  _exit(code);
}

// Leaves only 0-2 and report open across the exec (report closes there).
void close_other_descriptors(int report) {
  // This marks the descriptors instead of closing them, so report stays writable until exec
  // succeeds. The fallback loop closes at once and therefore has to step over report.
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < 65536; ++fd)
    if (fd != report) close(fd);
}

// Starts argv[0] with the three descriptors as 0-2, in dir when given.
// The child's pid, or -1 with errno when none started.
pid_t start_child(char *const *argv, int in, int out, int err, const char *dir) {
  int report[2];
  // Close-on-exec makes this pipe a success signal: a successful exec closes the child's write end
  // and the parent reads end of file, while a failed step delivers two ints first.
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Above 2 first, so that one dup2 cannot overwrite a later source.
    const int moved[3] = {fcntl(in, F_DUPFD_CLOEXEC, 3), fcntl(out, F_DUPFD_CLOEXEC, 3),
                          fcntl(err, F_DUPFD_CLOEXEC, 3)};
    // dup2 leaves the new descriptor without close-on-exec, so 0-2 survive the exec while the
    // copies above 2 vanish. For example, with in = 5 and out = 0, a direct dup2(5, 0) would
    // destroy the source of out.
    for (int target = 0; target < 3; ++target)
      if (moved[target] < 0 || dup2(moved[target], target) < 0)
        child_failed(report[1], kStepDescriptors, kExecFailed);
    // Must follow the dup2 loop, since the fallback path really closes in, out and err when they
    // are above 2.
    close_other_descriptors(report[1]);
    if (dir && chdir(dir) != 0) child_failed(report[1], kStepChdir, kChdirFailed);
    execve(argv[0], argv, kChildEnvironment);
    child_failed(report[1], kStepExec, kExecFailed);
  }
  // The close calls below may change errno, so fork's error is kept here. The parent has to drop
  // its own write end before reading, or the read would never reach end of file.
  const int saved = errno;
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = saved;
    return -1;
  }
  int words[2];
  ssize_t got;
  // Blocks until the child has either exec'd or failed, so a failed step is logged before
  // start_child returns.
  do got = read(report[0], words, sizeof words);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  // A complete record means a step failed. A chdir failure names the directory; descriptor and
  // exec failures share the other event, which names the command without its path: "/bin/tar"
  // gives "tar". argv[0] must therefore contain a slash.
  if (got == sizeof words) {
    const EventLogArgErrno reason("Reason", words[1]);
    if (words[0] == kStepChdir) {
      const EventLogArg where("Dir", dir);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventChdir, &where, &reason);
    } else {
      const EventLogArg command("Cmd", strrchr(argv[0], '/') + 1);
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventExec, &command, &reason);
    }
  }
  // The pid is returned even when a step failed, because the child still has to be reaped. The
  // caller learns of the failure from exit code 127 or 126.
  return pid;
}

// The exit state of pid: true with *status; false with errno.
bool wait_child(pid_t pid, int *status) {
  while (waitpid(pid, status, 0) < 0)
    if (errno != EINTR) return false;
  return true;
}

// A child killed by a signal has no exit code, so it matches no code here and counts as failed
// even when compared with 0.
bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string errno_text(const char *message, int error) {
  return settings_reply_text(message, strerror(error));
}

// Removes the temporary directory when the run leaves, whatever the path;
// the success path removes it itself to judge the result.
class TempDir {
 public:
  // An empty path means that there is no directory to remove.
  char path[kTextSize] = {};
  ~TempDir() {
    if (path[0] && !removed_) Remove();
  }
  bool Remove() {
    // Set before rm runs, so that a failed removal is reported once and the destructor does not
    // try again.
    removed_ = true;
    char rm[] = "/bin/rm", rf[] = "-rf", end[] = "--";
    char *argv[] = {rm, rf, end, path, nullptr};
    return run_cmd(argv, nullptr, nullptr, nullptr, 0, nullptr, nullptr) == 0;
  }

 private:
  bool removed_ = false;
};

// Closes the descriptors it holds when the run leaves.
struct Descriptors {
  int pipe_ends[2] = {-1, -1};
  int null = -1;
  ~Descriptors() { Close(); }
  void Close() {
    // Resetting each slot to -1 makes Close repeatable. The runs call it early and the destructor
    // calls it again; without the reset, the second call could close a number that has since been
    // reused.
    for (int *fd : {&pipe_ends[0], &pipe_ends[1], &null}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
  // "" or the failure text.
  std::string Open() {
    // If /dev/null then fails to open, the pipe ends are already stored and the destructor closes
    // them.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return errno_text("IDUS_ERROR_PIPE|Cannot create pipe: %s", errno);
    null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
      return settings_reply_text("IDUS_ERROR_FILE_OPEN|Cannot open file %s: %s", "/dev/null",
                                 strerror(errno));
    return "";
  }
};

// Writes length bytes to path, created in the new directory.
std::string write_file(const char *path, const void *data, size_t length) {
  // O_EXCL refuses a name that already exists, so the data goes only into a file made by this
  // call, readable and writable by its owner alone.
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    const int error = errno;
    if (fd >= 0) close(fd);
    return settings_reply_text("IDUS_ERROR_FILE_OPEN|Cannot open file %s: %s", path, strerror(error));
  }
  const char *at = static_cast<const char *>(data);
  while (length > 0) {
    const ssize_t n = write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO stands in for it. Short writes are normal and
    // continue from the advanced pointer.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      return settings_reply_text("IDUS_ERROR_FILE_WRITE|Cannot write to file %s: %s", path,
                                 strerror(error));
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  // Some write errors surface only at close, so its result decides success as well. The helper
  // restores errno after logging, which keeps the reason valid here.
  if (settings_file_close(fd, path) != 0)
    return settings_reply_text("IDUS_ERROR_FILE_WRITE|Cannot write to file %s: %s", path,
                               strerror(errno));
  return "";
}

// Reads an unpacked file into *out when it is a regular file of its own
// (not a link, not a second name of another file) of at most kLargestFile
// bytes.
// "" read; kMissing when absent; else the failure text.
constexpr char kMissing[] = "\x01";
std::string read_unpacked(const char *path, std::string *out) {
  struct stat seen {};
  // The name is checked without following a link and before anything is opened, so a device or
  // FIFO is refused unopened.
  if (lstat(path, &seen) != 0) return errno == ENOENT ? kMissing : settings_reply_text(kCannotImport, kBadFormat);
  if (!S_ISREG(seen.st_mode)) return settings_reply_text(kCannotImport, kBadFormat);
  // The name could change after lstat, so the opened descriptor is checked again. O_NONBLOCK keeps
  // the open from waiting on a FIFO that took the file's place, and a link count other than 1
  // reveals a second name.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1 ||
      opened.st_size > kLargestFile) {
    if (fd >= 0) close(fd);
    return settings_reply_text(kCannotImport, kBadFormat);
  }
  out->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return settings_reply_text("IDUS_ERROR_FILE_READ|Cannot read from file %s: %s", path,
                                 strerror(error));
    }
    if (n == 0) break;
    out->append(chunk, static_cast<size_t>(n));
    // The file grew after the check.
    if (out->size() > static_cast<size_t>(kLargestFile)) {
      close(fd);
      return settings_reply_text(kCannotImport, kBadFormat);
    }
  }
  close(fd);
  return "";
}

// The GUI blob of an export request: present (true) or not, and whether
// its length fits the message.
bool gui_blob(const IpcMessageHeader *msg, const u8 **data, size_t *length, bool *fits) {
  const u32 offset = ipc_msg_word(msg, 7);
  const u32 wanted = ipc_msg_word(msg, 8);
  *data = nullptr;
  *length = 0;
  *fits = true;
  // Offset 0 means no blob, which is valid only with length 0. A non-zero offset with length 0 is
  // a present but empty blob, and gui.cfg is then created empty.
  if (offset == 0) {
    *fits = wanted == 0;
    return false;
  }
  size_t available = 0;
  *data = ipc_msg_get_data(msg, offset, &available);
  *fits = *data && wanted <= available;
  *length = wanted;
  return *fits;
}

// Returns "" or the failure text. The files are written to a temporary directory, then tar packs
// them into a pipe and gzip compresses that pipe into fd.
std::string export_archive(const IpcMessageHeader *msg, int fd) {
  TempDir dir;
  if (settings_tempdir_create("trov_export", dir.path, sizeof dir.path) != 0)
    return errno_text("IDUS_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s", errno);
  const std::string base(dir.path);
  const u8 *blob;
  size_t blob_length;
  bool fits;
  // settings_export_run has already refused requests whose blob does not fit, so false here simply
  // means that none was sent.
  if (gui_blob(msg, &blob, &blob_length, &fits)) {
    const std::string failed = write_file((base + "/" + kGuiCfg).c_str(), blob, blob_length);
    if (!failed.empty()) return failed;
  }
  char *exported = nullptr;
  size_t exported_length = 0;
  // The exported buffer is owned here and freed on both paths. A zero result with a null buffer is
  // treated as a failure too.
  if (ce_engine_export_settings(1, &exported, &exported_length) != 0 || !exported) {
    free(exported);
    return settings_reply_text("IDUS_ERROR_EXPORT_CFG|Cannot export configuration");
  }
  const std::string failed = write_file((base + "/" + kTrovXml).c_str(), exported, exported_length);
  free(exported);
  if (!failed.empty()) return failed;

  // Bare names are collected because tar runs inside the directory, so the archive members carry
  // no temporary path.
  std::vector<std::string> names;
  DIR *listing = opendir(dir.path);
  if (!listing)
    return settings_reply_text("IDUS_ERROR_DIR_OPEN|Cannot open directory %s: %s", dir.path,
                               strerror(errno));
  while (const dirent *entry = readdir(listing))
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  settings_dir_close(listing, dir.path);
  char tar[] = "/bin/tar", create[] = "c", file[] = "-f", standard[] = "-", end[] = "--";
  std::vector<char *> argv = {tar, create, file, standard, end};
  // The pointers are taken only once names has stopped growing; another emplace_back could move
  // the strings and leave argv dangling.
  for (std::string &name : names) argv.push_back(name.data());
  argv.push_back(nullptr);

  Descriptors fds;
  std::string opened = fds.Open();
  if (!opened.empty()) return opened;
  const pid_t archiver = start_child(argv.data(), fds.null, fds.pipe_ends[1], fds.null, dir.path);
  if (archiver < 0) return errno_text("IDUS_ERROR_FORK|Cannot fork: %s", errno);
  char gzip[] = "/bin/gzip", to_output[] = "-c";
  char *gzip_argv[] = {gzip, to_output, nullptr};
  const pid_t compressor = start_child(gzip_argv, fds.pipe_ends[0], fd, fds.null, nullptr);
  // Saved because Close and the wait below can overwrite errno before it is reported.
  const int fork_error = errno;
  // Both pipe ends must be closed before waiting. While the parent held the write end, gzip would
  // never see end of file; while it held the read end, a tar without a running gzip could block on
  // a full pipe.
  fds.Close();
  int archiver_status = 0, compressor_status = 0;
  // tar is reaped before the failed start of gzip is reported, so that path leaves no zombie
  // behind.
  const bool archiver_waited = wait_child(archiver, &archiver_status);
  const int wait_error = errno;
  if (compressor < 0) return errno_text("IDUS_ERROR_FORK|Cannot fork: %s", fork_error);
  if (!archiver_waited || !wait_child(compressor, &compressor_status))
    return errno_text("IDUS_ERROR_WAIT|Cannot wait for child process: %s",
                      archiver_waited ? errno : wait_error);
  // Both 127 checks come before the general ones. When gzip cannot be started, tar may die writing
  // to a pipe without a reader, and testing tar's status first would blame the wrong command.
  if (exited_with(archiver_status, kExecFailed)) return settings_reply_text(kNotFound, "tar");
  if (exited_with(compressor_status, kExecFailed)) return settings_reply_text(kNotFound, "gzip");
  if (!exited_with(archiver_status, 0)) return settings_reply_text(kCannotExport, "tar");
  if (!exited_with(compressor_status, 0)) return settings_reply_text(kCannotExport, "gzip");
  // The archive is already in fd at this point, yet a directory that cannot be removed still makes
  // the export fail.
  if (!dir.Remove())
    return settings_reply_text("IDUS_ERROR_COMMAND_FAILED|Command %s failed. %s", "rm",
                               "IDUS_ERROR_CANNOT_CREATE_BACKUP|Cannot export settings.");
  return "";
}

// Why the configuration engine refused the import: the first value it did
// not accept, or the last OS-layer error when it names none.
std::string import_refusal() {
  std::string reason = ce_engine_last_refusal();
  if (reason.empty() && qor_lasterr_text()) reason = qor_lasterr_text();
  return reason;
}

// Returns "" or the failure text. gui and has_gui may already be set when a later step fails, so
// they count only on success.
std::string import_archive(DaemonCon *con, int fd, std::string *gui, bool *has_gui) {
  TempDir dir;
  if (settings_tempdir_create("trov_import", dir.path, sizeof dir.path) != 0)
    return errno_text("IDUS_ERROR_TEMPFILE_CREATE|Cannot create temporary file: %s", errno);
  Descriptors fds;
  std::string opened = fds.Open();
  if (!opened.empty()) return opened;
  char zcat[] = "/bin/zcat";
  char *zcat_argv[] = {zcat, nullptr};
  // The pipeline mirrors the export: zcat reads fd and writes to the pipe, and tar unpacks from
  // the pipe inside the temporary directory.
  const pid_t decompressor = start_child(zcat_argv, fd, fds.pipe_ends[1], fds.null, nullptr);
  if (decompressor < 0) return errno_text("IDUS_ERROR_FORK|Cannot fork: %s", errno);
  // Members keep neither their owner nor their modes; GNU tar already
  // refuses ".." members, strips leading "/" and defers links that point
  // outside until the end.
  char tar[] = "/bin/tar", extract[] = "x", owner[] = "--no-same-owner",
       modes[] = "--no-same-permissions", file[] = "-f", standard[] = "-";
  char *tar_argv[] = {tar, extract, owner, modes, file, standard, nullptr};
  const pid_t unpacker = start_child(tar_argv, fds.pipe_ends[0], fds.null, fds.null, dir.path);
  const int fork_error = errno;
  // tar sees the end of its input only after the parent's write end is gone, so this has to
  // precede the waits.
  fds.Close();
  int decompressor_status = 0, unpacker_status = 0;
  const bool decompressor_waited = wait_child(decompressor, &decompressor_status);
  const int wait_error = errno;
  if (unpacker < 0) return errno_text("IDUS_ERROR_FORK|Cannot fork: %s", fork_error);
  if (!decompressor_waited || !wait_child(unpacker, &unpacker_status))
    return errno_text("IDUS_ERROR_WAIT|Cannot wait for child process: %s",
                      decompressor_waited ? errno : wait_error);
  // zcat is judged first, so damaged input is reported as a bad format even if tar failed as a
  // consequence. A zcat that could not be started gets the same text.
  if (!exited_with(decompressor_status, 0)) return settings_reply_text(kCannotImport, kBadFormat);
  if (!exited_with(unpacker_status, 0))
    return settings_reply_text(kCannotImport, "IDUS_ERROR_QOR_WRITE|Write error");

  const std::string base(dir.path);
  // gui.cfg is optional and trov.xml is required. Both are read before anything is imported, so an
  // unacceptable gui.cfg stops the run with the configuration untouched.
  std::string failed = read_unpacked((base + "/" + kGuiCfg).c_str(), gui);
  *has_gui = failed.empty();
  if (failed == kMissing) failed.clear();
  if (!failed.empty()) return failed;
  std::string settings;
  failed = read_unpacked((base + "/" + kTrovXml).c_str(), &settings);
  if (failed == kMissing) return settings_reply_text(kCannotImport, kBadFormat);
  if (!failed.empty()) return failed;
  // The configuration may change from here on. If removing the directory fails below, the reply is
  // an error although the settings were imported.
  if (confeng_import_and_notify(settings.data(), static_cast<u32>(settings.size()), 2) != 0)
    return settings_reply_text(kCannotImport, import_refusal().c_str());
  carry_media_control(settings);
  security_status_update(7, con);
  if (!dir.Remove())
    return settings_reply_text("IDUS_ERROR_COMMAND_FAILED|Command %s failed. %s", "rm",
                               "IDUS_ERROR_CANNOT_RECOVERY_BACKUP|Cannot recover from backup.");
  return "";
}

void reply_bad_request(DaemonCon *con, const IpcMessageHeader *msg, const char *request) {
  const EventLogArg reason("Reason", request);
  daemon_reply_error(con, msg, kEventBadRequest, &reason, nullptr);
}

}  // namespace

void carry_media_control(const std::string &settings) {
  static const wchar_t kMacItem[] =
      L"PRODUCT;NAME=endpoint_mac;MAJOR=60000\\ITEM;NAME=plugins\\ITEM;NAME=mac\\NODE;NAME=";
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return;
  u32 values[3] = {};
  // Any failed step clears all, which skips the remaining lookups and the final call, so a partial
  // set of values is never applied.
  bool all = XML_ParseBufferEx(doc, settings.data(), settings.size(), 1) == 0;
  const wchar_t *names[] = {L"block", L"enabled", L"exceptions"};
  for (int i = 0; all && i < 3; ++i) {
    // The three paths differ only in the node name, for example kMacItem followed by
    // "block;TYPE=number".
    const std::wstring path = std::wstring(kMacItem) + names[i] + L";TYPE=number";
    _XML_NODE *node = XML_FindElementByPath(doc, nullptr, path.c_str(), XML_PATH_FIND);
    all = node && XML_GetAttributeUInt32(doc, node, L"VALUE", &values[i]) == 0;
  }
  XML_DestroyDocument(doc);
  // The second value, "enabled", only has to be present and readable. An exceptions value of 0x5
  // is passed on as 0xFFFFFFFA, and any non-zero "block" becomes true.
  if (all) devctl_settings_set(values[0] != 0, ~values[2]);
}

// The translated message is used as the format, so it may hold at most two %s and no other
// conversions. A null argument becomes "", and an argument the format does not use is ignored.
std::string settings_reply_text(const char *message, const char *a1, const char *a2) {
  char text[kTextSize];
  const std::string first = translated(a1) ? translated(a1) : "";
  const std::string second = translated(a2) ? translated(a2) : "";
  snprintf(text, sizeof text, translated(message), first.c_str(), second.c_str());
  size_t length = strlen(text);
  // A cut may have split a UTF-8 sequence: drop its leading part.
  if (length == sizeof text - 1) {
    size_t start = length;
    while (start > 0 && (static_cast<u8>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start > 0 && static_cast<u8>(text[start - 1]) >= 0xC0) {
      const u8 lead = static_cast<u8>(text[start - 1]);
      const size_t needed = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (length - (start - 1) < needed) length = start - 1;
    }
  }
  return std::string(text, length);
}

int mkdir_private(const char *path) { return mkdir(path, 0700); }

// The name "trov_export" becomes the pattern "trov_export.%u". mkdir fails on an existing name, so
// success means that the directory is new.
int settings_tempdir_create(const char *name, char *dir, size_t size) {
  const std::string pattern = std::string(name) + ".%u";
  if (qor_unique_name_try(pattern.c_str(), dir, size, mkdir_private) == 0) return 0;
  // Callers put errno into their failure text, so a failure that left it at 0 is given a definite
  // reason.
  if (errno == 0) errno = EEXIST;
  return -1;
}

int settings_file_close(int fd, const char *path) {
  if (close(fd) == 0) return 0;
  // Logging may change errno, so it is saved and put back for callers that build their reply from
  // it.
  const int error = errno;
  const EventLogArg file("File", path);
  const EventLogArgErrno reason("Reason", error);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFileClose, &file, &reason);
  errno = error;
  return -1;
}

int settings_dir_close(DIR *dir, const char *path) {
  if (closedir(dir) == 0) return 0;
  const int error = errno;
  const EventLogArg where("Dir", path);
  const EventLogArgErrno reason("Reason", error);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventDirClose, &where, &reason);
  errno = error;
  return -1;
}

void import_settings_reply(DaemonCon *con, const IpcMessageHeader *msg, const char *error,
                           const std::string *gui) {
  // Ten words make the 40-byte header, and the body follows it. Word 6 is the offset of the error
  // text, or 0 for none; words 7 to 9 are the GUI flag, offset and length.
  u32 header[10] = {kImportReplySize, IPC_MSG_IMPORT_SETTINGS, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string body;
  if (error) {
    header[6] = kImportReplySize;
    body.append(error, strlen(error) + 1);
  }
  if (gui) {
    header[7] = 1;
    // The GUI bytes follow the error text and its NUL: without an error they start at 40, with the
    // text "bad" at 44. They carry no NUL of their own, so the length word is needed, and an empty
    // blob still sets the flag.
    header[8] = kImportReplySize + static_cast<u32>(body.size());
    header[9] = static_cast<u32>(gui->size());
    body += *gui;
  }
  daemon_send(con, IPC_MSG_IMPORT_SETTINGS, msg->sender_value, header, body.data(),
              static_cast<u32>(body.size()));
}

int settings_export_run(DaemonCon *con, const IpcMessageHeader *msg, int fd,
                        std::string *failure) {
  const u8 *blob;
  size_t length;
  bool fits;
  // The order matters: the size test guarantees that words 7 and 8 exist before gui_blob reads
  // them. The comma expression drops its result, since a missing blob is fine, and looks only at
  // fits.
  if (msg->size < kExportSize || fd < 0 || (gui_blob(msg, &blob, &length, &fits), !fits)) {
    reply_bad_request(con, msg, "EXPORTSETTINGS");
    *failure = "EXPORTSETTINGS";
    return -1;
  }
  // Keeps the passed descriptor itself from leaking into the archivers; start_child hands gzip a
  // duplicate as its standard output.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const EventLogArgErrno reason("Reason", errno);
    daemon_reply_error(con, msg, kEventCloexec, &reason, nullptr);
    *failure = strerror(errno);
    return -1;
  }
  *failure = export_archive(msg, fd);
  // A null string in the reply stands for success, otherwise it carries the failure text.
  daemon_send_string(con, IPC_MSG_EXPORT_SETTINGS, msg->sender_value, nullptr,
                     failure->empty() ? nullptr : failure->c_str());
  return failure->empty() ? 0 : -1;
}

int settings_import_run(DaemonCon *con, const IpcMessageHeader *msg, int fd,
                        std::string *failure) {
  if (msg->size < kImportSize) {
    reply_bad_request(con, msg, "IMPORTSETTINGS");
    *failure = "IMPORTSETTINGS";
    return -1;
  }
  if (fd < 0) {
    daemon_reply_error(con, msg, kEventNoDescriptor, nullptr, nullptr);
    *failure = strerror(EBADF);
    return -1;
  }
  std::string gui;
  bool has_gui = false;
  *failure = import_archive(con, fd, &gui, &has_gui);
  // On failure the GUI settings are withheld, even if they had been read before the import was
  // refused.
  if (!failure->empty()) {
    import_settings_reply(con, msg, failure->c_str(), nullptr);
    return -1;
  }
  import_settings_reply(con, msg, nullptr, has_gui ? &gui : nullptr);
  return 0;
}

// The run has already sent the reply, so the result and the failure text are dropped here.
void handle_export_settings(DaemonCon *con, const IpcMessageHeader *msg, int fd) {
  std::string failure;
  settings_export_run(con, msg, fd, &failure);
}

void handle_import_settings(DaemonCon *con, const IpcMessageHeader *msg, int fd) {
  std::string failure;
  settings_import_run(con, msg, fd, &failure);
}
