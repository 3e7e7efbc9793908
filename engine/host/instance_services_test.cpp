// The services that act for the calling thread's engine instance, called
// from inside an operation of the scanner kind the way a module calls them.
#include "engine/host/instance_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "engine/host/instance_services_testutil.h"
#include "engine/services/service_result.h"
#include "modules/confeng/module_string.h"
#include "platform/cbuffer.h"
#include "platform/host_callbacks.h"
#include "platform/proc_utils.h"
#include "platform/sysinfo.h"

namespace {

using instance_test::ScannerInstance;
using namespace service_test;

// Exercises the instance services through their numeric ids, as a module would, and checks result
// codes, output layouts and locking. Fake callbacks are put into global host slots, and calls then
// run inside InModule, where the thread has an instance. Helper functions split a tagged record
// into its parts and build the expected bytes. Plain function pointers cannot carry captures, so
// several fakes report through global variables. The slots outlive a test, so they must be cleared
// by the fixture or by the test itself.
struct Tagged {
  u32 tag;
  std::string payload;
};

// Each record is a 4-byte tag, a 4-byte payload length and the payload; a single u32 thus takes 12
// bytes. The length excludes the 8 header bytes.
std::vector<Tagged> tagged_records(const std::vector<u8> &bytes) {
  std::vector<Tagged> out;
  size_t at = 0;
  while (at + 8 <= bytes.size()) {
    u32 tag, length;
    memcpy(&tag, &bytes[at], 4);
    memcpy(&length, &bytes[at + 4], 4);
    out.push_back({tag, std::string(reinterpret_cast<const char *>(&bytes[at + 8]), length)});
    at += 8 + length;
  }
  // Fails when bytes are left over at the end or a length runs beyond the record.
  EXPECT_EQ(at, bytes.size());
  return out;
}

// Expected UTF-16 bytes for ASCII text, low byte first and with the terminator: "ca" becomes 6
// bytes.
std::string wide(const std::string &s) {
  std::string out;
  for (char c : s) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}

// The bytes of the value in the machine's own order, as the record stores integers.
std::string word(u32 v) { return std::string(reinterpret_cast<const char *>(&v), 4); }

// Clears the host slots after each test, so a fake installed by one cannot answer in the next.
// Slots missing from this list have to be reset in the test that sets them.
class InstanceServices : public ScannerInstance {
 protected:
  void TearDown() override {
    zorvs_get_veltra_app_type = nullptr;
    zorvs_get_app_name = nullptr;
    zorvs_get_product_type = nullptr;
    zorvs_get_os_version = nullptr;
    zorvs_get_appdata_dir = nullptr;
    zorvs_app_pelar_update_module_list = nullptr;
    zorvs_get_vmcache_settings = nullptr;
    zorvs_get_quar_info = nullptr;
    zorvs_get_quar_info_for_uuid = nullptr;
    zorvs_append_threatlog = nullptr;
    zorvs_report_virus_box = nullptr;
    zorvs_show_alert_window = nullptr;
    zorvs_report_event = nullptr;
    zorvs_zalcl_brume_send_multi_part = nullptr;
    ScannerInstance::TearDown();
  }
};

// Outside InModule the thread has no instance, so each listed service must give its refusal. The
// guarded operations answer with a different code from the rest.
TEST_F(InstanceServices, AnswerWithoutAnInstanceOnTheThread) {
  // The key must exist before the thread's context can be looked up.
  ASSERT_TRUE(engine_thread_key_init());
  ASSERT_EQ(engine_thread_context(), nullptr);
  u64 size = 0, needed = 0;
  // A marker value: if it is still 99 at the end, the refused upload did not write its output.
  u32 out = 99;
  EngineContext *ctx = nullptr;
  void *entry = nullptr;
  u16 text[] = {'x', 0};
  struct Case {
    u32 id;
    u32 result;
    std::vector<u64> args;
  } cases[] = {
      {801, SVC_NO_INSTANCE, {1, 0, slot(text), 0}},
      {804, SVC_NO_INSTANCE, {0, 1, 2, 3, 4}},
      {2006, SVC_NO_INSTANCE, {0, slot(&size)}},
      {2011, SVC_NO_INSTANCE, {0, 0, slot(&size)}},
      {2051, SVC_NO_INSTANCE, {slot(text), slot(text)}},
      {2031, SVC_NO_INSTANCE, {0, 0, slot(&needed)}},
      {2034, SVC_NO_INSTANCE, {2, 1, slot(&ctx), slot(&entry)}},
      {2032, SVC_NO_INSTANCE, {0, 0, 0, 0, 0}},
      {2312, SVC_NO_INSTANCE, {}},
      {2313, SVC_NO_INSTANCE, {}},
      {2301, SVC_NO_INSTANCE, {}},
      {150, SVC_NO_INSTANCE, {0, 0, 0}},
      {151, SVC_NO_INSTANCE, {0, 0, 0}},
      {18017, SVC_NO_INSTANCE, {0, 0, 0, 0}},
      {2300, SVC_NO_INSTANCE, {slot("zal"), 0, 0, 0, 0, 0, 0, 0, 0, slot(&out), 0}},
      {2304, SVC_NOT_INITIALISED, {0, 0, 0, 0, 0, 0}},
      {2305, SVC_NOT_INITIALISED, {0, 0, 0, 0}},
      {2306, SVC_NOT_INITIALISED, {0, 0, 0}},
  };
  for (const Case &c : cases) {
    std::vector<u64> block = c.args;
    // Pads the arguments with zeros to 12 slots, so an adapter that reads more than the case lists
    // stays inside the block.
    block.resize(12);
    EXPECT_EQ(api_callback(c.id | kApiPackedArguments, block.data()), c.result) << c.id;
  }
  // Refused calls must leave the outputs as they were.
  EXPECT_EQ(out, 99u);
  EXPECT_EQ(ctx, nullptr);
  // ReportEvent answers 0 in every case.
  EXPECT_EQ(call(806, 1, 0, text, 0), SVC_OK);
}

u32 test_app_type() { return 17; }
// Multiplying by 0 turns the length from snprintf into the success code while the text is still
// written. Any buffer size other than 256 makes the fake fail, and the name would then be missing
// from the record.
u32 test_name(char *buf, size_t size) { return size == 256 ? snprintf(buf, size, "App") * 0 : 1; }
u32 test_product(char *buf, size_t size) { return snprintf(buf, size, "Prod") * 0; }
// The first two numbers are wider than a byte on purpose, to show that packing keeps just their
// low 8 bits.
const char *test_os(u32 *a, u32 *b, u32 *c, char *text, size_t size) {
  *a = 0x106;
  *b = 0x1FF;
  *c = 3;
  snprintf(text, size, "6.1.0-test");
  return text;
}

// Asks for the size first, then tries one byte too few, then the exact size. The short attempt
// must be refused and still report the full length.
TEST_F(InstanceServices, SystemInformationFollowsTheSizeProtocolWithTheTagsInOrder) {
  zorvs_get_veltra_app_type = test_app_type;
  zorvs_get_app_name = test_name;
  zorvs_get_product_type = test_product;
  zorvs_get_os_version = test_os;
  instance_->api_level = 9;
  zorvs_language_id = 0x407;
  std::vector<u8> record;
  InModule([&] {
    u64 size = 0;
    EXPECT_EQ(call(2006, nullptr, &size), SVC_BUFFER_TOO_SMALL);
    ASSERT_GT(size, 0u);
    u64 short_size = size - 1;
    std::vector<u8> small(size);
    EXPECT_EQ(call(2006, small.data(), &short_size), SVC_BUFFER_TOO_SMALL);
    EXPECT_EQ(short_size, size);
    record.resize(size);
    u64 exact = size;
    EXPECT_EQ(call(2006, record.data(), &exact), SVC_OK);
    EXPECT_EQ(exact, size);
    EXPECT_EQ(call(2006, nullptr, nullptr), SVC_INVALID_ARG);
  });
  // The fixture does not reset the language, so it is put back here.
  zorvs_language_id = 0;
  const std::vector<Tagged> tags = tagged_records(record);
  // Only callbacks set above add their records, so package features, cache settings and system
  // text are absent. The last value is 0x06 | 0xFF00 | 0x30000 = 0x3FF06.
  const std::vector<Tagged> expected = {
      {339693, word(17)},
      {339680, word(0x407)},
      {929506, wide("1.2.5")},
      {929516, wide("App")},
      {929528, wide("Prod")},
      {143094, word(9) + word(9)},
      {339681, word(static_cast<u32>(os_get_engine_platform()))},
      {929537, wide("6.1.0-test")},
      {339683, word(0x06 | 0xFF00 | (3u << 16))},
  };
  ASSERT_EQ(tags.size(), expected.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    EXPECT_EQ(tags[i].tag, expected[i].tag) << i;
    EXPECT_EQ(tags[i].payload, expected[i].payload) << tags[i].tag;
  }
}

std::vector<u8> wiped_key;

// Both blocks come from malloc because the service releases them with free(). The server text is
// copied with its terminator, which the service needs to find the end.
int test_cache(u16 **server, void **key, u32 *key_size) {
  static const u16 kServer[] = {'c', 'a', 0};
  *server = static_cast<u16 *>(malloc(sizeof kServer));
  memcpy(*server, kServer, sizeof kServer);
  *key = malloc(4);
  memcpy(*key, "KEY!", 4);
  *key_size = 4;
  return 0;
}
int test_features() { return 5; }
const u16 *test_sysinfo() {
  static const u16 kText[] = {'s', 0};
  return kText;
}

// Covers the optional records the previous test leaves out. With no callback for the application
// type its record is still present, while both names and the OS text are missing.
TEST_F(InstanceServices, SystemInformationCarriesTheDaemonSlotsWhenFilled) {
  zorvs_get_vmcache_settings = test_cache;
  zorvs_get_info_package_features = test_features;
  zorvs_get_sysinfo_text = test_sysinfo;
  std::vector<u8> record(4096);
  InModule([&] {
    u64 size = record.size();
    EXPECT_EQ(call(2006, record.data(), &size), SVC_OK);
    // The service set size to the real length, so the spare part of the 4096 bytes is cut off
    // before parsing.
    record.resize(size);
  });
  // These two slots are not in the fixture's list and would leak into later tests.
  zorvs_get_info_package_features = nullptr;
  zorvs_get_sysinfo_text = nullptr;
  std::vector<u32> order;
  std::string key, server;
  for (const Tagged &t : tagged_records(record)) {
    order.push_back(t.tag);
    if (t.tag == 143104) key = t.payload;
    if (t.tag == 929535) server = t.payload;
  }
  // Cache server and key sit between the API level and the platform, and the system text comes
  // last.
  EXPECT_EQ(order, (std::vector<u32>{339693, 339703, 339680, 929506, 143094, 929535, 143104, 339681,
                                     339683, 932614}));
  EXPECT_EQ(key, "KEY!");
  EXPECT_EQ(server, wide("ca"));
}

// Leaves out the closing empty string, so the test shows that the service adds it.
void test_quarantine(const char *root, u32 code, CBuffer *out) {
  out->AppendUtf16String(root);
  out->AppendUtf16String(code == 3 ? "three" : "other");
}

TEST_F(InstanceServices, QuarantineListFollowsTheSizeProtocol) {
  snprintf(instance_->dirs[2], sizeof instance_->dirs[2], "/q/");
  // Queries the count, then fetches with exactly that count. The count is in units, so the vector
  // holds u16 and the byte string is twice as long.
  auto listing = [&](u32 code) {
    std::string units;
    InModule([&] {
      u64 count = 0;
      EXPECT_EQ(call(2011, code, nullptr, &count), SVC_BUFFER_TOO_SMALL);
      std::vector<u16> list(count);
      u64 asked = count;
      EXPECT_EQ(call(2011, code, list.data(), &asked), SVC_OK);
      EXPECT_EQ(asked, count);
      units.assign(reinterpret_cast<const char *>(list.data()), list.size() * 2);
      EXPECT_EQ(call(2011, code, list.data(), nullptr), SVC_INVALID_ARG);
    });
    return units;
  };
  // Without a callback the code has no influence: the list is the root and two empty strings, 4 +
  // 1 + 1 = 6 units.
  EXPECT_EQ(listing(3), wide("/q/") + wide("") + wide(""));
  zorvs_get_quar_info = test_quarantine;
  // With the callback the count is 4 for the root, 6 for "three" and 1 for the closing string, 11
  // units.
  EXPECT_EQ(listing(3), wide("/q/") + wide("three") + wide(""));
}

// An allocator in the module's calling convention on top of malloc and free, so the service can
// grow and release the string's blocks.
void *MODULE_ABI test_allocate(uint64_t size) { return malloc(size); }
void MODULE_ABI test_release(void *block) { free(block); }
const ModuleAllocator kAllocator = {nullptr, test_allocate, test_release};

// Treats the identifier as C text and stores root plus identifier, which lets a test choose the
// string's length through the identifier.
void test_uuid(const char *root, const void *uuid, void *out) {
  const std::string text = std::string(root) + static_cast<const char *>(uuid);
  std::u16string units(text.begin(), text.end());
  static_cast<ModuleString<u16> *>(out)->Assign(reinterpret_cast<const u16 *>(units.data()),
                                                units.size());
}

// The lengths surround the inline limit of 7 units. "/q/ab" has 5 and ends at 6, still inline;
// "/q/abcd" has 7 and must move to the heap to hold 8; "/q/abcdefghij" has 13, too long for inline
// storage from the start, and ends at 14.
TEST_F(InstanceServices, QuarantineEntryTextGetsOneMoreNulUnit) {
  snprintf(instance_->dirs[2], sizeof instance_->dirs[2], "/q/");
  zorvs_get_quar_info_for_uuid = test_uuid;
  struct Case {
    const char *uuid;
    u64 length;
  } cases[] = {{"ab", 6}, {"abcd", 8}, {"abcdefghij", 14}};
  for (const Case &c : cases) {
    ModuleString<u16> text;
    text.Init(&kAllocator);
    InModule([&] { EXPECT_EQ(call(2051, c.uuid, &text), SVC_OK); });
    EXPECT_EQ(text.length, c.length) << c.uuid;
    EXPECT_GE(text.capacity, c.length);
    // The last counted unit is the added NUL, and the one before it must still be the final
    // character, which shows that growing kept the text.
    EXPECT_EQ(text.Data()[c.length - 1], 0);
    EXPECT_EQ(text.Data()[c.length - 2], c.uuid[strlen(c.uuid) - 1]);
    text.Release();
  }
  InModule([&] { EXPECT_EQ(call(2051, nullptr, nullptr), SVC_INVALID_ARG); });
  // With the slot empty the service refuses before it touches the string.
  zorvs_get_quar_info_for_uuid = nullptr;
  ModuleString<u16> text;
  text.Init(&kAllocator);
  InModule([&] { EXPECT_EQ(call(2051, "x", &text), SVC_NOT_SUPPORTED); });
}

// One byte too few is refused but still reports 20; the exact size succeeds even when the caller
// passes no pointer for the needed size.
TEST_F(InstanceServices, CredentialsDigestNeedsTwentyBytes) {
  memset(instance_->credentials_digest, 0x5A, sizeof instance_->credentials_digest);
  InModule([&] {
    u64 needed = 0;
    u8 digest[20] = {};
    EXPECT_EQ(call(2031, digest, 19, &needed), SVC_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 20u);
    EXPECT_EQ(call(2031, digest, 20, nullptr), SVC_OK);
    EXPECT_EQ(digest[19], 0x5A);
  });
}

// Kind 3 is unknown, while 18 and 23 are known kinds that this instance has not loaded. The
// successful case stands last, so ctx holds an acquired context for the checks that follow.
TEST_F(InstanceServices, ModuleContextsAreHandedOutCountedAndChecked) {
  InModule([&] {
    EngineContext *ctx = nullptr;
    void *entry = nullptr;
    struct Case {
      u32 kind;
      int version;
      u32 result;
    } cases[] = {{3, 1, SVC_INVALID_ARG},
                 {18, 1, SVC_MODULE_NOT_LOADED},
                 {23, 1, SVC_MODULE_NOT_LOADED},
                 {2, 2, SVC_FAILED},
                 {2, 1, SVC_OK}};
    for (const Case &c : cases) {
      EXPECT_EQ(call(2034, c.kind, c.version, &ctx, &entry), c.result) << c.kind;
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(entry, reinterpret_cast<void *>(ctx->iface->operation));
    // Gives back the context acquired by the last case.
    EXPECT_EQ(call(2035, ctx), SVC_OK);
    EXPECT_EQ(call(2035, nullptr), SVC_INVALID_ARG);
    EXPECT_EQ(call(2034, 2, 1, nullptr, &entry), SVC_INVALID_ARG);
    // The wrong version is refused before a database context is acquired, so nothing has to be
    // released.
    EXPECT_EQ(call(1200, 2, &ctx, &entry), SVC_INVALID_ARG);
    EXPECT_EQ(call(1201, nullptr), SVC_INVALID_ARG);
  });
}

// Filled by the captureless fakes below and cleared before each case.
std::vector<u8> threat_log;
std::vector<std::pair<u32, std::string>> virus_box;

TEST_F(InstanceServices, ReportThreatFetchesTheRecordWithTheSizeRetry) {
  zorvs_append_threatlog = [](const void *record, size_t size) {
    threat_log.assign(static_cast<const u8 *>(record), static_cast<const u8 *>(record) + size);
  };
  zorvs_report_virus_box = [](u32 code, const char *text) { virus_box.push_back({code, text}); };
  delivery_->threat_record_size = 100;
  // Bytes run from 1 to 100, so index 99 must hold 100 if the whole record arrived.
  for (u32 i = 0; i < 100; ++i) delivery_->threat_record[i] = static_cast<u8>(i + 1);
  const std::u16string name = u"eicar";
  struct Case {
    u32 flags;
    bool record, box;
  } cases[] = {{0, true, true}, {4, false, true}, {2, true, false}, {6, false, false}};
  // Flag 4 suppresses the log record and flag 2 the virus box. They act independently, and 6
  // suppresses both while the service still answers SVC_OK.
  for (const Case &c : cases) {
    threat_log.clear();
    virus_box.clear();
    InModule([&] { EXPECT_EQ(call(801, 31, c.flags, text(name), 0x1234), SVC_OK); });
    EXPECT_EQ(threat_log.size(), c.record ? 100u : 0u) << c.flags;
    if (c.record) {
      EXPECT_EQ(threat_log[99], 100);
    }
    EXPECT_EQ(virus_box.size(), c.box ? 1u : 0u) << c.flags;
    if (c.box) {
      EXPECT_EQ(virus_box[0], (std::pair<u32, std::string>{31, "eicar"}));
    }
  }
}

// Shared with the captureless callbacks: alert_answer is what the alert fake returns, the others
// record what the fakes received.
u32 alert_value;
int alert_answer;
u32 event_value, event_code;
std::string event_text;

TEST_F(InstanceServices, AlertAndEventTakeTheObjectPropertyOrZero) {
  zorvs_show_alert_window = [](u32 value, u64 a, u64, u64, u64 d) {
    alert_value = value;
    // Answers -9 unless the first and last arguments arrive in their places, so swapped arguments
    // make the call fail.
    return a == 1 && d == 4 ? alert_answer : -9;
  };
  zorvs_report_event = [](u32 value, u32 code, const char *text) {
    event_value = value;
    event_code = code;
    event_text = text;
  };
  delivery_->property_value = 66;
  const std::u16string message = u"hello";
  InModule([&] {
    // The object's property is fetched first and passed to the callback, hence the 66. The alert
    // and the event each ask for a property of their own.
    EXPECT_EQ(call(804, nullptr, 1, 2, 3, 4), SVC_OK);
    EXPECT_EQ(alert_value, 66u);
    EXPECT_EQ(delivery_->last_property, 328689u);
    EXPECT_EQ(call(806, 12, 0, text(message), 0), SVC_OK);
    EXPECT_EQ(delivery_->last_property, 4524984u);
    EXPECT_EQ(event_value, 66u);
    EXPECT_EQ(event_text, "hello");
    EXPECT_EQ(event_code, 12u);
    EXPECT_EQ(call(806, 13, 0, nullptr, 0), SVC_OK);  // a null text reports ""
    EXPECT_EQ(event_text, "");

    // From here the property request fails. The callbacks are still called, with 0 as the value,
    // and the alert now fails because its callback answers 1 rather than because of the property.
    delivery_->property_result = 5000;
    alert_answer = 1;
    EXPECT_EQ(call(804, nullptr, 1, 2, 3, 4), SVC_CALLBACK_FAILED);
    EXPECT_EQ(alert_value, 0u);
    EXPECT_EQ(call(806, 14, 0, text(message), 0), SVC_OK);
    EXPECT_EQ(event_value, 0u);
  });
  // Resets the shared answer, then shows that an alert without a callback is refused.
  alert_answer = 0;
  zorvs_show_alert_window = nullptr;
  InModule([&] { EXPECT_EQ(call(804, nullptr, 1, 2, 3, 4), SVC_NOT_SUPPORTED); });
}

// Covers argument passing for the plain operation and the lock for the guarded ones.
TEST_F(InstanceServices, EngineCallsPassTheirArgumentsAndGuardedOnesHoldTheUpdateLock) {
  delivery_->op4071_result = 4071;
  // The high halves 0xAB and 0xCD must be dropped, as the second and fourth parameters are 32 bits
  // wide.
  InModule([&] { EXPECT_EQ(call(2032, 1, 0xAB00000002ull, 3, 0xCD00000004ull, 5), 4071u); });
  EXPECT_EQ(delivery_->op4071_args[1], 2u);
  EXPECT_EQ(delivery_->op4071_args[3], 4u);
  EXPECT_EQ(delivery_->op4071_args[4], 5u);

  // Gathers what the hook sees during an operation. It travels through during_arg because the hook
  // cannot capture.
  struct Probe {
    _t_zorvs_scanner_ *instance;
    int calls = 0;
    bool locked_elsewhere = false;
  } probe{instance_};
  delivery_->during_call = [](void *arg) {
    auto *p = static_cast<Probe *>(arg);
    ++p->calls;
    // The attempt has to come from another thread: the mutex is recursive, so try_lock on the
    // holding thread would succeed and prove nothing.
    auto other = std::async(std::launch::async, [p] {
      if (!p->instance->update_lock.try_lock()) return true;
      p->instance->update_lock.unlock();
      return false;
    });
    // Waits for the other thread, so the attempt is finished while the operation is still running.
    p->locked_elsewhere = other.get();
  };
  delivery_->during_arg = &probe;
  const std::u16string path = u"/obj";
  struct {
    u32 tag, length;
    const void *value;
  } record = {299015, 8, path.c_str()};
  InModule([&] {
    for (u32 id : {2304u, 2305u, 2306u}) {
      // Reset for each id, so an earlier success cannot hide an operation that runs without the
      // lock.
      probe.locked_elsewhere = false;
      EXPECT_EQ(call(id, &record, 1, 0, 0, 0, 0), SVC_OK) << id;
      EXPECT_TRUE(probe.locked_elsewhere) << id;
    }
  });
  EXPECT_EQ(probe.calls, 3);
  // The hook ran for all three ids, but just one of them counts as a submission, and it must
  // deliver the path unchanged.
  EXPECT_EQ(delivery_->submit_count, 1u);
  EXPECT_EQ(std::u16string(delivery_->submit_path), path);
}

TEST_F(InstanceServices, InstanceLockHoldsTheUpdateLockUntilUnlocked) {
  // True when a second thread cannot take the lock. The probe unlocks at once if it succeeds, so
  // it leaves the lock as it found it.
  auto locked_elsewhere = [&] {
    return std::async(std::launch::async,
                      [&] {
                        if (!instance_->update_lock.try_lock()) return true;
                        instance_->update_lock.unlock();
                        return false;
                      })
        .get();
  };
  InModule([&] {
    // The hold must last beyond the service call that took it, until the matching unlock.
    EXPECT_EQ(call(2312), SVC_OK);
    EXPECT_TRUE(locked_elsewhere());
    EXPECT_EQ(call(2313), SVC_OK);
    EXPECT_FALSE(locked_elsewhere());
  });
}

// The fixture's instance lacks the translator, so the services must refuse before they use the
// made-up pointer values 2 and 3.
TEST_F(InstanceServices, TranslatorOperationsNeedTheTranslator) {
  void *expanded = nullptr;
  InModule([&] {
    EXPECT_EQ(call(150, 1, 2, 3), SVC_NOT_INITIALISED);
    EXPECT_EQ(call(151, 1, 2, &expanded), SVC_NOT_INITIALISED);
    EXPECT_EQ(call(18017, 1, 0x409, 1, nullptr), SVC_NOT_INITIALISED);
  });
}

// Arguments seen by the upload fake, widened to u64 so that they compare as one list.
std::vector<u64> client_args;

// The target name matches in any mix of case, as "ZAL" and "zAl" show. With no callback set the
// service itself succeeds and the output receives 11.
TEST_F(InstanceServices, SubmitToTheManagementClientTakesItsPath) {
  u32 out = 0;
  char parts[64];
  InModule([&] {
    EXPECT_EQ(call(2300, "ZAL", 0, "url", parts, 3, nullptr, 0, nullptr, 1, &out, 1), SVC_OK);
  });
  EXPECT_EQ(out, 11u);
  zorvs_zalcl_brume_send_multi_part = [](void *p, u32 count, void *answer, u64 size, u64 *got,
                                         u32 check, int flag) {
    client_args = {reinterpret_cast<u64>(p),   count, reinterpret_cast<u64>(answer), size,
                   reinterpret_cast<u64>(got), check, static_cast<u64>(flag)};
    // The callback's result goes to the output variable, while the service still answers SVC_OK.
    return 42;
  };
  // Mode 1 must reach the callback as flag 1 and mode 0 as flag 0, with the other arguments the
  // same in both rounds.
  for (int mode : {1, 0}) {
    InModule([&] {
      EXPECT_EQ(call(2300, "zAl", 0, "url", parts, 3, nullptr, 0, nullptr, 1, &out, mode), SVC_OK);
    });
    EXPECT_EQ(out, 42u);
    EXPECT_EQ(client_args,
              (std::vector<u64>{reinterpret_cast<u64>(parts), 3, 0, 0, 0, 1, mode == 1 ? 1u : 0u}));
  }
}

}  // namespace
