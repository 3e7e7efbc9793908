// The kind-2 companion's entries as the loader calls them.
#include "modules/scanner/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/types.h"

namespace {

u32 MODULE_ABI fake_host(u32, ...) { return 7000; }

u32 MODULE_ABI operation(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  u32 result = module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return result;
}

const u16 kDir[] = {'/', 0};

std::u16string text(const u16 *units) { return reinterpret_cast<const char16_t *>(units); }

TEST(Scanner, OpensAndClosesHandlesOfItsKindOnly) {
  void *first = nullptr, *second = nullptr;
  ASSERT_EQ(module_companion_open(SCANNER_KIND, 0, kDir, fake_host, &first), 0u);
  ASSERT_EQ(module_companion_open(SCANNER_KIND, 0x900, kDir, fake_host, &second), 0u);
  EXPECT_NE(first, second);
  void *other = nullptr;
  EXPECT_EQ(module_companion_open(18, 0, kDir, fake_host, &other), 7000u);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(module_companion_open(SCANNER_KIND, 0, kDir, fake_host, nullptr), 7010u);

  EXPECT_EQ(operation(SCANNER_OP_CLOSE, first), 0u);
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, first), 7010u);  // already closed
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, nullptr), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, second), 0u);
}

TEST(Scanner, AnswersVersionAndInformation) {
  void *handle = nullptr;
  ASSERT_EQ(module_companion_open(SCANNER_KIND, 0, kDir, fake_host, &handle), 0u);
  const u16 *version = nullptr;
  u32 build = 0;
  ASSERT_EQ(operation(SCANNER_OP_VERSION, handle, &version, &build), 0u);
  EXPECT_EQ(text(version), u"" TROV_VERSION);
  EXPECT_EQ(build, u32{SCANNER_BUILD});

  version = nullptr;
  build = 0;
  u32 date = 99;
  ASSERT_EQ(operation(SCANNER_OP_INFO, 3u, &version, nullptr, &build, &date), 0u);
  EXPECT_EQ(text(version), u"" TROV_VERSION);
  EXPECT_EQ(build, u32{SCANNER_BUILD});
  EXPECT_EQ(date, 0u);

  EXPECT_EQ(operation(SCANNER_OP_VERSION, nullptr, &version, &build), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, handle), 0u);
  EXPECT_EQ(operation(SCANNER_OP_VERSION, handle, &version, &build), 7010u);
}

TEST(Scanner, DoesNotSupportOtherOperationsYet) {
  for (u32 code : {4002u, 4003u, 11000u, 13001u, 13002u, 0u}) {
    EXPECT_EQ(operation(code, nullptr, nullptr), 7000u) << code;
  }
}

}  // namespace
