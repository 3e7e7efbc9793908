// The module-set transaction on a temp folder: a replacement cut at each of
// its steps by a child process killed there, then the start's recovery,
// which must leave the old set or the new set; and the recovery's choice
// between finishing and undoing when a cut left staged copies, kept old
// copies or the journal itself damaged.
#include "update/client/module_set_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "update/client/package_testutil.h"

namespace {

namespace fs = std::filesystem;
using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

using Files = std::map<std::string, std::string>;

class ModuleSet : public ::testing::Test {
 protected:
  void SetUp() override {
    modules_ = dir_.file("modules") + "/";
    kept_ = dir_.file("oldfiles") + "/";
    fresh_ = dir_.file("temp") + "/";
    for (const std::string &d : {modules_, kept_, fresh_}) fs::create_directories(d);
    // Two modules replaced, a third new one added.
    old_ = {{"zm001_64.dat", "engine build 100"}, {"zm002_64.dat", "archives build 50"}};
    new_ = {{"zm001_64.dat", "engine build 110 and more"},
            {"zm002_64.dat", "archives build 60"},
            {"zm005_64.dat", "a module new in this set"}};
    for (const auto &[name, text] : old_) write_text(modules_ + name, text);
    for (const auto &[name, text] : new_) {
      write_text(fresh_ + name, text);
      set_.push_back({name, fresh_ + name, kept_ + name});
    }
  }

  // The module files and their contents.
  Files Modules() const {
    Files out;
    for (const auto &e : fs::directory_iterator(modules_))
      if (e.is_regular_file() && e.path().extension() == ".dat")
        out[e.path().filename()] = read_text(e.path());
    return out;
  }
  // Names a cut install may leave, with the journal.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(modules_))
      if (e.path().filename().string()[0] == '.' && e.path().filename() != kModuleLockName)
        out.push_back(e.path().filename());
    return out;
  }

  ModuleSetRecovery Recover() const { return module_set_recover(modules_, {kept_}); }

  // Runs the replacement in a child told to die at step (0: never): true
  // when the child was killed there.
  bool ReplaceInChild(int step) {
    const std::string order = dir_.file("kill-step");
    if (step > 0) write_text(order, std::to_string(step));
    const pid_t child = fork();
    if (child == 0) {
      setenv("TROV_TEST_INSTALL_KILL_STEP_FILE", order.c_str(), 1);
      _exit(module_set_replace(modules_, set_) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    fs::remove(order);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  TempDir dir_;
  std::string modules_, kept_, fresh_;
  Files old_, new_;
  std::vector<ModuleReplacement> set_;
};

TEST_F(ModuleSet, AReplacementPutsTheWholeNewSetInPlaceAndKeepsTheOldFiles) {
  ASSERT_TRUE(module_set_replace(modules_, set_));
  EXPECT_EQ(Modules(), new_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_EQ(read_text(kept_ + "zm001_64.dat"), old_["zm001_64.dat"]);
  EXPECT_FALSE(fs::exists(kept_ + "zm005_64.dat")) << "nothing stood there to keep";
  EXPECT_EQ(Recover(), ModuleSetRecovery::kNothing);
}

TEST_F(ModuleSet, AKeptCopyIsANewFileNeverWrittenThroughAnotherName) {
  // A stale copy at the kept name sharing its inode with another file.
  const std::string other = dir_.file("other-file");
  write_text(other, "somebody's data");
  ASSERT_EQ(link(other.c_str(), (kept_ + "zm001_64.dat").c_str()), 0);
  ASSERT_TRUE(module_set_replace(modules_, set_));
  EXPECT_EQ(read_text(other), "somebody's data");
  EXPECT_EQ(read_text(kept_ + "zm001_64.dat"), old_["zm001_64.dat"]);
}

TEST_F(ModuleSet, ALockOnTheFolderItselfHoldsNothingUpAndTheLockFileIsRootsOwn) {
  // Any user who can open the folder can lock it; the lock file only its
  // owner can open.
  const int folder = open(modules_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Recover(), ModuleSetRecovery::kNothing);
  EXPECT_TRUE(module_set_replace(modules_, set_));
  close(folder);
  struct stat lock {};
  ASSERT_EQ(lstat((modules_ + kModuleLockName).c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  EXPECT_EQ(lock.st_uid, geteuid());
}

TEST_F(ModuleSet, AReplacementCutAtAnyStepLeavesTheOldOrTheNewSetAfterTheRecovery) {
  // Steps: keep and stage each file, the journal, each rename, the
  // folder's sync, the journal's close.
  const int steps = static_cast<int>(set_.size()) * 3 + 3;
  for (int step = 1; step <= steps + 1; ++step) {
    SCOPED_TRACE(step);
    for (const auto &[name, text] : old_) write_text(modules_ + name, text);
    fs::remove(modules_ + "zm005_64.dat");
    const bool killed = ReplaceInChild(step);
    if (step > steps) {
      EXPECT_FALSE(killed);
      EXPECT_EQ(Modules(), new_);
      continue;
    }
    if (!killed) GTEST_SKIP() << "this build has no step hook";
    const ModuleSetRecovery outcome = Recover();
    const Files now = Modules();
    EXPECT_TRUE(now == old_ || now == new_);
    // Once the journal is down the set goes forward: every staged copy is
    // whole by then.
    const int journal_written = static_cast<int>(set_.size()) * 2 + 1;
    EXPECT_EQ(now == new_, step >= journal_written);
    if (step >= journal_written && step < steps) {
      EXPECT_EQ(outcome, ModuleSetRecovery::kFinished);
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

// A cut after the journal and the first rename, then the damage a power
// cut or a full disk might add.
TEST_F(ModuleSet, TheRecoveryFinishesOnlyAWholeStagedSetAndOtherwisePutsTheOldOneBack) {
  struct Case {
    const char *what;
    void (*damage)(const std::string &modules, const std::string &kept);
    ModuleSetRecovery outcome;
    bool new_set;
  };
  const Case cases[] = {
      {"nothing more", [](const std::string &, const std::string &) {},
       ModuleSetRecovery::kFinished, true},
      {"a staged copy cut short",
       [](const std::string &modules, const std::string &) {
         fs::resize_file(modules + ".upd-zm002_64.dat", 5);
       },
       ModuleSetRecovery::kUndone, false},
      {"a staged copy missing",
       [](const std::string &modules, const std::string &) {
         fs::remove(modules + ".upd-zm005_64.dat");
       },
       ModuleSetRecovery::kUndone, false},
  };
  const int first_rename = static_cast<int>(set_.size()) * 2 + 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto &[name, text] : old_) write_text(modules_ + name, text);
    fs::remove(modules_ + "zm005_64.dat");
    if (!ReplaceInChild(first_rename)) GTEST_SKIP() << "this build has no step hook";
    ASSERT_EQ(Modules().at("zm001_64.dat"), new_["zm001_64.dat"]) << "the first file renamed";
    c.damage(modules_, kept_);
    EXPECT_EQ(Recover(), c.outcome);
    EXPECT_EQ(Modules(), c.new_set ? new_ : old_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ModuleSet, AnUndoRenamesTheKeptOldFileBackAndNeedsNoRoom) {
  const int first_rename = static_cast<int>(set_.size()) * 2 + 2;
  if (!ReplaceInChild(first_rename)) GTEST_SKIP() << "this build has no step hook";
  fs::remove(modules_ + ".upd-zm002_64.dat");
  struct stat kept {};
  ASSERT_EQ(stat((kept_ + "zm001_64.dat").c_str(), &kept), 0);
  EXPECT_EQ(Recover(), ModuleSetRecovery::kUndone);
  EXPECT_EQ(Modules(), old_);
  // The very file kept, not a copy of it that would have needed room.
  struct stat back {};
  ASSERT_EQ(stat((modules_ + "zm001_64.dat").c_str(), &back), 0);
  EXPECT_EQ(back.st_ino, kept.st_ino);
  EXPECT_FALSE(fs::exists(kept_ + "zm001_64.dat"));
  EXPECT_FALSE(fs::exists(kept_ + ".install-journal")) << "the journal's copy goes with it";
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ModuleSet, ADamagedJournalIsReadFromItsCopyBesideTheKeptFiles) {
  const int first_rename = static_cast<int>(set_.size()) * 2 + 2;
  if (!ReplaceInChild(first_rename)) GTEST_SKIP() << "this build has no step hook";
  fs::remove(modules_ + ".upd-zm002_64.dat");
  write_text(modules_ + ".install-journal", "module-set-journal 1\nzm001_64.dat\t.upd-zm0");
  ASSERT_TRUE(fs::exists(kept_ + ".install-journal"));
  EXPECT_EQ(Recover(), ModuleSetRecovery::kUndone);
  EXPECT_EQ(Modules(), old_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(kept_ + ".install-journal"));
}

TEST_F(ModuleSet, AnUndoWithoutTheKeptOldFileSaysSoAndClosesTheJournal) {
  const int first_rename = static_cast<int>(set_.size()) * 2 + 2;
  if (!ReplaceInChild(first_rename)) GTEST_SKIP() << "this build has no step hook";
  fs::remove(modules_ + ".upd-zm002_64.dat");
  write_text(kept_ + "zm001_64.dat", "a kept copy overwritten since");
  EXPECT_EQ(Recover(), ModuleSetRecovery::kFailed);
  // The other file never moved; the one that did stays readable.
  EXPECT_EQ(Modules().at("zm002_64.dat"), old_["zm002_64.dat"]);
  EXPECT_EQ(Modules().at("zm001_64.dat"), new_["zm001_64.dat"]);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ModuleSet, WithoutAJournalOnlyLeftoversGoAndADamagedJournalIsRemoved) {
  struct Case {
    const char *name;
    const char *text;
    ModuleSetRecovery outcome;
  };
  const Case cases[] = {
      {".upd-zm001_64.dat", "a cut staged copy", ModuleSetRecovery::kLeftoversRemoved},
      {"..install-journal.77.0", "a cut journal", ModuleSetRecovery::kLeftoversRemoved},
      {".install-journal", "module-set-journal 1\nzm001_64.dat\t.upd-zm0", ModuleSetRecovery::kFailed},
      {".install-journal", "", ModuleSetRecovery::kFailed},
      {".install-journal", "module-set-journal 1\n../zm\t.upd-x\t1\t2\t0\t0\t0\t\n",
       ModuleSetRecovery::kFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.text);
    write_text(modules_ + c.name, c.text);
    EXPECT_EQ(Recover(), c.outcome);
    EXPECT_EQ(Modules(), old_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  }
  // A journal's copy beside the kept files without the journal is of a set
  // closed or never begun: it goes, as does a cut write of one.
  write_text(kept_ + ".install-journal", "module-set-journal 1\n");
  write_text(kept_ + "..install-journal.7.0", "module-set");
  EXPECT_EQ(Recover(), ModuleSetRecovery::kNothing);
  EXPECT_FALSE(fs::exists(kept_ + ".install-journal"));
  EXPECT_FALSE(fs::exists(kept_ + "..install-journal.7.0"));
  EXPECT_EQ(Modules(), old_);
  // A folder of a staged name is nobody's copy: it stays, and blocks only
  // the install that would stage there.
  fs::create_directories(modules_ + ".upd-zm002_64.dat");
  EXPECT_EQ(Recover(), ModuleSetRecovery::kNothing);
  EXPECT_FALSE(module_set_replace(modules_, set_));
  EXPECT_EQ(Modules(), old_);
  fs::remove(modules_ + ".upd-zm002_64.dat");
  EXPECT_EQ(Leftovers(), std::vector<std::string>{}) << "no staged copy left by the failure";
}

}  // namespace
