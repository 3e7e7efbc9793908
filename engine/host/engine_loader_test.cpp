// Loading signed test images end to end: the images' entry jumps into this
// test, which records the start-up and the operations the host sends. The
// images are signed here with a module key certified by the build's root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine/host/engine_context.h"
#include "engine/host/image_testutil.h"
#include "transport/signed/signed_test_util.h"

namespace {

using image_test::Bytes;
using image_test::TestChunk;
using image_test::TestImage;

// Filled by test_entry and test_operation, which the loaded image reaches as plain functions and
// which therefore have no fixture to write to.
struct Recorded {
  std::vector<u32> reasons;
  // A copy, because engine_unload frees the buffer the image was started with.
  Bytes start_data;
  EngineApiCallback start_host = nullptr;
  std::vector<u32> operations;
  std::u16string module_dir;
  u32 startup_build = 0;
  std::u16string service_id, version, compat_list;
};
Recorded recorded;
// What test_entry answers to a start and test_operation to the startup operation; 0 accepts. SetUp
// resets both.
u32 start_answer = 0;
u32 startup_answer = 0;

// A null pointer gives an empty string, so arguments that were not supplied can be recorded too.
std::u16string from(const u16 *s) {
  std::u16string out;
  while (s && *s) out += static_cast<char16_t>(*s++);
  return out;
}

// Arguments arrive in the Microsoft convention, hence the __builtin_ms_va_ forms. The va_arg calls
// must follow the order and types in which engine_load passes them.
__attribute__((ms_abi)) u32 test_operation(u32 code, ...) {
  recorded.operations.push_back(code);
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  u32 rc = 0;
  if (code == kEngineOpModuleDir) {
    recorded.module_dir = from(__builtin_va_arg(args, const u16 *));
  } else if (code == kEngineOpStartup) {
    // The host widens the build to u64, so it is read at that width and then narrowed.
    recorded.startup_build = static_cast<u32>(__builtin_va_arg(args, u64));
    recorded.service_id = from(__builtin_va_arg(args, const u16 *));
    recorded.version = from(__builtin_va_arg(args, const u16 *));
    recorded.compat_list = from(__builtin_va_arg(args, const u16 *));
    rc = startup_answer;
  }
  __builtin_ms_va_end(args);
  return rc;
}

// Its address is what the image hands back as its interface. engine_load writes the callback into
// it, so the value would carry over to the next test if SetUp did not clear it.
EngineInterface test_interface{nullptr, nullptr, test_operation};

__attribute__((ms_abi)) u32 test_entry(u32 reason, EngineInterface **iface, const void *data,
                                       u64 data_size, EngineApiCallback host, u64, void *) {
  recorded.reasons.push_back(reason);
  // At a stop the host passes null for iface and data, so nothing past this line may run for it.
  if (reason != kEngineStart) return 0;
  recorded.start_data.assign(static_cast<const u8 *>(data),
                             static_cast<const u8 *>(data) + data_size);
  recorded.start_host = host;
  // A refusal returns before the interface is set, so the host is left with none.
  if (start_answer != 0) return start_answer;
  *iface = &test_interface;
  return 0;
}

// The code chunk is just a jump to test_entry, and the data chunk holds the four bytes the start
// should receive. Tests alter chunks[1] or the format version to make their variants.
TestImage entry_image() {
  TestImage image;
  image.chunks = {TestChunk{kChunkCode, image_test::jump_to(test_entry)},
                  TestChunk{kChunkData, {'p', 'i', 'n', 's'}}};
  return image;
}

class EngineLoader : public testing::Test {
 protected:
  // Without a root key module_key_ stays empty and SetUp skips every test. With one, the build's
  // module key is used if given; otherwise a key is generated once for the whole suite.
  static void SetUpTestSuite() {
    setenv("MODMAPDIR", ENGINE_TEST_MODMAPDIR, 1);
    if (std::string(TROV_TEST_ROOT_KEY).empty()) return;
    if (!std::string(TROV_TEST_MODULE_KEY).empty()) {
      module_key_ = TROV_TEST_MODULE_KEY;
      return;
    }
    // Lives until TearDownTestSuite, since each Install reads the generated key from this
    // directory.
    keys_ = new signed_test::TempDir();
    if (signed_test::signer({"genkey", "--out", keys_->file("module")}) == 0) {
      module_key_ = keys_->file("module");
    }
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    if (module_key_.empty()) GTEST_SKIP() << "the build cannot certify a module-signing key";
    recorded = Recorded{};
    start_answer = startup_answer = 0;
    test_interface.callback = nullptr;
  }

  // Signs payload into the module directory's loader file; trailing bytes
  // are appended after the signature.
  void Install(const Bytes &payload, const Bytes &trailing = {}) {
    signed_test::write_file(dir_.file("payload"), payload);
    // A failed ASSERT leaves only Install, not the test that called it; the test is still marked
    // as failed.
    ASSERT_EQ(signed_test::signer({"sign", "--signer", module_key_, "--root",
                                   TROV_TEST_ROOT_KEY, "--name", TROV_TEST_NAME_MODULE, "--in",
                                   dir_.file("payload"), "--out", dir_.file(kEngineLoaderFile)}),
              0);
    if (!trailing.empty()) {
      // Appended after signing, so the signature still matches and the extra bytes lie outside the
      // payload.
      Bytes file = signed_test::read_file(dir_.file(kEngineLoaderFile));
      file.insert(file.end(), trailing.begin(), trailing.end());
      signed_test::write_file(dir_.file(kEngineLoaderFile), file);
    }
  }
  std::u16string Dir() const {
    // The slash is needed because the loader appends its file name directly.
    const std::string d = dir_.path() + "/";
    return std::u16string(d.begin(), d.end());
  }
  // With compat left null, engine_load sends no startup operation, and the service id and version
  // go unused.
  u32 Load(EngineContext *ctx, const char16_t *compat = nullptr) {
    const std::u16string dir = Dir();
    return engine_load(reinterpret_cast<const u16 *>(dir.c_str()), ctx, api_callback,
                       reinterpret_cast<const u16 *>(u"svc"), reinterpret_cast<const u16 *>(u"1.0"),
                       reinterpret_cast<const u16 *>(compat), nullptr, nullptr);
  }

  // The build's module-signing key, or one made for this run.
  static std::string module_key_;
  static signed_test::TempDir *keys_;
  signed_test::TempDir dir_;
};
std::string EngineLoader::module_key_;
signed_test::TempDir *EngineLoader::keys_ = nullptr;

TEST_F(EngineLoader, StartsTheImageAndStopsItAtUnload) {
  Install(entry_image().Build());
  EngineContext ctx{};
  ASSERT_EQ(Load(&ctx), ENGINE_OK);
  EXPECT_EQ(ctx.loaded, 1);
  EXPECT_EQ(ctx.initialised, 1);
  EXPECT_EQ(recorded.reasons, std::vector<u32>{kEngineStart});
  EXPECT_EQ(recorded.start_data, (Bytes{'p', 'i', 'n', 's'}));
  EXPECT_EQ(recorded.start_host, api_callback);
  EXPECT_EQ(test_interface.callback, api_callback);
  EXPECT_EQ(ctx.iface, &test_interface);
  // The directory goes to the image; without a compatibility list no 3028.
  EXPECT_EQ(recorded.operations, std::vector<u32>{kEngineOpModuleDir});
  EXPECT_EQ(recorded.module_dir, Dir());

  // Two spaces pad the ten letters of testloader to the width of 12. The prefix appears twice
  // because the format writes 0x and %p adds its own.
  EXPECT_TRUE(std::regex_match(ctx.description, std::regex("  testloader=0x0x[0-9a-f]+,0xd2,0xd1")))
      << ctx.description;
  EngineLoaderInfo info{};
  // Any size other than the structure's own must be refused, even when the context is loaded.
  info.size = 211;
  EXPECT_EQ(engine_loader_info_get(&ctx, &info), ENGINE_E_FAILED);
  info.size = sizeof info;
  ASSERT_EQ(engine_loader_info_get(&ctx, &info), ENGINE_OK);
  EXPECT_EQ(from(info.version), u"1.2.3");
  EXPECT_EQ(info.build, 1000u);
  EXPECT_EQ(info.day, 14);
  EXPECT_EQ(info.month, 12);
  EXPECT_EQ(info.year, 2026);
  EXPECT_EQ(info.passed_on1, 0x11u);
  EXPECT_EQ(info.passed_on2, 0x22u);
  EXPECT_EQ(engine_loader_build(&ctx), 1000u);
  EXPECT_EQ(engine_loader_build(nullptr), 0u);

  // The second load must return before it clears or changes anything, so the context is compared
  // byte for byte.
  EngineContext before = ctx;
  EXPECT_EQ(Load(&ctx), ENGINE_E_ALREADY_LOADED);
  EXPECT_EQ(memcmp(&before, &ctx, sizeof ctx), 0);

  EXPECT_EQ(engine_unload(&ctx), ENGINE_OK);
  EXPECT_EQ(recorded.reasons, (std::vector<u32>{kEngineStart, kEngineStop}));
  EXPECT_EQ(ctx.loaded, 0);
  EXPECT_EQ(ctx.mapping, nullptr);
  // A second unload changes nothing and reports success; after it the same context can be loaded
  // again.
  EXPECT_EQ(engine_unload(&ctx), ENGINE_OK);
  EXPECT_EQ(engine_loader_info_get(&ctx, &info), ENGINE_E_FAILED);

  ASSERT_EQ(Load(&ctx), ENGINE_OK);
  EXPECT_EQ(engine_unload(&ctx), ENGINE_OK);
}

TEST_F(EngineLoader, ReadsChunksFarAwayAndLargerThanItsReadAhead) {
  // A chunk of another tag between code and data puts the data past the
  // first block read; large chunks are read whole.
  struct Case {
    size_t filler, data;
  };
  // Relative to the loader's 65536-byte block: 3000 bytes behind a filler of 100000 need a new
  // block, 80000 bytes bypass the block, and the last case combines distance and size.
  for (const Case c : {Case{100000, 3000}, Case{10, 80000}, Case{70000, 70000}}) {
    TestImage image = entry_image();
    Bytes filler(c.filler), data(c.data);
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<u8>(i * 7);
    // Since 13 is odd, the pattern repeats only after 256 bytes, so data read from a slightly
    // wrong offset does not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13 + 1);
    image.chunks = {image.chunks[0], TestChunk{0x4B4E554A, filler}, TestChunk{kChunkData, data}};
    Install(image.Build());
    EngineContext ctx{};
    // SetUp runs once per test, not per case, so the record is cleared here.
    recorded = Recorded{};
    ASSERT_EQ(Load(&ctx), ENGINE_OK) << c.filler << " " << c.data;
    EXPECT_EQ(recorded.start_data, data) << c.filler << " " << c.data;
    engine_unload(&ctx);
  }
}

TEST_F(EngineLoader, SendsTheStartupArgumentsOnlyWithACompatibilityList) {
  Install(entry_image().Build());
  EngineContext ctx{};
  ASSERT_EQ(Load(&ctx, u"/var/compat.dat"), ENGINE_OK);
  EXPECT_EQ(recorded.operations, (std::vector<u32>{kEngineOpModuleDir, kEngineOpStartup}));
  EXPECT_EQ(recorded.startup_build, 1000u);
  EXPECT_EQ(recorded.service_id, u"svc");
  EXPECT_EQ(recorded.version, u"1.0");
  EXPECT_EQ(recorded.compat_list, u"/var/compat.dat");
  engine_unload(&ctx);

  // A failing startup operation must come back from engine_load as the same number. The image had
  // already started by then, so it also gets its stop call.
  startup_answer = 6005;
  recorded = Recorded{};
  EXPECT_EQ(Load(&ctx, u"/var/compat.dat"), 6005u);
  EXPECT_EQ(ctx.loaded, 0);
  EXPECT_EQ(recorded.reasons, (std::vector<u32>{kEngineStart, kEngineStop}));
}

TEST_F(EngineLoader, FaultsGiveTheirCodesAndLeaveTheContextUnloaded) {
  struct Case {
    const char *fault;
    Bytes payload;
    Bytes trailing;
    u32 start_answer;
    u32 expected;
  };
  TestImage outside = entry_image();
  // The DATA chunk points at bytes appended after the signature.
  outside.chunks[1].data_offset_delta = 4096;
  // Only the version differs from the image that loads, so the expected 6001 comes from the parse
  // and not from the signature.
  TestImage version4 = entry_image();
  version4.format_version = 4;
  // The 8192 trailing bytes reach beyond the data offset shifted by 4096, so the file does have
  // bytes there. The load must fail at the window's bound, not at the end of the file.
  const Case cases[] = {
      {"data outside the signed payload", outside.Build(), Bytes(8192, 0x41), 0, 6000},
      {"format version 4", version4.Build(), {}, 0, 6001},
      {"entry refuses", entry_image().Build(), {}, 1, 7001},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    Install(c.payload, c.trailing);
    start_answer = c.start_answer;
    recorded = Recorded{};
    EngineContext ctx{};
    EXPECT_EQ(Load(&ctx), c.expected);
    EXPECT_EQ(ctx.loaded, 0);
    EXPECT_EQ(ctx.mapping, nullptr);
    EXPECT_EQ(ctx.data, nullptr);
    // A refusing image is never stopped: it did not start.
    if (c.expected == 7001) {
      EXPECT_EQ(recorded.reasons, std::vector<u32>{kEngineStart});
    }
  }

  // A signature that no longer matches, an unsigned file, no file.
  Install(entry_image().Build());
  Bytes file = signed_test::read_file(dir_.file(kEngineLoaderFile));
  // XOR with a nonzero value changes the byte whatever it was. Nothing was appended here, so the
  // tenth byte from the end belongs to what the signer wrote.
  file[file.size() - 10] ^= 0x55;
  signed_test::write_file(dir_.file(kEngineLoaderFile), file);
  // One context serves all the remaining calls, because a failed load leaves loaded at 0.
  EngineContext ctx{};
  EXPECT_EQ(Load(&ctx), ENGINE_E_CORRUPTED);
  // The bare container would parse, but it carries no signature, so it must already fail in
  // engine_image_verify.
  signed_test::write_file(dir_.file(kEngineLoaderFile), entry_image().Build());
  EXPECT_EQ(Load(&ctx), ENGINE_E_CORRUPTED);
  remove(dir_.file(kEngineLoaderFile).c_str());
  EXPECT_EQ(Load(&ctx), ENGINE_E_CANNOT_OPEN);
  EXPECT_EQ(engine_load(nullptr, &ctx, api_callback, nullptr, nullptr, nullptr, nullptr, nullptr),
            ENGINE_E_INVALID_ARG);
  // 5000 units exceed the limit of 4095, so the load is refused before a path is built, with the
  // argument error and not ENGINE_E_CANNOT_OPEN.
  const std::u16string long_dir(5000, u'a');
  EXPECT_EQ(engine_load(reinterpret_cast<const u16 *>(long_dir.c_str()), &ctx, api_callback,
                        nullptr, nullptr, nullptr, nullptr, nullptr),
            ENGINE_E_INVALID_ARG);
}

}  // namespace
