#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/dispatch/scanner_testing.h"

namespace {

using namespace scanner_testing;

constexpr uid_t kOtherUser = 65534;

// What a client of kind client_id running as uid gets for a ping.
Reply ping_as(const Scanner &scanner, uid_t uid, u32 client_id) {
  const std::string ping = frame({0, 1, 4, client_id, 0, 0});
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, scanner.Name().data(), scanner.Name().size());
  int out[2];
  if (pipe(out) != 0) abort();
  const pid_t child = fork();
  if (child == 0) {
    // The peer's credentials are taken at connect: the user changes first.
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) _exit(3);
    if (!write_all(fd, ping)) _exit(4);
    char area[4096];
    u32 size = 0;
    if (!read_exact(fd, reinterpret_cast<char *>(&size), 4) || size < 24 || size > sizeof area)
      _exit(5);
    memcpy(area, &size, 4);
    if (!read_exact(fd, area + 4, size - 4)) _exit(6);
    if (write(out[1], area, size) != static_cast<ssize_t>(size)) _exit(7);
    _exit(0);
  }
  close(out[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Reply reply = read_reply(out[0]);
  close(out[0]);
  return reply;
}

TEST(ClientIdentification, OwnUserAgentsOnlyFromRootOrTheConfiguredUser) {
  Scanner scanner(1, 0, 0);
  struct Case {
    uid_t uid;
    u32 client_id;
    bool refused;
  };
  const Case cases[] = {
      {kOtherUser, kScacheId, true},
      {kOtherUser, 0x2000700, true},   // zalg2
      {kOtherUser, 0x2000121, true},   // coordinator
      {0, kScacheId, false},
      {kOtherUser, kCliId, false},
  };
  for (const Case &c : cases) {
    const Reply reply = ping_as(scanner, c.uid, c.client_id);
    ASSERT_FALSE(reply.words.empty());
    if (!c.refused) {
      EXPECT_EQ(reply.words, (std::vector<u32>{24, 1, 4, 0, 0, 0})) << std::hex << c.client_id;
      continue;
    }
    EXPECT_EQ(reply.words[1], 1u);
    EXPECT_EQ(reply.words[5], 24u);
    EXPECT_EQ(error_record(reply).id, 0x15100005u) << std::hex << c.client_id;
  }
  EXPECT_EQ(count_events(0x151000C0, "scache"), 1);
}

}  // namespace
