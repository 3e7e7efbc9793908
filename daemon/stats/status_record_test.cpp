// The status file in a temporary data directory: which contents load, the
// version-1 conversion, saving only what changed and retrying after a
// failure, the boot check on injected clocks, the setters and getters, and
// the detection-data age class.
#include "daemon/stats/status_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "daemon/stats/reports.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_time.h"

namespace {

using file_test::TempDir;

constexpr u8 kScramble = 0x5A;

// XOR with the same byte undoes itself, so this one function both encodes content for Load and
// decodes what Saved reads back.
std::string scrambled(std::string bytes) {
  for (char &c : bytes) c = static_cast<char>(c ^ kScramble);
  return bytes;
}

// Overwrites four bytes in host byte order and never grows the string, so at + 4 must not pass its
// end.
void put_word(std::string &bytes, size_t at, u32 v) { memcpy(&bytes[at], &v, sizeof v); }
// Copies the terminating NUL as well, so strlen(text) + 1 bytes must fit from at onwards.
void put_text(std::string &bytes, size_t at, const char *text) {
  memcpy(&bytes[at], text, strlen(text) + 1);
}

// Boot clocks: wall minus monotonic is the boot time they report.
i64 wall_now = 0;
i64 monotonic_now = 0;
// Only the monotonic clock reports this failure; test_wall succeeds regardless. All three values
// outlive a test, so a case has to set each of them before it passes kTestClocks.
bool clocks_fail = false;
bool test_monotonic(i64 *s) {
  *s = monotonic_now;
  return !clocks_fail;
}
bool test_wall(i64 *s) {
  *s = wall_now;
  return true;
}
constexpr StatusBootClocks kTestClocks{test_monotonic, test_wall};

class StatusRecord : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/status.dat"; }
  // Replaces the file and then initialises again, which is how a test swaps the process-wide
  // record for given content. The 0 and the missing clocks leave the boot check out; the boot test
  // passes 1 and kTestClocks instead.
  void Load(const std::string &content) {
    file_test::write_file(Path(), scrambled(content));
    status_init_at(Path().c_str(), 0, nullptr);
  }
  std::string Saved() const { return scrambled(file_test::read_file(Path())); }

  TempDir dir_;
};

// Version 1 comes in two lengths, and the shorter one lacks the last word. Version 2 has one more
// word at offset 5128, so what lay at 5200 is expected at 5204, and 5796 bytes become 5800.
TEST_F(StatusRecord, Version1FilesConvertFieldByField) {
  for (size_t size : {size_t{5796}, size_t{5792}}) {
    SCOPED_TRACE(size);
    std::string v1(size, '\0');
    put_word(v1, 0, 1);
    put_word(v1, 12, 4);
    put_text(v1, 20, "agent");
    put_word(v1, 3776, 1);
    put_word(v1, 3784, 777);
    put_text(v1, 3788, "update.example");
    // The two markers sit on either side of the inserted word: the one at 5000 must keep its
    // offset, the one at 5200 must move.
    v1[5000] = 'r';
    v1[5200] = 's';
    put_word(v1, 5276, 1);
    put_text(v1, 5280, "/logs/quick.dat");
    put_text(v1, 5536, "/logs/full.dat");
    // In the 5792-byte form this offset is already the end of the string, so there is no word to
    // write, and devctl_configured must come out as 0.
    if (size == 5796) put_word(v1, 5792, 1);
    Load(v1);
    const status_record r = status_snapshot();
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.failed_update_count, 4u);
    EXPECT_STREQ(r.update_user, "agent");
    EXPECT_EQ(r.rtp_state, 1u);
    EXPECT_EQ(r.boot_time, 777u);
    EXPECT_STREQ(r.update_server, "update.example");
    EXPECT_EQ(r.reserved2[5000 - 4044], 'r');
    // The inserted word stays 0; the reserved bytes above it move up by 4.
    EXPECT_EQ(r.reserved2[5128 - 4044], 0);
    EXPECT_EQ(r.reserved2[5204 - 4044], 's');
    EXPECT_EQ(r.first_status_reported, 1u);
    EXPECT_STREQ(r.last_quick_scan_log, "/logs/quick.dat");
    EXPECT_STREQ(r.last_full_scan_log, "/logs/full.dat");
    EXPECT_EQ(r.devctl_configured, size == 5796 ? 1u : 0u);
  }
}

// Size and version must fit together: 5800 bytes are right for version 2 but not for version 1,
// and 5796 bytes are right for version 1 but not for version 2.
TEST_F(StatusRecord, UnrecognisedContentLeavesTheFreshRecord) {
  struct Case {
    const char *what;
    size_t size;
    u32 version;
  } cases[] = {{"5800 bytes of version 1", 5800, 1}, {"5796 bytes of version 2", 5796, 2},
               {"5800 bytes of version 3", 5800, 3}, {"short", 100, 2},
               {"long", 9000, 2},                    {"empty", 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes(c.size, '\0');
    // The empty case has no room for a version word.
    if (c.size >= 4) put_word(bytes, 0, c.version);
    // Sets the realtime state in the file, so content that was accepted by mistake would show up
    // as rtp_state 1 below.
    if (c.size > 3800) put_word(bytes, 3776, 1);
    Load(bytes);
    const status_record r = status_snapshot();
    EXPECT_EQ(r.version, 2u);
    EXPECT_EQ(r.rtp_state, 0u);
    // A clean record also means that a save right after loading would not replace the unrecognised
    // file.
    EXPECT_FALSE(status_is_dirty());
  }
}

TEST_F(StatusRecord, Version2LoadsAsItIs) {
  std::string v2(5800, '\0');
  put_word(v2, 0, 2);
  // The last word of the 5800 bytes is the devctl flag; in version 1 it stood four bytes lower, at
  // 5792.
  put_word(v2, 5796, 1);
  put_text(v2, 3788, "server");
  Load(v2);
  EXPECT_EQ(status_snapshot().devctl_configured, 1u);
  EXPECT_STREQ(status_snapshot().update_server, "server");
}

TEST_F(StatusRecord, SavesOnlyWhenChangedAtMode0600) {
  status_init_at(Path().c_str(), 0, nullptr);
  // A fresh record counts as unchanged, so this save must not even create the file.
  status_save();
  EXPECT_FALSE(file_test::exists(Path()));
  callback_engine_download_server("mirror.example");
  EXPECT_TRUE(status_is_dirty());
  status_save();
  EXPECT_FALSE(status_is_dirty());
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries beside the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 5800);
  // The content is kept here because the file is deleted next and written again from this copy at
  // the end.
  const std::string saved = Saved();
  EXPECT_STREQ(saved.c_str() + 3788, "mirror.example");
  // An unchanged record is not written again.
  unlink(Path().c_str());
  status_save();
  EXPECT_FALSE(file_test::exists(Path()));
  // What was saved loads back.
  file_test::write_file(Path(), scrambled(saved));
  status_init_at(Path().c_str(), 0, nullptr);
  EXPECT_STREQ(status_snapshot().update_server, "mirror.example");
}

// The missing directory makes the first save fail. The record has to stay dirty, so that the
// second save succeeds once the directory exists, with no setter called in between.
TEST_F(StatusRecord, AFailedSaveIsRetried) {
  const std::string dir = dir_.path() + "/later";
  const std::string path = dir + "/status.dat";
  status_init_at(path.c_str(), 0, nullptr);
  status_set_devctl_flag(1);
  status_save();
  EXPECT_TRUE(status_is_dirty());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  status_save();
  EXPECT_FALSE(status_is_dirty());
  EXPECT_EQ(file_test::read_file(path).size(), 5800u);
}

// Each case starts with a restart pending and a stored boot time of 5000. The clocks then give
// 10000 - 5000 = 5000, 10005 - 5000 = 5005, 20000 - 100 = 19900 and 4000 - 1000 = 3000. Only 19900
// is later by more than the 5 second tolerance. The failing case reuses those same clock values,
// so only the failure can keep its record unchanged.
TEST_F(StatusRecord, BootCheckClearsRestartPendingOnlyAfterARestart) {
  struct Case {
    const char *what;
    i64 wall, monotonic;
    bool clocks_fail;
    u32 restart_pending;
    u32 boot_time;
    bool dirty;
  } cases[] = {
      {"same boot", 10'000, 5'000, false, 1, 5'000, false},
      {"within 5 seconds", 10'005, 5'000, false, 1, 5'000, false},
      {"booted later", 20'000, 100, false, 0, 19'900, true},
      {"clock before the stored boot", 4'000, 1'000, false, 1, 5'000, false},
      {"failing clock", 20'000, 100, true, 1, 5'000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string v2(5800, '\0');
    put_word(v2, 0, 2);
    put_word(v2, 3780, 1);
    put_word(v2, 3784, 5'000);
    // Load is not used here because it passes no clocks.
    file_test::write_file(Path(), scrambled(v2));
    wall_now = c.wall;
    monotonic_now = c.monotonic;
    clocks_fail = c.clocks_fail;
    status_init_at(Path().c_str(), 1, &kTestClocks);
    EXPECT_EQ(status_snapshot().restart_pending, c.restart_pending);
    EXPECT_EQ(status_snapshot().boot_time, c.boot_time);
    EXPECT_EQ(status_is_dirty(), c.dirty);
  }
}

TEST_F(StatusRecord, SettersAndGetters) {
  status_init_at(Path().c_str(), 0, nullptr);
  // With no earlier update time in the record, even the unforced call stores the current time.
  status_set_update_done(0);
  const u64 first = status_get_last_update();
  EXPECT_GT(first, 0u);
  status_count_update_attempt();
  status_count_update_attempt();
  EXPECT_EQ(status_snapshot().failed_update_count, 2u);

  // Only the low byte decides in these two calls: 0x100 gives 0 and 0x201 gives 1.
  status_set_restart_pending(0x100);
  EXPECT_EQ(status_snapshot().restart_pending, 0u);
  status_set_restart_pending(0x201);
  EXPECT_EQ(status_snapshot().restart_pending, 1u);

  status_set_rtp_state(1);
  EXPECT_EQ(status_snapshot().rtp_state, 1u);
  // The save clears the dirty mark, so the next checks show that setting a value the record
  // already holds does not raise it again.
  status_save();
  status_set_rtp_state(1);
  EXPECT_FALSE(status_is_dirty());
  // The low byte of 0x100 is 0, which the flag already is, so nothing changes.
  status_set_devctl_flag(0x100);
  EXPECT_FALSE(status_is_dirty());

  // The result tells whether the credentials changed: 1 the first time, 0 for the same pair again.
  EXPECT_EQ(status_set_update_credentials("user", "secret"), 1);
  status_save();
  EXPECT_EQ(status_set_update_credentials("user", "secret"), 0);
  EXPECT_FALSE(status_is_dirty());
  // The 40 characters are cut to 31. The buffer below has room for 64, so the limit comes from the
  // record and not from the getter.
  EXPECT_EQ(status_set_update_credentials("user", std::string(40, 'p').c_str()), 1);
  char user[8];
  char password[64];
  status_get_update_credentials(user, sizeof user, password, sizeof password);
  EXPECT_STREQ(user, "user");
  EXPECT_EQ(std::string(password), std::string(31, 'p'));
}

TEST_F(StatusRecord, UpdateDoneKeepsAnEarlierTimeUnlessForced) {
  std::string v2(5800, '\0');
  put_word(v2, 0, 2);
  // Offset 4 holds the time of the last update and offset 12 the count of failed attempts. The
  // unforced call keeps the time but still clears the count.
  put_word(v2, 4, 1000);
  put_word(v2, 12, 3);
  Load(v2);
  status_set_update_done(0);
  EXPECT_EQ(status_get_last_update(), 1000u);
  EXPECT_EQ(status_snapshot().failed_update_count, 0u);
  status_set_update_done(1);
  // The clock is read after the call, so it may already be ahead of the stored time; 5 seconds
  // allow for that.
  EXPECT_GE(status_get_last_update(), static_cast<u64>(qor_time()) - 5);
}

TEST_F(StatusRecord, AScanLogThatIsGoneEmptiesThePath) {
  status_init_at(Path().c_str(), 0, nullptr);
  const std::string log = dir_.path() + "/ndl1.dat";
  file_test::write_file(log, "x");
  status_set_last_quick_scan_log(log.c_str());
  status_set_last_full_scan_log(nullptr);
  // Saved first, so that a dirty mark seen later could only come from the getters.
  status_save();
  char buf[256];
  EXPECT_EQ(std::string(status_get_last_quick_scan_log(buf, sizeof buf)), log);
  EXPECT_STREQ(status_get_last_full_scan_log(buf, sizeof buf), "");
  // From here on the getter finds no file; it returns an empty text and also clears the path in
  // the record.
  unlink(log.c_str());
  EXPECT_STREQ(status_get_last_quick_scan_log(buf, sizeof buf), "");
  EXPECT_STREQ(status_snapshot().last_quick_scan_log, "");
  // Emptied in memory only: the file keeps the old path.
  EXPECT_FALSE(status_is_dirty());
  EXPECT_EQ(status_scan_log_time(status_get_last_quick_scan_log), 0u);
}

// Gives 2, a state none of the cases without an engine verdict expects, so a 2 proves that the
// verdict was used.
bool verdict_two(i64, u32, u32 *state) {
  *state = 2;
  return true;
}
bool verdict_fails(i64, u32, u32 *) { return false; }

TEST(StatusVdbAge, TableOfAgesAndPolicies) {
  const VdbAgePolicy week{0, 7};
  const VdbAgePolicy zero{0, 0};
  const VdbAgePolicy engine{1, 7};
  // A limit whose seconds pass 32 bits (49 711 days and more).
  const VdbAgePolicy wide{0, 60000};
  // The limit itself is already too old: 7 days are 604800 seconds, so 604799 gives 1 and 604800
  // gives 3. For the wide policy, 60000 days are 5184000000 seconds, which cut to 32 bits would be
  // 889032704, about 10289 days. An age of 20000 days would then wrongly give 3, which is why that
  // case exists.
  const i64 day = 86400;
  struct Case {
    const char *what;
    i64 age;
    const VdbAgePolicy *policy;
    VdbAgeVerdict verdict;
    u32 state;
  } cases[] = {
      {"no update settings", 0, nullptr, nullptr, 0},
      {"never updated", static_cast<i64>(qor_time()), &week, nullptr, 3},
      {"a day old", day, &week, nullptr, 1},
      {"just under the limit", 7 * day - 1, &week, nullptr, 1},
      {"at the limit", 7 * day, &week, nullptr, 3},
      {"update time in the future", -day, &week, nullptr, 1},
      {"2^32 seconds", i64{1} << 32, &week, nullptr, 3},
      {"20 000 days old under a limit past 2^32 seconds", 20000 * day, &wide, nullptr, 1},
      {"at a limit past 2^32 seconds", 60000 * day, &wide, nullptr, 3},
      {"maximum age 0, now", 0, &zero, nullptr, 3},
      {"maximum age 0, past", day, &zero, nullptr, 3},
      {"engine verdict", day, &engine, verdict_two, 2},
      {"engine fails", day, &engine, verdict_fails, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(status_vdb_age_state_for(c.age, 0, c.policy, c.verdict), c.state);
  }
}

}  // namespace
