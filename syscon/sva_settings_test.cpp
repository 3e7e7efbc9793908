// The guest-protection settings record the console reads.
#include "syscon/sva_settings.h"

#include <gtest/gtest.h>
#include <jansson.h>

namespace {

// Runs the reader over one good record and several bad ones: numbers just outside int at either
// end, wrong types, a missing member and an array in place of the object. Values are compared only
// for the good record.
TEST(SvaSettings, ReadsTheRecordAndRefusesWhatDoesNotFit) {
  const struct {
    const char *json;
    bool ok;
  } cases[] = {
      {R"({"epsec_port": 48651, "epsec_iface": "eth1", "vm_threads": 4})", true},
      {R"({"epsec_port": 2147483648, "epsec_iface": "eth1", "vm_threads": 4})", false},
      {R"({"epsec_port": 1, "epsec_iface": "eth1", "vm_threads": -2147483649})", false},
      {R"({"epsec_port": "1", "epsec_iface": "eth1", "vm_threads": 4})", false},
      {R"({"epsec_port": 1, "vm_threads": 4})", false},
      {R"({"epsec_port": 1, "epsec_iface": 5, "vm_threads": 4})", false},
      {R"([1, 2])", false},
  };
  for (const auto &c : cases) {
    json_t *j = json_loads(c.json, 0, nullptr);
    ASSERT_NE(j, nullptr) << c.json;
    sva_settings *s = sva_settings_from_json(j);
    EXPECT_EQ(s != nullptr, c.ok) << c.json;
    if (s && c.ok) {
      EXPECT_EQ(s->epsec_port, 48651);
      EXPECT_STREQ(s->epsec_iface, "eth1");
      EXPECT_EQ(s->vm_threads, 4);
    }
    // Also reached with null for the refused rows, which the free function must accept.
    sva_settings_free(s);
    json_decref(j);
  }
  sva_settings_free(nullptr);
}

}  // namespace
