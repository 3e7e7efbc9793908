// Product entries through our translation module: it names none of the
// products, so every text id falls back to "Other", while a text it does
// have comes through in English.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "daemon/mgmt/mdm_document.h"
#include "engine/translate/translator.h"
#include "engine/translate/translator_testutil.h"

namespace {

constexpr u32 kKnownText = 0x1410000A;
constexpr u32 kEnglish = 0x409;

class ProductInfoTranslated : public testing::Test {
 protected:
  static void SetUpTestSuite() { instance_ = translator_test::attach(MGMT_TEST_PRODUCT_MODULES, MGMT_TEST_MODMAPDIR); }
  static void TearDownTestSuite() {
    translator_test::detach(instance_);
    instance_ = nullptr;
  }
  void SetUp() override {
    if (!instance_) GTEST_SKIP() << "the build wrote no signed loader image";
  }

  static _t_zorvs_scanner_ *instance_;
};

_t_zorvs_scanner_ *ProductInfoTranslated::instance_ = nullptr;

TEST_F(ProductInfoTranslated, EveryTextIdFallsBackToOther) {
  char *known = translator_get_text_lang(kKnownText, kEnglish);
  ASSERT_NE(known, nullptr) << "the translation module answers";
  EXPECT_STRNE(known, "");
  free(known);

  const u32 codes[] = {0x12000003, 0x1410001C, 0x12000011, 0x1200001C, 0x12345678};
  PListNode array;
  for (u32 code : codes) mdm_build_product_info(&array, 1, code);
  ASSERT_EQ(array.array.size(), std::size(codes));
  for (size_t i = 0; i < std::size(codes); ++i) {
    const PListDict &entry = array.array[i].dict;
    EXPECT_EQ(entry.at("SubProduct").text, "Other") << std::hex << codes[i];
    EXPECT_EQ(entry.at("Ids").integer, codes[i]);
    EXPECT_EQ(entry.at("Status").integer, 1);
  }
}

}  // namespace
