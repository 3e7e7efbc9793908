// The support form's work directories and the programs that pack them:
// gzip for the sheet, tar for each directory, rm for what is packed.
// Every failure sends the request's error reply of its kind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_reply.h"
#include "daemon/stats/support_form_internal.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/proc/run_cmd.h"
#include "platform/qor_file.h"

namespace {

// Runs external programs to pack and remove a bundle's files, and reports failures to the client
// or the event log. Packing goes through run_child, which forks, waits and turns the exit status
// into 0 or an error reply, while directory removal goes through run_cmd. A directory is listed
// first, and a failed listing leaves errno for the reply that follows, so nothing that changes
// errno may come between the two. No state is kept between calls: paths and descriptors come in as
// arguments, and an output descriptor stays the caller's to close.
constexpr u32 kCloseFailedEvent = 0x15100054;
constexpr u32 kDeleteFailedEvent = 0x15100056;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kDirOpenFailedEvent = 0x15100043;
constexpr u32 kForkFailedEvent = 0x1510005F;
constexpr u32 kWaitFailedEvent = 0x1510010D;
constexpr u32 kNotStartedEvent = 0x1510002C;
constexpr u32 kChildFailedEvent = 0x1510004F;
constexpr u32 kRemoveFailedEvent = 0x1510002B;
// The exit status shells use for a command that was not found; the child in run_child ends with it
// when execvp returns.
constexpr int kNotFound = 127;
constexpr size_t kBlock = 4096;

void reply(DaemonCon *con, const IpcMessageHeader *msg, u32 event, const EventLogArgBase *a1,
           const EventLogArgBase *a2 = nullptr) {
  daemon_reply_error(con, msg, event, a1, a2);
}

// The entry names of dir in listing order ("." and ".." left out); false
// when it cannot be opened (errno kept).
bool list_dir(const char *dir, std::vector<std::string> *names) {
  DIR *d = opendir(dir);
  if (!d) return false;
  while (const dirent *e = readdir(d)) {
    // The name is copied into a std::string because the entry belongs to the directory stream and
    // may be overwritten by the next readdir or freed by closedir.
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  closedir(d);
  return true;
}

// Reads errno as list_dir left it, so it must be called directly after the failed listing.
void reply_dir_unreadable(const char *dir, DaemonCon *con, const IpcMessageHeader *msg) {
  const EventLogArgQorError reason("Reason", qor_errno_to_code(static_cast<unsigned>(errno)));
  const EventLogArg where("Dir", dir);
  reply(con, msg, kDirOpenFailedEvent, &reason, &where);
}

// Runs argv[0] through the search path with standard input from in and
// output to out (-1: /dev/null), standard error to /dev/null, in dir when
// given and with files it creates private. 0 when it exited with 0, else
// -1 after the error reply.
int run_child(char *const *argv, int in, int out, const char *dir, DaemonCon *con,
              const IpcMessageHeader *msg) {
  // Opened before the fork so that a failure can still be answered by the parent. The descriptor
  // itself closes on exec, but the copies dup2 makes on 0, 1 and 2 do not inherit that flag and
  // stay open in the program.
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    const EventLogArgErrno reason("Reason", errno);
    reply(con, msg, kForkFailedEvent, &reason);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in >= 0 ? in : null_fd, 0);
    dup2(out >= 0 ? out : null_fd, 1);
    dup2(null_fd, 2);
    // With this mask a file the program creates with mode 0666 ends up 0600; it is set in the
    // child, so the daemon's own mask is unchanged.
    umask(077);
    // Packing another directory than the one asked for would send files
    // nobody chose: without it the child fails.
    if (dir && chdir(dir) != 0) _exit(1);
    execvp(argv[0], argv);
    // execvp returns only on failure. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which exit would run and flush a second time.
    _exit(kNotFound);
  }
  // Saved first because the close below may overwrite the errno of a failed fork.
  const int fork_errno = errno;
  close(null_fd);
  if (pid < 0) {
    const EventLogArgErrno reason("Reason", fork_errno);
    reply(con, msg, kForkFailedEvent, &reason);
    return -1;
  }
  int status = 0;
  pid_t waited;
  // A signal may interrupt the wait before the child has ended; without the retry the child would
  // be left unreaped and a good run reported as failed.
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    const EventLogArgErrno reason("Reason", errno);
    reply(con, msg, kWaitFailedEvent, &reason);
    return -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  const EventLogArg cmd("Cmd", argv[0]);
  // Status 127 gets the event for a program that did not start; other exit codes and death by a
  // signal share the event for a failed child.
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNotFound) {
    reply(con, msg, kNotStartedEvent, &cmd);
  } else {
    const EventLogArgErrno reason("Reason", errno);
    reply(con, msg, kChildFailedEvent, &cmd, &reason);
  }
  return -1;
}

}  // namespace

void suppform_reply_lasterr(DaemonCon *con, const IpcMessageHeader *msg) {
  daemon_reply_error(con, msg, qor_errcode_to_event_id(qor_lasterr_code()), nullptr, nullptr);
}

char *suppform_final_name(const char *path) {
  if (!path) return nullptr;
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  if (*base != '_') return nullptr;
  const size_t dir_length = static_cast<size_t>(base - path);
  // Dropping the '_' makes room for the terminator, so the length of path is exactly enough:
  // "/q/_s5.gz" has 9 characters, and the result takes 3 for "/q/", 5 for "s5.gz" and 1 for the
  // terminator.
  char *final_name = static_cast<char *>(malloc(strlen(path)));
  if (!final_name) qor_out_of_memory();
  memcpy(final_name, path, dir_length);
  strcpy(final_name + dir_length, base + 1);
  return final_name;
}

bool suppform_file_exists(const char *path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is gone still counts as existing
  // and its name as taken.
  return lstat(path, &st) == 0;
}

int suppform_mkdir_private(const char *path) { return mkdir(path, 0700) == 0 ? 0 : -1; }

int suppform_work_dir(std::string *dir, DaemonCon *con, const IpcMessageHeader *msg) {
  char path[4096];
  // The callback creates the directory itself, and mkdir fails on an existing name, so testing and
  // claiming a name are one step.
  if (qor_unique_name_try("suppform.%u", path, sizeof path, suppform_mkdir_private) != 0) {
    suppform_reply_lasterr(con, msg);
    return -1;
  }
  *dir = path;
  return 0;
}

// A failed close is only logged; the caller is not told and goes on with its own result.
void suppform_file_close(int fd, const char *path) {
  if (close(fd) == 0) return;
  const EventLogArg file("File", path);
  const EventLogArgQorError reason("Reason", qor_errno_to_code(static_cast<unsigned>(errno)));
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kCloseFailedEvent, &file, &reason);
}

int suppform_file_delete(const char *path, DaemonCon *con, const IpcMessageHeader *msg) {
  if (path && *path && unlink(path) == 0) return 0;
  if (con) {
    // For a null or empty path unlink was not called and errno means nothing, so ENOENT stands in.
    const EventLogArgErrno reason("Reason", path && *path ? errno : ENOENT);
    const EventLogArg file("File", path ? path : "");
    reply(con, msg, kDeleteFailedEvent, &reason, &file);
  }
  return -1;
}

int suppform_dir_remove(const char *dir, DaemonCon *con, const IpcMessageHeader *msg) {
  // The "--" ends the options, so a dir starting with '-' is taken as a path.
  char *argv[] = {const_cast<char *>("rm"), const_cast<char *>("-rf"), const_cast<char *>("--"),
                  const_cast<char *>(dir), nullptr};
  if (run_cmd(argv, nullptr, nullptr, nullptr, 0, nullptr, nullptr) == 0) return 0;
  const EventLogArgErrno reason("Reason", errno);
  const EventLogArg cmd("Cmd", "rm");
  reply(con, msg, kRemoveFailedEvent, &reason, &cmd);
  return -1;
}

int suppform_tar_dir(const char *dir, const char *archive, DaemonCon *con,
                     const IpcMessageHeader *msg) {
  std::vector<std::string> names;
  if (!list_dir(dir, &names)) {
    reply_dir_unreadable(dir, con, msg);
    return -1;
  }
  // The child changes into dir before tar starts, so a relative archive path would be resolved
  // there. The names follow "--" so that a file called "-x" is not read as an option.
  std::vector<char *> argv = {const_cast<char *>("tar"), const_cast<char *>("-czf"),
                              const_cast<char *>(archive), const_cast<char *>("--")};
  // argv points into the strings of names, which must stay alive and unchanged until run_child
  // returns. An empty directory adds no names, and tar then fails.
  for (std::string &name : names) argv.push_back(name.data());
  argv.push_back(nullptr);
  return run_child(argv.data(), -1, -1, dir, con, msg);
}

int suppform_gzip(const char *source, int out, DaemonCon *con, const IpcMessageHeader *msg) {
  // O_NOFOLLOW makes the open fail when source itself is a symbolic link, so a link's target is
  // not packed in its place.
  const int in = open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    const EventLogArgErrno reason("Reason", errno);
    const EventLogArg file("File", source);
    reply(con, msg, kOpenFailedEvent, &reason, &file);
    return -1;
  }
  char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-c"), nullptr};
  const int rc = run_child(argv, in, out, nullptr, con, msg);
  suppform_file_close(in, source);
  return rc;
}

int suppform_append_dir_files(buffer *text, const char *dir, DaemonCon *con,
                              const IpcMessageHeader *msg) {
  std::vector<std::string> names;
  if (!list_dir(dir, &names)) {
    reply_dir_unreadable(dir, con, msg);
    return -1;
  }
  // Files are appended in listing order, which is not sorted. If one cannot be opened, text keeps
  // what the earlier ones added.
  for (const std::string &name : names) {
    const std::string path = std::string(dir) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const EventLogArgQorError reason("Reason", qor_errno_to_code(static_cast<unsigned>(errno)));
      const EventLogArg file("File", path.c_str());
      reply(con, msg, kOpenFailedEvent, &reason, &file);
      return -1;
    }
    if (!BufferAppendFormat(text, "%s:\n", name.c_str())) qor_out_of_memory();
    char block[kBlock];
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) {
      if (!BufferAppend(text, block, static_cast<size_t>(n))) qor_out_of_memory();
    }
    suppform_file_close(fd, path.c_str());
  }
  return 0;
}
