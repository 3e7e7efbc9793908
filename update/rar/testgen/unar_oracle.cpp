// Runs unar on a generated archive and collects what it extracted.
#include "update/rar/testgen/unar_oracle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

// Runs unar as a child process and reads back what it left on disk. run forks, silences the child
// and returns its exit code; both unar functions count only 0 as success. unar_extract then lists
// the new directory and loads its files through read_bytes.
int run(std::vector<std::string> args) {
  std::vector<char *> argv;
  // execv wants writable char pointers, which point into args, so args must not change from here
  // on.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent; 127 reaches it as a
    // failure.
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool write_bytes(const std::string &path, const std::vector<u8> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<u8> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool unar_extract(const std::string &archive_path, const std::string &password,
                  const std::string &scratch_dir, std::map<std::string, std::vector<u8>> *files) {
  files->clear();
  std::string dir = scratch_dir + "/unar.XXXXXX";
  if (!mkdtemp(&dir[0])) return false;
  // -D stops unar from adding a directory of its own, so the files land where the listing below
  // looks.
  const std::vector<std::string> args = {"/usr/bin/unar", "-q", "-f",     "-D",        "-o",
                                         dir,             "-p", password, archive_path};
  const bool ok = run(args) == 0;
  // Files are collected even when unar failed. Subdirectories are skipped, and dir itself stays
  // for the caller to remove.
  if (DIR *listing = opendir(dir.c_str())) {
    while (const dirent *e = readdir(listing)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st;
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (*files)[name] = read_bytes(path);
    }
    closedir(listing);
  }
  return ok;
}

bool unar_extract_discarding(const std::string &archive_path) {
  return run({"/usr/bin/unar", "-q", "-f", "-o", "-", "-p", "", archive_path}) == 0;
}
