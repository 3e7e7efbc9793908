// Syslog lines as the system logger receives them. A child process mounts a
// private /dev in a mount namespace of its own and listens on /dev/log
// there, so the machine's logger never sees these lines.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/event_log.h"

namespace {

// Runs the writes in a child with a private /dev/log and returns the lines
// the logger received, each without its timestamp part.
std::vector<std::string> syslog_lines(void (*writes)()) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0)
      _exit(2);
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(3);
    writes();
    char line[9000];
    ssize_t n;
    while ((n = recv(s, line, sizeof line, MSG_DONTWAIT)) > 0) {
      if (write(out[1], line, static_cast<size_t>(n)) != n || write(out[1], "", 1) != 1) _exit(4);
    }
    _exit(0);
  }
  close(out[1]);
  std::string all;
  char chunk[4096];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Lines read "<priority>Mmm dd hh:mm:ss ident[pid]: message".
std::string priority_of(const std::string &line) { return line.substr(0, line.find('>') + 1); }
std::string ident_of(const std::string &line) {
  const size_t start = line.find('>') + 1 + sizeof "Mmm dd hh:mm:ss";
  return line.substr(start, line.find('[', start) - start);
}

TEST(EventLogSyslog, IdentityFacilityAndPriority) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev";
  const std::vector<std::string> lines = syslog_lines([] {
    event_log_init();
    log_zorvs_s.stderr_enabled = 0;
    event_log_open_daemon("scache", EVENT_CLASS_ALL, nullptr);
    EventLogArg param("Param", "x");
    event_log_write(15, EVENT_CLASS_WARNING, 0x1510007F, &param);
    event_log_write(15, 0x880, 0x15100001);
    event_log_open_by_name(nullptr, "local1", "error", nullptr);
    event_log_printf(15, EVENT_CLASS_ERROR, nullptr, "plain text");
    event_log_printf(15, EVENT_CLASS_INFO, nullptr, "masked out");
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(priority_of(lines[0]), "<28>");  // daemon | warning
  EXPECT_EQ(ident_of(lines[0]), "trov_scache");
  EXPECT_NE(lines[0].find("]: warning["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("]: 0x1510007F\nx\n"), std::string::npos) << lines[0];
  EXPECT_EQ(priority_of(lines[1]), "<28>");  // debug_kext decides: warning
  EXPECT_NE(lines[1].find("]: unknown["), std::string::npos) << lines[1];
  EXPECT_EQ(priority_of(lines[2]), "<139>");  // local1 | err
  EXPECT_EQ(ident_of(lines[2]), "trov");
  EXPECT_NE(lines[2].find("]: plain text"), std::string::npos) << lines[2];
}

}  // namespace
