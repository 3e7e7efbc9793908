// The instance's answers to the update client's callbacks, against the
// scripted companion: the User-Agent, every callback type, the group lists,
// the engine's server check, the registered host callbacks and the
// announced API version.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/host/delivery.h"
#include "engine/host/engine_api_version.h"
#include "engine/host/engine_update.h"
#include "engine/host/engine_update_params.h"
#include "engine/host/instance_services_testutil.h"
#include "platform/host_callbacks.h"

namespace {

using instance_test::ScannerInstance;

// Builds the release part of the expected User-Agent from the running kernel, so the comparisons
// hold on whatever host runs the tests. It is empty when uname fails or reports an empty release.
std::string os_release() {
  struct utsname host;
  return uname(&host) == 0 && host.release[0] ? std::string("; OSR ") + host.release : "";
}

// What the host callbacks were called with.
struct Heard {
  std::vector<std::string> calls;
};
// The update callbacks are plain function pointers without a context argument, so they reach the
// record through this global. It is set only between SetUp and TearDown.
Heard *heard;
void on_start(u32 bytes, int kind) {
  heard->calls.push_back("start " + std::to_string(bytes) + " " + std::to_string(kind));
}
void on_size(const char *name, u32 bytes) {
  heard->calls.push_back(std::string("size ") + name + " " + std::to_string(bytes));
}
void on_server(const char *name) { heard->calls.push_back(std::string("server ") + name); }
// Records the buffer size it was offered before writing, so a test can check both the size passed
// in and the list handed back.
int on_groups(_t_zorvs_scanner_ *, char *list, u32 size) {
  heard->calls.push_back("groups " + std::to_string(size));
  snprintf(list, size, "own");
  return 1;
}
// Guards brume_calls, because the test waits for the notice while delivery works on its own
// thread. The vector lives outside the fixture and keeps its entries from one test to the next.
std::mutex brume_lock;
std::condition_variable brume_heard;
std::vector<std::pair<int, int>> brume_calls;
void on_brume(int result, int kind) {
  std::lock_guard<std::mutex> hold(brume_lock);
  brume_calls.emplace_back(result, kind);
  brume_heard.notify_all();
}

class UpdateCallbacks : public ScannerInstance {
 protected:
  void SetUp() override {
    ScannerInstance::SetUp();
    // Without a usable base set-up, instance_ must not be touched. heard then stays null, which
    // the delete in TearDown accepts.
    if (IsSkipped() || HasFatalFailure()) return;
    heard = new Heard;
    snprintf(instance_->settings.name, sizeof instance_->settings.name, "trov-app");
  }
  void TearDown() override {
    delete heard;
    heard = nullptr;
    ScannerInstance::TearDown();
  }
  // The system-information answer: text at offset.
  void Sysinfo(u32 offset, const char *text) {
    u8 *buffer = kind(2).sysinfo;
    memset(buffer, 0, sizeof kind(2).sysinfo);
    // The offset word sits at byte 8 of the answer. It is written even when it points outside the
    // buffer, so a test can plant a bad offset.
    memcpy(buffer + 8, &offset, sizeof offset);
    if (offset < sizeof kind(2).sysinfo) {
      // Copies no terminator: the memset above supplies it as long as the text stops short of the
      // buffer's end.
      memcpy(buffer + offset, text,
             std::min(strlen(text), sizeof kind(2).sysinfo - offset));
    }
  }
  std::string Agent(int vdb, bool mirror) {
    char out[512];
    // Filled with a non-zero byte so that the agent text cannot lean on a cleared buffer and has
    // to bring its own terminator.
    memset(out, 'x', sizeof out);
    engine_update_user_agent(out, vdb, instance_, mirror);
    return out;
  }
};

TEST_F(UpdateCallbacks, UserAgentOfTheSteps) {
  const std::string head = "Morv Update (Linux; A; 64bit; PVT F; VDB 42; BPC 1.2.5; APP trov-app";
  Sysinfo(16, "; SYS abc");
  EXPECT_EQ(Agent(42, false), head + "; SYS abc" + os_release() + ")");
  // Selector 3 is the query that fetches the system information, while the server check further
  // down uses selector 2.
  EXPECT_EQ(kind(2).last_query_selector, 3u);
  EXPECT_EQ(Agent(42, true), head + "; Mirror; SYS abc" + os_release() + ")");

  // An offset outside the buffer, a text without its end, a failing
  // module: the text is left out.
  for (u32 offset : {528u, 600u}) {
    Sysinfo(offset, "");
    EXPECT_EQ(Agent(42, false), head + os_release() + ")") << offset;
  }
  Sysinfo(16, "");
  // The offset 16 is valid here and no zero byte follows it, so only the missing end can cause the
  // text to be left out.
  memset(kind(2).sysinfo + 16, 'z', sizeof kind(2).sysinfo - 16);
  EXPECT_EQ(Agent(42, false), head + os_release() + ")");
  Sysinfo(16, "; SYS abc");
  // The text is well-formed again, so only the module's non-zero result can suppress it.
  kind(2).sysinfo_result = 5000;
  EXPECT_EQ(Agent(42, false), head + os_release() + ")");
  kind(2).sysinfo_result = 0;

  // With delivery running, its two sends between the mirror flag and the
  // system information.
  ASSERT_EQ(delivery_init(instance_), 0);
  struct Case {
    u32 stats, files;
    const char *channel;
  };
  // The first digit is 1 when statistics are not sent and the second is 2 when files are not sent,
  // so sending statistics but no files gives 0.2 and sending neither gives 1.2.
  for (const Case &c : {Case{1, 1, "; CH 0.0"}, Case{0, 1, "; CH 1.0"}, Case{1, 0, "; CH 0.2"},
                        Case{0, 0, "; CH 1.2"}}) {
    instance_->delivery_settings.send_stats = c.stats;
    instance_->delivery_settings.send_files = c.files;
    EXPECT_EQ(Agent(42, true), head + "; Mirror" + c.channel + "; SYS abc" + os_release() + ")");
  }
  ASSERT_EQ(delivery_stop(instance_), 0);

  // Every append stays inside the 512 bytes.
  memset(instance_->settings.name, 'n', sizeof instance_->settings.name - 1);
  const std::string long_agent = Agent(42, true);
  // 511 characters plus the terminator fill the 512 bytes exactly, which shows that the text is
  // cut at the buffer's end and not earlier.
  EXPECT_EQ(long_agent.size(), 511u);
}

TEST_F(UpdateCallbacks, EveryCallbackType) {
  ASSERT_EQ(engine_update_callbacks_set(instance_, on_start, on_size, on_server, nullptr), 0);
  // The callback takes no version argument, so this value has to come back as VDB 1234 in the
  // agent text below.
  kind(3).info_build = 1234;
  // A valid but empty text: nothing may stand between the mirror flag and the release.
  Sysinfo(16, "");

  UpdateQuery query{};
  query.default_answer = 8192;
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_QUERY, &query, instance_), 8192);

  UpdateProgress progress{};
  progress.value = 1;
  progress.amount = 5000;
  progress.data = 700;
  snprintf(progress.text, sizeof progress.text, "em002_64.nup");
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_PROGRESS, &progress, instance_), 0);
  // Together the two progress calls must leave a single start entry, made of amount and value, and
  // a single size entry, made of text and data.
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_INSTALL_PROGRESS, &progress, instance_), 0);

  char text[64] = "something";
  // Type 11 clears the caller's text in place.
  EXPECT_EQ(engine_update_callback(11, text, instance_), 0);
  EXPECT_STREQ(text, "");

  UpdateUserAgent agent{};
  agent.mirror = 1;
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_USER_AGENT, &agent, instance_), 0);
  EXPECT_EQ(std::string(agent.text),
            "Morv Update (Linux; A; 64bit; PVT F; VDB 1234; BPC 1.2.5; APP trov-app; Mirror" +
                os_release() + ")");

  UpdateGroups groups{};
  snprintf(groups.names, sizeof groups.names, "stale");
  // The empty item between the two commas must vanish, and the stale name already in the buffer
  // must not survive. The second product's empty list adds nothing.
  instance_->products[0] = {1, 3, "extra1,,veltra,extra2"};
  instance_->products[1] = {1, 2, ""};
  EXPECT_EQ(engine_update_callback(17, &groups, instance_), 0);
  EXPECT_STREQ(groups.names,
               "extra1,veltra,extra2,zpfw,antispam,systeminfo,zal,unix_fw,confeng");

  // No groups callback given: the default one of the products.
  memset(&groups, 0, sizeof groups);
  // The defaults of the type 3 and type 2 products merge into one list with each name once. Here
  // db stands ahead of antispam, while a type 2 product alone puts it last.
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_GROUPS, &groups, instance_), 0);
  EXPECT_STREQ(groups.names, "veltra,confeng,db,antispam,ostra");

  // The size question is answered without looking at its data, so null is accepted.
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_SIZE_QUESTION, nullptr, instance_), 1);

  UpdateModulesFetched fetched{};
  snprintf(fetched.server, sizeof fetched.server, "upd3.example");
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_MODULES_FETCHED, &fetched, instance_), 0);
  // Type 99 answers 0 and must leave no entry, although it gets the same record as the call before
  // it.
  EXPECT_EQ(engine_update_callback(99, &fetched, instance_), 0);

  EXPECT_EQ(heard->calls, (std::vector<std::string>{"start 5000 1", "size em002_64.nup 700",
                                                    "server upd3.example"}));

  // Registered callbacks replace the defaults; a second registration
  // replaces the first.
  ASSERT_EQ(engine_update_callbacks_set(instance_, nullptr, nullptr, nullptr, on_groups), 0);
  heard->calls.clear();
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_PROGRESS, &progress, instance_), 0);
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_GROUPS, &groups, instance_), 0);
  EXPECT_STREQ(groups.names, "own");
  EXPECT_EQ(heard->calls, (std::vector<std::string>{"groups 512"}));
  EXPECT_EQ(engine_update_callbacks_set(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
}

TEST_F(UpdateCallbacks, GroupListAddsWholeNamesNotYetContained) {
  struct Case {
    const char *list;
    size_t size;
    const char *name;
    const char *after;
  };
  // For size 7, "abc,de" is six characters plus the terminator and just fits, while "abc,def"
  // would need eight bytes.
  const Case cases[] = {
      {"", 512, "db", "db"},
      {"dblite", 512, "db", "dblite"},  // a substring counts as present
      {"veltra", 512, "db", "veltra,db"},
      {"abc", 7, "de", "abc,de"},
      {"abc", 7, "def", "abc"},  // would not fit: left out whole
      {"", 3, "abc", ""},
  };
  for (const Case &c : cases) {
    // The buffer is exactly as large as the size passed, with no slack behind it.
    std::vector<char> list(c.size);
    snprintf(list.data(), c.size, "%s", c.list);
    engine_update_group_add(list.data(), c.size, c.name);
    EXPECT_STREQ(list.data(), c.after) << c.list << " + " << c.name;
  }
  // Default groups per product type.
  struct Product {
    u32 type;
    const char *groups;
  };
  for (const Product &p : {Product{2, "veltra,confeng,antispam,ostra,db"},
                           Product{4, "veltra,confeng,db"},
                           Product{8195, "veltra,confeng,translator,protoscan,parental"},
                           Product{99, "veltra,confeng"}}) {
    // A bare local instance will do, since the default groups are worked out from the product
    // slots.
    _t_zorvs_scanner_ probe;
    probe.products[0] = {1, p.type, ""};
    char list[512] = "";
    EXPECT_EQ(engine_default_update_groups(&probe, list, sizeof list), 1);
    EXPECT_STREQ(list, p.groups) << p.type;
  }
}

TEST_F(UpdateCallbacks, ServerCheckAsksTheEngineWithTheFirstFittingIpv4Address) {
  // Places the entries directly behind the block's head, so that a pointer to the head and its
  // count reach all three.
  struct Block {
    UpdateAddressBlock head;
    UpdateAddress entries[3];
  } block{};
  block.head.count = 3;
  // Family 10 is IPv6 on Linux, so this entry is passed over although its 16 bytes would fit.
  block.entries[0] = {10, 0, 16, {0x20, 0x01}};
  block.entries[1] = {2, 0, 20, {9, 9, 9, 9}};  // more than 16 bytes: skipped
  block.entries[2] = {2, 0, 4, {127, 0, 0, 1}};
  UpdateServerCheck check{};
  check.addresses = &block.head;
  snprintf(check.url, sizeof check.url, "ab");
  kind(2).query_answer = 1;
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_SERVER_CHECK, &check, instance_), 1);
  EXPECT_EQ(kind(2).last_query_selector, 2u);
  // Five little-endian words take 20 bytes. The third, 20, is the offset of the name, which is
  // widened to two bytes a character and takes 6 bytes with its terminator. The fourth, 26, is the
  // offset of the address and the fifth, 4, its length, which makes 30 bytes in all.
  const u8 expected[] = {8, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 26, 0, 0, 0, 4, 0, 0, 0,
                         'a', 0, 'b', 0, 0, 0, 127, 0, 0, 1};
  ASSERT_EQ(kind(2).last_query_length, sizeof expected);
  EXPECT_EQ(memcmp(kind(2).last_query, expected, sizeof expected), 0);
  kind(2).query_answer = 0;
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_SERVER_CHECK, &check, instance_), 0);
  // No address at all: the name alone is asked about.
  check.addresses = nullptr;
  kind(2).query_answer = 1;
  EXPECT_EQ(engine_update_callback(UPDATE_KIND_SERVER_CHECK, &check, instance_), 1);
  // The 20 bytes of words and the 6 bytes of name remain, and no address bytes follow.
  EXPECT_EQ(kind(2).last_query_length, 26u);
}

TEST_F(UpdateCallbacks, FinishedDeliveryReachesTheRegisteredNotice) {
  // Entries of an earlier run in the same process would satisfy the wait below at once.
  brume_calls.clear();
  ASSERT_EQ(engine_brume_sending_set(instance_, on_brume), 0);
  ASSERT_EQ(delivery_init(instance_), 0);
  ASSERT_EQ(delivery_thread_start(instance_), 0);
  ASSERT_EQ(delivery_run_now(instance_), 0);
  {
    std::unique_lock<std::mutex> hold(brume_lock);
    // The predicate also covers a notice that arrived before the wait began. The inner block then
    // releases the lock before delivery is stopped, so a further notice could still take it.
    brume_heard.wait(hold, [] { return !brume_calls.empty(); });
  }
  ASSERT_EQ(delivery_stop(instance_), 0);
  EXPECT_EQ(brume_calls, (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_EQ(engine_brume_sending_set(nullptr, on_brume), -1);
}

TEST_F(UpdateCallbacks, ModulesAskingForTheApiVersionGetItsWords) {
  EXPECT_STREQ(engine_api_version(), "1.2.5");
  const u16 *words = engine_api_version_words();
  EXPECT_EQ(std::vector<u16>(words, words + 4), (std::vector<u16>{1, 2, 5, 0}));
  u16 asked[4] = {};
  // 2023 is a number carried in a pointer argument, not an address. The call fills the four words
  // behind the next argument.
  ASSERT_EQ(engine_scanner_call(instance_, engine_op_13002, reinterpret_cast<void *>(2023),
                                static_cast<void *>(asked), nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(std::vector<u16>(asked, asked + 4), (std::vector<u16>{1, 2, 5, 0}));
}

}  // namespace
