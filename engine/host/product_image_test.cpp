// The build's own loader image from the product module directory: it
// starts, reports what the host handed it through its test operation, and
// can be stopped and loaded again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/host/engine_context.h"
#include "modules/loader/loader_report.h"
#include "transport/crypto/test_util.h"

namespace {

constexpr char kModules[] = ENGINE_TEST_PRODUCT_MODULES;

// Widens byte by byte without decoding UTF-8, so it is right for ASCII paths only.
std::u16string utf16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
// The pointer belongs to s, so the string must be a named one that outlives the use.
const u16 *text(const std::u16string &s) { return reinterpret_cast<const u16 *>(s.c_str()); }
// A null pointer gives an empty string, like an empty text.
std::u16string from(const uint16_t *s) {
  std::u16string out;
  while (s && *s) out += static_cast<char16_t>(*s++);
  return out;
}

class ProductImage : public testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the tests call engine_load. The check below turns a build without a
    // signed image into a skip rather than a failure.
    setenv("MODMAPDIR", ENGINE_TEST_MODMAPDIR, 1);
    if (access((std::string(kModules) + kEngineLoaderFile).c_str(), R_OK) != 0) {
      GTEST_SKIP() << "the build wrote no signed loader image";
    }
  }

  // The size field is filled in before the call, as the record carries its own size. If the
  // operation fails, the expectation is recorded and the report is returned as it stands.
  LoaderReport Report(const EngineContext &ctx) {
    LoaderReport report{};
    report.size = sizeof report;
    EXPECT_EQ(engine_context_call(&ctx, LOADER_OP_REPORT, &report), 0u);
    return report;
  }
};

TEST_F(ProductImage, StartsAndReportsWhatTheHostHandedIt) {
  const std::u16string dir = utf16(kModules);
  EngineContext ctx{};
  ASSERT_EQ(engine_load(text(dir), &ctx, api_callback, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  LoaderReport report = Report(ctx);
  EXPECT_EQ(from(report.module_dir), dir);
  // No compatibility list was passed, so the startup call must not have happened.
  EXPECT_EQ(report.startup_calls, 0u);
  EXPECT_EQ(reinterpret_cast<void *>(report.callback), reinterpret_cast<void *>(api_callback));
  EXPECT_EQ(report.pins_size, ctx.data_size);
  EXPECT_EQ(ctx.iface->callback, api_callback);

  // The values packed into the image, as the container holds them.
  const std::vector<u8> payload =
      crypto_test::read_file(std::string(kModules) + "product_modules.payload");
  // The window is given the payload's own memory, so the vector has to live until parsing is done.
  MemoryImageWindow window(payload.data(), payload.size());
  ParsedImage packed{};
  // The same container is parsed on the host side, which gives values to hold against those the
  // running image reports below.
  ASSERT_EQ(engine_image_parse(&window, kImageSkipData, &packed), 0u);
  EngineLoaderInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(engine_loader_info_get(&ctx, &info), 0u);
  EXPECT_EQ(info.build, packed.info.build);
  EXPECT_EQ(engine_loader_build(&ctx), packed.info.build);
  EXPECT_EQ(info.year, packed.info.year);
  EXPECT_EQ(info.passed_on1, packed.info.passed_on1);
  EXPECT_EQ(info.passed_on2, packed.info.passed_on2);
  // The short name may fill its 12 bytes without a terminator, so strnlen bounds it: a
  // 12-character name is taken whole, a shorter one up to its zero.
  const std::string name(packed.info.short_name, strnlen(packed.info.short_name, 12));
  EXPECT_NE(std::string(ctx.description).find(name + "=0x"), std::string::npos) << ctx.description;
  engine_image_free(&packed);

  // The context is used again for a second load, which shows that unloading leaves it fit for
  // another engine_load.
  EXPECT_EQ(engine_unload(&ctx), 0u);
  EXPECT_EQ(ctx.loaded, 0);
  ASSERT_EQ(engine_load(text(dir), &ctx, api_callback, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(engine_unload(&ctx), 0u);
}

// Three loads with the same service and version texts, differing only in the compatibility path:
// none, an existing file and a missing one.
TEST_F(ProductImage, ReceivesTheStartupArgumentsOnlyWithACompatibilityList) {
  const std::u16string dir = utf16(kModules);
  crypto_test::TempDir files;
  crypto_test::write_file(files.file("mod_comp.dat"), {'c'});
  const std::u16string service = u"svc-id", version = u"7.1";
  const std::u16string compat = utf16(files.file("mod_comp.dat"));
  EngineContext ctx{};
  ASSERT_EQ(engine_load(text(dir), &ctx, api_callback, text(service), text(version), nullptr,
                        nullptr, nullptr),
            0u);
  // The service and version were given, yet without a list the image gets no startup call.
  EXPECT_EQ(Report(ctx).startup_calls, 0u);
  engine_unload(&ctx);

  ASSERT_EQ(engine_load(text(dir), &ctx, api_callback, text(service), text(version), text(compat),
                        nullptr, nullptr),
            0u);
  // The report has to be fetched while the image is loaded, and the texts are compared before the
  // unload because the report holds pointers to them.
  LoaderReport report = Report(ctx);
  EXPECT_EQ(report.startup_calls, 1u);
  EXPECT_EQ(report.startup_build, engine_loader_build(&ctx));
  EXPECT_EQ(from(report.service_id), service);
  EXPECT_EQ(from(report.version), version);
  EXPECT_EQ(from(report.compat_path), compat);
  engine_unload(&ctx);

  // A list the image cannot open fails the load, which is undone.
  const std::u16string missing = utf16(files.file("missing.dat"));
  // Only this load is expected to fail, and loaded being 0 afterwards is why no engine_unload
  // follows it.
  EXPECT_NE(engine_load(text(dir), &ctx, api_callback, text(service), text(version),
                        text(missing), nullptr, nullptr),
            0u);
  EXPECT_EQ(ctx.loaded, 0);
}

}  // namespace
