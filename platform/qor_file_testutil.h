// Test helpers for the file layer: a private temporary directory removed
// with its contents, small whole-file reads and writes, and running a check
// in a child process without root's privileges.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace file_test {

class TempDir {
 public:
  // In base, which must exist: a memory file system (/dev/shm) spares a
  // test that syncs often the disk's flushes.
  explicit TempDir(const std::string &base = "/tmp") {
    std::string tmpl = base + "/qor_file_test.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
    // Lets an unprivileged child reach what the test places inside.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  static int remove_entry(const char *p, const struct stat *, int, FTW *) {
    remove(p);
    return 0;
  }
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
  close(fd);
  chmod(path.c_str(), mode);
}

// Contents, or "<missing>" when the file cannot be read.
inline std::string read_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Runs check in a child process as the unprivileged user 65534 when the
// test runs as root: its result, or -1 when the child did not finish.
inline int run_unprivileged(const std::function<int()> &check) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    _exit(check());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child process that runs take (say, to lock a file) and then holds what
// it took until the object goes away; ok() tells whether take succeeded.
class ChildHolding {
 public:
  explicit ChildHolding(const std::function<bool()> &take) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      const char ok = take() ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~ChildHolding() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ChildHolding(const ChildHolding &) = delete;
  ChildHolding &operator=(const ChildHolding &) = delete;

  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  bool ok_;
};

}  // namespace file_test
