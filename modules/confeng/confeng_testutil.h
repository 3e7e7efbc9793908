// An install root for tests of the configuration-engine companion: its
// module directory is the build tree's product module directory (a link),
// its configuration directory an empty directory, and an allocator table
// that counts its blocks.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "confeng_layout.h"
#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "modules/confeng/confeng_records.h"
#include "transport/crypto/test_util.h"

namespace confeng_test {

inline std::atomic<int> live_blocks{0};

inline void *MODULE_ABI count_allocate(uint64_t size) {
  void *block = ::operator new(size, std::nothrow);
  if (block) live_blocks++;
  return block;
}
inline void MODULE_ABI count_release(void *block) {
  live_blocks--;
  ::operator delete(block);
}
inline const ModuleAllocator kAllocator = {nullptr, count_allocate, count_release};

class InstallRoot {
 public:
  InstallRoot() {
    const std::string modules = root_.path() + kInstallModuleDirs[0];
    crypto_test::TempDir::run({"mkdir", "-p", modules.substr(0, modules.rfind('/')),
                               root_.path() + kInstallConfigDir});
    std::string built = CONFENG_TEST_MODULE_DIR;
    built.pop_back();
    if (symlink(built.c_str(), modules.c_str()) != 0) ADD_FAILURE() << "cannot link " << modules;
  }
  // The module directory, ending with the separator.
  std::string ModuleDir() const { return root_.path() + kInstallModuleDirs[0] + "/"; }
  std::string ConfigFile() const {
    return root_.path() + kInstallConfigDir + "/confeng.json";
  }
  const std::string &Path() const { return root_.path(); }

 private:
  crypto_test::TempDir root_;
};

// Sets the engine up for the signed product directory, or skips.
inline bool product_modules_ready() {
  setenv("MODMAPDIR", CONFENG_TEST_MODMAPDIR, 1);
  return access((std::string(CONFENG_TEST_MODULE_DIR) + "zm000_64.dat").c_str(), R_OK) == 0;
}

// 21500 with the open record of product.
inline u32 open_settings(_t_zorvs_scanner_ *instance, const char *product) {
  const ConfengOpenOptions options{1, 1, {0, 0}};
  ConfengOpenRecord record{1, 0, 0, product, 0x10002, 0x50000, 0, 1, &options};
  return engine_kind_call(instance, CONFENG_KIND, engine_op_21500, static_cast<void *>(&record));
}

// 21504 with request -> the module's result, the reply in *reply.
inline u32 request(_t_zorvs_scanner_ *instance, const char *text, std::string *reply) {
  ModuleString<char> string;
  string.Init(&kAllocator);
  ConfengRequestRecord record{2, text, 1, 1, &string, 0};
  const u32 rc =
      engine_kind_call(instance, CONFENG_KIND, engine_op_21504, static_cast<void *>(&record));
  reply->assign(string.Data(), string.length);
  string.Release();
  return rc;
}

}  // namespace confeng_test
