// The protection-status word as a table over its inputs, the status items
// of words in their order, and what an update does without a request queue.
#include "daemon/stats/security_status.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/mgmt/mdm_machines_testutil.h"
#include "daemon/stats/status_summary.h"
#include "daemon/update/appliance_updates.h"
#include "engine/translate/translator_testutil.h"
#include "ipc/config_rpc.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/install_type.h"

namespace {

// Exercises the status word from its pure computation up to the messages a client reads from a
// socket. One table feeds hand-made facts to the computation, and a fixture with a replaceable
// install type and configuration checks which items a word yields. Another fixture puts real
// connections on a request queue and drives machine status requests, updates and closes through
// them. The word, the machine status, the queue pointer and the install type belong to the whole
// process, so the fixtures put back the pointers they replace, and some tests rely on running
// before others that change the values.
constexpr u32 kBase = SECURITY_ONDEMAND_ALL_ACT | SECURITY_TAKES_ACTION;

// Scanning runs, the engine offers everything, no profile is passive.
SecurityStatusFacts quiet() {
  // Value-initialization leaves the rest false. The action and capability facts are set to their
  // harmless values, so a case that switches on ondemand_feature, proxy_offered or engine_checked
  // sees only the effect of what it changes besides.
  SecurityStatusFacts f{};
  f.scanning = true;
  f.proxy_web_action_zero = true;
  f.proxy_mail_action_zero = true;
  f.command_line_action_zero = true;
  f.engine_capabilities = 0x1 | 0x100 | 0x400 | 0x800;
  return f;
}

TEST(SecurityWord, TableOverItsInputs) {
  using Change = void (*)(SecurityStatusFacts &);
  // Each row holds a change to the quiet facts and the two halves of the word it must lead to; the
  // lambdas capture nothing, so they convert to the plain function pointer.
  const struct {
    const char *name;
    Change change;
    u32 low, high;
  } cases[] = {
      {"quiet", [](SecurityStatusFacts &) {}, kBase, 0},
      {"no engine or scanning off", [](SecurityStatusFacts &f) { f.scanning = false; },
       kBase | SECURITY_SCANNING_OFF, 0},
      {"product update", [](SecurityStatusFacts &f) { f.product_update_waiting = true; },
       kBase | SECURITY_PRODUCT_UPDATE, 0},
      {"system updates", [](SecurityStatusFacts &f) { f.system_updates_waiting = true; },
       kBase | SECURITY_SYSTEM_UPDATES, 0},
      {"on-access active",
       [](SecurityStatusFacts &f) { f.onaccess_feature = f.onaccess_active = true; },
       kBase | SECURITY_ONACCESS_ACTIVE, 0},
      {"on-access offered, not active", [](SecurityStatusFacts &f) { f.onaccess_feature = true; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"active without the feature", [](SecurityStatusFacts &f) { f.onaccess_active = true; },
       kBase, 0},
      {"proxy web profile passive",
       [](SecurityStatusFacts &f) { f.proxy_offered = true, f.proxy_web_action_zero = false; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"proxy mail profile passive",
       [](SecurityStatusFacts &f) { f.proxy_offered = true, f.proxy_mail_action_zero = false; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"passive proxy profiles not offered",
       [](SecurityStatusFacts &f) { f.proxy_web_action_zero = f.proxy_mail_action_zero = false; },
       kBase, 0},
      {"command-line profile passive",
       [](SecurityStatusFacts &f) { f.ondemand_feature = true, f.command_line_action_zero = false; },
       SECURITY_ONDEMAND_ALL_ACT, 0},
      {"on-demand profiles all acting",
       [](SecurityStatusFacts &f) { f.ondemand_feature = f.ondemand_profile_acting = true; },
       kBase | SECURITY_ONDEMAND_SOME_ACT, 0},
      {"on-demand profiles mixed",
       [](SecurityStatusFacts &f) {
         // The base 0x28 gains 0x10 for the acting profile and loses 0x08 for the passive one,
         // which leaves 0x30.
         f.ondemand_feature = f.ondemand_profile_acting = f.ondemand_profile_passive = true;
       },
       SECURITY_TAKES_ACTION | SECURITY_ONDEMAND_SOME_ACT, 0},
      {"profiles without the feature",
       [](SecurityStatusFacts &f) { f.ondemand_profile_acting = f.ondemand_profile_passive = true; },
       kBase, 0},
      {"engine lacks everything",
       [](SecurityStatusFacts &f) { f.engine_checked = true, f.engine_capabilities = 0; }, kBase,
       0x02000000 | 0x04000000 | 0x10000000 | 0x20000000},
      {"engine lacks 0x400 and 0x800",
       [](SecurityStatusFacts &f) { f.engine_checked = true, f.engine_capabilities = 0x101; },
       kBase, 0x10000000 | 0x20000000},
      {"engine not checked", [](SecurityStatusFacts &f) { f.engine_capabilities = 0; }, kBase, 0},
      {"no update task", [](SecurityStatusFacts &f) { f.update_task_missing = true; },
       kBase | SECURITY_NO_UPDATE_TASK, 0},
      {"updates paused", [](SecurityStatusFacts &f) { f.updates_paused = true; },
       kBase | SECURITY_UPDATES_PAUSED, 0},
      {"agent missing", [](SecurityStatusFacts &f) { f.agent_missing = true; },
       kBase | SECURITY_AGENT_MISSING, 0},
      {"detection data out of date", [](SecurityStatusFacts &f) { f.vdb_age_state = 3; },
       kBase | SECURITY_VDB_OUT_OF_DATE, 0},
      {"detection data older", [](SecurityStatusFacts &f) { f.vdb_age_state = 2; },
       kBase | SECURITY_VDB_OLDER, 0},
      {"detection data current", [](SecurityStatusFacts &f) { f.vdb_age_state = 1; }, kBase, 0},
      {"presentation mode", [](SecurityStatusFacts &f) { f.presentation = true; },
       kBase | SECURITY_PRESENTATION, 0},
  };
  for (const auto &c : cases) {
    // Fresh facts for each row keep one change from reaching the next.
    SecurityStatusFacts facts = quiet();
    c.change(facts);
    const u64 word = security_status_compute(facts);
    EXPECT_EQ(static_cast<u32>(word), c.low) << c.name;
    EXPECT_EQ(static_cast<u32>(word >> 32), c.high) << c.name;
  }
}

using Items = std::vector<std::pair<int, u32>>;

// Appends in call order, so comparing the vectors also checks the order in which the items are
// reported.
void keep_item(void *user, int severity, u32 message) {
  static_cast<Items *>(user)->emplace_back(severity, message);
}

class StatusItems : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = zorvs_itype;
    // Works on a copy, so Start can change scanner_enabled without altering the shared record of
    // this install type.
    record_ = *itype_record_by_type(ITYPE_TROV);
  }
  // Undoes Start in reverse order. The pointer has to be restored because record_ goes away with
  // the fixture. After the table test the two releases run once more with nothing started, so they
  // must bear that.
  void TearDown() override {
    ce_runtime_release();
    rpc_api_destroy();
    zorvs_itype = saved_;
  }
  // The features text must be a JSON object; it lands below runtime.settings, where a path such as
  // features.onaccess.enabled finds it. The install type and the document are in place before the
  // runtime attaches, and a second Start in one test needs both releases first.
  void Start(bool scanner, const std::string &features) {
    record_.scanner_enabled = scanner;
    zorvs_itype = &record_;
    const std::string doc = R"({"runtime": {"settings": {"features": )" + features + "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
  }
  Items Of(u32 low, u32 high) {
    Items items;
    status_report_items(low, high, keep_item, &items);
    return items;
  }

  install_type record_{};
  install_type *saved_ = nullptr;
};

TEST_F(StatusItems, InTheOrderOfTheTable) {
  // The rows refer to these two strings instead of copying them, so they have to outlive the
  // table.
  const std::string onaccess = R"({"onaccess": {"enabled": true}})";
  const std::string none = "{}";
  const struct {
    const char *name;
    bool scanner;
    const std::string &features;
    u32 low, high;
    // Duplicates count as well as order: the first row expects 0x12000004 twice. The row with
    // everything contains neither item of the last row, although it sets both of that row's
    // conditions, so other inputs can hold an item back.
    Items items;
  } cases[] = {
      {"no engine, on-access offered and inactive", true, onaccess,
       SECURITY_SCANNING_OFF | SECURITY_ONDEMAND_ALL_ACT, 0,
       {{2, 0x12000004}, {2, 0x12000004}}},
      {"no engine, on-access not offered", true, none, SECURITY_SCANNING_OFF | kBase, 0,
       {{2, 0x12000004}}},
      {"no engine without the scanner", false, onaccess,
       SECURITY_SCANNING_OFF | SECURITY_ONDEMAND_ALL_ACT, 0, {}},
      {"on-access active, some profile passive", true, onaccess, SECURITY_ONACCESS_ACTIVE, 0,
       {{1, 0x12000004}}},
      {"on-access active and acting", true, onaccess, SECURITY_ONACCESS_ACTIVE | kBase, 0, {}},
      {"everything at once", true, onaccess,
       0x800000 | SECURITY_TAKES_ACTION | SECURITY_UPDATES_PAUSED | SECURITY_PRESENTATION |
           SECURITY_NO_UPDATE_TASK | SECURITY_PRODUCT_UPDATE | SECURITY_VDB_OUT_OF_DATE |
           SECURITY_VDB_OLDER | SECURITY_AGENT_MISSING | SECURITY_SYSTEM_UPDATES,
       0x1,
       {{2, 0x1410001C},
        {2, 0x12000004},
        {1, 0x12000017},
        {1, 0x12000009},
        {2, 0x12000013},
        {1, 0x12000003},
        {2, 0x12000015},
        {2, 0x12000024}}},
      {"engine incomplete, detection data older", true, none, kBase | SECURITY_VDB_OLDER, 0x1,
       {{1, 0x12000025}, {1, 0x12000016}}},
  };
  for (const auto &c : cases) {
    Start(c.scanner, c.features);
    EXPECT_EQ(Of(c.low, c.high), c.items) << c.name;
    // The next row may need other features, so the configuration is taken down fully before it is
    // built again.
    ce_runtime_release();
    rpc_api_destroy();
  }
}

TEST_F(StatusItems, WebAndMailProtectionUnlessTheirBitsAreSet) {
  Start(false, R"({"web_protection": {"enabled": true}, "email_protection": {"enabled": true}})");
  // Bit 0x100 removes item 0x12000006 and bit 0x80 removes 0x12000005, so 0x180 leaves nothing.
  // Starting without the scanner and without on-access keeps their items out of the lists.
  EXPECT_EQ(Of(0, 0), (Items{{2, 0x12000006}, {2, 0x12000005}}));
  EXPECT_EQ(Of(0x100, 0), (Items{{2, 0x12000005}}));
  EXPECT_EQ(Of(0x180, 0), Items{});
}

// Every item a word can hold has an English text in our translation module,
// so the status command and the console show each one.
TEST_F(StatusItems, EveryItemHasATranslatedText) {
  _t_zorvs_scanner_ *translator =
      translator_test::attach(STATS_TEST_PRODUCT_MODULES, STATS_TEST_MODMAPDIR);
  if (!translator) GTEST_SKIP() << "the build wrote no signed loader image";
  // All three protections are on, because an item about one of them needs its feature enabled.
  Start(true, R"({"onaccess": {"enabled": true}, "web_protection": {"enabled": true},
                  "email_protection": {"enabled": true}})");
  // No single word yields all the items, since some conditions hold others back, so the results of
  // three words are put together.
  Items items = Of(0x800000 | SECURITY_SCANNING_OFF | SECURITY_UPDATES_PAUSED |
                       SECURITY_PRESENTATION | SECURITY_NO_UPDATE_TASK | SECURITY_PRODUCT_UPDATE |
                       SECURITY_SYSTEM_UPDATES |
                       SECURITY_VDB_OUT_OF_DATE | SECURITY_AGENT_MISSING,
                   0);
  for (const auto &more : {Of(SECURITY_VDB_OLDER, 0x1), Of(SECURITY_ONACCESS_ACTIVE, 0)})
    items.insert(items.end(), more.begin(), more.end());
  std::vector<u32> ids;
  for (const auto &item : items) ids.push_back(item.second);
  // std::unique drops only neighbouring duplicates, hence the sort. Duplicates do occur: none of
  // the three words sets 0x80 or 0x100, so the web and mail items come from each.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // Pins the full list of ids first; otherwise an item these words fail to raise would simply go
  // unchecked in the loop below.
  EXPECT_EQ(ids, (std::vector<u32>{0x12000003, 0x12000004, 0x12000005, 0x12000006, 0x12000009,
                                   0x12000013, 0x12000015, 0x12000016, 0x12000017, 0x12000024,
                                   0x12000025, 0x1410001C}));
  for (u32 id : ids) {
    // 0x409 selects the English text. The caller owns the returned string, and free accepts null,
    // so a missing text is recorded and the loop goes on to the remaining ids and the detach.
    char *text = translator_get_text_lang(id, 0x409);
    EXPECT_TRUE(text && *text) << std::hex << id;
    free(text);
  }
  translator_test::detach(translator);
}

TEST(SecurityStatusUpdate, WithoutARequestQueueOnlyCounts) {
  // Compared as a difference, because the counter runs for the whole process.
  const u32 before = security_status_update_count();
  security_status_update(SECURITY_NOTIFY_ALWAYS | SECURITY_SEND_TO_GUI, nullptr);
  EXPECT_EQ(security_status_update_count(), before + 1);
  std::lock_guard<std::mutex> hold(security_status_lock);
  // Holds only while no earlier test has run an update with a queue set, so this test has to come
  // before those that set crqueue.
  EXPECT_EQ(security_status, 0u);
}

// Request 2053: value low, value high, sequence, mask low, mask high.
std::vector<u8> machine_status_message(u32 value_low, u32 value_high, u64 sequence, u32 mask_low,
                                       u32 mask_high) {
  // The layout has to match the words machine_status_request reads, 6 to 11, with the low half of
  // each pair first. Sequence 8 + 2^33, for instance, becomes 8 in word 8 and 2 in word 9.
  const u32 words[12] = {48, 2053, 0, 0, 0, 0, value_low, value_high, static_cast<u32>(sequence),
                         static_cast<u32>(sequence >> 32), mask_low, mask_high};
  std::vector<u8> bytes(sizeof words);
  memcpy(bytes.data(), words, sizeof words);
  return bytes;
}

// A request queue whose loop never runs, holding connections over socket
// pairs; it stands as the process's queue while it lives.
class MachineStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = run_loop_get(1);
    // A leading zero byte marks an abstract socket name on Linux, which leaves no file behind; the
    // process id keeps parallel runs apart.
    const std::string name = std::string(1, '\0') + "trov-machine-status-" + std::to_string(getpid());
    const int fd = sock_listen_unix(name.c_str(), 0600);
    ASSERT_GE(fd, 0);
    queue_ = new CRQueue(new ELoopSocket(fd, 0), 16, 64, [](CRQueue *, long) {},
                         [](CRQueue *, LoopSocket *) {}, nullptr, 2);
    // Puts the recording machines in place, so a test can count status reports in guests_.calls.
    mdm_machines_replace(&local_, &guests_);
  }
  // The machines are put back first because local_ and guests_ belong to the fixture, and crqueue
  // is cleared before the reference is dropped, so nothing reaches the queue through it
  // afterwards. Only connections still in open_ are removed here.
  void TearDown() override {
    mdm_machines_replace(nullptr, nullptr);
    crqueue = nullptr;
    for (int peer : peers_) close(peer);
    for (DaemonCon *con : open_) queue_->RemoveConnection(con);
    queue_->Unref();
    loop_testing::run_one_pass(loop_);
  }
  // The kind is set before the close callback is installed, because the installer ignores a
  // connection without the agent's kind. The far end stays open in peers_ until teardown.
  DaemonCon *Agent() {
    int fds[2];
    // The ASSERT macros return without a value, so a function that returns a connection has to use
    // EXPECT.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    DaemonCon *con = DaemonCon::Create(fds[0]);
    peers_.push_back(fds[1]);
    queue_->AddConnection(con);
    EXPECT_TRUE(con->SetKind(client_kind_find(CLIENT_ID_MDM)));
    queue_->JoinGroup(CLIENT_ID_MDM, con);
    mdm_close_callback_install(con);
    open_.push_back(con);
    return con;
  }
  // A desktop client in the queue; *peer is its end.
  DaemonCon *Desktop(int *peer) {
    int fds[2];
    // The non-blocking flag applies to both ends, and Received depends on it: its last read must
    // fail at once when nothing is waiting.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    DaemonCon *con = DaemonCon::Create(fds[0]);
    peers_.push_back(fds[1]);
    *peer = fds[1];
    queue_->AddConnection(con);
    EXPECT_TRUE(con->SetKind(client_kind_find(CLIENT_ID_GUI)));
    con->MarkGui();
    queue_->JoinGroup(CLIENT_ID_GUI, con);
    open_.push_back(con);
    return con;
  }
  // The words (low half first) of the messages 2052 waiting at peer.
  std::vector<u64> Received(int peer) {
    // One pass of the loop lets queued output reach the socket before it is read.
    loop_testing::run_one_pass(loop_);
    std::vector<u64> words;
    u32 message[12];
    // A stream socket keeps no message boundaries, so reading exactly 48 bytes at a time separates
    // messages sent back to back. An empty socket or a short read ends the loop.
    while (read(peer, message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
      EXPECT_EQ(message[0], 48u);
      EXPECT_EQ(message[1], 2052u);
      // The high half is widened before the shift; shifting a 32-bit value by 32 would be
      // undefined.
      words.push_back(u64{message[7]} << 32 | message[6]);
    }
    return words;
  }
  void Close(DaemonCon *con) {
    // The callbacks run before the removal because OnClose counts the closing connection too. The
    // other way round, closing the first of two agents would find 1 and mark the agent missing too
    // early.
    con->RunCloseCallbacks(queue_);
    queue_->RemoveConnection(con);
    // Taken out of the list so that teardown does not remove the same connection a second time.
    open_.erase(std::find(open_.begin(), open_.end(), con));
  }
  void Send(DaemonCon *con, const std::vector<u8> &request) {
    // Calls the handler directly, so the connection's own reading and dispatching play no part.
    machine_status_request(con, core_requests_testing::header_of(request));
  }

  ERunLoop *loop_ = nullptr;
  CRQueue *queue_ = nullptr;
  std::vector<int> peers_;
  std::vector<DaemonCon *> open_;
  // The guests report their status whenever the agent is not missing.
  RecordingMachine local_{false};
  RecordingMachine guests_{true};
};

TEST_F(MachineStatus, SequenceAndMasksDecideWhatChanges) {
  DaemonCon *agent = Agent();
  // Read before any request; the check that follows needs a machine status that no earlier test
  // has cleared.
  const u64 start = machine_status_get();
  EXPECT_EQ(start, SECURITY_AGENT_MISSING) << "the agent counts as missing until it says";
  const struct {
    const char *name;
    u32 value_low, value_high;
    // How far a sequence lags decides: 5 again, 4 after 5 and 2 after 8 are refused, but 1 after 8
    // + 2^33 passes as a counter that started again.
    u64 sequence;
    u32 mask_low, mask_high;
    // The steps build on one another, and a refused one repeats the value before it. In the masked
    // step the high half is 0xABCD & 0xFF = 0xCD; setting the agent's bit later, with value 0 and
    // mask 0xFF, clears that half again.
    u64 expected;
    // True for each accepted sequence, even when the mask is empty and no bit changes, because the
    // handler asks for an update anyway.
    bool recomputed;
  } steps[] = {
      {"clears the agent's bit", 0, 0, 5, SECURITY_AGENT_MISSING, 0, 0, true},
      {"the same sequence again", SECURITY_AGENT_MISSING, 0, 5, ~0u, ~0u, 0, false},
      {"an older sequence", SECURITY_AGENT_MISSING, 0, 4, ~0u, ~0u, 0, false},
      {"only masked bits change", 0xFFFF00FF, 0xABCD, 6, 0x0000F00F, 0xFF, 0x000000CD0000000F,
       true},
      {"an empty mask changes nothing", ~0u, ~0u, 7, 0, 0, 0x000000CD0000000F, true},
      {"sets the agent's bit", SECURITY_AGENT_MISSING, 0, 8, SECURITY_AGENT_MISSING, 0xFF,
       0xFu | SECURITY_AGENT_MISSING, true},
      {"a lower sequence close behind", 0, 0, 2, ~0u, ~0u, 0xFu | SECURITY_AGENT_MISSING,
       false},
      {"a jump ahead", 0, 0, 8 + (u64{1} << 33), ~0u, ~0u, 0, true},
      {"one just behind it", ~0u, 0, 8 + (u64{1} << 33) - 1, ~0u, ~0u, 0, false},
      {"a counter far behind started again", 0x1, 0, 1, ~0u, ~0u, 0x1, true},
  };
  for (const auto &step : steps) {
    const u32 updates = security_status_update_count();
    const size_t reports = guests_.calls.size();
    Send(agent, machine_status_message(step.value_low, step.value_high, step.sequence,
                                       step.mask_low, step.mask_high));
    EXPECT_EQ(machine_status_get(), step.expected) << step.name;
    EXPECT_EQ(security_status_update_count(), updates + (step.recomputed ? 1 : 0)) << step.name;
    // Mirrors the handler's condition: a request that sets the agent-missing bit brings no report,
    // and a refused one brings neither an update nor a report.
    const bool agent_there = !(step.mask_low & step.value_low & SECURITY_AGENT_MISSING);
    EXPECT_EQ(guests_.calls.size(), reports + (step.recomputed && agent_there ? 1 : 0))
        << step.name;
  }
  // A request shorter than 48 bytes is ignored.
  std::vector<u8> short_request = machine_status_message(~0u, ~0u, 100, ~0u, ~0u);
  // Cuts off the last word, the high mask. Sequence 100 is ahead of the last accepted 1, so the
  // size is what makes the handler turn the request away.
  short_request.resize(44);
  const u32 size = 44;
  // The handler goes by the size in the header, so the first word has to be shortened along with
  // the buffer.
  memcpy(short_request.data(), &size, sizeof size);
  Send(agent, short_request);
  // The value the last step of the table left behind.
  EXPECT_EQ(machine_status_get(), 0x1u);
}

TEST_F(MachineStatus, DesktopClientsHearOfAChangeOrWhenAlwaysAsked) {
  // Without this the updates below would only be counted and nothing would reach the client.
  crqueue = queue_;
  int peer = -1;
  Desktop(&peer);
  // The first computation changes the word from 0.
  security_status_update(7, nullptr);
  u64 word;
  {
    std::lock_guard<std::mutex> hold(security_status_lock);
    word = security_status;
  }
  EXPECT_NE(word, 0u);
  EXPECT_EQ(Received(peer), std::vector<u64>{word});
  // Flags 7 are notify on change, announce to the agent and send to the desktop clients, so an
  // unchanged word stays silent.
  security_status_update(7, nullptr);
  EXPECT_EQ(Received(peer), std::vector<u64>{}) << "nothing changed";
  // Flags 9 are notify on change and notify always: the update goes through to the announcement,
  // but no send flag is set.
  security_status_update(9, nullptr);
  EXPECT_EQ(Received(peer), std::vector<u64>{}) << "9 does not ask for the desktop clients";
  security_status_update(SECURITY_NOTIFY_ALWAYS | SECURITY_SEND_TO_GUI, nullptr);
  EXPECT_EQ(Received(peer), std::vector<u64>{word});
  // Each kind of update raises its bit only where the install type offers it.
  install_type *saved = zorvs_itype;
  install_type offering = *itype_record_by_type(ITYPE_TROV);
  zorvs_itype = &offering;
  const struct {
    bool product_offered, system_offered;
    // packages goes into appl_upd_available, which stands behind the system bit, and product_found
    // into package_upd_available, which stands behind the product bit. Three packages with only
    // product updates offered therefore raise nothing.
    u32 packages, product_found;
    u64 bits;
  } cases[] = {
      {false, true, 3, 0, SECURITY_SYSTEM_UPDATES},
      {true, false, 3, 0, 0},
      {true, false, 0, 1, SECURITY_PRODUCT_UPDATE},
      {false, true, 0, 1, 0},
      {true, true, 2, 1, SECURITY_SYSTEM_UPDATES | SECURITY_PRODUCT_UPDATE},
  };
  for (const auto &c : cases) {
    offering.appliance_upg_enabled = c.product_offered;
    offering.appliance_sys_upg_enabled = c.system_offered;
    appl_upd_available.store(c.packages);
    package_upd_available.store(c.product_found);
    // Notify always is needed because the expected word may equal the one before it, and a message
    // has to arrive for each case.
    security_status_update(SECURITY_NOTIFY_ALWAYS | SECURITY_SEND_TO_GUI, nullptr);
    // The word taken earlier was computed with both counters at 0, so the bits of each case come
    // on top of it.
    EXPECT_EQ(Received(peer), std::vector<u64>{word | c.bits})
        << c.packages << " packages, product " << c.product_found;
  }
  appl_upd_available.store(0);
  package_upd_available.store(0);
  // Has to happen before the test returns, since offering is a local variable.
  zorvs_itype = saved;
}

TEST_F(MachineStatus, ClosingTheLastAgentConnectionMarksItMissing) {
  crqueue = queue_;
  DaemonCon *first = Agent();
  DaemonCon *second = Agent();
  // Stamps are kept per connection, so a new agent can start at 1 whatever sequences earlier tests
  // used. The full masks clear the whole machine status.
  Send(first, machine_status_message(0, 0, 1, ~0u, ~0u));
  // If the agent bit were still set, the last check would pass without the callback having done
  // anything, so the test stops here.
  ASSERT_EQ(machine_status_get(), 0u);

  // Two agent connections are in the queue while the callback runs, so it finds 2 and leaves the
  // status alone.
  Close(first);
  EXPECT_EQ(machine_status_get(), 0u) << "another agent connection is open";
  // Only the closing connection is left to count, so the callback sets the bit.
  Close(second);
  EXPECT_EQ(machine_status_get(), SECURITY_AGENT_MISSING);
}

}  // namespace
