// Module snapshots under a clock of the test's own: shared backup copies,
// pruning, the day between backups, a database without VERSION, names the
// database must not steer, restore with a pause, and the rollback choice.
#include "update/client/backup_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"
#include "transport/xml/xml_document.h"
#include "update/client/component_lists.h"
#include "update/client/module_set_journal.h"
#include "update/client/package_testutil.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_pause.h"

namespace {

namespace fs = std::filesystem;
using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

// The clock is a plain global because the store takes a function and test_clock has no other place
// to read from. Tests move it by hand, so no result depends on how long a test runs.
i64 now = 1700000000;
i64 test_clock() { return now; }

// Each test gets its own temporary tree. SetUp creates only the module directory; a test that
// plants files in the backup directory before Open has to create that directory itself. Both paths
// end in a slash because Init expects that and the tests append bare names to them. Resetting the
// clock here keeps one test's moves out of the next.
class UpdateBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    now = 1700000000;
    modules_ = dir_.file("modules") + "/";
    backup_ = dir_.file("backup") + "/";
    fs::create_directories(modules_);
  }
  void Open(CBackupStore *store) { store->Init(backup_ + "db.xml", backup_, modules_, test_clock); }
  // An installed module file with its record.
  void Module(CLocalList *list, const std::string &name, u64 build) {
    // The text holds both name and build, for example "zm001_64.dat build 100", so a test can tell
    // from the content alone which build a backup or a restore put in place.
    write_text(modules_ + name, name + " build " + std::to_string(build));
    _COMPONENT_INFO r{};
    r.file = (modules_ + name);
    r.build = build;
    r.flags = COMPONENT_MODULE_FILE;
    const long at = list->GetSize();
    list->SetSize(at + 1);
    (*list)[at] = r;
  }
  // Collects bare names by their last extension, so db.xml and ".part" files are left out while a
  // dot file such as ".hidden.bak" counts. The directory must exist, or the iterator throws.
  std::set<std::string> Backups() const {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(backup_))
      if (e.path().extension() == ".bak") out.insert(e.path().filename());
    return out;
  }

  TempDir dir_;
  std::string modules_, backup_;
};

TEST_F(UpdateBackup, SnapshotsShareCopiesAndArePruned) {
  CBackupStore store;
  Open(&store);
  CLocalList installed;
  Module(&installed, "zm001_64.dat", 100);
  Module(&installed, "zm002_32.dat", 50);
  EXPECT_EQ(store.CreateSnapshot(installed), 0);
  // Snapshots are addressed by their timestamp, so the clock has to move between two of them:
  // these get 1700000000 and 1700000010, the values the deletes below use.
  now += 10;
  EXPECT_EQ(store.CreateSnapshot(installed), 0);
  // A copy's name joins the module's stem, its build and its extension: zm001_64.dat at build 100
  // becomes zm001_64-100.dat.bak. Two snapshots of the same builds therefore need two files, not
  // four.
  EXPECT_EQ(Backups(), (std::set<std::string>{"zm001_64-100.dat.bak", "zm002_32-50.dat.bak"}));
  std::vector<CBackupState> states;
  store.ListSnapshots(&states);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].modules.size(), 2u);
  // The id is the module number plus one, so zm001 is listed as 2.
  EXPECT_EQ(states[0].modules[0].id, 2);
  EXPECT_EQ(states[0].modules[0].is64, 1);

  // Deleting the older keeps the shared copies; deleting both removes them.
  EXPECT_EQ(store.DeleteSnapshot(1700000000), 0);
  EXPECT_EQ(Backups().size(), 2u);
  EXPECT_EQ(store.DeleteSnapshot(1700000000), BACKUP_NO_SNAPSHOT);
  EXPECT_EQ(store.DeleteSnapshot(1700000010), 0);
  EXPECT_TRUE(Backups().empty());

  // With SnapshotCount 2 the third snapshot drops the oldest.
  for (u64 build : {101, 102, 103}) {
    now += 10;
    CLocalList next;
    Module(&next, "zm001_64.dat", build);
    EXPECT_EQ(store.CreateSnapshot(next), 0);
  }
  // The vector still holds the two entries of the earlier listing. A size of 2 below shows that
  // the call replaces the content instead of appending to it.
  store.ListSnapshots(&states);
  ASSERT_EQ(states.size(), 2u);
  // Entries come oldest first. Build 101 went when 103 was saved, which leaves 102 at the front.
  EXPECT_EQ(states[0].modules[0].build, 102u);
  EXPECT_EQ(Backups(), (std::set<std::string>{"zm001_64-102.dat.bak", "zm001_64-103.dat.bak"}));
}

// A database that cannot be written keeps the snapshot it lists and its
// copies, and stops the prune at the first delete.
TEST_F(UpdateBackup, ADeleteSavesTheDatabaseBeforeItsCopiesGo) {
  CBackupStore store;
  Open(&store);
  // Different builds give each snapshot a copy of its own, so a copy removed too early would show
  // as a missing name in the directory.
  for (u64 build : {100, 101}) {
    now += 10;
    CLocalList installed;
    Module(&installed, "zm001_64.dat", build);
    ASSERT_EQ(store.CreateSnapshot(installed), 0);
  }
  const std::set<std::string> copies = Backups();
  ASSERT_EQ(copies.size(), 2u);
  {
    const std::string database = backup_ + "db.xml";
    // A reader's lock: the store still reads the database, no writer
    // replaces it.
    file_test::ChildHolding reader([&] {
      return qor_file_open_wait(database.c_str(), nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK,
                                QOR_OPEN_EXISTING, 0) != nullptr;
    });
    // Without the lock in place the prune below would simply succeed, so the test stops here if
    // the child did not get it. The lock lasts until the end of this block.
    ASSERT_TRUE(reader.ok());
    // A maximum of 0 asks for both snapshots to go. The first delete already fails at saving the
    // database, so the second is not tried and both copies remain.
    EXPECT_EQ(store.Prune(0), BACKUP_COPY_FAILED);
    EXPECT_EQ(Backups(), copies);
  }
  std::vector<CBackupState> states;
  store.ListSnapshots(&states);
  // The same store object answers here, so the failed delete must also have left its view in
  // memory complete. With the reader gone, the next prune goes through.
  EXPECT_EQ(states.size(), 2u);
  EXPECT_EQ(store.Prune(0), 0);
  EXPECT_TRUE(Backups().empty());
}

// What a crash leaves goes when the store opens: the partial copies of a
// cut snapshot, the temporaries of cut database and settings writes, and
// copies no snapshot lists; listed copies and other names stay. Beside a
// database that does not read, every copy stays.
TEST_F(UpdateBackup, AnOpenRemovesWhatACrashLeft) {
  {
    // The store lives in a block of its own so that it is closed before the leftovers are planted;
    // the cleanup runs in Init, so a second store has to find them.
    CBackupStore store;
    Open(&store);
    CLocalList installed;
    Module(&installed, "zm001_64.dat", 100);
    ASSERT_EQ(store.CreateSnapshot(installed), 0);
  }
  const std::set<std::string> listed = Backups();
  ASSERT_EQ(listed, std::set<std::string>{"zm001_64-100.dat.bak"});
  const std::vector<std::string> cut = {".zm001_64-101.dat.bak.part", ".zm002_32-7.dat.bak.part",
                                        "zm001_64-99.dat.bak", "db.xml.Ab12Cd",
                                        "config.xml.x0Y9zZ"};
  // Near misses of the patterns above: a ".part" name without the leading dot, a suffix of three
  // characters instead of six, a further extension after a six-character suffix, and a ".bak" name
  // that starts with a dot.
  const std::vector<std::string> others = {"keep.part", "db.xml.old", "db.xml.Ab12Cd.x",
                                           ".hidden.bak"};
  for (const std::string &name : cut) write_text(backup_ + name, "cut");
  for (const std::string &name : others) write_text(backup_ + name, "other");
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto &e : fs::directory_iterator(backup_)) out.insert(e.path().filename());
    return out;
  };
  {
    CBackupStore store;
    Open(&store);
  }
  std::set<std::string> left = names();
  for (const std::string &name : cut) EXPECT_EQ(left.count(name), 0u) << name;
  for (const std::string &name : others) EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_EQ(Backups(), (std::set<std::string>{".hidden.bak", "zm001_64-100.dat.bak"}));

  // The same name was removed as unlisted a moment ago, so only the damaged database can explain
  // why it stays now. Cut off inside an attribute, the text gives no list to compare the copies
  // with.
  write_text(backup_ + "zm001_64-99.dat.bak", "unlisted beside a damaged database");
  write_text(backup_ + "db.xml", "<BACKUP VERSION=");
  {
    CBackupStore store;
    Open(&store);
  }
  EXPECT_EQ(Backups(), (std::set<std::string>{".hidden.bak", "zm001_64-100.dat.bak",
                                              "zm001_64-99.dat.bak"}));
}

TEST_F(UpdateBackup, ASnapshotIsWrittenWholeOrNotAtAll) {
  // What stops the snapshot part-way: a name the store must write is taken
  // by a folder. The copies the snapshot made go; one an earlier snapshot
  // holds stays.
  const struct {
    const char *what;
    std::string blocked;
  } cases[] = {
      {"the second copy", ".zm002_32-50.dat.bak.part"},
      {"the database", "db.xml"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both cases use the same directory, so it is wiped before the store opens and nothing of the
    // first case can influence the second.
    fs::remove_all(backup_);
    CBackupStore store;
    Open(&store);
    CLocalList before;
    Module(&before, "zm003_64.dat", 7);
    ASSERT_EQ(store.CreateSnapshot(before), 0);
    // The file must go before a folder can take its name in the database case.
    fs::remove(backup_ + "db.xml");
    fs::create_directories(backup_ + c.blocked);
    now += 10;
    CLocalList installed;
    // The order matters for the first case: zm001 is already copied when zm002 meets the folder at
    // its partial name, so there is a finished copy to take back. In the database case all copies
    // are done and only the save fails.
    Module(&installed, "zm001_64.dat", 100);
    Module(&installed, "zm002_32.dat", 50);
    Module(&installed, "zm003_64.dat", 7);
    EXPECT_EQ(store.CreateSnapshot(installed), BACKUP_COPY_FAILED);
    // The copy of zm003 was there before this snapshot began, so it is not among those the
    // snapshot made and must survive the cleanup.
    EXPECT_EQ(Backups(), std::set<std::string>{"zm003_64-7.dat.bak"});
    // The folder is cleared first so that it cannot stand in the way of listing. The list may be
    // empty, since db.xml was removed above; the check is only that the failed timestamp does not
    // appear.
    fs::remove_all(backup_ + c.blocked);
    std::vector<CBackupState> states;
    store.ListSnapshots(&states);
    for (const CBackupState &s : states) EXPECT_NE(s.timestamp, static_cast<u32>(now));
  }
}

TEST_F(UpdateBackup, ALaterSnapshotTakesAnExistingCopyOnlyWhenItIsWhole) {
  CBackupStore store;
  Open(&store);
  CLocalList installed;
  Module(&installed, "zm001_64.dat", 100);
  Module(&installed, "zm002_32.dat", 50);
  ASSERT_EQ(store.CreateSnapshot(installed), 0);
  const std::string engine = read_text(modules_ + "zm001_64.dat");
  // One shared copy cut by a full disk, one of the expected name left by
  // a snapshot that was never recorded.
  fs::resize_file(backup_ + "zm001_64-100.dat.bak", 3);
  write_text(modules_ + "zm004_64.dat", "archives 9");
  write_text(backup_ + "zm004_64-9.dat.bak", "arch");
  // The record is built by hand because Module would overwrite the file with its own text, and the
  // planted backup has to be a true beginning of the content: "arch" of "archives 9".
  _COMPONENT_INFO r{};
  r.file = (modules_ + "zm004_64.dat");
  r.build = 9;
  r.flags = COMPONENT_MODULE_FILE;
  installed.SetSize(installed.GetSize() + 1);
  installed[installed.GetSize() - 1] = r;
  now += 10;
  // The builds of zm001 and zm002 have not changed, so their copies are candidates for sharing.
  // The three bytes left of zm001's copy and the four planted for zm004 must both be replaced by
  // full content.
  ASSERT_EQ(store.CreateSnapshot(installed), 0);
  EXPECT_EQ(read_text(backup_ + "zm001_64-100.dat.bak"), engine);
  EXPECT_EQ(read_text(backup_ + "zm004_64-9.dat.bak"), "archives 9");
}

TEST_F(UpdateBackup, BackupIsDueAfterADay) {
  CBackupStore store;
  Open(&store);
  EXPECT_TRUE(store.IsBackupEnabled());
  EXPECT_TRUE(store.IsBackupDue());  // never backed up
  CLocalList installed;
  Module(&installed, "zm001_64.dat", 100);
  store.CreateSnapshot(installed);
  const i64 taken = now;
  const struct {
    // Offsets from the time of the backup, not steps. The limit is strict: at exactly 86400
    // seconds no backup is due yet, one second later it is.
    i64 after;
    bool due;
  } rows[] = {{0, false}, {86399, false}, {86400, false}, {86401, true}};
  for (const auto &row : rows) {
    now = taken + row.after;
    EXPECT_EQ(store.IsBackupDue(), row.due) << row.after;
  }
  // Without any snapshot a backup is due at once.
  now = taken + 10;
  std::vector<CBackupState> states;
  store.ListSnapshots(&states);
  // Only ten seconds have passed since the backup, so by time alone none would be due; it is the
  // missing snapshot that decides.
  store.DeleteSnapshot(states[0].timestamp);
  EXPECT_TRUE(store.IsBackupDue());
}

TEST_F(UpdateBackup, ADatabaseWithoutVersionIsEmptiedAndNamesStayInside) {
  fs::create_directories(backup_);
  write_text(backup_ + "zm001_64-100.dat.bak", "copy");
  write_text(dir_.file("outside.bak"), "not ours");
  // Seen from the backup directory, "../outside.bak" is the file planted above. Emptying the
  // database removes the copies it lists, so this entry would take a file outside the directory if
  // its name were followed.
  write_text(backup_ + "db.xml",
             "<BACKUP><SNAPSHOT TIMESTAMP=\"5\"><MODULE ID=\"2\" IS64BIT=\"1\" BUILD=\"64\" "
             "FILE=\"zm001_64-100.dat.bak\"></MODULE><MODULE ID=\"3\" IS64BIT=\"1\" BUILD=\"1\" "
             "FILE=\"../outside.bak\"></MODULE></SNAPSHOT></BACKUP>");
  CBackupStore store;
  Open(&store);
  std::vector<CBackupState> states;
  store.ListSnapshots(&states);
  EXPECT_TRUE(states.empty());
  EXPECT_FALSE(fs::exists(backup_ + "zm001_64-100.dat.bak"));
  EXPECT_EQ(read_text(dir_.file("outside.bak")), "not ours");
  EXPECT_NE(read_text(backup_ + "db.xml").find("VERSION=\"1\""), std::string::npos);
}

TEST_F(UpdateBackup, RestoreWithAPauseAndResume) {
  CBackupStore store;
  Open(&store);
  CLocalList installed;
  Module(&installed, "zm001_64.dat", 100);
  store.CreateSnapshot(installed);
  write_text(modules_ + "zm001_64.dat", "newer");
  std::vector<CBackupState> states;
  store.ListSnapshots(&states);
  ASSERT_EQ(store.RestoreSnapshot(states[0], static_cast<u32>(now + 3600)), 0);
  EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), "zm001_64.dat build 100");
  u32 until = 0;
  EXPECT_TRUE(store.IsPaused(&until));
  EXPECT_EQ(until, static_cast<u32>(now + 3600));
  // The end of the pause is exclusive: at exactly the given time updates are no longer paused.
  now += 3600;
  EXPECT_FALSE(store.IsPaused(nullptr));
  // Ten seconds before the end the pause would hold again, so the answer after Resume comes from
  // the cleared time and not from the clock.
  now -= 10;
  EXPECT_EQ(store.Resume(), 0);
  EXPECT_FALSE(store.IsPaused(nullptr));
}

TEST_F(UpdateBackup, ARestoreThatCannotPutEveryModuleBackChangesNone) {
  CBackupStore store;
  Open(&store);
  CLocalList installed;
  Module(&installed, "zm001_64.dat", 100);
  Module(&installed, "zm002_32.dat", 50);
  ASSERT_EQ(store.CreateSnapshot(installed), 0);
  write_text(modules_ + "zm001_64.dat", "engine 110");
  write_text(modules_ + "zm002_32.dat", "archives 60");
  // The second module's copy is gone: the first must not come back alone.
  fs::remove(backup_ + "zm002_32-50.dat.bak");
  std::vector<CBackupState> states;
  store.ListSnapshots(&states);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(store.RestoreSnapshot(states[0], static_cast<u32>(now + 3600)), BACKUP_COPY_FAILED);
  EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), "engine 110");
  EXPECT_EQ(read_text(modules_ + "zm002_32.dat"), "archives 60");
  // A failed restore must not set the pause either, although a time was passed.
  EXPECT_FALSE(store.IsPaused(nullptr));
  // Apart from the lock file, no dot file may remain among the modules, so a restore that gave up
  // has to clear away its working files.
  for (const auto &e : fs::directory_iterator(modules_)) {
    if (e.path().filename() != kModuleLockName) {
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
  }
}

TEST_F(UpdateBackup, RollbackChoosesTheOldestSnapshot) {
  const std::string data = dir_.file("data");
  fs::create_directories(data);
  UpdateContext *context = upd_engine_create(data.c_str(), modules_.c_str(), "1.0.0.5", "morv", 1);
  ASSERT_NE(context, nullptr);
  // Takes ownership at once, so the context is destroyed on every way out of the test.
  std::unique_ptr<UpdateContext, void (*)(UpdateContext *)> hold(context, upd_engine_destroy);
  // The clock has to be replaced before the first rollback, because snapshot times and the pause
  // are both checked against the test's own time.
  upd_context_set_seams(context, 1, test_clock);
  EXPECT_EQ(upd_rollback(context, static_cast<u32>(now + 100)), 28673);
  // Module rewrites the same file, so build 110 is installed when the loop ends. The rollback has
  // to bring back 100, the older of the two, and not the latest snapshot.
  for (u64 build : {100, 110}) {
    CLocalList installed;
    Module(&installed, "zm001_64.dat", build);
    EXPECT_EQ(context->backup.CreateSnapshot(installed), 0);
    now += 5;
  }
  EXPECT_EQ(upd_snapshot_count(context), 2);
  EXPECT_EQ(upd_rollback(context, static_cast<u32>(now + 100)), 0);
  EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), "zm001_64.dat build 100");
  u32 until = 0;
  EXPECT_TRUE(upd_pause_query(context, &until));
  EXPECT_EQ(until, static_cast<u32>(now + 100));
  // Again while paused: only the time moves.
  EXPECT_EQ(upd_rollback(context, static_cast<u32>(now + 500)), 28674);
  EXPECT_TRUE(upd_pause_query(context, &until));
  EXPECT_EQ(until, static_cast<u32>(now + 500));
  EXPECT_EQ(upd_pause_clear(context), 0);
  EXPECT_FALSE(upd_pause_query(context, &until));
}

TEST_F(UpdateBackup, SettingsRoundTripAtThePluginPath) {
  // The count and the enabled flag differ from the defaults of 2 and 1 checked at the end, so a
  // load that merely filled in defaults would be noticed.
  BackupSettings out = {7, 0, 123, 456};
  _XML_HANDLE *doc = XML_CreateDocument(0);
  ASSERT_NE(doc, nullptr);
  ASSERT_NE(XML_CreateRootElement(doc, L"ZORV"), nullptr);
  ASSERT_TRUE(upd_plugin_settings_save(&out, doc));
  char text[4096];
  // Goes in as the size of the buffer and comes back as the length of the text, which is what
  // bounds the string below.
  size_t length = sizeof text;
  ASSERT_EQ(XML_SerializeElement(doc, XML_GetRootElement(doc), text, &length), 0);
  const std::string xml(text, length);
  EXPECT_NE(xml.find("<SECTION ID=\"2000304\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<PLUGIN ID=\"2000400\">"), std::string::npos) << xml;
  BackupSettings in{};
  ASSERT_TRUE(upd_plugin_settings_load(&in, doc));
  EXPECT_EQ(in.snapshot_count, 7u);
  EXPECT_EQ(in.backup_enabled, 0u);
  EXPECT_EQ(in.last_backup_time, 123u);
  EXPECT_EQ(in.reenable_update_time, 456u);
  XML_DestroyDocument(doc);
  // Without a document the load still succeeds and fills in defaults; the snapshot count of 2 is
  // the one the pruning test relies on.
  BackupSettings defaults{};
  ASSERT_TRUE(upd_plugin_settings_load(&defaults, nullptr));
  EXPECT_EQ(defaults.snapshot_count, 2u);
  EXPECT_EQ(defaults.backup_enabled, 1u);
}

}  // namespace
