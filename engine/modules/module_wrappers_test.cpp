// The configuration-engine and module-list wrappers over the product's
// module directory (settings in a private install root), and the loading
// rules over the engine host's scripted test companion.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/host/instance_testutil.h"
#include "engine/modules/confeng_wrapper.h"
#include "engine/modules/pelar_wrapper.h"
#include "ipc/config_rpc.h"
#include "modules/confeng/confeng_testutil.h"
#include "platform/event_log.h"
#include "platform/event_record.h"
#include "platform/freed_copies_testutil.h"
#include "platform/install_type.h"

namespace {

// Event ids (and the raw records) the process event log delivered.
std::vector<std::pair<u32, std::string>> events;

// Keeps the event id together with the raw bytes. The header and the block are copied out with
// memcpy because the record is plain bytes with no promised alignment, and a record too short for
// either is dropped.
void capture(u32, u32, const void *record, size_t length, const char *) {
  _WARNING_LOG_RECORD_HEADER_VER2 h;
  PARAM_STRING block;
  if (length < sizeof h) return;
  memcpy(&h, record, sizeof h);
  if (h.body_offset + sizeof block > length) return;
  memcpy(&block, static_cast<const char *>(record) + h.body_offset, sizeof block);
  events.emplace_back(block.event_id, std::string(static_cast<const char *>(record), length));
}

// Widens the text by putting a zero byte after each character, so "Mo" is searched as 4D 00 6F 00,
// the little-endian UTF-16 form. This works for ASCII text only.
bool has_utf16(const std::string &record, const std::string &ascii) {
  std::string wide;
  for (char c : ascii) wide += std::string{c, '\0'};
  return record.find(wide) != std::string::npos;
}

// The list is emptied last, so a test starts without events left by an earlier one.
void capture_events() {
  event_log_init();
  event_log_set_forwarding(1);
  log_zorvs_s.class_mask = EVENT_CLASS_ALL;
  log_zorvs_s.stderr_enabled = 0;
  log_zorvs_s.record_callback = capture;
  events.clear();
}

int changes = 0;
// Drains the change by asking for paths until the call stops returning 0, adding one to changes
// for each. It then reads a setting from inside the callback and reports through observer that the
// read came back, which shows that the nested request did not deadlock.
int on_change(const void *change, void *observer) {
  ModuleString<char> path;
  path.Init(&confeng_test::kAllocator);
  while (confeng_next_changed_path(change, &path) == 0) changes++;
  path.Release();
  // A request from inside the callback, on the thread holding the lock.
  json_t *got = rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.general"), 0);
  if (got) *static_cast<bool *>(observer) = true;
  json_decref(got);
  return 0;
}

class ConfengWrapper : public ::testing::Test {
 protected:
  // The install type must be in place before a test calls confeng_open, which copies its product
  // into the open record. A skip returns from here at once, so nothing is created in that case.
  void SetUp() override {
    if (!confeng_test::product_modules_ready()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    zorvs_itype = itype_record_by_type(ITYPE_TROV);  // the open record's product
    confeng_module_create(root_.ModuleDir().c_str(), nullptr);
    rpc_daemon_create("trov_linux", nullptr, nullptr);
  }
  // Undoes SetUp in reverse: the RPC object goes before the module.
  void TearDown() override {
    rpc_api_destroy();
    confeng_module_release();
    zorvs_itype = nullptr;
  }
  confeng_test::InstallRoot root_;
};

TEST_F(ConfengWrapper, SetsAndGetsThroughTheRequestEntry) {
  EXPECT_EQ(confeng_open(1), 0u);
  // A successful set returns no object, hence the expected null; json_decref accepts null.
  json_t *failed = rpc_api_screen_values_set(
      json_pack("{s:s}", "daemon.settings.general.restricted_user", "anamelongerthan15letters"), 0);
  EXPECT_EQ(failed, nullptr);
  json_decref(failed);
  json_t *got = rpc_api_screen_values_get(json_pack("[s]", "daemon.settings.general.restricted_user"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(got, "daemon.settings.general.restricted_user")),
               "anamelongerthan15letters");
  json_decref(got);

  char *reply = nullptr;
  ASSERT_EQ(confeng_request("{}", &reply, 1), 0);
  EXPECT_GT(strlen(reply), 15u);  // a heap copy of the module's grown string
  // The reply was duplicated for the caller, so it is released with plain free and not through the
  // module's allocator.
  free(reply);
  EXPECT_EQ(confeng_close(), 0u);
  EXPECT_EQ(confeng_close(nullptr), 6002u);
  EXPECT_EQ(confeng_open(nullptr, 0), 6002u);
}

// The flag and the counter are checked straight after the set, so the callback must have run
// before the set returned. The watch is on the parent path and a single key below it is changed,
// which has to deliver exactly one path.
TEST_F(ConfengWrapper, ObserversSeeASetAndReadInTheirCallback) {
  ASSERT_EQ(confeng_open(0), 0u);
  bool read = false;
  changes = 0;
  ASSERT_EQ(subscribe_config_observer(on_change, &read, "daemon.settings.general", 0), 0u);
  json_decref(rpc_api_screen_values_set(json_pack("{s:i}", "daemon.settings.general.num_thrd_fast", 7), 0));
  EXPECT_TRUE(read);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(unsubscribe_config_observer(on_change, &read, "daemon.settings.general", 0), 0u);

  char *xml = nullptr;
  size_t length = 0;
  // The exported text goes straight back in with the same format number, 2, so the import is
  // tested on input the engine produced itself.
  ASSERT_EQ(confeng_export_settings(2, &xml, &length), 0u);
  EXPECT_EQ(confeng_import_settings(xml, static_cast<u32>(length), 2), 0u);
  free(xml);
  confeng_close();
}

// Four threads each subscribe, set and unsubscribe ten times. Each uses its own path and its own
// observer flag, so a flag can only be set by a callback for that thread's subscription.
TEST_F(ConfengWrapper, ManyThreadsAtOnce) {
  ASSERT_EQ(confeng_open(0), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      bool read = false;
      const std::string path = "threads.t" + std::to_string(t);
      for (int i = 0; i < 10; i++) {
        EXPECT_EQ(subscribe_config_observer(on_change, &read, path.c_str(), 0), 0u);
        json_decref(rpc_api_screen_values_set(json_pack("{s:i}", path.c_str(), i), 0));
        EXPECT_EQ(unsubscribe_config_observer(on_change, &read, path.c_str(), 0), 0u);
      }
      // The flag lives on this thread's stack, so every round must have unsubscribed before the
      // thread ends.
      EXPECT_TRUE(read);
    });
  }
  for (std::thread &t : threads) t.join();
  confeng_close();
}

#ifdef FREED_COPIES_WATCHABLE
// jansson's blocks are the library's, not ours: overwritten as they are
// freed, they leave only the copies this project's code forgot.
void wiping_free(void *block) {
  // Wipes the whole usable block, which may be larger than the size asked for. explicit_bzero is
  // used because a plain memset just before free may be optimised away.
  if (block) explicit_bzero(block, malloc_usable_size(block));
  free(block);
}
#endif

// A key written and read back through the daemon's RPC object, the engine
// entry and the companion's method layer leaves no copy in freed memory.
TEST_F(ConfengWrapper, AKeyWrittenAndReadLeavesNoUnwipedCopies) {
#ifndef FREED_COPIES_WATCHABLE
  GTEST_SKIP() << "only AddressSanitizer builds can watch freed memory";
#else
  ASSERT_EQ(confeng_open(0), 0u);
  const std::string key = "5c0a7e1f93b24d6a8e0f1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6";
  {
    freed_copies::Watch watch(key);
    ASSERT_TRUE(watch.Installed());
    // The key is too long for the string's inline buffer, so this frees a heap block that still
    // holds it. Unless that is counted as 1, the zeros expected below would prove nothing.
    delete new std::string(key);
    ASSERT_EQ(watch.Copies(), 1) << "the watch sees a copy freed as it is";
  }
  // Set before the first JSON object of the watched part is built, so that all of its blocks are
  // wiped when freed. Allocation stays with malloc, so blocks from before and after the switch can
  // be freed by either function.
  json_set_alloc_funcs(malloc, wiping_free);
  {
    freed_copies::Watch watch(key);
    json_t *failed =
        rpc_api_screen_values_set(json_pack("{s:s}", "plugins.scache.hmac_key", key.c_str()), 0);
    EXPECT_EQ(failed, nullptr);
    json_decref(failed);
    EXPECT_EQ(watch.Copies(), 0) << "after the write";
    json_t *got = rpc_api_screen_values_get(json_pack("[s]", "plugins.scache.hmac_key"), 0);
    EXPECT_STREQ(json_string_value(json_object_get(got, "plugins.scache.hmac_key")), key.c_str());
    json_decref(got);
    EXPECT_EQ(watch.Copies(), 0) << "after the read";
  }
  // The setting is global to the process, so it is put back for the tests that follow.
  json_set_alloc_funcs(malloc, free);
  confeng_close();
#endif
}

using instance_test::KindModules;

// Loads wrappers against scripted modules, so a test can make a module refuse to open and then
// look at the events this produces. Tests that need a working module name the product directory as
// well.
class WrapperLoading : public KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before going on.
    if (IsSkipped()) return;
    if (!confeng_test::product_modules_ready()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    capture_events();
  }
  void TearDown() override {
    // The callback is removed first, so that nothing logged during the releases reaches the list
    // or a test's own callback.
    log_zorvs_s.record_callback = nullptr;
    confeng_module_release();
    pelar_module_release();
    KindModules::TearDown();
  }
};

TEST_F(WrapperLoading, FallsBackToTheAlternateDirectorySilently) {
  kind(CONFENG_KIND).open_result = 7000;  // does not start from the test directory
  confeng_module_create(instance_test::kModules, CONFENG_TEST_MODULE_DIR);
  RefConfeng *wrapper = module_get<RefConfeng>(confeng_holder());
  EXPECT_NE(wrapper->Load(), nullptr);
  // module_get handed out a counted reference, which the test must give back itself, as the entry
  // points do through their guard.
  wrapper->Unref();
  EXPECT_TRUE(events.empty());
}

TEST_F(WrapperLoading, ModuleFromNeitherDirectoryIsLoggedAndRetried) {
  kind(CONFENG_KIND).open_result = 7000;
  // Both directories are the scripted one, so the fallback fails like the first attempt. The two
  // failures together must write one event, not two.
  confeng_module_create(instance_test::kModules, instance_test::kModules);
  RefConfeng *wrapper = module_get<RefConfeng>(confeng_holder());
  EXPECT_EQ(wrapper->Load(), nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 0x15100092u);
  EXPECT_TRUE(has_utf16(events[0].second, "${Module}=Configuration module"));
  // The count is compared with its earlier value and not with a fixed number, because one load may
  // open the module more than once.
  const u32 opens = kind(CONFENG_KIND).opens;
  EXPECT_EQ(wrapper->Load(), nullptr);  // tries again
  EXPECT_GT(kind(CONFENG_KIND).opens, opens);
  EXPECT_EQ(events.size(), 2u);
  wrapper->Unref();
  // The null reply pointer is never written, since the entry returns 8000 before it reaches the
  // engine call.
  EXPECT_EQ(confeng_request("{}", nullptr, 0), 8000);
}

// Loads of the wrapper made while its own load is under way: from the event
// its failing load writes, on the loading thread and on another one.
RefConfeng *loading_wrapper;
std::vector<_t_zorvs_scanner_ *> nested_loads;

// Runs inside the outer Load, as its failure event is delivered. The vector needs no lock, because
// this thread only waits in join while the other one appends.
void load_again(u32, u32, const void *, size_t, const char *) {
  nested_loads.push_back(loading_wrapper->Load());
  std::thread other([] { nested_loads.push_back(loading_wrapper->Load()); });
  other.join();  // would never end if the other thread waited for the load
}

TEST_F(WrapperLoading, ALoadDuringALoadReturnsNoneAtOnce) {
  kind(CONFENG_KIND).open_result = 7000;
  confeng_module_create(instance_test::kModules, instance_test::kModules);
  // The reference is held for the whole test, so the global pointer stays valid for both nested
  // loads.
  loading_wrapper = module_get<RefConfeng>(confeng_holder());
  nested_loads.clear();
  log_zorvs_s.record_callback = load_again;
  EXPECT_EQ(loading_wrapper->Load(), nullptr);
  log_zorvs_s.record_callback = nullptr;
  // Exactly two entries also show that the nested loads wrote no event of their own, as each such
  // event would have run the callback again and added more.
  EXPECT_EQ(nested_loads, (std::vector<_t_zorvs_scanner_ *>{nullptr, nullptr}));
  loading_wrapper->Unref();
}

// The first checks run before any module list wrapper exists: the update answers 7000 and no
// version counts as supported. Packing is plain arithmetic and works without a module.
TEST_F(WrapperLoading, ModuleListWrapper) {
  EXPECT_EQ(eapi_app_pelar_update_module_list(nullptr), 7000u);
  EXPECT_FALSE(pelar_version_supported("5.1"));
  // The first number goes into the lowest byte and each later one a byte higher: "5.1" is 5 + 1 *
  // 256 = 0x105, and "1.2.3" is 1 + 2 * 256 + 3 * 65536 = 0x30201. A null text packs to 0.
  EXPECT_EQ(pelar_version_pack("5.1"), 0x105u);
  EXPECT_EQ(pelar_version_pack("1.2.3"), 0x30201u);
  EXPECT_EQ(pelar_version_pack(nullptr), 0u);
  pelar_module_create(CONFENG_TEST_MODULE_DIR, nullptr);
  EXPECT_TRUE(pelar_version_supported("5.1"));
  int list = 0;
  EXPECT_EQ(eapi_app_pelar_update_module_list(&list), 0u);
}

}  // namespace
