// The translation and module-list companions as the host reaches them: the
// product's signed module directory opened as kind-18 and kind-30 instances.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "engine/host/engine_instance.h"
#include "engine/host/engine_kind_wrappers.h"
#include "engine/host/engine_operations.h"
#include "modules/translator/translator.h"
#include "platform/disklog_render.h"

namespace {

// Opens modules through the engine's host calls and checks what they answer. The fixture sets the
// module map directory, skips when the signed directory cannot be read, and destroys the instance
// after the test. Each test opens one kind and calls it through the wrappers, while the two
// functions here supply the memory for the string the text calls fill.
void *MODULE_ABI allocate(uint64_t size) { return ::operator new(size, std::nothrow); }
void MODULE_ABI release(void *block) { ::operator delete(block); }
const ModuleAllocator kAllocator = {nullptr, allocate, release};

class ModuleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MODMAPDIR", TRANSLATOR_TEST_MODMAPDIR, 1);
    if (access(TRANSLATOR_TEST_MODULE_DIR "zm000_64.dat", R_OK) != 0)
      GTEST_SKIP() << "no signed module directory";
  }
  // Runs after a skipped SetUp as well, when instance_ is still null.
  void TearDown() override { engine_instance_destroy(instance_); }

  // Keeps the instance in the fixture for TearDown, so a second call in one test would lose the
  // first one. A failed open does not stop the test here, which is why callers check for null.
  _t_zorvs_scanner_ *Open(u32 kind) {
    EXPECT_EQ(engine_module_open(kind, &instance_, TRANSLATOR_TEST_MODULE_DIR), 0u);
    return instance_;
  }

  _t_zorvs_scanner_ *instance_ = nullptr;
};

// A parameter record whose rows need about 10 000 bytes.
std::string big_record() {
  std::u16string params = u"${Text}=" + std::u16string(5000, u'x');
  std::string r(28, '\0');
  // The block's 16 bytes and the text with its zero unit: 5008 characters give 16 + 2 * 5009 =
  // 10034.
  const u32 block_size = 16 + 2 * static_cast<u32>(params.size() + 1);
  const u32 header[7] = {28, 1, 0, 28, 0, 0, 1};
  memcpy(&r[0], header, sizeof header);
  const u32 block[4] = {16, block_size, 0x15100001, 16};
  r.append(reinterpret_cast<const char *>(block), sizeof block);
  r.append(reinterpret_cast<const char *>(params.c_str()), 2 * (params.size() + 1));
  return r;
}

TEST_F(ModuleInstance, ALongRecordAsksForMoreRoomThenRenders) {
  _t_zorvs_scanner_ *instance = Open(TRANSLATOR_KIND);
  ASSERT_NE(instance, nullptr);
  const std::string record = big_record();
  // Deliberately too small for the rows, so the first call has to report the size it needs.
  std::string area(4096, '\0');
  const TranslatorOption none[] = {{0, 0}};
  ASSERT_EQ(module_disklog_alloc(instance, TRANSLATOR_RECORD_EVENT, record.data(), record.size(),
                                 TRANSLATOR_FORMAT_ROWS, &area[0], area.size(), none),
            TRANSLATOR_E_SHORT);
  u32 needed;
  // On a short buffer the module puts the needed size into the buffer's first four bytes.
  memcpy(&needed, area.data(), 4);
  EXPECT_GT(needed, 10000u);
  // Exactly the size asked for; deliver_block refuses only a table larger than the buffer.
  area.assign(needed, '\0');
  ASSERT_EQ(module_disklog_alloc(instance, TRANSLATOR_RECORD_EVENT, record.data(), record.size(),
                                 TRANSLATOR_FORMAT_ROWS, &area[0], area.size(), none),
            0u);
  u32 rows, size;
  memcpy(&size, area.data() + DISKLOG_TABLE_SIZE, 4);
  memcpy(&rows, area.data() + DISKLOG_TABLE_ROWS, 4);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(rows, 2u);
}

TEST_F(ModuleInstance, LanguageAndTexts) {
  _t_zorvs_scanner_ *instance = Open(TRANSLATOR_KIND);
  ASSERT_NE(instance, nullptr);
  u16 language = 0;
  ASSERT_EQ(engine_kind_call(instance, TRANSLATOR_KIND, engine_op_18015, static_cast<void *>(&language),
                             static_cast<void *>(nullptr), 0u),
            0u);
  EXPECT_EQ(language, 0x409);
  EXPECT_EQ(module_set_language(instance, 0x407), 0u);
  engine_kind_call(instance, TRANSLATOR_KIND, engine_op_18015, static_cast<void *>(&language),
                   static_cast<void *>(nullptr), 0u);
  EXPECT_EQ(language, 0x407);
  // The module keeps one language for all handles, so 0x407 could otherwise still be set when a
  // later test expects the default.
  module_set_language(instance, TRANSLATOR_DEFAULT_LANGUAGE);

  ModuleString<u16> text;
  // The string needs its allocator before the module assigns to it; the same string then serves
  // every ask until Release.
  text.Init(&kAllocator);
  auto ask = [&](u32 id) {
    return engine_kind_call(instance, TRANSLATOR_KIND, engine_op_18017, id, 0x409u, 1u,
                            static_cast<void *>(&text));
  };
  ASSERT_EQ(ask(0x1410000A), 0u);
  // Compared by length, since text_of assigns the units without counting a zero unit.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text.Data()), text.length),
            u"Invalid argument");
  EXPECT_EQ(ask(42), u32{TRANSLATOR_E_NOT_FOUND});
  // Both numbers are answered from the module's own texts, which translator_text searches before
  // the other tables.
  for (u32 id : {0x20009u, 0x2002Bu}) {
    ASSERT_EQ(ask(id), 0u) << id;
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(text.Data()), text.length),
              u"time,sender,recipient,subject,verdict");
  }
  text.Release();
}

TEST_F(ModuleInstance, TheModuleListSupportsEveryVersion) {
  _t_zorvs_scanner_ *instance = Open(30);
  ASSERT_NE(instance, nullptr);
  // Starts at 0 so that the 1 must come from the call.
  u32 answer = 0;
  EXPECT_EQ(engine_kind_call(instance, 30, engine_op_20804, 0x105u, static_cast<void *>(&answer)), 0u);
  EXPECT_EQ(answer, 1u);
  int list = 0;
  EXPECT_EQ(engine_kind_call(instance, 30, engine_op_20805, static_cast<void *>(&list)), 0u);
}

}  // namespace
