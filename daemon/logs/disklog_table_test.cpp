// The disk-log table over the in-memory engine and a private install root:
// which logs the install type and runtime flags create, PASS_LOG records
// reaching the device-control log (who may send them is the dispatcher's
// request table's rule), the retention run
// with a given now, scan-log creation and the registry, and concurrent
// appends from several writers.
#include "daemon/logs/disklog_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_announce.h"
#include "daemon/logs/disklog_testutil.h"
#include "ipc/config_rpc.h"
#include "platform/install_testutil.h"
#include "platform/qor_time.h"

namespace {

namespace fs = std::filesystem;

// The install root is the process's first: another suite may have set it.
const std::string &data_dir() {
  // Both statics are built on the first call and last for the process. The root object has no
  // owner that deletes it. install_dirs_get takes the private root first, because disklog_data_dir
  // is asked for the directory right after; a root that cannot be set aborts the run, so that
  // SetUp does not empty some other directory.
  static install_test::InstallRoot *root = new install_test::InstallRoot();
  static const std::string dir = [] {
    if (!install_dirs_get(1, root->root().c_str())) abort();
    const std::string made = disklog_data_dir();
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

std::string data_file(const char *name) { return data_dir() + "/" + name; }

// The values of the live records of a store file, in file order.
std::vector<std::string> bodies_of(const std::string &path) {
  // A store that cannot be opened gives the same empty list as a store without live records, so a
  // test that expects emptiness should first show that the file had records.
  std::vector<std::string> bodies;
  auto store = disklog_test::open_store(path, 0);
  if (!store) return bodies;
  for (;;) {
    char body[256];
    // size goes in as the room in body and comes back as the record's length, so it is set again
    // on every turn; otherwise a short record would shrink the room for the next one.
    u32 size = sizeof body;
    u32 kind = 0, value = 0;
    u8 deleted = 0;
    if (disklog_store_read_next(store.get(), &kind, body, &size, nullptr, &value, &deleted) != 0)
      break;
    if (!deleted) bodies.emplace_back(body, size);
  }
  return bodies;
}

// The fixture swaps two process-wide things, the install type and the in-memory engine, so its
// tests depend on SetUp and TearDown running in pairs. Tests that loop over cases call both by
// hand for each row, inside the pair that gtest runs itself.
class DisklogTable : public testing::Test {
 protected:
  // Emptying the directory makes record values start at 0 and scan-log numbers at the first free
  // one. The install type is copied so that Start can change its fields without touching the
  // shared record.
  void SetUp() override {
    for (const auto &entry : fs::directory_iterator(data_dir())) fs::remove_all(entry.path());
    saved_itype_ = zorvs_itype;
    record_ = *itype_record_by_type(ITYPE_TROV);
  }
  // Releases in the reverse order of Start: the table, the runtime flags, then the RPC side. After
  // a looping test this runs once more with nothing attached, so the releases have to accept that.
  // Restoring zorvs_itype matters because it points into this fixture, which gtest destroys after
  // each test.
  void TearDown() override {
    ce_disklogs_release();
    ce_runtime_release();
    rpc_api_destroy();
    zorvs_itype = saved_itype_;
  }
  // Builds the table with the scanner offered or not, the runtime flags
  // given as a JSON object of features and the retention settings.
  void Start(bool scanner, const std::string &features,
             const std::string &disklogs = R"({"lifetime_enabled": false, "lifetime": 0,
                 "optimize_enabled": false, "optimize_percent": 0, "max_last": 100})") {
    record_.scanner_enabled = scanner;
    // Held at false so that scanner_enabled alone decides whether the scanner's logs are expected.
    record_.sva_enabled = false;
    zorvs_itype = &record_;
    // Both arguments are pasted in as raw JSON. A malformed one makes json_loads return null, and
    // with a null error pointer nothing says why.
    const std::string doc = R"({"daemon": {"settings": {"disklogs": )" + disklogs +
                            R"(}}, "runtime": {"settings": {"features": )" + features + "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    // The runtime flags are attached before the table, since they decide which optional logs it
    // creates.
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
  }

  // Start points zorvs_itype here, so it must stay alive until TearDown has put the saved pointer
  // back.
  install_type record_{};
  install_type *saved_itype_ = nullptr;
};

TEST_F(DisklogTable, InstallTypeAndFlagsChooseTheLogs) {
  // files is what lies in the data directory right after Start, slots what the table then answers
  // for. They differ for slot 3: with the scanner on it is present but has no file yet, as each
  // scan makes its own. The antispam row also shows that a flag given as the number 1 counts as
  // enabled.
  const struct {
    bool scanner;
    const char *features;
    std::set<std::string> files;
    std::vector<int> slots;
  } cases[] = {
      {false, "{}", {"eventlog.dat"}, {2}},
      {true, "{}", {"eventlog.dat", "threatlog.dat"}, {1, 2, 3}},
      {true,
       R"({"devctl": {"enabled": true}, "antispam": {"enabled": 1},
           "webctl": {"enabled": false}})",
       {"eventlog.dat", "threatlog.dat", "devctllog.dat", "antispamlog.dat"},
       {1, 2, 3, 5, 9}},
      {false,
       R"({"parctl": {"enabled": true}, "webctl": {"enabled": true},
           "web_protection": {"enabled": true}})",
       {"eventlog.dat", "parentlog.dat", "webctllog.dat", "urllog.dat"},
       {2, 8, 10, 11}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.features);
    // Clears the logs of the previous row; a file left over from it would be counted among this
    // row's files.
    SetUp();
    Start(c.scanner, c.features);
    std::set<std::string> files;
    for (const auto &entry : fs::directory_iterator(data_dir()))
      files.insert(entry.path().filename());
    EXPECT_EQ(files, c.files);
    std::vector<int> slots;
    // Runs two slots past the table's 20, so 20 and 21 must give null and not read beyond its end.
    for (int slot = 0; slot < DISKLOG_TABLE_SLOTS + 2; slot++)
      if (disklog_table_get(slot)) slots.push_back(slot);
    EXPECT_EQ(slots, c.slots);
    TearDown();
  }
}

TEST_F(DisklogTable, WritesReachTheirSlotAndEmptySlotsDropThem) {
  Start(true, "{}");
  disklog_write(DISKLOG_SLOT_EVENTS, "event-0", 7);
  disklog_write(DISKLOG_SLOT_THREATS, "threat-0", 8);
  disklog_write(DISKLOG_SLOT_EVENTS, "event-1", 7);
  // 0, 4, 9 and 19 lie inside the table but have no log in this setup, 20 is the first slot
  // outside it, and 0xFFFFFFFF would turn into -1 if the slot were compared as a signed number.
  for (unsigned slot : {0u, 4u, 9u, 19u, 20u, 0xFFFFFFFFu}) disklog_write(slot, "lost", 4);
  // Ends the table before its files are read, and sets up the write below that finds no table at
  // all.
  ce_disklogs_release();
  EXPECT_EQ(bodies_of(data_file("eventlog.dat")), (std::vector<std::string>{"event-0", "event-1"}));
  EXPECT_EQ(bodies_of(data_file("threatlog.dat")), std::vector<std::string>{"threat-0"});
  // Without the table every write is dropped.
  disklog_write(DISKLOG_SLOT_EVENTS, "late", 4);
  EXPECT_EQ(bodies_of(data_file("eventlog.dat")).size(), 2u);
}

TEST_F(DisklogTable, PassLogRecordsOfLogNineReachTheDeviceControlLog) {
  using core_requests_testing::HandlerClient;
  using core_requests_testing::message;
  Start(true, R"({"devctl": {"enabled": true}})");
  const std::string file = data_file("devctllog.dat");
  {
    HandlerClient agent;
    agent.Identify(CLIENT_ID_PFW);
    // The seventh word is the log number: 9 here, 4 in the second request. The text after the
    // words is the record body expected in the file.
    const std::vector<u8> request = message({0, 49, 1, CLIENT_ID_PFW, 0, 0, 9, 32}, "usb-blocked");
    pass_log_request(agent.con(), core_requests_testing::header_of(request));
    // Another log number is not this log's.
    const std::vector<u8> other = message({0, 49, 2, CLIENT_ID_PFW, 0, 0, 4, 32}, "elsewhere");
    pass_log_request(agent.con(), core_requests_testing::header_of(other));
  }
  // The table is still attached, so this also needs an appended record to be readable through a
  // second open of the file.
  EXPECT_EQ(bodies_of(file), std::vector<std::string>{"usb-blocked"});
}

TEST_F(DisklogTable, RetentionRunWithAGivenNow) {
  const u64 day = kDisklogDayTicks;
  // Taken in whole seconds because utime sets whole seconds: the cutoff 30 days earlier then
  // converts without a remainder, and ndl2.dat can sit exactly on it.
  const u64 now = qor_unix_to_filetime(time(nullptr));
  // Scan-log files by modification time relative to now - 30 days.
  const struct {
    const char *name;
    i64 age_seconds;  // before the cutoff when positive
    bool stays;
  } files[] = {
      {"ndl1.dat", 3600, false},
      {"ndl2.dat", 0, true},  // exactly at the cutoff
      {"ndl3.dat", -3600, true},
      {"other.dat", 3600, true},  // not a scan log
  };
  // With 4 of 10 records deleted the share is 40 percent: above 30, so the second row compacts to
  // 6, but not above 50, so the third keeps all 10. Deleted records count until compaction, hence
  // 10 in the first row too. The last row's 2000000000 days would be about 1.7e21 ticks, more than
  // a u64 holds (about 1.8e19), so the cutoff cannot come from a plain product.
  const struct {
    const char *settings;
    bool files_expire;
    u32 records_after;  // of 10, 4 deleted beforehand
  } cases[] = {
      {R"({"lifetime_enabled": true, "lifetime": 30, "optimize_enabled": false,
           "optimize_percent": 0, "max_last": 10})",
       true, 10},
      // Lifetime 0 deletes nothing by age but still compacts.
      {R"({"lifetime_enabled": true, "lifetime": 0, "optimize_enabled": true,
           "optimize_percent": 30, "max_last": 10})",
       false, 6},
      {R"({"lifetime_enabled": false, "optimize_enabled": true, "optimize_percent": 50,
           "max_last": 10})",
       false, 10},
      // A limit before the scale's origin deletes nothing.
      {R"({"lifetime_enabled": true, "lifetime": 2000000000, "optimize_enabled": false,
           "max_last": 10})",
       false, 10},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.settings);
    SetUp();
    Start(false, "{}", c.settings);
    const i64 cutoff_unix = qor_filetime_to_unix(now - 30 * day);
    for (const auto &f : files) {
      const std::string path = data_file(f.name);
      disklog_test::write_file(path, "x");
      // Set after the file is written, since writing would move the modification time back to the
      // present. A positive age makes the file older: 3600 puts it one hour before the cutoff.
      const utimbuf times{cutoff_unix - f.age_seconds, cutoff_unix - f.age_seconds};
      ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    for (int i = 0; i < 10; i++) disklog_write(DISKLOG_SLOT_EVENTS, "e", 1);
    // These are the values the first four appends returned; numbering starts at 0 because SetUp
    // removed the previous row's log.
    const u32 values[] = {0, 1, 2, 3};
    ASSERT_EQ(disklog_table_delete_records(DISKLOG_SLOT_EVENTS, 4, values), 0);
    disklogs_maintain_at(now);
    for (const auto &f : files) {
      // A file that would expire by its age still stays in the rows where no cutoff applies, so
      // ndl1.dat goes in the first row alone.
      const bool expected = f.stays || !c.files_expire;
      EXPECT_EQ(fs::exists(data_file(f.name)), expected) << f.name;
    }
    EXPECT_EQ(disklog_store_record_count(disklog_table_get(DISKLOG_SLOT_EVENTS)->Store()),
              c.records_after);
    TearDown();
  }
}

TEST_F(DisklogTable, RecordsOlderThanTheCutoffGo) {
  Start(false, "{}", R"({"lifetime_enabled": true, "lifetime": 1, "optimize_enabled": false,
                         "optimize_percent": 0, "max_last": 10})");
  disklog_write(DISKLOG_SLOT_EVENTS, "a", 1);
  disklog_write(DISKLOG_SLOT_EVENTS, "b", 1);
  // With a lifetime of one day the cutoff is yesterday, and both records are younger.
  disklogs_maintain_at(qor_time_now_filetime());
  EXPECT_EQ(bodies_of(data_file("eventlog.dat")).size(), 2u);
  // Moving now two days ahead puts the cutoff one day after the appends, so both records fall
  // before it. Compaction is off, so they are merely marked deleted, which bodies_of skips.
  disklogs_maintain_at(qor_time_now_filetime() + 2 * kDisklogDayTicks);
  EXPECT_TRUE(bodies_of(data_file("eventlog.dat")).empty());
}

TEST_F(DisklogTable, ScanLogsTakeTheFirstFreeNumberAndAreRegistered) {
  Start(true, "{}");
  // Even an empty file holds its number, so the two new logs get 1 and 2.
  disklog_test::write_file(data_file("ndl0.dat"), "");
  DisklogScan *first = disklog_scan_create(nullptr, 1000);
  DisklogScan *second = disklog_scan_create(nullptr, 1001);
  ASSERT_NE(first->Store(), nullptr);
  EXPECT_EQ(std::string(first->Path()), data_file("ndl1.dat"));
  EXPECT_EQ(std::string(second->Path()), data_file("ndl2.dat"));
  EXPECT_EQ(first->Owner(), 1000u);
  EXPECT_TRUE(disklog_scan_registered(first->Path()));
  // The file exists on disk, but the registry knows just the logs that were opened through it.
  EXPECT_FALSE(disklog_scan_registered(data_file("ndl0.dat").c_str()));
  EXPECT_EQ(first->Append("threat", 6), 0);

  // The announce of a running scan's log opens nothing: its file stays
  // registered once and is still written by its scan.
  const mdm_command_t cmd{"", nullptr, 0x2000700};
  zorvs_daemon_disklogs_announce_ondemand(&cmd, first->Path());
  EXPECT_TRUE(disklog_scan_registered(first->Path()));
  // Copied because closing destroys the log, and the string behind Path() with it.
  const std::string path = first->Path();
  disklog_scan_close(first);
  EXPECT_FALSE(disklog_scan_registered(path.c_str()));
  disklog_scan_close(second);
}

TEST_F(DisklogTable, AScanLogPassesByWhatWasPlantedAtItsNames) {
  // Another user's link, second name or FIFO at the next numbers: the new
  // log takes the first number that it creates itself, and none of them
  // or what they lead to changes.
  Start(true, "{}");
  // Lies beside the data directory, where SetUp does not clean, so the test removes it itself at
  // the end.
  const std::string target = data_dir() + "/../planted-target";
  disklog_test::write_file(target, "kept");
  fs::create_symlink(target, data_file("ndl0.dat"));
  fs::create_hard_link(target, data_file("ndl1.dat"));
  // Opening a FIFO for writing alone waits for a reader, so a creation that tried to use this name
  // could hang instead of failing.
  ASSERT_EQ(mkfifo(data_file("ndl2.dat").c_str(), 0666), 0);
  DisklogScan *log = disklog_scan_create(nullptr, 0);
  ASSERT_NE(log->Store(), nullptr);
  EXPECT_EQ(std::string(log->Path()), data_file("ndl3.dat"));
  EXPECT_EQ(log->Append("threat", 6), 0);
  disklog_scan_close(log);
  EXPECT_EQ(disklog_test::read_file(target), "kept");
  EXPECT_TRUE(fs::is_symlink(data_file("ndl0.dat")));
  // The target's own name and ndl1.dat make two; a lower count would mean that the planted name
  // had been replaced or removed.
  EXPECT_EQ(fs::hard_link_count(target), 2u);
  EXPECT_TRUE(fs::is_fifo(data_file("ndl2.dat")));
  fs::remove(target);
}

TEST_F(DisklogTable, OpeningAScanLogTakesOnlyAnExistingStoreOfTheDataDirectory) {
  Start(true, "{}");
  DisklogScan *made = disklog_scan_create(nullptr, 0);
  const std::string good = made->Path();
  made->Append("r", 1);
  disklog_scan_close(made);
  disklog_test::write_file(data_file("ndl7.dat"), "not a store");
  // The folder exists, so the guest row is refused for its missing file and not for a missing
  // directory; that form of path is otherwise allowed.
  fs::create_directories(data_dir() + "/guest");
  // Each refused row breaks one condition. eventlog.dat is an existing, valid store and fails on
  // its name alone, and the pattern name fails because %u is not digits.
  const struct {
    std::string path;
    bool opens;
  } cases[] = {
      {good, true},
      {data_file("ndl8.dat"), false},  // missing: not created
      {data_file("ndl7.dat"), false},  // not a store: left as it is
      {data_file("eventlog.dat"), false},
      {data_file("ndl%u.dat"), false},
      {data_dir() + "/guest/ndl1.dat", false},
      {data_dir() + "/../ndl1.dat", false},
      {"/tmp/ndl1.dat", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    Disklog *log = disklog_scan_open(c.path.c_str());
    EXPECT_EQ(log != nullptr, c.opens);
    if (log) {
      EXPECT_TRUE(disklog_scan_registered(c.path.c_str()));
      disklog_scan_close(log);
    }
  }
  // A refused open must leave no trace: no file created at a missing path, and the file that is no
  // store unchanged.
  EXPECT_FALSE(fs::exists(data_file("ndl8.dat")));
  EXPECT_EQ(disklog_test::read_file(data_file("ndl7.dat")), "not a store");
  EXPECT_FALSE(fs::exists(data_dir() + "/guest/ndl1.dat"));
}

TEST_F(DisklogTable, ConcurrentAppendsAreEachStoredOnce) {
  Start(true, R"({"devctl": {"enabled": true}})");
  // Two of the four writers share the event log, so appends contend within one log as well as
  // across logs; that file must end with 400 records.
  constexpr int kPerWriter = 200;
  const struct {
    unsigned slot;
    const char *prefix;
  } writers[] = {{DISKLOG_SLOT_EVENTS, "event"},
                 {DISKLOG_SLOT_EVENTS, "event2"},
                 {DISKLOG_SLOT_DEVICE_CONTROL, "pass"},
                 {DISKLOG_SLOT_THREATS, "threat"}};
  std::vector<std::thread> threads;
  for (const auto &w : writers) {
    threads.emplace_back([w] {
      for (int i = 0; i < kPerWriter; i++) {
        const std::string body = std::string(w.prefix) + "-" + std::to_string(i);
        disklog_write(w.slot, body.data(), static_cast<unsigned>(body.size()));
      }
    });
  }
  for (auto &t : threads) t.join();
  // Released after the join, so that no writer is still using the table when it goes.
  ce_disklogs_release();
  const struct {
    const char *file;
    std::vector<const char *> prefixes;
  } logs[] = {{"eventlog.dat", {"event", "event2"}},
              {"devctllog.dat", {"pass"}},
              {"threatlog.dat", {"threat"}}};
  for (const auto &l : logs) {
    const std::vector<std::string> bodies = bodies_of(data_file(l.file));
    // The order between threads is not fixed, so the bodies are compared as multisets, which
    // ignore order but still show a lost or doubled record. The dash keeps the writers apart:
    // event-20 and event2-0 are different bodies.
    const std::multiset<std::string> stored(bodies.begin(), bodies.end());
    std::multiset<std::string> expected;
    for (const char *prefix : l.prefixes)
      for (int i = 0; i < kPerWriter; i++) expected.insert(std::string(prefix) + "-" + std::to_string(i));
    EXPECT_EQ(stored, expected) << l.file;
  }
}

}  // namespace
