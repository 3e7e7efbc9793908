// The scheduler's task actions on real processes: the scanner's argument
// vectors and the reports of its start and end, shell commands with the
// task's environment and the install's PATH, the refused and the unknown
// actions, the log maintenance's report clearing, and the update requests
// on the daemon's own connection.
#include "daemon/tasks/task_actions.h"

#include <gtest/gtest.h>
#include <jansson.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cmdline/daemon_options.h"
#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/logs/config_observers.h"
#include "ipc/ipc_message.h"
#include "ipc/loop_socket.h"
#include "ipc/loop_testing.h"
#include "ipc/run_cmd_async.h"
#include "ipc/timer_watch.h"
#include "platform/install_paths.h"
#include "platform/proc/event_capture_testutil.h"
#include "platform/qor_file_testutil.h"

namespace {

using file_test::TempDir;

// Waits up to ten seconds for a file a detached process writes.
std::string wait_for(const std::string &path) {
  // 1000 rounds of 10 ms make the ten seconds. The loop waits for the ".done" marker rather than
  // the file itself, which exists from the writer's first byte and could be read half written.
  // After a timeout the result is whatever is there, or empty, and the caller's comparison fails.
  for (int i = 0; i < 1000 && !file_test::exists(path + ".done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return file_test::exists(path) ? file_test::read_file(path) : "";
}

// Splits at newlines and drops them. "a\nb" and "a\nb\n" both give a and b, because a last line
// needs no newline and a final newline adds no empty line; an empty text gives no lines.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// An install tree in a temporary directory, every install directory made.
class InstallTree {
 public:
  // Points the process-wide ug_install_dirs at this tree, so that code under test finds its
  // programs and directories here. The earlier table is kept for the destructor to put back.
  InstallTree() {
    for (int slot = 0; slot < INSTALL_DIR_SLOTS; ++slot) {
      // A slot without a default path gets no directory, and its entry in the table stays null.
      if (!id_linux[slot][0]) continue;
      paths_[slot] = dir_.path() + id_linux[slot];
      std::filesystem::create_directories(paths_[slot]);
      // The table points into the string's own buffer, so paths_ must not change after this and
      // the object must not be copied or moved.
      dirs_.slot[slot] = paths_[slot].data();
    }
    saved_ = ug_install_dirs;
    ug_install_dirs = &dirs_;
  }
  // The table is put back before the members go, so ug_install_dirs never points at a destroyed
  // tree. Trees that overlap must end in the reverse order of their start.
  ~InstallTree() { ug_install_dirs = saved_; }
  InstallTree(const InstallTree &) = delete;
  InstallTree &operator=(const InstallTree &) = delete;

  // A program that writes its arguments, one a line, and the environment
  // named by vars to "<path>.out", then exits with status.
  void Program(const std::string &path, int status, const std::string &vars = "") {
    // The script finds its output through $0, so the file lands beside the program whatever the
    // working directory is. It empties the file first, which leaves no lines from an earlier run.
    std::string script = "#!/bin/sh\n: > \"$0.out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> "
                         "\"$0.out\"; done\n";
    // vars is one name a line: "TASK_VALUE\nPATH" adds two printf lines, the first writing
    // "TASK_VALUE=" and the value. The name becomes part of the printf format, so it must be a
    // plain variable name.
    for (const std::string &var : lines(vars))
      script += "printf '" + var + "=%s\\n' \"$" + var + "\" >> \"$0.out\"\n";
    // The marker is made last, after the arguments and variables are written, which is what lets
    // wait_for read a complete file.
    script += "touch \"$0.out.done\"\nexit " + std::to_string(status) + "\n";
    file_test::write_file(path, script, 0755);
  }
  std::string Dir(int slot) const { return paths_[slot]; }
  std::string Path(int slot, const std::string &name) const { return paths_[slot] + "/" + name; }

 private:
  TempDir dir_;
  std::string paths_[INSTALL_DIR_SLOTS];
  install_dirs dirs_{};
  install_dirs *saved_ = nullptr;
};

// Each case compares the whole vector, so a change in the order of the arguments fails the test as
// much as a missing one.
TEST(SchedScanArguments, FollowTheTaskInOrder) {
  const char *const two[] = {"/home", "/srv"};
  const char *const startup[] = {"/etc", "/sbin", "/usr/sbin", "/bin", "/usr/bin"};
  SchedScanLaunch scan;
  scan.profile = "Full";
  scan.targets = two;
  scan.target_count = 2;
  scan.excludes = {"/dev", "/proc"};
  scan.log_user = "root";
  scan.readonly = true;
  scan.task_id = 7;
  scan.scan_log = true;
  scan.shutdown_after_scan = true;
  // Both shutdown flags are set here, and only --shutdown-after-scan-locked is expected: the
  // locked form replaces the plain one. The plain case below sets the first flag alone and gets
  // --shutdown-after-scan.
  scan.shutdown_locked = true;
  // Only the command uuid shows up among the arguments; the machine uuid and the plug-in id do
  // not.
  scan.common = {"m1", "u1", 3};
  // The empty profile and empty command uuid must leave out their arguments altogether. There is
  // no log and no read-only flag, so only the priority and --startup stand before the targets.
  SchedScanLaunch boot;
  boot.profile = "";
  boot.targets = startup;
  boot.target_count = 5;
  boot.priority = SCHED_PRIORITY_IDLE;
  boot.task_id = 9;
  boot.common = {"", "", 0};
  boot.startup = true;
  // A launch without targets still ends in "--" and writes one event. Its missing log user leaves
  // the part after the colon empty: task 1 gives "1:", where the first case gives "7:root".
  SchedScanLaunch plain;
  plain.task_id = 1;
  plain.shutdown_after_scan = true;
  plain.priority = SCHED_PRIORITY_LOWER;
  plain.scan_log = true;
  struct Case {
    const char *name;
    const SchedScanLaunch *launch;
    std::vector<std::string> args;
    size_t no_target_events;
  } cases[] = {
      {"scan task", &scan,
       {"--scheduler", "--shutdown-after-scan-locked", "--scanlog", "7:root", "--readonly",
        "--profile=Full", "--command-uuid", "u1", "--exclude=/dev", "--exclude=/proc", "--",
        "/home", "/srv"},
       0},
      {"start-up scan", &boot,
       {"--scheduler", "--priority=idle", "--startup", "--", "/etc", "/sbin", "/usr/sbin", "/bin",
        "/usr/bin"},
       0},
      {"no targets", &plain,
       {"--scheduler", "--priority=lower", "--shutdown-after-scan", "--scanlog", "1:", "--"},
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the event of one case is not counted in the next.
    EventCapture events;
    EXPECT_EQ(sched_scan_arguments(*c.launch), c.args);
    EXPECT_EQ(events.Count(0x151000A6), c.no_target_events);
  }
}

struct StatusSeen {
  std::string machine, command;
  u32 plugin;
  u32 status;
};
std::vector<StatusSeen> g_statuses;
ERunLoop *g_loop = nullptr;

// Copies the uuids into strings, as the pointers need not outlive the call. Status 0 is the start
// and lets the loop go on; 1 or 2 is the end and stops it, which is how RunToEnd returns.
void record_status(const SchedCommon &common, u32 status) {
  g_statuses.push_back({common.machine_uuid, common.command_uuid, common.plugin_id, status});
  if (status != 0 && g_loop) g_loop->Stop();
}

class SchedScanRun : public loop_testing::LoopTest {
 protected:
  // The base class goes first because it provides the loop that g_loop takes over.
  void SetUp() override {
    LoopTest::SetUp();
    g_loop = loop;
    g_statuses.clear();
    sched_task_status_sender_set(record_status);
  }
  // The reverse of SetUp: the recorder and g_loop are dropped before the base class ends the loop,
  // so that no late report can reach a loop that is gone.
  void TearDown() override {
    sched_task_status_sender_set(nullptr);
    g_loop = nullptr;
    LoopTest::TearDown();
  }
  // Runs the loop until the scan's end was reported, at most a minute.
  void RunToEnd() {
    // The guard keeps a lost report from hanging the test: after 60000 ms it stops the loop, and
    // the caller's check for two statuses then fails.
    auto *guard = new ETimerWatch(
        60000, [](void *l, const timespec *) { static_cast<ERunLoop *>(l)->Stop(); }, loop);
    guard->Start();
    loop->Run();
    // Taken off the loop as well as released, because a test may run the same loop again and an
    // old guard could cut that run short.
    guard->Unregister();
    guard->Unref();
  }
};

TEST_P(SchedScanRun, StartsTheScannerAndReportsItsStartAndEnd) {
  // The two exit statuses cover both end reports: 0 must give status 1, and 3 must give status 2.
  for (int exit_status : {0, 3}) {
    SCOPED_TRACE(exit_status);
    g_statuses.clear();
    InstallTree tree;
    tree.Program(tree.Path(INSTALL_DIR_LIB, "trov_sci"), exit_status);
    const char *targets[] = {"/home"};
    // The arguments name a log user but hold no switch for the scan log. The expected "--scanlog"
    // with "7:root" therefore comes from sched_scan_action itself, built from the task id and that
    // user.
    JsonUscanArgs with_target(1, "Full", targets, 1, nullptr, 0, "root", 0, 0);
    sched_scan_action(7, {"m-1", "c-2", 5}, with_target);
    RunToEnd();
    EXPECT_EQ(wait_for(tree.Path(INSTALL_DIR_LIB, "trov_sci.out")),
              "--scheduler\n--scanlog\n7:root\n--readonly\n--profile=Full\n--command-uuid\nc-2\n"
              "--\n/home\n");
    // An assertion, not an expectation, since the lines after it index both entries.
    ASSERT_EQ(g_statuses.size(), 2u);
    EXPECT_EQ(g_statuses[0].status, 0u);
    EXPECT_EQ(g_statuses[1].status, exit_status == 0 ? 1u : 2u);
    EXPECT_EQ(g_statuses[1].machine, "m-1");
    EXPECT_EQ(g_statuses[1].command, "c-2");
    EXPECT_EQ(g_statuses[1].plugin, 5u);
  }
}

// Calls the callback directly with both events, without a process. The uuids are filled in, so the
// plug-in id of 0 is the one thing that can keep the reports back.
TEST_P(SchedScanRun, ATaskWithoutPluginIdReportsNothing) {
  auto *params = new RefObjScanParams({"m", "c", 0});
  sched_scan_status_callback(nullptr, RUN_ASYNC_STARTED, params);
  sched_scan_status_callback(nullptr, RUN_ASYNC_REAPED, params);
  params->Unref();
  EXPECT_TRUE(g_statuses.empty());
}

INSTANTIATE_TEST_SUITE_P(Loops, SchedScanRun, testing::Bool(), loop_testing::loop_kind_name);

// A task record of the settings with the given action.
struct TaskRecord : JsonSchedTask {
  // Builds the settings JSON with task id 3 and a user text as the name; only the action, the
  // command and the plug-in id vary. command must not be null, because json_pack fails on a null
  // string for "s". The "I" fields read a json_int_t, hence the casts on their zeros.
  TaskRecord(int action_type, const char *command, int plugin_id = 0) {
    json_t *v = json_pack(
        "{s:i, s:{s:i, s:i, s:s}, s:{s:i, s:i, s:i, s:i, s:I, s:i, s:s, s:i, s:I, s:i},"
        " s:{s:i, s:s, s:{s:i, s:s, s:[], s:[], s:s, s:i, s:i, s:i}, s:{s:s, s:s, s:i}}}",
        "task_id", 3, "name", "use_default", 0, "ids_of_default_text", 0, "user_text", "task",
        "trigger", "date_type", 1, "event_type", 0, "enabled", 1, "do_not_run_on_battery", 0,
        "settings_time", static_cast<json_int_t>(0), "day_of_week", 0, "userdef", "",
        "failstart_type", 2, "failstart", static_cast<json_int_t>(0), "max_defer", 0, "action",
        "action_type", action_type, "usercmd_args", command, "uscan_args", "readonly", 0,
        "profile", "", "targets", "excludes", "log_user", "", "shutdown_after_scan", 0,
        "shutdown_after_scan_locked", 0, "sscan_priority", 0, "common", "machine_uuid", "",
        "command_uuid", "", "zal_plugin_id", plugin_id);
    SetJson(v);
    // json_pack returned a reference that belongs to this constructor, so it is given back here.
    json_decref(v);
  }
};

// The GUI clients' view at the moment the scanner is forked: what waits at
// the one GUI connection's other end.
std::atomic<int> g_gui_peer{-1};
std::atomic<int> g_gui_bytes_at_fork{-1};
// Runs in the parent just before a fork. FIONREAD tells how many bytes wait unread at the peer
// without taking them. While g_gui_peer is -1 it does nothing, so forks of other tests leave no
// trace.
void note_gui_bytes_before_fork() {
  const int peer = g_gui_peer.load();
  int waiting = 0;
  if (peer < 0 || ioctl(peer, FIONREAD, &waiting) != 0) return;
  // Stores the count only while it is still -1. The first fork after the reset therefore decides,
  // and a later one, when more may have arrived, cannot hide a late report.
  int unset = -1;
  g_gui_bytes_at_fork.compare_exchange_strong(unset, waiting);
}

TEST_P(SchedScanRun, TheGuiHasTheLastRunsBeforeTheScannerStarts) {
  // pthread_atfork has no way to take a handler back, and this test runs once for each loop kind.
  // The static registers the handler a single time.
  static const bool hooked = pthread_atfork(note_gui_bytes_before_fork, nullptr, nullptr) == 0;
  ASSERT_TRUE(hooked);
  InstallTree tree;
  tree.Program(tree.Path(INSTALL_DIR_LIB, "trov_sci"), 0);
  // The counter gives each run of the test in this process its own socket name, and the pid keeps
  // processes that run side by side apart.
  static int listeners = 0;
  const std::string name = std::string(1, '\0') + "trov-task-gui-" + std::to_string(getpid()) +
                           "-" + std::to_string(++listeners);
  const int listener = sock_listen_unix(name.c_str(), 0600);
  ASSERT_GE(listener, 0);
  CRQueue *queue = new CRQueue(new ELoopSocket(listener, 0), 4, 16, [](CRQueue *, long) {},
                               [](CRQueue *, LoopSocket *) {}, nullptr, 1);
  // The report reaches the GUI clients through this global queue, so it must be set before
  // run_task_action.
  crqueue = queue;
  int fds[2];
  // The sockets do not block, so the read at the end fails at once, instead of hanging, when no
  // report came.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  DaemonCon *gui = DaemonCon::Create(fds[0]);
  queue->AddConnection(gui);
  ASSERT_TRUE(gui->SetKind(client_kind_find(CLIENT_ID_GUI)));
  gui->MarkGui();
  queue->JoinGroup(CLIENT_ID_GUI, gui);

  // The count is reset before the peer is published; the other way round, a fork in between could
  // find an old count and record nothing.
  g_gui_bytes_at_fork.store(-1);
  g_gui_peer.store(fds[1]);
  // Plug-in id 4 makes the scan send its statuses; with 0 RunToEnd would have nothing to stop it
  // but the guard. The task record is a temporary that is gone before the scan ends, so the run
  // must rely on its own copies.
  run_task_action(TaskRecord(SCHED_ACTION_STARTUP_SCAN, "", 4), nullptr, nullptr);
  RunToEnd();
  g_gui_peer.store(-1);
  EXPECT_NE(wait_for(tree.Path(INSTALL_DIR_LIB, "trov_sci.out")), "");
  ASSERT_EQ(g_statuses.size(), 2u);
  // 24 bytes are the six 32-bit words of the header read below. Fewer at the fork would mean that
  // the scanner started ahead of the report.
  EXPECT_GE(g_gui_bytes_at_fork.load(), 24) << "the report was not yet at the GUI client";
  u32 header[6] = {};
  ASSERT_EQ(read(fds[1], header, sizeof header), static_cast<ssize_t>(sizeof header));
  EXPECT_EQ(header[1], 19u);
  EXPECT_EQ(header[2], 0u) << "a broadcast";

  // Cleared before the queue is released, so that the global does not point at a queue that is
  // gone.
  crqueue = nullptr;
  queue->RemoveConnection(gui);
  queue->Unref();
  close(fds[1]);
}

TEST(SchedShellCommand, SeesTheTaskEnvironmentAndTheInstallsPath) {
  InstallTree tree;
  const std::string out = tree.Path(INSTALL_DIR_EETC, "env.out");
  const char *saved = getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  const std::string etc = tree.Dir(INSTALL_DIR_EETC), sbin = tree.Dir(INSTALL_DIR_SBIN),
                    bin = tree.Dir(INSTALL_DIR_BIN);
  // With a PATH the install's directories are appended to it, the first being the scripts
  // directory under etc. Without one the list is etc itself, sbin and bin, with no "/scripts".
  struct Case {
    const char *name;
    const char *daemon_path;
    std::string expected;
  } cases[] = {
      {"with a daemon PATH", "/usr/bin", "/usr/bin:" + etc + "/scripts:" + sbin + ":" + bin},
      {"without one", nullptr, etc + ":" + sbin + ":" + bin},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases write the same files. If the marker of the first were left, wait_for would return
    // at once with the old output.
    unlink(out.c_str());
    unlink((out + ".done").c_str());
    if (c.daemon_path)
      setenv("PATH", c.daemon_path, 1);
    else
      unsetenv("PATH");
    // HOME is set to a value the daemon would not have, which shows that the task's environment
    // overrides the inherited one. The space in "a b" shows that values arrive whole.
    const SchedulerEnvironment environment = {{"TASK_VALUE", "a b"}, {"HOME", "/nowhere"}};
    run_shell_command(("printf '%s\\n%s\\n%s\\n' \"$PATH\" \"$TASK_VALUE\" \"$HOME\" > " + out +
                       "; : > " + out + ".done")
                          .c_str(),
                      &environment, nullptr);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(wait_for(out), c.expected + "\na b\n/nowhere\n");
  }
}

TEST(SchedTaskActions, RefusedAndUnknownActionsRunNothing) {
  InstallTree tree;
  const std::string marker = tree.Path(INSTALL_DIR_EETC, "ran");
  EventCapture events;
  TaskRecord refused(1, ("@touch " + marker).c_str());
  run_task_action(refused, nullptr, nullptr);
  TaskRecord unknown(9, ("touch " + marker).c_str());
  run_task_action(unknown, nullptr, nullptr);
  TaskRecord none(0, ("touch " + marker).c_str());
  run_task_action(none, nullptr, nullptr);
  // The actions would run detached, so a command started by mistake needs a moment to create the
  // marker before its absence means anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(file_test::exists(marker));
  // Three actions were tried, but only the "@" command may write this event; types 9 and 0 go down
  // the unknown-action path.
  EXPECT_EQ(events.Count(0x15100100), 1u);
}

TEST(SchedTaskActions, UnknownActionWritesItsTextEvent) {
  // Initialised before the settings are saved, so that the copy put back later is an initialised
  // state. Of the event's two targets, syslog is then switched off and stderr left on, where the
  // capture can see it.
  event_log_init();
  const event_log_settings saved = log_zorvs_s;
  log_zorvs_s.stderr_enabled = 1;
  log_zorvs_s.syslog_enabled = 0;
  log_zorvs_s.class_mask = EVENT_CLASS_ALL;
  testing::internal::CaptureStderr();
  TaskRecord unknown(9, "");
  run_task_action(unknown, nullptr, nullptr);
  const std::string seen = testing::internal::GetCapturedStderr();
  log_zorvs_s = saved;
  EXPECT_NE(seen.find("Unknown scheduler action 9"), std::string::npos) << seen;
}

TEST(SchedTaskActions, LogMaintenanceClearsTheReportsWithTheDaemonProgram) {
  InstallTree tree;
  confeng_test::ModuleSettings settings;
  // The test is skipped, not failed, where the module settings cannot be opened.
  if (!settings.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
  ce_runtime_attach_nowatch();
  ce_disklogs_attach();
  tree.Program(tree.Path(INSTALL_DIR_SBIN, "trov_daemon"), 0, "TASK_VALUE\nPATH");
  // Arrays on the stack, lent to the global options only for the call; the options are set back to
  // null before the arrays go out of scope.
  char prefix[] = "/srv/root", ebase[] = "/srv/engine";
  daemon_opts.root_prefix = prefix;
  daemon_opts.engine_base = ebase;
  const SchedulerEnvironment environment = {{"TASK_VALUE", "v"}};
  const char *saved = getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  setenv("PATH", "/usr/bin", 1);
  sched_log_maintenance(&environment);
  setenv("PATH", saved_path.c_str(), 1);
  daemon_opts.root_prefix = nullptr;
  daemon_opts.engine_base = nullptr;
  // Released in the reverse order of the attaching above.
  ce_disklogs_release();
  ce_runtime_release();
  EXPECT_EQ(wait_for(tree.Path(INSTALL_DIR_SBIN, "trov_daemon.out")),
            "--report-clear\n--prefix=/srv/root\n--ebase=/srv/engine\nTASK_VALUE=v\nPATH=/usr/bin:" +
                tree.Dir(INSTALL_DIR_EETC) + "/scripts:" + tree.Dir(INSTALL_DIR_SBIN) + ":" +
                tree.Dir(INSTALL_DIR_BIN) + "\n");
}

TEST(SchedUpdateRequests, GoToTheDaemonItselfAsRequestFive) {
  // One end of the pair takes the place of the daemon's own connection and the other reads what
  // was sent, so no daemon is needed.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto *sender = new SLoopSocket(pair[0], LOOP_SOCKET_CONNECTED);
  auto *receiver = new SLoopSocket(pair[1], LOOP_SOCKET_CONNECTED);
  LoopSocket *saved = daemon_self;
  daemon_self = sender;
  struct Case {
    void (*request)(u32, const SchedCommon &);
    const char *uuid;
    u32 clear_files;
  } cases[] = {{sched_request_update, "cmd-1", 0}, {sched_request_clean_update, "", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.clear_files);
    c.request(4, {"m", c.uuid, 2});
    // No loop runs in this test, so the queued request has to be pushed out by hand before the
    // other end can receive it.
    sender->Flush();
    IpcMessageHeader *msg = receiver->ReceiveMessage(5000);
    ASSERT_NE(msg, nullptr);
    // The ten words are the 40 bytes of the fixed part. Word 0 is the length of the whole message,
    // word 1 the request number, word 7 the offset of the command uuid from the message's start,
    // and word 8 tells a clean update (1) from a plain one (0).
    u32 words[10];
    memcpy(words, msg, sizeof words);
    EXPECT_GE(words[0], 40u);
    EXPECT_EQ(words[1], 5u);
    EXPECT_EQ(words[3], 0x2000120u);
    EXPECT_EQ(words[6], 0u);
    EXPECT_EQ(words[8], c.clear_files);
    EXPECT_EQ(words[9], 0u);
    if (c.uuid[0]) {
      ASSERT_NE(words[7], 0u);
      EXPECT_STREQ(reinterpret_cast<const char *>(msg) + words[7], c.uuid);
    } else {
      // An empty uuid is sent as offset 0, not as an offset to an empty text.
      EXPECT_EQ(words[7], 0u);
    }
    // Built with the message's length, because the binary words contain zero bytes at which a
    // plain C string search would stop.
    EXPECT_NE(std::string(reinterpret_cast<const char *>(msg), words[0]).find("daemon"),
              std::string::npos);
    free(msg);
  }
  // The global gets its old connection back before the sender is released, so it never names a
  // released socket.
  daemon_self = saved;
  sender->Unref();
  receiver->Unref();
}

}  // namespace
