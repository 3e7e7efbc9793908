// The services that forward to host-callback slots, called the way a module
// calls them, and the process's module list.
#include "engine/services/callback_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/services/service_result.h"
#include "engine/services/service_test_util.h"
#include "platform/eapi.h"
#include "platform/host_callbacks.h"

namespace {

using namespace service_test;

// The arguments of the latest recorder call, widened to 64 bits. The next call replaces them, so a
// test compares them straight after the call it checks.
std::vector<u64> seen;
// What the recorders return; a test sets it before the call.
u32 slot_answer = 0;

u32 record3(u64 a, u64 b, u64 c) {
  seen = {a, b, c};
  return slot_answer;
}
u32 record4(u64 a, u64 b, u64 c, u64 d) {
  seen = {a, b, c, d};
  return slot_answer;
}
u32 record2(u64 a, u64 b) {
  seen = {a, b};
  return slot_answer;
}
// d has the slot's own 32-bit type, so seen shows what is left of a wider argument after the
// service has passed it on.
u32 record_1710(u64 a, u64 b, u64 c, u32 d, u64 e, u64 f, u64 g) {
  seen = {a, b, c, d, e, f, g};
  return slot_answer;
}

// The slots are globals of the process, so whatever a test fills would still be there for the next
// one, and EmptySlotsAnswerNotSupported needs them null. A test that fills another slot has to add
// it to TearDown.
class SlotServices : public testing::Test {
 protected:
  void TearDown() override {
    zorvs_dns_get = nullptr;
    zorvs_dns_register_cbk = nullptr;
    zorvs_host_slot_1700 = nullptr;
    zorvs_host_slot_1704 = nullptr;
    zorvs_host_slot_1710 = nullptr;
    zorvs_show_action_window = nullptr;
    zorvs_import_xml_settings = nullptr;
    zorvs_quarantine_changed = nullptr;
    zorvs_get_appdata_dir = nullptr;
    zorvs_app_pelar_update_module_list = nullptr;
    seen.clear();
    slot_answer = 0;
  }
};

TEST_F(SlotServices, EmptySlotsAnswerNotSupported) {
  int out = 0;
  u32 size = 0;
  u16 dir[8];
  for (Form form : {Form::kPlain, Form::kPacked}) {
    EXPECT_EQ(call_in(form, 808), SVC_NOT_SUPPORTED);
    EXPECT_EQ(call_in(form, 809, 0, 0, &out, 4, &out, &size), SVC_NOT_SUPPORTED);
    EXPECT_EQ(call_in(form, 2020, "<x/>", 4), SVC_NOT_SUPPORTED);
    EXPECT_EQ(call_in(form, 2022, dir, 8), SVC_NOT_SUPPORTED);
    // Nine arguments suit the longest of these services, 1721. Small numbers can stand where
    // pointers might be expected because an empty slot is answered before an argument is used.
    for (u32 id : {1700u, 1701u, 1702u, 1703u, 1704u, 1710u, 1721u, 1722u, 1723u, 1740u, 1741u,
                   2932u, 2934u, 2935u}) {
      EXPECT_EQ(call_in(form, id, 1, 2, 3, 4, 5, 6, 7, 8, 9), SVC_NOT_SUPPORTED) << id;
    }
  }
}

TEST_F(SlotServices, FilledSlotsGetTheArgumentsUnchangedAndAnswer) {
  zorvs_dns_get = record3;
  zorvs_dns_register_cbk = record3;
  zorvs_host_slot_1700 = record4;
  zorvs_host_slot_1710 = record_1710;
  // Bits in the upper half alone, so an argument cut to 32 bits shows: high | 1 would arrive as 1.
  const u64 high = 0xAB00000000000000ull;
  for (Form form : {Form::kPlain, Form::kPacked}) {
    // Three ids but two filled DNS slots, so two of the ids reach the same slot. The answer
    // changes with the id, which rules out a fixed result.
    for (u32 id : {2932u, 2935u, 2934u}) {
      slot_answer = id;
      EXPECT_EQ(call_in(form, id, high | 1, 2, 3), id);
      EXPECT_EQ(seen, (std::vector<u64>{high | 1, 2, 3}));
    }
    slot_answer = 42;
    EXPECT_EQ(call_in(form, 1700, 1, 2, 3, high), 42u);
    EXPECT_EQ(seen, (std::vector<u64>{1, 2, 3, high}));
    // The fourth argument of 1710 is 32 bits: the upper half of its slot is not passed.
    EXPECT_EQ(call_in(form, 1710, 1, 2, 3, high | 4, 5, 6, 7), 42u);
    EXPECT_EQ(seen, (std::vector<u64>{1, 2, 3, 4, 5, 6, 7}));
  }
}

TEST_F(SlotServices, Slot1704IsCalledButAnswersNotSupported) {
  zorvs_host_slot_1704 = record2;
  // slot_answer is 0 here, so the refusal can't have come from the slot; seen proves that the slot
  // ran.
  EXPECT_EQ(call(1704, 5, 6), SVC_NOT_SUPPORTED);
  EXPECT_EQ(seen, (std::vector<u64>{5, 6}));
}

// Globals, because a lambda that captures can't become the plain function pointer a slot holds.
int action_answer = 0;
int import_answer = 0;
int quarantine_calls = 0;

TEST_F(SlotServices, CallbackFailuresMapToTheirCodes) {
  zorvs_show_action_window = [](const void *data, u32 size, void *, u32 *) {
    // Wrong data gives -5, which breaks the row that expects SVC_OK.
    return memcmp(data, "act", size) == 0 ? action_answer : -5;
  };
  zorvs_import_xml_settings = [](u32 zero, const char *doc, u32 size) {
    return zero == 0 && std::string(doc, size) == "<x/>" ? import_answer : -5;
  };
  zorvs_quarantine_changed = [] { ++quarantine_calls; };
  u32 out_size = 0;
  struct Case {
    int answer;
    u32 action, import;
  } cases[] = {{0, SVC_OK, SVC_OK},
               {1, SVC_CALLBACK_FAILED, SVC_FAILED},
               {-1, SVC_CALLBACK_FAILED, SVC_FAILED}};
  for (const Case &c : cases) {
    action_answer = import_answer = c.answer;
    // The two 7s are the ignored arguments; the slot's signature has no place for them.
    EXPECT_EQ(call(809, 7, 7, "act", 3, nullptr, &out_size), c.action) << c.answer;
    EXPECT_EQ(call(2020, "<x/>", 4), c.import) << c.answer;
  }
  EXPECT_EQ(call(808), SVC_OK);
  EXPECT_EQ(quarantine_calls, 1);
}

TEST_F(SlotServices, AppDataDirIsConvertedOrTheSlotResultPassedOn) {
  zorvs_get_appdata_dir = [](char *buf, size_t size) -> u32 {
    // Any size but the service's full buffer would surface as result 1.
    if (size != 1024) return 1;
    snprintf(buf, size, "/var/opt/zorv/cache/data/");
    return 0;
  };
  u16 out[64];
  EXPECT_EQ(call(2022, out, 64), SVC_OK);
  EXPECT_EQ(narrow(out), "/var/opt/zorv/cache/data/");
  // Six units hold the five characters of "/var/" and the terminator.
  EXPECT_EQ(call(2022, out, 6), SVC_OK);
  EXPECT_EQ(narrow(out), "/var/");
  zorvs_get_appdata_dir = [](char *, size_t) -> u32 { return 7000; };
  EXPECT_EQ(call(2022, out, 64), 7000u);
}

std::vector<ModuleInfo> listed;
int list_calls = 0;

u32 take_list(void *list) {
  auto *l = static_cast<ModuleInfoList *>(list);
  // Copied during the call, since storage belongs to the list and later changes may move it.
  listed.assign(l->storage, l->storage + l->count);
  ++list_calls;
  return 77;
}

TEST_F(SlotServices, ModuleListKeepsEntriesAndNotifiesForKindsOtherThanOne) {
  EXPECT_EQ(call(2057, 5, 1, 0, 0), SVC_NO_INSTANCE);  // kept, but nobody to tell
  zorvs_app_pelar_update_module_list = take_list;
  EXPECT_EQ(call(2057, 1, 0x1122334455667788ull, 3, 4), SVC_OK);
  EXPECT_EQ(list_calls, 0);
  // Thirty adds give thirty notifications. With the kind 5 and kind 1 entries before them the list
  // holds 32, which shows that both were kept without a slot call.
  for (u64 key = 10; key < 40; ++key) EXPECT_EQ(call(2057, 7, key, key, 0), 77u);
  EXPECT_EQ(list_calls, 30);
  ASSERT_EQ(listed.size(), 32u);
  // The braces copy the field: ModuleInfo is packed, and EXPECT_EQ would otherwise bind a
  // reference to a member that may be misaligned.
  EXPECT_EQ(u32{listed[1].kind}, 1u);
  EXPECT_EQ(u64{listed[1].key}, 0x1122334455667788ull);
  EXPECT_EQ(u32{listed[1].data2}, 4u);

  EXPECT_EQ(call(2058, 7, 99), 77u);  // absent: unchanged, still told
  EXPECT_EQ(listed.size(), 32u);
  EXPECT_EQ(call(2058, 7, 10), 77u);
  EXPECT_EQ(listed.size(), 31u);
  // Entry 2 was key 10; key 11 has moved down into its place, so removal keeps the order.
  EXPECT_EQ(u64{listed[2].key}, 11u);
  EXPECT_EQ(call(2058, 5, 10), 77u);  // the pair must match, not the key alone

  // Takes out what is left, keys 11 to 39 and then the two early entries, because the list belongs
  // to the process and would outlive this test.
  for (u64 key = 11; key < 40; ++key) call(2058, 7, key);
  call(2058, 5, 1);
  EXPECT_EQ(call(2058, 1, 0x1122334455667788ull), SVC_OK);
  std::vector<ModuleInfo> rest(4);
  EXPECT_EQ(module_list_snapshot(rest.data(), rest.size()), 0u);
}

}  // namespace
