// The worker manager's trace dump and its handling of exit messages, on
// workers that were made but not started, with a real trace file in a
// temporary directory; the workers' slots of a real shared-memory pool; the
// on-access device registration of workers and of the start-up probe, with
// the agent kind read from "plugins.fac" of an in-memory engine.
#include "daemon/scan/scan_workers.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/core/daemon_con.h"
#include "daemon/onaccess/fac_observers.h"
#include "daemon/scan/config_observers.h"
#include "daemon/onaccess/local_volumes.h"
#include "daemon/onaccess/onaccess_device.h"
#include "daemon/services/shm_pool.h"
#include "engine/modules/confeng_wrapper.h"
#include "ipc/config_rpc.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "transport/crypto/test_util.h"

namespace {

std::mutex texts_mutex;
std::vector<std::string> texts;

void keep_text(u32, u32, const void *, size_t, const char *text) {
  std::lock_guard<std::mutex> hold(texts_mutex);
  if (text) texts.emplace_back(text);
}

std::vector<std::string> lines_of(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Workers : public testing::Test {
 protected:
  void SetUp() override {
    event_log_init();
    saved_log_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = keep_text;
    texts.clear();
    scan_workers_init(&manager_);
  }
  void TearDown() override {
    scan_workers_destroy(&manager_);
    log_zorvs_s = saved_log_;
  }
  int Events(const std::string &part) {
    std::lock_guard<std::mutex> hold(texts_mutex);
    int n = 0;
    for (const std::string &text : texts) n += text.find(part) != std::string::npos;
    return n;
  }

  ScanThreadManager manager_;
  event_log_settings saved_log_{};
  crypto_test::TempDir dir_;
};

TEST_F(Workers, TraceListsEveryWorkerInNumberOrder) {
  ScanWorker *shared = scan_worker_new(&manager_, SCAN_LIST_ANY);
  ScanWorker *fast = scan_worker_new(&manager_, SCAN_LIST_FAST);
  ScanWorker *normal = scan_worker_new(&manager_, SCAN_LIST_NORMAL);
  ASSERT_TRUE(shared && fast && normal);
  fast->SetCurrent(4242, "/srv/in'box/mail.eml");
  normal->SetCurrent(77, "/tmp/x");
  normal->SetCurrent(-1, nullptr);
  shared->SetCurrent(9, std::string(1500, 'n').c_str());

  const std::string path = dir_.path() + "/zscan_files";
  scan_workers_dump_trace(&manager_, path.c_str());
  scan_workers_dump_trace(&manager_, path.c_str());
  const std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 6u);
  const std::string stamp = R"(\d{1,2}\.\d{1,2}\. \d{1,2}:\d\d:\d\d - )";
  const std::vector<std::string> expected = {
      "th\\[0\\]: que:4294967295 pid:9 file:'" + std::string(1023, 'n') + "'",
      "th\\[1\\]: que:1 pid:4242 file:'/srv/in'box/mail\\.eml'",
      "th\\[2\\]: que:0 pid:-1 file:'NULL'",
  };
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + expected[i % 3]))) << lines[i];
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Events("Worker trace"), 0);
}

TEST_F(Workers, TraceSkipsWhatIsNotOwnRegularFile) {
  ASSERT_NE(scan_worker_new(&manager_, SCAN_LIST_ANY), nullptr);
  const std::string target = dir_.path() + "/target";
  { std::ofstream(target) << "kept\n"; }
  const std::string link = dir_.path() + "/link";
  const std::string fifo = dir_.path() + "/fifo";
  const std::string other = dir_.path() + "/other";
  const std::string second_name = dir_.path() + "/second";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::link(target.c_str(), second_name.c_str()), 0);
  { std::ofstream(other) << "theirs\n"; }
  std::vector<std::string> refused = {link, fifo, second_name, dir_.path()};
  if (geteuid() == 0 && chown(other.c_str(), 65534, 65534) == 0) refused.push_back(other);
  for (const std::string &path : refused) scan_workers_dump_trace(&manager_, path.c_str());
  EXPECT_EQ(Events("Worker trace not written"), static_cast<int>(refused.size()));
  EXPECT_EQ(lines_of(target), std::vector<std::string>{"kept"});
  EXPECT_EQ(lines_of(other), std::vector<std::string>{"theirs"});
}

TEST_F(Workers, ExitMessageNamingNoFinishedWorkerIsIgnored) {
  ScanWorker *worker = scan_worker_new(&manager_, SCAN_LIST_NORMAL);
  ASSERT_NE(worker, nullptr);
  for (u32 number : {worker->number, 99u}) {
    const u32 message[7] = {28, 121, 0, CLIENT_ID_DAEMON, 0, 0, number};
    scan_workers_on_exit_message(&manager_, reinterpret_cast<const IpcMessageHeader *>(message));
  }
  EXPECT_EQ(scan_workers_count(&manager_), 1u);
  EXPECT_EQ(Events("Exit message of worker"), 2);

  scan_worker_finished(&manager_, worker->number);
  const u32 message[7] = {28, 121, 0, CLIENT_ID_DAEMON, 0, 0, worker->number};
  scan_workers_on_exit_message(&manager_, reinterpret_cast<const IpcMessageHeader *>(message));
  EXPECT_EQ(scan_workers_count(&manager_), 0u);
  EXPECT_EQ(Events("Exit message of worker"), 2);
}

void send_exit_message(ScanThreadManager *manager, u32 number) {
  const u32 message[7] = {28, 121, 0, CLIENT_ID_DAEMON, 0, 0, number};
  scan_workers_on_exit_message(manager, reinterpret_cast<const IpcMessageHeader *>(message));
}

TEST(WorkerSlots, EachWorkerHoldsOneSlotUntilItIsRemoved) {
  shm_pool pool;
  shm_pool_init(&pool, 128, 0x10000);
  ug_shm_pool = &pool;
  ScanThreadManager manager;
  scan_workers_init(&manager);
  std::vector<ScanWorker *> made;
  for (int list : {SCAN_LIST_ANY, SCAN_LIST_FAST, SCAN_LIST_NORMAL})
    made.push_back(scan_worker_new(&manager, list));
  for (u32 i = 0; i < made.size(); ++i) {
    void *address = nullptr;
    u32 size = 0;
    EXPECT_EQ(made[i]->GetShmSlot(&address, &size), i * 0x10000);
    EXPECT_EQ(address, pool.base + i * 0x10000);
    EXPECT_EQ(size, 0x10000u);
  }
  EXPECT_EQ(pool.free_count, 125);

  // A worker that left its loop and was removed gave its slot back: the
  // next worker gets it.
  scan_worker_finished(&manager, made[1]->number);
  send_exit_message(&manager, made[1]->number);
  EXPECT_EQ(pool.free_count, 126);
  void *address = nullptr;
  u32 size = 0;
  EXPECT_EQ(scan_worker_new(&manager, SCAN_LIST_FAST)->GetShmSlot(&address, &size), 0x10000u);

  scan_workers_destroy(&manager);
  ASSERT_EQ(pool.free_count, 128);
  ug_shm_pool = nullptr;
  shm_pool_destroy(&pool);
}

// Workers made from several threads at once while handlers record their
// objects and the trace is dumped: distinct numbers and slots, whole lines.
TEST(WorkerSlots, ConcurrentMakersRecordersAndDumps) {
  crypto_test::TempDir dir;
  const std::string path = dir.path() + "/zscan_files";
  shm_pool pool;
  shm_pool_init(&pool, 128, 0x10000);
  ug_shm_pool = &pool;
  ScanThreadManager manager;
  scan_workers_init(&manager);
  constexpr int kMakers = 4, kEach = 8, kDumps = 5;
  std::vector<std::thread> makers;
  for (int m = 0; m < kMakers; ++m)
    makers.emplace_back([&manager, m] {
      for (int i = 0; i < kEach; ++i) {
        ScanWorker *worker = scan_worker_new(&manager, m % 3 - 1);
        for (int round = 0; round < 20; ++round) {
          worker->SetCurrent(round, ("/srv/object-" + std::to_string(round)).c_str());
          worker->SetCurrent(-1, nullptr);
        }
      }
    });
  for (int d = 0; d < kDumps; ++d) scan_workers_dump_trace(&manager, path.c_str());
  for (std::thread &maker : makers) maker.join();
  scan_workers_dump_trace(&manager, path.c_str());

  std::vector<u32> offsets;
  for (const auto &entry : manager.workers) {
    void *address = nullptr;
    u32 size = 0;
    offsets.push_back(entry.second->GetShmSlot(&address, &size));
  }
  std::sort(offsets.begin(), offsets.end());
  ASSERT_EQ(offsets.size(), static_cast<size_t>(kMakers * kEach));
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], i * 0x10000);
  EXPECT_EQ(manager.workers.rbegin()->first, static_cast<u32>(kMakers * kEach - 1));
  const std::regex line(R"(\d{1,2}\.\d{1,2}\. \d{1,2}:\d\d:\d\d - th\[\d+\]: que:\d+ )"
                        R"(pid:-?\d+ file:'(NULL|/srv/object-\d+)')");
  const std::vector<std::string> lines = lines_of(path);
  for (const std::string &text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
  // The last dump, after every maker ended, holds every worker idle.
  ASSERT_GE(lines.size(), static_cast<size_t>(kMakers * kEach));
  for (size_t i = lines.size() - kMakers * kEach; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("pid:-1 file:'NULL'"), std::string::npos) << lines[i];

  scan_workers_destroy(&manager);
  ASSERT_EQ(pool.free_count, 128);
  ug_shm_pool = nullptr;
  shm_pool_destroy(&pool);
}

TEST(WorkerSlots, WithoutAPoolNoWorkerHasASlot) {
  ScanThreadManager manager;
  scan_workers_init(&manager);
  ScanWorker *worker = scan_worker_new(&manager, SCAN_LIST_ANY);
  EXPECT_EQ(worker->slot_address, nullptr);
  void *address = nullptr;
  u32 size = 0;
  EXPECT_DEATH(worker->GetShmSlot(&address, &size), "");
  scan_workers_destroy(&manager);
}

constexpr u32 kEventRegisterFailed = 0x15100038;
constexpr u32 kEventFileOpen = 0x15100059;

// fac_json laid over the stored "plugins.fac" (a write keeps its subtrees),
// with the profile the protection state reads where there is none.
std::string with_protection_members(const std::string &stored_json, const char *fac_json) {
  json_t *fac = json_loads(stored_json.c_str(), 0, nullptr);
  json_t *given = json_loads(fac_json, 0, nullptr);
  json_object_update_recursive(fac, given);
  json_decref(given);
  if (!json_object_get(fac, "profile"))
    json_object_set_new(fac, "profile", json_pack("{s:{s:{s:i}}}", "settings", "action_av",
                                                  "action", 0));
  char *text = json_dumps(fac, 0);
  std::string out = text;
  free(text);
  json_decref(fac);
  return out;
}

// Our configuration-engine module holds the settings, as in the daemon.
class OnAccessDevice : public testing::Test {
 protected:
  void SetUp() override {
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  }
  void TearDown() override {
    if (!settings_.IsOpen()) return;
    fac_observer_destroy();
    ce_runtime_release();
    settings_.Close();
  }
  void Set(const char *path, const char *json_text) {
    json_t *value = json_loads(json_text, JSON_DECODE_ANY, nullptr);
    ASSERT_NE(value, nullptr) << json_text;
    json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0);
    EXPECT_EQ(error, nullptr) << path;
    json_decref(error);
  }
  // The on-access feature offered or not, "plugins.fac" as given, and the
  // device chosen from it as at start-up.
  void Configure(const char *fac_json, bool offered = true) {
    Set("runtime.settings.features",
        offered ? R"({"onaccess": {"enabled": 1}, "mac": {"enabled": 0}, "presentation_mode": {"enabled": 0}})"
                : R"({"onaccess": {"enabled": 0}, "mac": {"enabled": 0}, "presentation_mode": {"enabled": 0}})");
    Set("plugins.fac",
        with_protection_members(confeng_test::value_of("plugins.fac"), fac_json).c_str());
    ce_runtime_attach_nowatch();
    fac_observer_create(0);
    onaccess_device_select();
  }
  void Unconfigure() {
    fac_observer_destroy();
    ce_runtime_release();
  }

  confeng_test::ModuleSettings settings_;
};

TEST_F(OnAccessDevice, AgentKindComesFromPluginsFac) {
  const struct {
    const char *fac;
    const char *kind;
  } cases[] = {
      {R"({"settings": {"enabled": true, "type": 1}})", "fac"},
      {R"({"settings": {"enabled": 1, "type": 2}})", "kac"},
      {R"({"settings": {"enabled": true, "type": 3}})", "preload"},
      {R"({"settings": {"enabled": true, "type": 4}})", "dac"},
      {R"({"settings": {"enabled": false, "type": 4}})", nullptr},
      {R"({"settings": {"enabled": false}})", nullptr},
  };
  for (const auto &c : cases) {
    Configure(c.fac);
    EXPECT_STREQ(fac_agent_type_from_settings(), c.kind) << c.fac;
    EXPECT_STREQ(ug_fac_agent_type, c.kind) << c.fac;
    const bool dac = c.kind && strcmp(c.kind, "dac") == 0;
    EXPECT_EQ(ug_support_dazuko, dac ? 1 : 0) << c.fac;
    // No kernel device here: the older interface is the one chosen.
    EXPECT_EQ(ug_use_dazuko2, dac ? 1 : 0) << c.fac;
    EXPECT_EQ(ug_use_dazukofs, 0) << c.fac;
    Unconfigure();
  }
  // A type without an agent kind is refused at the write (the reader's own
  // answer to one is FacSettings.AgentKindsByType's).
  for (const json_int_t type : {0, 5}) {
    json_t *error =
        rpc_api_screen_values_set(json_pack("{s:I}", "plugins.fac.settings.type", type), 0);
    EXPECT_NE(error, nullptr) << type;
    json_decref(error);
  }
}

TEST_F(OnAccessDevice, NoAgentKindWhenOnAccessIsNotOffered) {
  Configure(R"({"settings": {"enabled": true, "type": 4}})", false);
  EXPECT_EQ(fac_agent_type_from_settings(), nullptr);
  EXPECT_EQ(ug_support_dazuko, 0);
  // Nothing to register with: the probe passes.
  scan_dazuko_probe();
}

// The "dac" kind without a kernel device: the probe ends its process group
// (a sibling waiting in it is gone) and the process with status 69.
TEST_F(OnAccessDevice, DacWithoutADeviceEndsTheStartWithStatus69) {
  Configure(R"({"settings": {"enabled": true, "type": 4}})");
  int errors[2], sibling_alive[2];
  ASSERT_EQ(pipe(errors), 0);
  ASSERT_EQ(pipe(sibling_alive), 0);
  const pid_t starter = fork();
  if (starter == 0) {
    setpgid(0, 0);
    // Forked before the starter's own handler is in place, so that the
    // sibling never holds it, not even for a moment after the fork; it
    // keeps no end of the errors pipe, so that one left alive cannot hold
    // up the reading below.
    if (fork() == 0) {
      close(errors[0]);
      close(errors[1]);
      for (;;) pause();
    }
    dup2(errors[1], 2);
    // The daemon's stop handler keeps the process itself alive to exit.
    struct sigaction keep {};
    keep.sa_handler = [](int) {};
    sigaction(SIGTERM, &keep, nullptr);
    close(sibling_alive[1]);
    event_records::print_on_stderr();
    scan_dazuko_probe();
    _exit(0);
  }
  close(errors[1]);
  close(sibling_alive[1]);
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 69);
  std::string printed;
  char chunk[512];
  for (ssize_t n; (n = read(errors[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, n);
  EXPECT_NE(printed.find("event 0x15100038"), std::string::npos) << printed;
  // The sibling held the pipe's other end: end of stream means it is gone
  // (the poll bound is a safety net against a hang).
  pollfd p{sibling_alive[0], POLLIN, 0};
  const int ready = poll(&p, 1, 60000);
  // A sibling the probe left alive would keep the test's output open.
  kill(-starter, SIGKILL);
  ASSERT_EQ(ready, 1);
  EXPECT_EQ(read(sibling_alive[0], chunk, 1), 0);
  close(errors[0]);
  close(sibling_alive[0]);
}

TEST(OnAccessIgnoreDevice, AMissingIgnoreDeviceIsLoggedAndWorkGoesOn) {
  event_records::Capture events;
  ug_support_dazuko = 1;
  ug_use_dazukofs = 1;
  ug_use_dazuko2 = 0;
  scan_dazuko_probe();
  ScanThreadManager manager;
  scan_workers_init(&manager);
  // With no request queue the worker leaves its loop at once.
  scan_worker_new(&manager, SCAN_LIST_NORMAL)->Start();
  scan_workers_destroy(&manager);
  ug_support_dazuko = 0;
  ug_use_dazukofs = 0;
  EXPECT_EQ(events.Count(kEventFileOpen, "/dev/dazukofs.ign"), 2);
  EXPECT_EQ(events.Count(kEventRegisterFailed), 0);
}

}  // namespace
