// Helpers of the update-client tests and benchmarks: a private temporary
// directory, running tools, and update packages written by updpack and
// signed with the build's keys.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace update_test {

namespace fs = std::filesystem;

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/update_test.XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs argv, its standard error discarded -> exit status, -1 when it could
// not run or died.
inline int run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Why packages cannot be signed in this build; empty when they can.
inline std::string unsigned_reason() { return UPD_TEST_UNSIGNED_REASON; }

// How a package is signed.
enum class Signing {
  kNone,
  kUpdate,     // the package-signing key, certified under the update name
  kModule,     // the module-signing key, certified under the module name
  kUntrusted,  // a key certified by a root the build does not know
};

// Writes the package holding the file payload_path to out with updpack and
// its extra switches, signed as asked; untrusted names the key pair prefix
// used for Signing::kUntrusted. True when updpack succeeded.
inline bool make_package_of_file(const std::string &out, const std::string &payload_path,
                                 Signing signing, const std::vector<std::string> &extra = {},
                                 const std::string &untrusted = "") {
  std::vector<std::string> args = {UPD_TEST_PYTHON,  "-B",    UPD_TEST_UPDPACK,
                                   "--python",       UPD_TEST_PYTHON, "--payload",
                                   payload_path,     "--out", out};
  switch (signing) {
    case Signing::kNone:
      break;
    case Signing::kUpdate:
      args.insert(args.end(), {"--signer", UPD_TEST_UPDATE_KEY, "--root", UPD_TEST_ROOT_KEY,
                               "--name", UPD_TEST_NAME_UPDATE});
      break;
    case Signing::kModule:
      args.insert(args.end(), {"--signer", UPD_TEST_MODULE_KEY, "--root", UPD_TEST_ROOT_KEY,
                               "--name", UPD_TEST_NAME_MODULE});
      break;
    case Signing::kUntrusted:
      args.insert(args.end(),
                  {"--signer", untrusted, "--root", untrusted, "--name", UPD_TEST_NAME_UPDATE});
      break;
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return run(args) == 0;
}

// As make_package_of_file with the payload given as bytes.
inline bool make_package(const std::string &out, const std::string &payload, Signing signing,
                         const std::vector<std::string> &extra = {},
                         const std::string &untrusted = "") {
  const std::string payload_path = out + ".payload";
  write_text(payload_path, payload);
  const bool made = make_package_of_file(out, payload_path, signing, extra, untrusted);
  std::error_code ignored;
  fs::remove(payload_path, ignored);
  return made;
}

// A key pair that no root of the build certifies -> its prefix.
inline bool make_untrusted_key(const std::string &prefix) {
  return run({UPD_TEST_PYTHON, "-B", UPD_TEST_SIGNER, "genkey", "--bits", "1024", "--out",
              prefix}) == 0;
}

}  // namespace update_test
