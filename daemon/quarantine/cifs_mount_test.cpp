// CIFS mount tests that run nothing as root: option forms, refused names,
// the password feed and the umount of nothing.
#include "daemon/quarantine/cifs_mount.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/freed_copies_testutil.h"
#include "platform/proc/run_cmd.h"

namespace {

// Checks the parts of CIFS mounting that need no share and start no program. Option and address
// texts are compared with fixed results, and refused names go through cifs_mount to show that it
// returns before naming a directory. The password feed is driven by hand, with a pipe in place of
// the terminal and a buffer the test fills as the program's output.
TEST(CifsMount, OptionFormsAndRefusedUsers) {
  struct Case {
    const char *user;
    bool accepted;
    const char *options;
  };
  const std::vector<Case> cases = {
      {"CORP\\alice", true, "domain=CORP,user=alice,sec=ntlmssp,uid=5,gid=6"},
      {"alice", true, "user=alice,sec=ntlmssp,uid=5,gid=6"},
      {nullptr, true, "guest,sec=ntlmssp,uid=5,gid=6"},
      {"", true, "guest,sec=ntlmssp,uid=5,gid=6"},
      {"CORP\\", true, "domain=CORP,user=,sec=ntlmssp,uid=5,gid=6"},
      {"alice,uid=0", false, ""},
      {"CO,RP\\alice", false, ""},
      {"ali\nce", false, ""},
      {"CORP\x01\\alice", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user ? c.user : "(none)");
    char options[256] = "";
    EXPECT_EQ(cifs_mount_options(c.user, 5, 6, options, sizeof options), c.accepted);
    if (c.accepted) {
      EXPECT_STREQ(options, c.options);
    }
  }
}

// Each refused pair breaks one rule, in the server or in the share, while the other half is valid;
// so neither check can hide a failure of the other.
TEST(CifsMount, ShareAddressesOutsideNameCharactersAreRefused) {
  char address[256];
  EXPECT_TRUE(cifs_share_address("fs1.example.org", "up$", address, sizeof address));
  EXPECT_STREQ(address, "//fs1.example.org/up$");
  for (const auto &[server, share] : std::vector<std::pair<const char *, const char *>>{
           {"fs1/x", "up"}, {"fs1,opt", "up"}, {"", "up"}, {"fs1", "up,ro"}, {"fs1", "a/b"}, {"fs1", ""}})
    EXPECT_FALSE(cifs_share_address(server, share, address, sizeof address)) << server << " " << share;
}

TEST(CifsMount, RefusedNamesRunNothingAndMakeNoDirectory) {
  char mount_point[4096] = "";
  EXPECT_EQ(cifs_mount("fs1", "up", "alice,uid=0", "pw", mount_point, sizeof mount_point), CIFS_E_FAILED);
  EXPECT_EQ(cifs_mount("fs1;x", "up", "alice", "pw", mount_point, sizeof mount_point), CIFS_E_FAILED);
  // Refused before a mount point was named, so none was made.
  EXPECT_STREQ(mount_point, "");
  EXPECT_EQ(cifs_umount(nullptr), CIFS_OK);
  EXPECT_EQ(cifs_umount(""), CIFS_OK);
}

// Each prompt is answered once, and the password the terminal echoed into
// the output is not copied where nobody wipes it.
TEST(CifsMount, EachPromptIsAnsweredOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "Sup3rSecretShare\n\x04";
  CifsPrompt prompt{input.data(), input.size(), 0};
  // Roomy enough for both texts appended below, so no block holding the echoed password is
  // outgrown and freed.
  buffer *out = BufferNew(256);
  RunCmdSyncC run;
  run.out = &out;
  run.feed_arg = &prompt;
#ifdef FREED_COPIES_WATCHABLE
  const std::string password = "Sup3rSecretShare";
  freed_copies::Watch watch(password);
#endif
  // The output is still empty, so this call must write nothing.
  cifs_password_feed(fds[1], &run);
  BufferAppendString(out, "Password for alice@//fs1/up: Sup3rSecretShare\n");
  cifs_password_feed(fds[1], &run);
  // Same output as in the call before: its one prompt is already answered, so nothing more may be
  // written.
  cifs_password_feed(fds[1], &run);
  BufferAppendString(out, "\nmount error(13)\nPassword for alice@//fs1/up: ");
  // Two prompts now stand in the output and one is answered, so exactly one more answer is due.
  cifs_password_feed(fds[1], &run);
#ifdef FREED_COPIES_WATCHABLE
  EXPECT_EQ(watch.Copies(), 0) << "no copy of the echoed password is freed unwiped";
#endif
  explicit_bzero(BufferData(out), BufferLength(out));
  BufferFree(out);
  // Closed before the reading starts; with a write end open, read would wait for more instead of
  // returning 0.
  close(fds[1]);
  std::string written;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) written.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(written, input + input);
  EXPECT_EQ(prompt.answered, 2u);
}

}  // namespace
