// Fixtures of the scan context tests: an engine instance over the build's
// own module directory (our scanner module through the real loader), and
// an instance whose kind-2 context is a test entry wrapping the same
// module's operation entry, recording calls and failing a chosen one.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/host/engine_instance.h"
#include "engine/scan/engine_scan.h"
#include "engine/services/api_callback.h"
#include "modules/scanner/scanner.h"

namespace scan_test {

// The bytes of a compiled-in signature (0: the standard test file).
inline std::string signature(u32 index) {
  u32 count = 0;
  const ScannerSignature *table = scanner_signatures(&count);
  return std::string(reinterpret_cast<const char *>(table[index].bytes), table[index].length);
}

inline u32 signature_code(u32 index) {
  u32 count = 0;
  return scanner_signatures(&count)[index].code;
}

inline u32 signature_count() {
  u32 count = 0;
  scanner_signatures(&count);
  return count;
}

inline std::string write_temp(const std::string &dir, const std::string &name,
                              const std::string &bytes) {
  const std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return path;
}

inline std::string read_all(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// A temporary directory removed with its files.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/engine_scan.XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  // The tests make plain files only.
  ~TempDir() {
    if (path_.empty()) return;
    if (DIR *dir = opendir(path_.c_str())) {
      while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') unlink((path_ + "/" + entry->d_name).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// An instance over the product module directory with the scanner kind
// started; skipped when the build could not sign its modules.
class ProductEngine : public testing::Test {
 protected:
  void SetUp() override {
    setenv("MODMAPDIR", SCAN_TEST_MODMAPDIR, 1);
    const std::string dir = SCAN_TEST_PRODUCT_MODULES;
    if (access((dir + "zm000_64.dat").c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the build wrote no signed loader image";
    }
    EngineInitParams *params = engine_init_params_create();
    snprintf(params->dirs[0], sizeof params->dirs[0], "%s", dir.c_str());
    instance_ = engine_instance_create_default(params, kEngineBitScanner);
    engine_init_params_free(params);
    ASSERT_NE(instance_, nullptr);
    ASSERT_EQ(engine_reload_modules(instance_), 0);
    scanner_ = engine_scanner_create(instance_);
    ASSERT_NE(scanner_, nullptr);
  }
  void TearDown() override {
    if (scanner_) {
      EXPECT_EQ(engine_scanner_destroy(scanner_), 0);
    }
    engine_instance_destroy(instance_);
  }

  _t_zorvs_scanner_ *instance_ = nullptr;
  EngineScanner *scanner_ = nullptr;
  TempDir dir_;
};

// One call the module entry saw: its code, and for 4006 the id and value.
struct ShimCall {
  u32 code = 0;
  u32 id = 0;
  std::vector<u8> value;
};

// The test's module entry: records calls into shim(), fails the chosen
// code, and can answer 4007 for one id with bytes of the test's own.
struct Shim {
  std::vector<ShimCall> calls;
  u32 fail_code = 0;
  u32 fail_result = 5000;
  u32 data_id = 0;
  std::string data;
  std::vector<u32> Codes() const {
    std::vector<u32> codes;
    for (const ShimCall &c : calls) codes.push_back(c.code);
    return codes;
  }
};
Shim &shim();

u32 __attribute__((ms_abi)) shim_entry(u32 code, ...);

// Opens the scanning module's companion (*kind_handle) and makes an
// instance whose kind-2 context calls iface. NULL when a step fails.
inline _t_zorvs_scanner_ *scanner_instance_create(EngineInterface *iface, void **kind_handle) {
  setenv("MODMAPDIR", SCAN_TEST_MODMAPDIR, 1);
  static const u16 kDir[] = {'/', 0};
  if (module_companion_open(SCANNER_KIND, 0, kDir, api_callback, kind_handle) != 0) return nullptr;
  EngineInitParams *params = engine_init_params_create();
  _t_zorvs_scanner_ *instance = engine_instance_create_default(params, kEngineBitScanner);
  engine_init_params_free(params);
  if (!instance) return nullptr;
  EngineContext ctx{};
  ctx.iface = iface;
  if (engine_context_publish(&instance->contexts[kEngineKindScanner - 1], &ctx) != 1) {
    engine_instance_destroy(instance);
    return nullptr;
  }
  instance->loaded_kinds |= kEngineBitScanner;
  return instance;
}

// An instance whose kind-2 context runs the shim; the module's own code
// answers everything the shim does not take.
class ShimEngine : public testing::Test {
 protected:
  void SetUp() override {
    shim() = Shim{};
    iface_.operation = shim_entry;
    instance_ = scanner_instance_create(&iface_, &kind_handle_);
    ASSERT_NE(instance_, nullptr);
  }
  void TearDown() override {
    engine_instance_destroy(instance_);
    if (kind_handle_) {
      EXPECT_EQ(shim_entry(SCANNER_OP_CLOSE, kind_handle_), 0u);
    }
  }
  // The published context (its use count is the users of the moment).
  EngineContext *Context() const { return instance_->contexts[kEngineKindScanner - 1]; }

  _t_zorvs_scanner_ *instance_ = nullptr;
  EngineInterface iface_{};
  void *kind_handle_ = nullptr;
  TempDir dir_;
};

}  // namespace scan_test
