// The system-information lines against uname and /proc, the support file,
// and the logged-in user from real login-record files.
#include "daemon/core/system_info.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/utsname.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/core_requests.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/services/result_names.h"
#include "daemon/update/update_lock.h"
#include "platform/install_type.h"
#include "platform/qor_file_testutil.h"
#include "platform/sysinfo.h"

namespace {

// Rebuilds the expected lines from uname and the platform helpers and compares them with what
// sysinfo_append_text() gives; that output is then the reference for the support file and for the
// message 40 reply. Tests of the texts call sysinfo_refresh() first, since it computes what the
// readers return. Request handlers are called directly, and a HandlerClient receives their
// replies. Logged-in users come from binary utmpx files written here, and event arguments are
// compared through the bytes of the records built from them.
std::string text_lines() {
  buffer *buf = BufferNew(64);
  EXPECT_EQ(sysinfo_append_text(buf), buf);
  std::string text(BufferData(buf), BufferLength(buf));
  BufferFree(buf);
  return text;
}

// Takes ownership of a malloc'd text. NULL becomes "", which is also what a failed source leaves
// in the texts.
std::string owned(char *text) {
  std::string copy = text ? text : "";
  free(text);
  return copy;
}

TEST(SystemInfo, LinesFollowUnameAndProc) {
  sysinfo_refresh();
  utsname name;
  ASSERT_EQ(uname(&name), 0);
  const std::string memory = owned(mem_total_text());
  struct_list *cpus = cpu_list_get();
  // Only the first entry is compared; it is copied into a string before the list is freed, and an
  // empty list gives "".
  const std::string processor =
      ListFirst(cpus) ? static_cast<const char *>(ListItemData(ListFirst(cpus))) : "";
  ListFree(cpus);

  // "distribution" carries the kernel release and "kernel" the version string. The bitness is a
  // substring test: "x86_64" and "aarch64" give 64-bit, "i686" gives 32-bit.
  const std::string expected =
      std::string("system = ") + name.sysname + "\n" + "distribution = " + name.release + "\n" +
      "architecture = " + (strstr(name.machine, "64") ? "64-bit" : "32-bit") + "\n" +
      "kernel = " + name.version + "\n" + "processor = " + processor + "\n" + "memory = " + memory +
      "\n" + "server = NO\n";
  EXPECT_EQ(text_lines(), expected);
}

TEST(SystemInfo, WritesTheLinesToAFile) {
  sysinfo_refresh();
  file_test::TempDir dir;
  // The file exists beforehand, so appending to it would keep this text in front and fail the
  // comparison.
  file_test::write_file(dir / "sysinfo.txt", "older and longer content than the lines.....\n");
  ASSERT_EQ(sysinfo_write_file((dir / "sysinfo.txt").c_str()), 0);
  EXPECT_EQ(file_test::read_file(dir / "sysinfo.txt"), text_lines());
  EXPECT_EQ(sysinfo_write_file((dir / "missing/sysinfo.txt").c_str()), -1);
}

struct LoginRecord {
  short type;
  const char *user;
};

// Writes the records back to back as raw utmpx structures; no records give an empty file. The user
// pointers are only borrowed.
void write_records(const std::string &path, const std::vector<LoginRecord> &records) {
  std::string data;
  for (const LoginRecord &r : records) {
    utmpx entry;
    memset(&entry, 0, sizeof entry);
    entry.ut_type = r.type;
    // The bytes so far divided by the record size are the record's index, so pids run 100, 101,
    // 102 and one user's two logins differ in pid.
    entry.ut_pid = 100 + static_cast<pid_t>(data.size() / sizeof entry);
    // A name as long as the field is stored without a terminating NUL, so a reader has to stop at
    // the field's size.
    strncpy(entry.ut_user, r.user, sizeof entry.ut_user);
    data.append(reinterpret_cast<const char *>(&entry), sizeof entry);
  }
  file_test::write_file(path, data);
}

TEST(LoggedInUser, FromLoginRecords) {
  const std::string full_name(sizeof(utmpx::ut_user), 'u');
  // size is the buffer length told to the function and must not exceed the 64 bytes of buf. With
  // size 5, "alexandra" keeps four characters and the NUL: "alex".
  struct Case {
    const char *what;
    std::vector<LoginRecord> records;
    size_t size;
    bool found;
    std::string name;
  } cases[] = {
      {"nobody", {}, 64, false, ""},
      {"only other record types",
       {{LOGIN_PROCESS, "alice"}, {DEAD_PROCESS, "bob"}, {BOOT_TIME, "reboot"}},
       64,
       false,
       ""},
      {"one user", {{BOOT_TIME, "reboot"}, {USER_PROCESS, "alice"}}, 64, true, "alice"},
      {"the same user twice",
       {{USER_PROCESS, "alice"}, {USER_PROCESS, "alice"}},
       64,
       true,
       "alice"},
      {"two users",
       {{USER_PROCESS, "alice"}, {DEAD_PROCESS, "x"}, {USER_PROCESS, "bob"}},
       64,
       true,
       "Multiple users"},
      {"a name longer than the buffer", {{USER_PROCESS, "alexandra"}}, 5, true, "alex"},
      {"a name filling the record's field",
       {{USER_PROCESS, full_name.c_str()}},
       64,
       true,
       full_name},
  };
  file_test::TempDir dir;
  for (const Case &c : cases) {
    write_records(dir / "utmp", c.records);
    char buf[64];
    // Filled with non-zero bytes so that the expected "" shows the function wrote the terminator
    // itself.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(logged_in_user_name_from((dir / "utmp").c_str(), buf, c.size), c.found) << c.what;
    EXPECT_EQ(std::string(buf), c.name) << c.what;
  }

  // A file that cannot be opened counts as nobody logged in, and the old content must still be
  // cleared.
  char buf[16] = "stale";
  EXPECT_FALSE(logged_in_user_name_from((dir / "absent").c_str(), buf, sizeof buf));
  EXPECT_STREQ(buf, "");
}

TEST(SystemInfoRequest, AnswersWithTheSevenTextsInOrder) {
  sysinfo_refresh();
  core_requests_testing::HandlerClient client;
  const auto request = core_requests_testing::message({0, 40, 91, 0x200010F, 0, 0});
  sysinfo_request(client.con(), core_requests_testing::header_of(request));
  const std::vector<u8> reply = client.Receive();
  ASSERT_GE(reply.size(), 52u);
  EXPECT_EQ(core_requests_testing::words(reply, 1, 5), std::vector<u32>({40, 91, 0, 0, 0}));
  const char *const labels[] = {"system",    "distribution", "architecture", "kernel",
                                "processor", "memory",       "server"};
  std::string lines;
  // The texts start right after the 13 header words, 13 * 4 = 52. Each takes its length plus a
  // NUL: after "Linux" at 52 the next offset is 52 + 5 + 1 = 58.
  u32 expected_offset = 52;
  for (unsigned i = 0; i < 7; ++i) {
    const u32 offset = core_requests_testing::word(reply, 6 + i);
    const std::string text = core_requests_testing::text_at(reply, offset);
    EXPECT_EQ(offset, expected_offset) << labels[i];
    expected_offset += static_cast<u32>(text.size()) + 1;
    lines += std::string(labels[i]) + " = " + text + "\n";
  }
  // The reply ends with the last text's NUL, without padding.
  EXPECT_EQ(reply.size(), expected_offset);
  EXPECT_EQ(lines, text_lines());
  EXPECT_EQ(core_requests_testing::text_at(reply, core_requests_testing::word(reply, 12)), "NO");
}

TEST(VersionCheckRequest, AnsweredOnlyWhenTheInstallationOffersIt) {
  install_type *const saved = zorvs_itype;
  // A copy, so switching the flag leaves the default record unchanged.
  install_type record = *itype_default_record();
  core_requests_testing::HandlerClient client;
  const auto ask = [&](u32 handle) {
    const auto request = core_requests_testing::message({0, 42, handle, 0x200010F, 0, 0});
    version_check_request_handler(client.con(), core_requests_testing::header_of(request));
  };
  zorvs_itype = nullptr;
  ask(1);
  record.version_check_enabled = false;
  zorvs_itype = &record;
  ask(2);
  // Covers both requests above: no installation record and a disabled check are each met with
  // silence, not an error reply.
  client.ExpectNothingSent(3);

  // The check itself fails here (no version service): the bare header.
  record.version_check_enabled = true;
  ask(4);
  // The global points at the local record until here; leaving it so would give later tests a
  // dangling pointer.
  zorvs_itype = saved;
  const std::vector<u8> reply = client.Receive();
  EXPECT_EQ(reply.size(), 52u);
  EXPECT_EQ(core_requests_testing::words(reply, 0, 13),
            std::vector<u32>({52, 42, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Holds the other inputs fixed, so comparing two results compares the arguments as they are
// encoded: name, kind and value.
std::vector<u8> record_of(const EventLogArgBase &arg) {
  buffer *record = event_log_build_record(1, 1, 0x15100001, &arg);
  std::vector<u8> bytes(BufferData(record), BufferData(record) + BufferLength(record));
  BufferFree(record);
  return bytes;
}

TEST(EventLogArgs, UpdateAndResolverErrorsBecomeTheirMessages) {
  // The expected side uses a plain EventLogArg with the message's event code, so the derived class
  // may only translate the code and must add nothing to the record.
  const struct {
    u32 update_error;
    u32 message;
  } updates[] = {{0x6011, 0x0E00000E}, {0x7002, 0x0E00005B}, {0x7FFF, 0x0E00004C}};
  for (const auto &u : updates)
    EXPECT_EQ(record_of(EventLogArgUpdError("Reason", u.update_error)),
              record_of(EventLogArg("Reason", EventCode{u.message})))
        << std::hex << u.update_error;
  // The EAI_ constants are named because their values differ between platforms.
  const struct {
    int gai_error;
    u32 message;
  } resolver[] = {{EAI_NONAME, 0x1510011A}, {EAI_AGAIN, 0x14100010}, {EAI_MEMORY, 0x14100002}};
  for (const auto &r : resolver)
    EXPECT_EQ(record_of(EventLogArgGaiError("Reason", r.gai_error)),
              record_of(EventLogArg("Reason", EventCode{r.message})))
        << r.gai_error;
}

}  // namespace
