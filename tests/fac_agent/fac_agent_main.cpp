// The on-access test agent "trov_fac": a small fanotify agent that the
// daemon's manager starts from the library directory, for whole-daemon
// tests of on-access scanning.
//
// It identifies as the on-access agent (component 0x2000114) with request
// 115 and marks each directory of the reply's include list (never a mount or
// a file system) for permission events on its files; a settings reply that
// the scanner sends on its own after a change is applied the same way. Each
// event becomes a scan request (type 4) that passes the event's descriptor;
// the reply's antivirus status 300 denies the access, anything else allows
// it. Events keep being read while requests are in flight. Events of the
// scanner process (it reopens the passed file) and paths under the exclude
// list are allowed at once; an event without reply within a few seconds, and
// every pending event at exit, is allowed, so no test can hang the machine.
//
// When the scanner's connection ends (a restarted scanner), the agent keeps
// its marks, allows every event at once and connects again each second; a
// new connection asks for the settings again and scans once they arrived.
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the daemon cannot be
// reached at start, 3 when fanotify cannot be used.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/daemon_discovery.h"
#include "platform/daemon_globals.h"
#include "platform/event_log.h"
#include "platform/install_paths.h"
#include "platform/types.h"

namespace {

constexpr u32 kOnAccessId = 0x2000114;
constexpr u32 kSettingsRequest = 115;
constexpr u32 kScanRequest = 4;
constexpr u32 kFdFlag = 0x100000;
constexpr u32 kOpenEvent = 0x20;
constexpr u32 kExecuteEvent = 0x80;
constexpr u32 kInfected = 300;
constexpr size_t kSettingsHeader = 44;
constexpr size_t kScanHeader = 92;
constexpr u64 kAnswerWithinMs = 4000;
constexpr u64 kConnectEveryMs = 1000;

u64 now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<u64>(t.tv_sec) * 1000 + static_cast<u64>(t.tv_nsec) / 1000000;
}

u32 word_at(const std::string &msg, size_t index) {
  u32 w = 0;
  if ((index + 1) * 4 <= msg.size()) memcpy(&w, msg.data() + index * 4, 4);
  return w;
}

void put_word(std::string &msg, size_t index, u32 value) { memcpy(&msg[index * 4], &value, 4); }

// The NUL-ended text at the offset in word index, "" when it does not lie
// inside the message.
std::string text_at(const std::string &msg, size_t index) {
  const u32 offset = word_at(msg, index);
  if (offset == 0 || offset >= msg.size()) return "";
  const char *start = msg.data() + offset;
  const void *end = memchr(start, '\0', msg.size() - offset);
  return end ? std::string(start, static_cast<const char *>(end)) : "";
}

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t colon = text.find(':', from);
    const std::string part = text.substr(from, colon == std::string::npos ? colon : colon - from);
    if (!part.empty()) parts.push_back(part);
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return parts;
}

bool under(const std::string &path, const std::string &dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

std::string descriptor_path(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

struct Settings {
  bool opens = false;
  bool executions = false;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  pid_t scanner_pid = 0;
};

// A settings reply (asked for or sent after a change) -> true with *out.
bool parse_settings(const std::string &msg, Settings *out) {
  if ((word_at(msg, 1) & ~kFdFlag) != kSettingsRequest || msg.size() < kSettingsHeader)
    return false;
  out->opens = msg[24] != 0;
  out->executions = msg[25] != 0;
  out->include = split_list(text_at(msg, 8));
  out->exclude = split_list(text_at(msg, 9));
  out->scanner_pid = static_cast<pid_t>(word_at(msg, 10));
  return true;
}

// The connection to the scanner: whole messages in, requests out.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { close(fd_); }
  int fd() const { return fd_; }

  bool Send(const std::string &msg, int pass_fd) {
    iovec iov{const_cast<char *>(msg.data()), msg.size()};
    msghdr hdr{};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (pass_fd >= 0) {
      hdr.msg_control = control;
      hdr.msg_controllen = sizeof control;
      cmsghdr *c = CMSG_FIRSTHDR(&hdr);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
    }
    const ssize_t sent = sendmsg(fd_, &hdr, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(msg.size())) return true;
    if (sent < 0) return false;
    // The descriptor went with the first part; the rest follows plainly.
    const std::string rest = msg.substr(static_cast<size_t>(sent));
    return send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rest.size());
  }

  // Reads what is there; false at the end of the connection.
  bool Fill() {
    char data[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    iovec iov{data, sizeof data};
    msghdr hdr{};
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    hdr.msg_control = control;
    hdr.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &hdr, MSG_CMSG_CLOEXEC);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    // Descriptors the daemon passes mean nothing here.
    for (cmsghdr *c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        close(passed);
      }
    }
    buffer_.append(data, static_cast<size_t>(n));
    return true;
  }

  // The next whole message, if one has arrived.
  bool Next(std::string *msg) {
    if (buffer_.size() < 8) return false;
    const u32 size = word_at(buffer_, 0);
    if (size < 8 || buffer_.size() < size) return false;
    *msg = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
};

std::string settings_request() {
  std::string msg(kSettingsHeader, '\0');
  put_word(msg, 0, kSettingsHeader);
  put_word(msg, 1, kSettingsRequest);
  put_word(msg, 3, kOnAccessId);
  return msg;
}

std::string scan_request(u32 cookie, u32 flag, u32 pid, u64 counter, const std::string &path) {
  std::string msg(kScanHeader, '\0');
  msg += path;
  msg += '\0';
  put_word(msg, 0, static_cast<u32>(msg.size()));
  put_word(msg, 1, kScanRequest | kFdFlag);
  put_word(msg, 2, cookie);
  put_word(msg, 3, kOnAccessId);
  put_word(msg, 6, flag);
  put_word(msg, 8, kScanHeader);
  put_word(msg, 10, pid);
  put_word(msg, 19, static_cast<u32>(counter));
  put_word(msg, 20, static_cast<u32>(counter >> 32));
  return msg;
}

// The fanotify marks of the settings: the include directories for the
// events asked for; none when no event is asked for. 0, or -1 when a
// directory cannot be marked.
int mark_directories(int fan, const Settings &settings) {
  u64 mask = FAN_EVENT_ON_CHILD;
  if (settings.opens) mask |= FAN_OPEN_PERM;
  if (settings.executions) mask |= FAN_OPEN_EXEC_PERM;
  if (mask == FAN_EVENT_ON_CHILD) return 0;
  for (const std::string &dir : settings.include) {
    if (fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, AT_FDCWD, dir.c_str()) != 0) {
      fprintf(stderr, "trov_fac: mark %s: %s\n", dir.c_str(), strerror(errno));
      return -1;
    }
  }
  return 0;
}

class Agent {
 public:
  explicit Agent(int fan) : fan_(fan) {}

  // Takes the connection and asks it for the settings.
  void Connected(int fd) {
    con_.reset(new Connection(fd));
    ready_ = false;
    if (!con_->Send(settings_request(), -1)) Lost();
  }

  // Connects again when it is time; the ms until the next try, -1 while
  // connected.
  int Reconnect() {
    if (!con_ && now_ms() >= next_connect_) {
      next_connect_ = now_ms() + kConnectEveryMs;
      const int fd = daemon_connect_try(0, nullptr);
      if (fd >= 0) {
        fprintf(stderr, "trov_fac: connected again\n");
        Connected(fd);
      }
    }
    if (con_) return -1;
    const u64 now = now_ms();
    return next_connect_ > now ? static_cast<int>(next_connect_ - now) : 0;
  }

  int fd() const { return con_ ? con_->fd() : -1; }
  // False once a first settings reply could not be applied.
  bool usable() const { return usable_; }

  // Reads what the scanner sent: settings and replies.
  void ReadConnection() {
    if (!con_->Fill()) {
      Lost();
      return;
    }
    std::string msg;
    while (con_ && con_->Next(&msg)) {
      const u32 type = word_at(msg, 1) & ~kFdFlag;
      if (type == kSettingsRequest) {
        Apply(msg);
      } else if (type == kScanRequest) {
        Replied(msg);
      }
    }
  }

  void ReadEvents() {
    alignas(fanotify_event_metadata) char data[8192];
    for (;;) {
      const ssize_t n = read(fan_, data, sizeof data);
      if (n <= 0) return;
      auto *event = reinterpret_cast<fanotify_event_metadata *>(data);
      ssize_t left = n;
      for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left))
        if (event->fd >= 0) Handle(*event);
    }
  }

  // Allows what waited too long (everything with all set); the time to the
  // next deadline in ms, -1 without pending events.
  int AllowOverdue(bool all) {
    const u64 now = now_ms();
    int wait = -1;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (all || it->second.deadline <= now) {
        Answer(it->second.fd, FAN_ALLOW);
        it = pending_.erase(it);
        continue;
      }
      const int left = static_cast<int>(it->second.deadline - now);
      if (wait < 0 || left < wait) wait = left;
      ++it;
    }
    return wait;
  }

 private:
  struct Pending {
    int fd;
    u64 deadline;
    std::string path;
  };

  // The scanner went away: nothing it was asked will be answered.
  void Lost() {
    fprintf(stderr, "trov_fac: the scanner's connection ended\n");
    con_.reset();
    ready_ = false;
    AllowOverdue(true);
  }

  // New settings: the marks follow a change of the events or directories.
  void Apply(const std::string &msg) {
    Settings next;
    if (!parse_settings(msg, &next)) return;
    const bool remark = !marked_ || next.opens != settings_.opens ||
                        next.executions != settings_.executions ||
                        next.include != settings_.include;
    settings_ = next;
    ready_ = true;
    if (!remark) return;
    if (marked_) fanotify_mark(fan_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    if (mark_directories(fan_, settings_) != 0 && !marked_) usable_ = false;
    marked_ = true;
  }

  void Replied(const std::string &msg) {
    auto found = pending_.find(word_at(msg, 2));
    if (found == pending_.end()) return;
    const bool infected = word_at(msg, 7) == kInfected;
    Answer(found->second.fd, infected ? FAN_DENY : FAN_ALLOW);
    fprintf(stderr, "trov_fac: %s %s\n", infected ? "denied" : "allowed",
            found->second.path.c_str());
    pending_.erase(found);
  }

  void Handle(const fanotify_event_metadata &event) {
    if (!(event.mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM))) {
      close(event.fd);
      return;
    }
    // Without a scanner that knows of this agent nothing can be checked.
    if (!ready_) {
      Answer(event.fd, FAN_ALLOW);
      return;
    }
    const std::string path = descriptor_path(event.fd);
    bool excluded = event.pid == settings_.scanner_pid;
    for (const std::string &dir : settings_.exclude) excluded = excluded || under(path, dir);
    if (excluded) {
      Answer(event.fd, FAN_ALLOW);
      return;
    }
    const u32 cookie = ++cookie_;
    const u32 flag = (event.mask & FAN_OPEN_EXEC_PERM) ? kExecuteEvent : kOpenEvent;
    const std::string msg =
        scan_request(cookie, flag, static_cast<u32>(event.pid), ++counter_, path);
    if (!con_->Send(msg, event.fd)) {
      Answer(event.fd, FAN_ALLOW);
      Lost();
      return;
    }
    pending_[cookie] = Pending{event.fd, now_ms() + kAnswerWithinMs, path};
  }

  void Answer(int fd, u32 response) {
    fanotify_response r{fd, response};
    if (write(fan_, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
      fprintf(stderr, "trov_fac: answer: %s\n", strerror(errno));
    close(fd);
  }

  int fan_;
  std::unique_ptr<Connection> con_;
  Settings settings_;
  bool ready_ = false;   // the settings of this connection arrived
  bool marked_ = false;  // marks were placed once
  bool usable_ = true;
  u64 next_connect_ = 0;  // no try before, at most one a second
  std::map<u32, Pending> pending_;
  u32 cookie_ = 0;
  u64 counter_ = 0;
};

}  // namespace

int main() {
  event_log_init_quiet();
  install_dirs *dirs = install_dirs_get(1, nullptr);
  if (!dirs) {
    fprintf(stderr, "trov_fac: no install directories\n");
    return 1;
  }
  const std::string daemon = std::string(dirs->slot[INSTALL_DIR_SBIN]) + "/trov_daemon";
  uu_daemon_filename = daemon.c_str();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int sig = signalfd(-1, &stop, SFD_CLOEXEC);

  const int sock = daemon_connect_try(10, nullptr);
  if (sock < 0) {
    fprintf(stderr, "trov_fac: cannot reach the daemon\n");
    return 1;
  }
  const int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) {
    fprintf(stderr, "trov_fac: fanotify_init: %s\n", strerror(errno));
    close(sock);
    return 3;
  }
  Agent agent(fan);
  agent.Connected(sock);
  int status = 0;
  while (status == 0) {
    const int connect_in = agent.Reconnect();
    const int overdue_in = agent.AllowOverdue(false);
    const int wait = connect_in < 0 ? overdue_in
                     : overdue_in < 0 ? connect_in
                                      : (connect_in < overdue_in ? connect_in : overdue_in);
    const int connection = agent.fd();
    pollfd fds[3] = {{sig, POLLIN, 0}, {fan, POLLIN, 0}, {connection, POLLIN, 0}};
    if (poll(fds, connection >= 0 ? 3 : 2, wait) < 0 && errno != EINTR) status = 1;
    if (fds[0].revents) break;
    if (connection >= 0 && fds[2].revents) agent.ReadConnection();
    if (!agent.usable()) status = 3;
    if (fds[1].revents) agent.ReadEvents();
  }
  agent.AllowOverdue(true);
  close(fan);
  return status;
}
