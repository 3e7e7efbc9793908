// The product's module directory under the real host: the signed image is
// verified, mapped, relocated and started, then opens the scanner companion
// through the host's own services, and refuses one whose bytes changed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "engine/host/engine_context.h"
#include "engine/services/api_callback.h"
#include "modules/loader/loader_report.h"
#include "transport/crypto/test_util.h"

namespace {

using crypto_test::read_file;
using crypto_test::TempDir;
using crypto_test::write_file;

std::u16string wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

const u16 *units(const std::u16string &text) { return reinterpret_cast<const u16 *>(text.c_str()); }

std::u16string text(const u16 *units) { return reinterpret_cast<const char16_t *>(units); }

// Keeps the context and the directory text for a whole test, so that a test can compare the
// loader's report with what was handed over and TearDown can unload the image.
class ProductImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LOADER_TEST_UNSIGNED_REASON) != "") {
      GTEST_SKIP() << "no signed module: " << LOADER_TEST_UNSIGNED_REASON;
    }
    setenv("MODMAPDIR", LOADER_TEST_MODMAPDIR, 1);
  }
  void TearDown() override { engine_unload(&ctx_); }

  u32 Load(const std::string &dir) {
    // The module directory has to end with the separator, because the loader appends the
    // companion's file name directly to it.
    dir_ = wide(dir + "/");
    ctx_ = EngineContext{};
    return engine_load(units(dir_), &ctx_, api_callback, nullptr, nullptr, nullptr, nullptr,
                       nullptr);
  }
  u32 OpenScanner(void **handle) {
    // In the order the loader reads them: kind 2, an ignored word, flags 0, the path used for
    // module files, an ignored pointer, and where the handle goes.
    return engine_context_call(&ctx_, 3018u, 2u, 0u, 0u, nullptr, nullptr, handle);
  }

  std::u16string dir_;
  EngineContext ctx_{};
};

TEST_F(ProductImageTest, StartsAndOpensTheScannerCompanion) {
  ASSERT_EQ(Load(LOADER_TEST_MODULE_DIR), 0u);
  LoaderReport report{};
  report.size = sizeof report;
  ASSERT_EQ(engine_context_call(&ctx_, LOADER_OP_REPORT, &report), 0u);
  EXPECT_EQ(text(report.module_dir), dir_);  // 3023 came from the host
  EXPECT_EQ(report.callback, &api_callback);
  // The same address, not equal bytes: the loader keeps the pointer to the table it was started
  // with.
  EXPECT_EQ(report.pins, ctx_.data);

  void *handle = nullptr;
  ASSERT_EQ(OpenScanner(&handle), 0u);
  ASSERT_NE(handle, nullptr);
  const u16 *version = nullptr;
  u32 build = 0;
  ASSERT_EQ(engine_context_call(&ctx_, 3022u, handle, &version, &build), 0u);
  EXPECT_EQ(text(version), u"" TROV_VERSION);
  EXPECT_EQ(engine_context_call(&ctx_, 3020u, handle), 0u);
  // This code is none of the loader's own and a companion is open, so the 7000 is the companion's
  // answer.
  EXPECT_EQ(engine_context_call(&ctx_, 18000u, u16{9}), 7000u);
}

TEST_F(ProductImageTest, RefusesAScannerCompanionThatChanged) {
  TempDir dir;
  std::string from = LOADER_TEST_MODULE_DIR;
  write_file(dir.file("zm000_64.dat"), read_file(from + "/zm000_64.dat"));
  std::vector<u8> companion = read_file(from + "/" + LOADER_TEST_SCANNER);
  // One flipped bit leaves name and size as they were, so the digest comparison has to catch it.
  companion[companion.size() / 3] ^= 0x40;
  write_file(dir.file(LOADER_TEST_SCANNER), companion);

  ASSERT_EQ(Load(dir.path()), 0u);
  void *handle = nullptr;
  EXPECT_EQ(OpenScanner(&handle), 6000u);
  EXPECT_EQ(handle, nullptr);
  remove(dir.file(LOADER_TEST_SCANNER).c_str());
  // A failed open leaves no library in the state, so the next one reads the file again and now
  // finds it missing.
  EXPECT_EQ(OpenScanner(&handle), 6002u);
}

}  // namespace
