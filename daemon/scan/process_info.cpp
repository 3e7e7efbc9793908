// Requests 63, 64 and 65. The engine's answer size and the inspection
// program's run time are bounded: a size above kAnswerCap gets the failure
// reply, and a program still running at the time limit is killed, so the
// clients waiting for its report get the empty one.
#include "daemon/scan/process_info.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_kind_wrappers.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_value_list.h"
#include "platform/buffer.h"
#include "platform/charset.h"
#include "platform/event_log_args.h"
#include "platform/install_paths.h"
#include "platform/oom.h"

extern char **environ;

namespace {

constexpr u32 kRefusedEvent = 0x1510007B;
constexpr u32 kCloudInfoMin = 32;
constexpr u32 kProcessInfoMin = 24;
constexpr u32 kRunningProcessesMin = 36;
constexpr u32 kCloudReplyHeader = 44;
constexpr u32 kReportHeader = 36;
constexpr u32 kFirstAnswerSize = 2048;
constexpr u32 kBufferTooSmall = 7009;
constexpr u32 kAnswerCap = 8u << 20;
constexpr char kProgram[] = "trov_pnx";
// The program's time limit in seconds; the environment may only shorten it.
constexpr int kTimeLimit = 300;
constexpr char kTimeLimitVariable[] = "TROV_PNX_TIME_LIMIT";
constexpr long kPollNanoseconds = 20 * 1000 * 1000;

// The report store.
struct ProcessReport {
  std::mutex lock;
  bool running = false;
  pid_t child = 0;  // the running program, whose connection may deliver
  u32 length = 0;
  u32 code = kNoProcessReport;
  char *text = nullptr;
};

ProcessReport &report() {
  static ProcessReport store;
  return store;
}

void clear_locked(ProcessReport &r) {
  r.length = 0;
  r.code = kNoProcessReport;
  free(r.text);
  r.text = nullptr;
}

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *reason) {
  EventLogArg why("Reason", reason);
  daemon_reply_error(con, msg, kRefusedEvent, &why, nullptr);
}

int time_limit() {
  const char *given = getenv(kTimeLimitVariable);
  if (!given) return kTimeLimit;
  const int seconds = atoi(given);
  return seconds > 0 && seconds < kTimeLimit ? seconds : kTimeLimit;
}

// Starts the program with standard input from /dev/null and every id
// root's (an exec while the real ids are the restricted user's is a secure
// one, whose loader drops TMPDIR and the like from root's environment), and
// records it as the running child before its report can arrive; -1 when it
// cannot start.
pid_t start_program(const std::string &path) {
  char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
  int failure[2];
  if (pipe2(failure, O_CLOEXEC) != 0) return -1;
  ProcessReport &r = report();
  std::lock_guard<std::mutex> hold(r.lock);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process.
    const int input = open("/dev/null", O_RDONLY);
    const bool ready = input == STDIN_FILENO ||
                       (input > STDIN_FILENO && dup2(input, STDIN_FILENO) >= 0 && close(input) == 0);
    if (ready && setgid(0) == 0 && setuid(0) == 0) execve(argv[0], argv, environ);
    const int err = errno;
    [[maybe_unused]] const ssize_t told = write(failure[1], &err, sizeof err);
    _exit(127);
  }
  close(failure[1]);
  int err = 0;
  ssize_t got;
  while ((got = read(failure[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(failure[0]);
  const bool started = pid > 0 && got == 0;
  if (pid > 0 && !started) {
    // Whatever the child reached, it is ended here, so the reap never waits.
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  r.child = started ? pid : 0;
  return started ? pid : -1;
}

// 0 when the program ran and exited with status 0.
int run_program() {
  const install_dirs *dirs = ug_install_dirs;
  if (!dirs) return -1;
  const std::string path = std::string(dirs->slot[INSTALL_DIR_BIN]) + "/" + kProgram;
  const pid_t pid = start_program(path);
  if (pid <= 0) return -1;
  const time_t deadline = time(nullptr) + time_limit();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (time(nullptr) >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    const timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void mark_waiting(LoopSocket *connection, void *asking) {
  if (connection == asking) static_cast<DaemonCon *>(connection)->process_info_waiting = 1;
}

void send_report(LoopSocket *connection, void *) {
  auto *con = static_cast<DaemonCon *>(connection);
  if (!con->process_info_waiting) return;
  ProcessReport &r = report();
  std::lock_guard<std::mutex> hold(r.lock);
  u32 header[9] = {kReportHeader, IPC_MSG_CLOUD_PROCESS_INFO, 0, 0, 0, 0, kReportHeader,
                   r.length, r.code};
  daemon_send_string(con, IPC_MSG_CLOUD_PROCESS_INFO, 0, header, r.text);
  con->process_info_waiting = 0;
}

// The request's text list in UTF-16, each text starting at the unit whose
// index is its byte offset; texts are read only inside the list.
std::vector<u16> wide_list(const char *list, u32 n) {
  std::vector<u16> units(static_cast<size_t>(n) + 1, 0);
  for (u32 p = 0; p < n;) {
    const size_t length = strnlen(list + p, n - p);
    const std::string text(list + p, length);
    StrToUtf16(text.c_str(), &units[p], n - p);
    p += static_cast<u32>(length) + 1;
  }
  if (n > 0) units[n - 1] = 0;
  return units;
}

}  // namespace

void process_info_clear() {
  ProcessReport &r = report();
  std::lock_guard<std::mutex> hold(r.lock);
  clear_locked(r);
}

void handle_cloud_info(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kCloudInfoMin) return refuse(con, msg, "CLOUDINFO");
  size_t available = 0;
  const u8 *list = ipc_msg_get_data(msg, ipc_msg_word(msg, 6), &available);
  const u32 n = ipc_msg_word(msg, 7);
  if (!list || n > available) return refuse(con, msg, "CLOUDINFO - bad size");
  const std::vector<u16> units = wide_list(reinterpret_cast<const char *>(list), n);

  _t_zorvs_scanner_ *engine = ug_zorvs_scanner;
  const u32 list_bytes = n * 2;
  u32 size = kFirstAnswerSize;
  u32 result = scanner_cloud_info(engine, units.data(), list_bytes, nullptr, 0, &size);
  if ((result == 0 || result == kBufferTooSmall) && size != 0) {
    if (size > kAnswerCap) {
      result = kBufferTooSmall;
    } else {
      std::vector<u8> answer(size);
      u32 written = size;
      result = scanner_cloud_info(engine, units.data(), list_bytes, answer.data(), size, &written);
      if (result == 0) {
        buffer *body = BufferNew(size + n);
        if (!body) qor_out_of_memory();
        const u32 answer_at = ipc_payload_add(kCloudReplyHeader, body, answer.data(), size);
        const u32 list_at = ipc_payload_add(kCloudReplyHeader, body, list, n);
        u32 header[11] = {kCloudReplyHeader, IPC_MSG_CLOUDINFO, msg->sender_value, 0, 0, 0,
                          answer_at, size, list_at, n, 0};
        daemon_send_buffer(con, IPC_MSG_CLOUDINFO, msg->sender_value, header, body);
        BufferFree(body);
        return;
      }
    }
  }
  u32 header[11] = {kCloudReplyHeader, IPC_MSG_CLOUDINFO, msg->sender_value, 0, 0, 0, 0, 0, 0,
                    0, result};
  daemon_send(con, IPC_MSG_CLOUDINFO, msg->sender_value, header, nullptr, 0);
}

void handle_cloud_process_info(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kProcessInfoMin) return refuse(con, msg, "CLOUD_PROCESS_INFO");
  if (crqueue) crqueue->ForEachConnection(mark_waiting, con);
  ProcessReport &r = report();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.running) return;
    r.running = true;
  }
  if (run_program() != 0) process_info_clear();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    r.running = false;
    r.child = 0;
  }
  if (crqueue) crqueue->ForEachConnection(send_report, nullptr);
  process_info_clear();
}

void handle_running_processes(DaemonCon *con, const IpcMessageHeader *msg) {
  if (msg->size < kRunningProcessesMin) return refuse(con, msg, "PNX_RUNNING_PROCESSES");
  ProcessReport &r = report();
  u32 answer = 1;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    // Only the program this daemon runs may deliver, and only while it runs.
    if (r.child != 0 && con && con->Identity().pid == r.child) {
      clear_locked(r);
      const char *text = ipc_msg_get_string(msg, ipc_msg_word(msg, 6));
      const u32 length = ipc_msg_word(msg, 7);
      if (text && strlen(text) + 1 == length) {
        r.text = strdup(text);
        if (!r.text) qor_out_of_memory();
        r.length = length;
        r.code = ipc_msg_word(msg, 8);
        answer = 0;
      }
    }
  }
  u32 header[7] = {28, IPC_MSG_RUNNING_PROCESSES, msg->sender_value, 0, 0, 0, answer};
  daemon_send_string(con, IPC_MSG_RUNNING_PROCESSES, msg->sender_value, header, nullptr);
}
