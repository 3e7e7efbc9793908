/*
 * Runs the pid file functions on files in a temporary directory, with forked children playing the
 * other manager. A child can be just a live process whose id goes into the pid file, or it can
 * also hold an flock on a given file, so the two signs of a running manager are tested apart. The
 * lock taken by a successful pidfile_check_and_write stays in process-wide state, which is why the
 * fixture releases it after each test.
 */
#include "daemon/core/pidfile.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ipc/ipc_testing.h"
#include "platform/qor_file_testutil.h"

namespace {

using ipc_testing::EventCapture;

std::string pid_line(pid_t pid) { return std::to_string(pid) + "\n"; }

bool has_event(u32 id) {
  const auto &ids = EventCapture::ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A child that lives until the object goes; with lock_path it first takes
// the file's lock.
class Child {
 public:
  // Returns only once the child is ready: the child takes the lock first and then writes one byte
  // to the ready pipe, so a test never races with the locking.
  explicit Child(const std::string &lock_path = "") {
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // The child must drop its own copy of the write end, or its read on hold_ would never see
      // end of file and the destructor would wait forever.
      close(hold_[1]);
      if (!lock_path.empty()) {
        const int fd = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      }
      char c = 0;
      // Blocks here until the parent closes hold_[1]; read then returns 0 and the child exits
      // normally.
      if (write(ready[1], &c, 1) != 1 || read(hold_[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    // With the parent's copy closed, a child that fails before writing makes the read below return
    // 0, which aborts instead of hanging.
    close(ready[1]);
    close(hold_[0]);
    char c;
    if (read(ready[0], &c, 1) != 1) abort();
    close(ready[0]);
  }
  ~Child() {
    // End of file on the pipe ends the child, and its exit drops any lock it held. The wait
    // matters too: an unreaped child would still answer kill(pid, 0) as if alive.
    close(hold_[1]);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int hold_[2];
};

// The id of a child that has exited and been reaped, so that kill(pid, 0) no longer finds it.
pid_t dead_pid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class PidFile : public testing::Test {
 protected:
  void TearDown() override { pidfile_release(); }

  file_test::TempDir dir_;
  std::string path_ = dir_.path() + "/trov_daemon.pid";
  std::string lock_path_ = path_ + ".lock";
  EventCapture events_;
};

// Nobody holds the lock here, so the answer 1 comes from the recorded pid alone, and the file
// keeps its contents.
TEST_F(PidFile, LivePidMeansAnotherManager) {
  Child manager;
  file_test::write_file(path_, pid_line(manager.pid()));
  EXPECT_EQ(pidfile_check_and_write(path_.c_str()), 1);
  EXPECT_TRUE(has_event(0x151000BA));
  EXPECT_EQ(file_test::read_file(path_), pid_line(manager.pid()));
}

// The trailing text is longer than what replaces it, so an exact match afterwards shows that the
// file was truncated and not just overwritten from the start.
TEST_F(PidFile, DeadPidIsOverwrittenAndTheFileStaysLocked) {
  file_test::write_file(path_, pid_line(dead_pid()) + "trailing text\n");
  EXPECT_EQ(pidfile_check_and_write(path_.c_str()), 0);
  EXPECT_EQ(file_test::read_file(path_), pid_line(getpid()));

  // Another process now finds the lock taken: a manager runs.
  const pid_t pid = fork();
  // The child inherits the descriptor of the lock. Closing its copy does not unlock, since the
  // parent still has the same open file; the child's fresh open then conflicts with it, and the
  // result 1 becomes the exit status.
  if (pid == 0) {
    pidfile_release();
    _exit(pidfile_check_and_write(path_.c_str()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// The lock is tried before the pid file is opened with O_CREAT, so a start that loses leaves no
// pid file behind.
TEST_F(PidFile, LockHeldElsewhereCountsAsALiveManager) {
  Child holder(lock_path_);
  EXPECT_EQ(pidfile_check_and_write(path_.c_str()), 1);
  EXPECT_TRUE(has_event(0x151000BA));
  EXPECT_NE(access(path_.c_str(), F_OK), 0) << "the pid file is not touched";
}

// Everyone may read the pid file, so a lock on it says nothing: only the
// lock file, which only the manager's user can open, counts.
TEST_F(PidFile, ALockOnThePidFileItselfDoesNotStopTheStart) {
  file_test::write_file(path_, "");
  Child holder(path_);
  // No lock file exists yet and pidfile_check does not create one; the empty pid file reads as pid
  // 0, so nothing counts as running.
  EXPECT_EQ(pidfile_check(path_.c_str()), 0);
  EXPECT_EQ(pidfile_check_and_write(path_.c_str()), 0);
  EXPECT_EQ(file_test::read_file(path_), pid_line(getpid()));
  struct stat st;
  ASSERT_EQ(stat(lock_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Mode 0644 has bits within 077, so open_lock_file gives EPERM, and the start ends before the pid
// file is created.
TEST_F(PidFile, ALockFileOthersCouldOpenIsRefused) {
  file_test::write_file(lock_path_, "");
  ASSERT_EQ(chmod(lock_path_.c_str(), 0644), 0);
  EXPECT_EQ(pidfile_check_and_write(path_.c_str()), -1);
  EXPECT_TRUE(has_event(0x15100055));
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// The first path fails at the lock file, whose directory is missing. The second gets its lock but
// fails at the pid file: O_NOFOLLOW refuses the symbolic link, where O_CREAT alone would have
// created the link's target.
TEST_F(PidFile, PathsThatCannotBeWrittenFail) {
  const std::string missing_dir = dir_.path() + "/missing/trov_daemon.pid";
  EXPECT_EQ(pidfile_check_and_write(missing_dir.c_str()), -1);
  EXPECT_TRUE(has_event(0x15100055));

  const std::string target = dir_.path() + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(pidfile_check_and_write(path_.c_str()), -1);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// The check before forking reads only; removal leaves another's file.
TEST_F(PidFile, CheckAndRemoveOwn) {
  EXPECT_EQ(pidfile_check(path_.c_str()), 0) << "no file";
  {
    Child manager;
    file_test::write_file(path_, pid_line(manager.pid()));
    EXPECT_EQ(pidfile_check(path_.c_str()), 1);
    EXPECT_TRUE(has_event(0x151000BA));
    // The file names the child and not this process, so it must survive the call.
    pidfile_remove_own(path_.c_str());
    EXPECT_EQ(file_test::read_file(path_), pid_line(manager.pid()));
  }
  file_test::write_file(path_, pid_line(dead_pid()));
  EXPECT_EQ(pidfile_check(path_.c_str()), 0) << "a dead manager";
  file_test::write_file(path_, pid_line(getpid()));
  EXPECT_EQ(pidfile_check(path_.c_str()), 0) << "this process";
  {
    // The pid file still holds this process's own id, which pidfile_check ignores, so only the
    // lock can give 1 here.
    Child holder(lock_path_);
    EXPECT_EQ(pidfile_check(path_.c_str()), 1) << "the lock is held";
  }

  file_test::write_file(path_, pid_line(dead_pid()));
  ASSERT_EQ(pidfile_check_and_write(path_.c_str()), 0);
  // The write above replaced the dead pid with this process's id, which is what lets the removal
  // delete the file.
  pidfile_remove_own(path_.c_str());
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

}  // namespace
