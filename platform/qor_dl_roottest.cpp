// The directory search of qor_dl_open over the real library directories.
// Runs in a child with a private mount namespace and a tmpfs over
// /usr/local/lib, so the machine's own directories are never touched.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_dl.h"

namespace fs = std::filesystem;

namespace {

const char kDir[] = "/usr/local/lib";

std::string loaded_from(void *handle) {
  Dl_info info{};
  void *symbol = qor_dl_sym(handle, "qor_dl_test_answer");
  if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

void place(const char *file_name) {
  fs::copy_file(QOR_DL_TESTLIB, std::string(kDir) + "/" + file_name);
}

// Child body: exit status 0 when every check held, else the failing step.
int search_checks() {
  if (unshare(CLONE_NEWNS) != 0) return 90;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 91;
  if (mount("tmpfs", kDir, "tmpfs", 0, "mode=0755") != 0) return 92;

  // Names that merely begin with the library's name are never loaded.
  for (const char *decoy :
       {"libtrovqa_evil.so", "libtrovqa.so.bak", "libtrovqa.sox", "libtrovqaz.so"})
    place(decoy);
  if (qor_dl_open("libtrovqa", 0) != nullptr) return 1;
  if (qor_lasterr_get() != qor_lasterr_pack(QOR_KIND_OWN, QOR_E_DLOPEN)) return 2;

  place("libtrovqa.so.2");
  void *handle = qor_dl_open("libtrovqa", 0);
  if (!handle) return 3;
  if (loaded_from(handle) != std::string(kDir) + "/libtrovqa.so.2") return 4;
  qor_dl_close(handle);

  place("libtrovqb.so.1.5.0");
  handle = qor_dl_open("libtrovqb.so.1", 0);
  if (!handle || loaded_from(handle) != std::string(kDir) + "/libtrovqb.so.1.5.0") return 5;
  qor_dl_close(handle);
  return 0;
}

TEST(QorDlRoot, SearchesTheLibraryDirectoriesForVersionedNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(search_checks());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) >= 90)
    GTEST_SKIP() << "no private mount namespace (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
