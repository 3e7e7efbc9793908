// Scan requests through the handler with a real request queue and real
// connections over socket pairs, the settings of the in-memory engine, a
// stand-in scan and a clock the test moves: the read thread's share, the
// detached and the fast-list paths, the long-scan warning, the descriptor
// and request checks.
#include "daemon/scan/scan_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "engine/modules/confeng_wrapper.h"
#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scan_messages.h"
#include "daemon/scan/scan_workers.h"
#include "daemon/scan/settings_snapshot.h"
#include "ipc/config_rpc.h"
#include "ipc/ipc_catalogue.h"
#include "ipc/ipc_testing.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/event_log.h"
#include "platform/install_type.h"

namespace {

// Ids of the client kinds the tests play. The same number goes to client_kind_find for the
// connection and into the message as its sender, so the two agree. Request also looks at kGui to
// choose a default profile name.
constexpr u32 kFac = 0x2000114;
constexpr u32 kGui = 0x200010F;

// Text events the handler wrote (summ, part, warning and debug lines).
std::mutex lines_mutex;
// Shared by the whole program and written from the log callback, so reads and writes here hold
// lines_mutex. SetUp empties it, which keeps one test's lines out of the next one's counts.
std::vector<std::string> lines;

// SetUp installs this as the event log's record callback. Records without text are skipped, and
// push_back makes a std::string of the rest, so the caller's buffer need not outlive the call.
void keep_line(u32, u32, const void *, size_t, const char *text) {
  if (!text) return;
  std::lock_guard<std::mutex> hold(lines_mutex);
  lines.push_back(text);
}

// Counts lines, not occurrences: a line holding part twice adds one. The count runs from the start
// of the test, so tests that handle several requests compare it with a running total.
int lines_with(const std::string &part) {
  std::lock_guard<std::mutex> hold(lines_mutex);
  int n = 0;
  for (const std::string &line : lines)
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// The stand-in scan: what it answers and what it saw.
struct FakeScan {
  i32 status = 200;
  const char *threat = nullptr;
  double seconds = 0;  // how far the clock moves during the scan
  int calls = 0;
  std::string path, display;
  // True when at least one byte came through the path during the scan, so an empty file counts as
  // unreadable.
  bool path_readable = false;
  std::string content;  // the first bytes read through the path
  u32 state = 0;  // the result record's object state
  bool notes_given = false;
};
// Global because the scanner hook is a plain function pointer and cannot carry state of its own.
// Tests set the answer before calling Handle and read what was seen afterwards; SetUp puts the
// defaults back.
FakeScan fake;
double clock_now = 1000.0;

double test_clock() { return clock_now; }

// Gives a detection field its own heap copy, so the record never points at a literal or at the
// request's memory. Null stays null, which strdup itself would not accept.
char *dup_text(const char *text) { return text ? strdup(text) : nullptr; }

// Takes the scanner's place through scan_request_scanner. It notes what the handler passed in,
// then fills ctx with a result record and, if a threat is set, one detection, and returns the
// configured status.
i32 fake_scan(EngineScanner *, ScanRequestContext *ctx, const param_list *, const struct stat *,
              int *, const ScanGuestContext *, u32) {
  ++fake.calls;
  fake.notes_given = ctx->notes != nullptr;
  fake.path = ctx->path ? ctx->path : "";
  fake.display = ctx->display_name ? ctx->display_name : "";
  // The path is opened during the call because a /dev/fd name means something only while that
  // descriptor is open. Up to 64 bytes are kept, so a test that compares content needs a short
  // file.
  const int fd = open(fake.path.c_str(), O_RDONLY | O_CLOEXEC);
  char area[64];
  const ssize_t got = fd >= 0 ? read(fd, area, sizeof area) : -1;
  fake.path_readable = got > 0;
  // A failed open or read leaves got at -1, which as a size_t would be an enormous length; the
  // test on got turns it into an empty string.
  fake.content.assign(area, got > 0 ? static_cast<size_t>(got) : 0);
  if (fd >= 0) close(fd);
  // Makes the scan appear to have lasted this long without waiting: with seconds at 12, a clock
  // that read 1000 before the scan reads 1012 after it.
  clock_now += fake.seconds;
  ctx->scan_result = static_cast<EngineScanResult *>(calloc(1, sizeof(EngineScanResult)));
  ctx->scan_result->state = fake.state;
  if (fake.threat) {
    // One block holds the list header and room for a single entry behind it, so count must stay 1
    // unless the allocation grows with it. calloc leaves the fields not set below at zero.
    auto *list = static_cast<EngineDetectionList *>(
        calloc(1, sizeof(EngineDetectionList) + sizeof(EngineDetection)));
    list->magic = kDetectionListMagic;
    list->count = 1;
    EngineDetection &d = list->entries()[0];
    d.object = dup_text(ctx->display_name);
    d.threat = dup_text(fake.threat);
    d.action = dup_text("cleaning not possible");
    d.information = dup_text("");
    d.code = 0x0A000001;
    ctx->detections = list;
    ctx->scan_result->result = 10;
  }
  return fake.status;
}

// Stores one setting by its dotted path. The text must be JSON, so a string value needs its own
// quotes, as in "\"kept\"", and JSON_DECODE_ANY lets such a bare value stand at the top level. The
// "o" format takes over the loaded value's reference, so just the returned error is released here.
void set_value(const char *path, const char *json_text) {
  json_t *error = rpc_api_screen_values_set(
      json_pack("{s:o}", path, json_loads(json_text, JSON_DECODE_ANY, nullptr)), 0);
  EXPECT_EQ(error, nullptr) << path;
  json_decref(error);
}

class ScanRequestTest : public testing::Test {
 protected:
  // The order matters: the settings store is opened first, the values are written, and then the
  // snapshot is built from them. A test that changes a value later has to tear down and rebuild
  // the snapshot and refresh snapshot_, or the handler goes on with the old one.
  void SetUp() override {
    // A copy kept in the fixture, since Open is given its address and the record should last as
    // long as settings_.
    itype_record_ = *itype_record_by_type(ITYPE_TROV);
    // Skipping returns from SetUp before built_ is set, so the test body does not run and TearDown
    // does nothing.
    if (!settings_.Open(&itype_record_)) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    set_value("daemon.settings.syslog.log_format_summ",
              R"("summ name=\"%name%\" virus=\"%virus%\" status=%avstatus%")");
    set_value("daemon.settings.syslog.log_format_part",
              R"("part name=\"%name%\" virus=\"%virus%\"")");
    // The tests expect the reply's action to be one below the configured number: `infected` 2 is
    // answered as 1, and `notscanned` 1 as 0.
    set_value("plugins.fac.profile",
              R"({"name": "fac", "settings": {"action_av": {"action": 0, "infected": 2,
                  "notscanned": 1, "deleted": 1}}})");
    // Two profiles for kGui requests: the one Request names by default, and "unscanned", whose
    // action 3 is answered as 2 without a scan.
    set_value("scan.ondemand.profile",
              R"([{"name": "@Smart scan", "settings": {"action_av": {"action": 0}}},
                  {"name": "unscanned", "settings": {"action_av": {"action": 3}}}])");
    set_value("plugins.proxy.email.profile",
              R"({"name": "mail", "settings": {"action_av": {"action": 0},
                  "eml": {"action_as": 0, "action_as_spam": 3}}})");
    ce_runtime_attach_nowatch();
    cecfg_snapshot_build();
    // From here on TearDown has something to undo. Anything that can skip the test must come
    // before this line.
    built_ = true;
    snapshot_.Refresh();

    event_log_init();
    // The whole settings struct is saved after event_log_init and before the changes below, so
    // TearDown can restore it with one assignment.
    saved_log_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL;
    log_zorvs_s.record_callback = keep_line;
    {
      std::lock_guard<std::mutex> hold(lines_mutex);
      lines.clear();
    }
    fake = FakeScan{};
    clock_now = 1000.0;
    scan_request_clock = test_clock;
    scan_request_scanner = fake_scan;

    loop_ = run_loop_get(1);
    int listener[2];
    // The queue wants a listening socket, but no test connects through it, so half of a socket
    // pair stands in. The other half stays open until TearDown, because closing it would make the
    // queue's end readable with an end of file.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener) != 0) abort();
    listener_peer_ = listener[1];
    queue_ = new CRQueue(new ELoopSocket(listener[0], 0), 16, 1024, nullptr, nullptr, nullptr, 2);
    crqueue = queue_;
    dir_ = std::string(testing::TempDir()) + "scanreqXXXXXX";
    // mkdtemp replaces the six X characters in place, so afterwards dir_ holds the real name. The
    // directory starts with mode 0700.
    if (!mkdtemp(&dir_[0])) abort();
  }

  void TearDown() override {
    if (!built_) return;
    while (queue_->QueuedCount()) queue_->ReleaseRequest(queue_->Dequeue(-1, &source_));
    // The queue has already been drained at this point, so requests still waiting after a failed
    // test were released while the queue and their connections existed.
    for (DaemonCon *con : cons_) queue_->RemoveConnection(con);
    // Cleared before the reference is dropped, so the global never points at a queue that may be
    // gone.
    crqueue = nullptr;
    queue_->Unref();
    // This pass comes before the client ends are closed, so work still pending on the loop runs
    // while those descriptors are valid.
    loop_testing::run_one_pass(loop_);
    for (int fd : peers_) close(fd);
    close(listener_peer_);
    snapshot_.Release();
    cecfg_snapshot_teardown();
    ce_runtime_release();
    settings_.Close();
    log_zorvs_s = saved_log_;
    std::string rm = "rm -rf '" + dir_ + "'";
    if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
  }

  // A connection of client kind id; *peer is the client's end.
  DaemonCon *Connect(u32 id, int *peer) {
    // The connection gets the first end; the second is kept in peers_ and closed by TearDown, so a
    // test must not close *peer itself.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    DaemonCon *con = DaemonCon::Create(fds[0]);
    queue_->AddConnection(con);
    con->SetKind(client_kind_find(id));
    cons_.push_back(con);
    peers_.push_back(fds[1]);
    *peer = fds[1];
    return con;
  }

  // A connection whose peer is uid, held to its credentials as the read
  // path holds an identified client's (another uid than the test's needs
  // root).
  DaemonCon *ConnectAs(uid_t uid, u32 id, int *peer) {
    int fds[2];
    const uid_t own = geteuid();
    // The kernel records a socket pair's peer credentials when the pair is created, so the
    // effective uid is switched around that one call. The result is checked after switching back,
    // and a failure in either step aborts, so no test goes on under the wrong uid.
    if (seteuid(uid) != 0) abort();
    const int rc = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (seteuid(own) != 0 || rc != 0) abort();
    DaemonCon *con = DaemonCon::Create(fds[0]);
    queue_->AddConnection(con);
    // Reads the credentials recorded above from the connection's own end. Connect leaves this step
    // out, so its connections have no peer set by the fixture.
    con->SetPeer(peer_credentials_read(fds[0]));
    con->SetKind(client_kind_find(id));
    cons_.push_back(con);
    peers_.push_back(fds[1]);
    *peer = fds[1];
    return con;
  }

  std::string MakeFile(const std::string &name, const std::string &content) {
    const std::string path = dir_ + "/" + name;
    FILE *f = fopen(path.c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }

  // A scan request as the clients send it; the descriptor (when fd >= 0)
  // is attached to the request as the read path does. A request without a
  // connection carries identity.
  DaemonReq *Request(DaemonCon *con, u32 sender, u32 flags, const char *path, const char *display,
                     int fd = -1, const char *profile_name = nullptr,
                     const DaemonIdentity *identity = nullptr) {
    // The client's own sending code writes the message into a socket pair and the bytes are read
    // back, so the handler sees the layout real clients produce rather than one built by hand.
    ipc_testing::SyncPair pair;
    // An explicit name wins. Otherwise kGui gets "@Smart scan" and other senders send no profile
    // name.
    const char *profile = profile_name ? profile_name : sender == kGui ? "@Smart scan" : nullptr;
    // 77 is the request's id, which the reply carries back in its third word. The last argument is
    // -1 because the descriptor is not sent along; it is attached below.
    ipc_send_scan(pair.client, sender, profile, 77, flags, path, display, nullptr, 4242, 0, 0,
                  nullptr, 0, 0, nullptr, 0, nullptr, -1);
    pair.Flush();
    const std::string bytes = pair.PeerRead();
    auto *request = new DaemonReq(con, bytes.data(), static_cast<u32>(bytes.size()), identity,
                                  nullptr, 0, daemon_next_sequence(), 0);
    // The request takes the descriptor from here, and callers do not close it afterwards. A test
    // that needs its own afterwards passes a duplicate.
    if (fd >= 0) request->SetFd(fd);
    return request;
  }

  // Drops the caller's reference once the handler has finished with the request, so the pointer
  // must not be used after a non-zero result. After 0 the request is still the caller's and can be
  // handled again, as a worker would after the read thread.
  int Handle(int list, DaemonReq *request, int inline_mode) {
    const int taken = handle_scan_request(list, request, inline_mode, nullptr, &snapshot_);
    if (taken) request->Unref();
    return taken;
  }

  // The next reply's header words, or none when nothing is waiting: the
  // loop's pass writes what the handler queued on the connection.
  std::vector<u32> Reply(int peer) {
    loop_testing::run_one_pass(loop_);
    pollfd p{peer, POLLIN, 0};
    // The wait is zero because the pass above has already written what was queued, so a missing
    // reply shows at once instead of after a timeout.
    if (poll(&p, 1, 0) != 1) return {};
    char area[8192];
    const ssize_t n = recv(peer, area, sizeof area, 0);
    // Fewer than 24 bytes is less than six header words. A closed connection, where recv gives 0,
    // also ends here and looks like no reply.
    if (n < 24) return {};
    // Whole words only: 30 bytes would give 7 words and drop the last 2 bytes. memcpy is used
    // because the char buffer need not be aligned for u32.
    std::vector<u32> words(static_cast<size_t>(n) / 4);
    memcpy(words.data(), area, words.size() * 4);
    return words;
  }

  ConfigSnapshot snapshot_;
  CRQueue *queue_ = nullptr;
  ERunLoop *loop_ = nullptr;
  int listener_peer_ = -1;
  int source_ = 0;
  std::vector<DaemonCon *> cons_;
  std::vector<int> peers_;
  std::string dir_;
  event_log_settings saved_log_{};
  install_type itype_record_{};
  confeng_test::ModuleSettings settings_;
  // Set by SetUp once there is state to take down; it stays false when the test is skipped.
  bool built_ = false;
};

TEST_F(ScanRequestTest, OnAccessRequestForUncachedFileIsLeftToAWorker) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string file = MakeFile("open.txt", "hello");
  DaemonReq *request =
      Request(con, kFac, SCAN_FLAG_OPEN, nullptr, file.c_str(), open(file.c_str(), O_RDONLY));
  // The same request goes through twice. Inline mode returns 0, so Handle keeps the reference, and
  // the worker call below finishes it.
  EXPECT_EQ(Handle(SCAN_LIST_ANY, request, 1), 0);
  EXPECT_EQ(fake.calls, 0);
  EXPECT_TRUE(Reply(peer).empty());

  EXPECT_EQ(Handle(SCAN_LIST_FAST, request, 0), 1);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(fake.display, file);
  EXPECT_TRUE(fake.path_readable);
  const std::vector<u32> reply = Reply(peer);
  // The reply words the tests look at: 1 is the message type, 2 the request's id, 5 the error
  // record, 6 the action, 7 the virus status, 8 the spam status and 10 the source of the action.
  ASSERT_GE(reply.size(), SCAN_REPLY_WORDS);
  EXPECT_EQ(reply[1], SCAN_MESSAGE_TYPE);
  EXPECT_EQ(reply[2], 77u);
  EXPECT_EQ(reply[7], 200u);
  EXPECT_EQ(lines_with("summ name=\"" + file + "\""), 1);
}

TEST_F(ScanRequestTest, DetachedRequestIsScannedAndLoggedWithoutReply) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string file = MakeFile("detached.txt", "data");
  fake.status = 300;
  fake.threat = "Test.Threat";
  DaemonReq *request = Request(con, kFac, SCAN_FLAG_OPEN | SCAN_FLAG_DETACH, nullptr, file.c_str(),
                               open(file.c_str(), O_RDONLY));
  // The message carries the detach flag, and the request object is marked as well. The scan still
  // runs and its line is still written, but nothing reaches the peer.
  request->Detach();
  EXPECT_EQ(Handle(SCAN_LIST_NORMAL, request, 0), 1);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_EQ(lines_with("virus=\"Test.Threat\" status="), 1);
  EXPECT_TRUE(Reply(peer).empty());
}

TEST_F(ScanRequestTest, InfectedOnFastListIsAnsweredAtOnceAndLoggedByItsCopy) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string file = MakeFile("fast.txt", "data");
  fake.status = 300;
  fake.threat = "Test.Threat";
  EXPECT_EQ(Handle(SCAN_LIST_FAST,
                   Request(con, kFac, SCAN_FLAG_OPEN, nullptr, file.c_str(),
                           open(file.c_str(), O_RDONLY)),
                   0),
            1);
  const std::vector<u32> reply = Reply(peer);
  ASSERT_GE(reply.size(), SCAN_REPLY_WORDS);
  EXPECT_EQ(reply[7], 300u);
  EXPECT_EQ(reply[6], 1u);  // `infected` 2 -> action 1
  // No line names the threat yet: the fast list replies first and leaves the logging to a copy of
  // the request, which now waits in the queue.
  EXPECT_EQ(lines_with("Test.Threat"), 0);
  ASSERT_EQ(queue_->QueuedCount(), 1u);

  // Starts at a value that is no list, so the check below fails if Dequeue does not fill it in.
  int list = -1;
  auto *copy = static_cast<DaemonReq *>(queue_->Dequeue(-1, &list));
  EXPECT_EQ(list, SCAN_LIST_NORMAL);
  // Without a connection the copy cannot answer the client a second time. It is scanned again,
  // which makes two calls, writes the line and is not queued once more.
  EXPECT_EQ(copy->Con(), nullptr);
  EXPECT_EQ(Handle(list, copy, 0), 1);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.display, file);
  EXPECT_EQ(lines_with("summ name=\"" + file + "\" virus=\"Test.Threat\""), 1);
  EXPECT_EQ(queue_->QueuedCount(), 0u);
  EXPECT_TRUE(Reply(peer).empty());
}

// A client without privileges gets its path opened with its own rights
// once: the copy queued again scans that file, not what its name leads to
// by then.
TEST_F(ScanRequestTest, CopyQueuedAgainForAClientWithoutPrivilegesScansTheFileItOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "opening with another user's rights needs root";
  // mkdtemp made the directory private to its owner, so another user could not reach the file
  // through it. The file's mode is set as well, so the umask has no say.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string file = MakeFile("fast.txt", "the file the client could read");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  std::string relative;
  // Twenty steps up reach the root from a working directory at most that deep, since ".." at the
  // root stays there. The absolute path without its leading slash then follows, so the name is
  // relative but still finds the file.
  for (int up = 0; up < 20; ++up) relative += "../";
  relative += file.substr(1);
  int peer;
  DaemonCon *nobody = ConnectAs(65534, kFac, &peer);
  fake.status = 300;
  fake.threat = "Test.Threat";
  EXPECT_EQ(Handle(SCAN_LIST_FAST,
                   Request(nobody, kFac, SCAN_FLAG_OPEN, relative.c_str(), nullptr), 0),
            1);
  EXPECT_EQ(fake.content, "the file the client could read");
  ASSERT_EQ(queue_->QueuedCount(), 1u);
  const std::string other = MakeFile("other.txt", "another file under the name");
  // The rename puts another file under the same name. The first file now lives on only through
  // descriptors already open, so its content can be read again only if the copy kept one.
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);

  int list = -1;
  auto *copy = static_cast<DaemonReq *>(queue_->Dequeue(-1, &list));
  EXPECT_GE(copy->Fd(), 0);
  EXPECT_EQ(Handle(list, copy, 0), 1);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.path.rfind("/dev/fd/", 0), 0u);
  EXPECT_EQ(fake.content, "the file the client could read");
  EXPECT_EQ(fake.display, relative);
}

TEST_F(ScanRequestTest, LongScanWarningOnlyAboveFiveSecondsOnTheFastList) {
  struct Case {
    int list;
    double seconds;
    int warnings;
  };
  // The limit itself gives no warning: 1000 to 1005.0 is exactly 5 seconds and stays quiet, while
  // 5.01 warns. The same 12 seconds on another list also stays quiet.
  const Case cases[] = {{SCAN_LIST_FAST, 4.9, 0}, {SCAN_LIST_FAST, 5.0, 0},
                        {SCAN_LIST_FAST, 5.01, 1}, {SCAN_LIST_FAST, 12.0, 1},
                        {SCAN_LIST_NORMAL, 12.0, 0}, {SCAN_LIST_ANY, 12.0, 0}};
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string file = MakeFile("slow.txt", "data");
  // A running total, because the kept lines are not cleared between cases. It ends at 2, from the
  // 5.01 and 12 second scans on the fast list.
  int expected = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.list << " " << c.seconds);
    fake.seconds = c.seconds;
    clock_now = 1000.0;
    EXPECT_EQ(Handle(c.list,
                     Request(con, kFac, SCAN_FLAG_OPEN, nullptr, file.c_str(),
                             open(file.c_str(), O_RDONLY)),
                     0),
              1);
    EXPECT_FALSE(Reply(peer).empty());
    expected += c.warnings;
    EXPECT_EQ(lines_with("Long scan time:"), expected);
  }
  EXPECT_EQ(lines_with("- OPEN - Long scan time:12sec [ts:"), 1);
  EXPECT_EQ(lines_with("] for " + file), 2);
}

TEST_F(ScanRequestTest, RootsWriteOnlyDescriptorIsScannedThroughItsRealPath) {
  if (getuid() != 0) GTEST_SKIP() << "only root's write-only descriptors are read by path";
  int peer;
  DaemonCon *con = Connect(kGui, &peer);
  const std::string file = MakeFile("written.txt", "content");
  // This descriptor cannot be read from, so the object has to be opened anew for the scan. That is
  // why the path seen must name a descriptor other than the one passed.
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Handle(SCAN_LIST_NORMAL, Request(con, kGui, 0, nullptr, nullptr, fd), 0), 1);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_TRUE(fake.path_readable);
  EXPECT_EQ(fake.path.rfind("/dev/fd/", 0), 0u);
  EXPECT_NE(fake.path, "/dev/fd/" + std::to_string(fd));
  // The request carried neither a path nor a display name, so this name can only have come from
  // the descriptor.
  EXPECT_EQ(fake.display, file);
  EXPECT_FALSE(Reply(peer).empty());
}

TEST_F(ScanRequestTest, MalformedRequestsGetTheErrorReply) {
  int peer;
  DaemonCon *con = Connect(kGui, &peer);
  // The fixed header is 23 words, 92 bytes. Here word 3 is the sender and word 7 the path's offset
  // from the start of the message.
  std::vector<u32> words(23, 0);
  words[1] = SCAN_MESSAGE_TYPE;
  words[3] = kGui;
  struct Case {
    const char *what;
    std::string bytes;
  };
  std::vector<u32> short_header(words.begin(), words.begin() + 22);
  std::vector<u32> bad_path = words;
  // An offset far beyond the end of a message that is little more than its header.
  bad_path[7] = 4000;
  std::vector<u32> unended = words;
  // 92 is 23 times 4, the first byte after the header. The path thus starts inside the message,
  // but "abc" follows without a terminating zero.
  unended[7] = 92;
  const Case cases[] = {
      {"91 bytes", ipc_testing::frame(short_header, "x")},
      {"path past the end", ipc_testing::frame(bad_path)},
      {"path not ended", ipc_testing::frame(unended, "abc")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto *request = new DaemonReq(con, c.bytes.data(), static_cast<u32>(c.bytes.size()), nullptr,
                                  nullptr, 0, daemon_next_sequence(), 0);
    EXPECT_EQ(Handle(SCAN_LIST_NORMAL, request, 0), 1);
    const std::vector<u32> reply = Reply(peer);
    // Six words are enough here, since the check needs only the error record in word 5, not a full
    // scan reply.
    ASSERT_GE(reply.size(), 6u);
    EXPECT_NE(reply[5], 0u);  // the error record
  }
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(ScanRequestTest, ObjectsNeedingNoScanAreAnsweredInline) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  struct Case {
    const char *what;
    std::string path;
    u32 flags;
  };
  const Case cases[] = {
      {"vanished", dir_ + "/missing", SCAN_FLAG_OPEN},
      {"a directory", dir_, SCAN_FLAG_OPEN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Inline mode must return 1 for both objects: the read thread answers them itself with status
    // 200, and the scanner is never called.
    EXPECT_EQ(Handle(SCAN_LIST_ANY, Request(con, kFac, c.flags, c.path.c_str(), nullptr), 1), 1);
    const std::vector<u32> reply = Reply(peer);
    ASSERT_GE(reply.size(), SCAN_REPLY_WORDS);
    EXPECT_EQ(reply[7], 200u);
  }
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(ScanRequestTest, ObjectCopiesOnlyUnderABareNameInTheTemporaryDirectory) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string file = MakeFile("kept.txt", "copied content");
  const std::string temp = dir_ + "/temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  // Points the temporary directory inside dir_, so a copy that strays from it still lands where
  // the walk below can find it.
  setenv("TMPDIR", temp.c_str(), 1);
  struct Case {
    const char *prefix;
    bool copied;
  };
  for (const Case &c : {Case{"\"kept\"", true}, Case{"\"../escaped\"", false},
                        Case{"\"sub/escaped\"", false}}) {
    SCOPED_TRACE(c.prefix);
    set_value("plugins.fac.profile.settings.scan_obj_save", c.prefix);
    // The handler works from the built snapshot, so a changed setting takes effect only after this
    // teardown, rebuild and refresh.
    cecfg_snapshot_teardown();
    cecfg_snapshot_build();
    snapshot_.Refresh();
    EXPECT_EQ(Handle(SCAN_LIST_NORMAL,
                     Request(con, kFac, SCAN_FLAG_OPEN, nullptr, file.c_str(),
                             open(file.c_str(), O_RDONLY)),
                     0),
              1);
    EXPECT_FALSE(Reply(peer).empty());
  }
  unsetenv("TMPDIR");
  // One copy, private, with the object's content; nothing outside.
  std::vector<std::string> copies;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    // The original "kept.txt" also begins with "kept.", so the parent directory is what tells a
    // copy from it. Any other name, such as "escaped" one level up, fails the test.
    if (name.rfind("kept.", 0) == 0 && entry.path().parent_path() == temp) {
      copies.push_back(entry.path());
    } else {
      EXPECT_TRUE(name == "kept.txt" || name == "temp") << entry.path();
    }
  }
  ASSERT_EQ(copies.size(), 1u);
  struct stat status;
  ASSERT_EQ(stat(copies[0].c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::ifstream in(copies[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "copied content");
}

// A passed descriptor's position is its owner's: the copy reads the whole
// object and leaves the client where it was.
TEST_F(ScanRequestTest, ObjectCopyLeavesAPassedDescriptorsPosition) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  // 12293 bytes, three blocks of 4096 and 5 more, so a copy that stops after one block or loses
  // the tail does not match.
  const std::string content(3 * 4096 + 5, 'c');
  const std::string file = MakeFile("passed.txt", content);
  const std::string temp = dir_ + "/temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  setenv("TMPDIR", temp.c_str(), 1);
  set_value("plugins.fac.profile.settings.scan_obj_save", "\"kept\"");
  cecfg_snapshot_teardown();
  cecfg_snapshot_build();
  snapshot_.Refresh();
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(lseek(fd, 5, SEEK_SET), 5);
  // A duplicate shares its file position with fd. The request uses up the duplicate, and fd
  // remains to show whether the position moved from 5.
  const int passed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(
      Handle(SCAN_LIST_NORMAL, Request(con, kFac, SCAN_FLAG_OPEN, nullptr, file.c_str(), passed),
             0),
      1);
  unsetenv("TMPDIR");
  EXPECT_FALSE(Reply(peer).empty());
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
  close(fd);
  std::vector<std::string> copies;
  for (const auto &entry : std::filesystem::directory_iterator(temp)) copies.push_back(entry.path());
  ASSERT_EQ(copies.size(), 1u);
  std::ifstream in(copies[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// A pipe is never copied: nobody may ever write to it, and a device could
// fill the disk. Only a regular file is.
TEST_F(ScanRequestTest, ObjectCopyTakesOnlyARegularFile) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string temp = dir_ + "/temp";
  ASSERT_EQ(mkdir(temp.c_str(), 0700), 0);
  setenv("TMPDIR", temp.c_str(), 1);
  set_value("plugins.fac.profile.settings.scan_obj_save", "\"kept\"");
  cecfg_snapshot_teardown();
  cecfg_snapshot_build();
  snapshot_.Refresh();
  int fds[2];
  // The write end stays open until the handler has returned, so the pipe has no end of file and
  // reading it for a copy would wait.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(
      Handle(SCAN_LIST_NORMAL, Request(con, kFac, SCAN_FLAG_OPEN, nullptr, "pipe", fds[0]), 0),
      1);
  unsetenv("TMPDIR");
  EXPECT_FALSE(Reply(peer).empty());
  close(fds[1]);
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST_F(ScanRequestTest, VerdictsGiveTheProfilesActionsAndQuietResultsWriteNoLine) {
  int peer;
  DaemonCon *con = Connect(kFac, &peer);
  const std::string file = MakeFile("verdicts.txt", "data");
  struct Case {
    i32 status;
    u32 flags;
    u32 action, source;
    // Lines this case adds. A quiet request writes none for 200 and 203 but still writes one for
    // 300.
    int lines;  // summ lines written
  };
  // The agent's profile: `infected` 2, `notscanned` 1, `deleted` 1.
  const Case cases[] = {
      {200, SCAN_FLAG_OPEN, 0, 0, 1},
      {202, SCAN_FLAG_OPEN, 0, 4, 1},
      {300, SCAN_FLAG_OPEN, 1, 5, 1},
      {400, SCAN_FLAG_OPEN, 0, 6, 1},
      {200, SCAN_FLAG_OPEN | SCAN_FLAG_MARK_QUIET, 0, 0, 0},
      {203, SCAN_FLAG_OPEN | SCAN_FLAG_MARK_QUIET, 0, 0, 0},
      {300, SCAN_FLAG_OPEN | SCAN_FLAG_MARK_QUIET, 1, 5, 1},
  };
  // Hides the global vector of the same name inside this test; lines_with still reads the global.
  // Over the cases this total goes 1, 2, 3, 4, 4, 4, 5.
  int lines = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " flags " << c.flags);
    fake.status = c.status;
    EXPECT_EQ(Handle(SCAN_LIST_NORMAL,
                     Request(con, kFac, c.flags, nullptr, file.c_str(),
                             open(file.c_str(), O_RDONLY)),
                     0),
              1);
    const std::vector<u32> reply = Reply(peer);
    ASSERT_GE(reply.size(), SCAN_REPLY_WORDS);
    EXPECT_EQ(reply[7], static_cast<u32>(c.status));
    EXPECT_EQ(reply[6], c.action);
    EXPECT_EQ(reply[10], c.source);
    lines += c.lines;
    EXPECT_EQ(lines_with("summ name="), lines);
  }
}

TEST_F(ScanRequestTest, ProfileThatAsksForNoScanGivesItsAction) {
  int peer;
  DaemonCon *con = Connect(kGui, &peer);
  const std::string file = MakeFile("unscanned.txt", "data");
  EXPECT_EQ(Handle(SCAN_LIST_NORMAL,
                   Request(con, kGui, 0, nullptr, nullptr, open(file.c_str(), O_RDONLY),
                           "unscanned"),
                   0),
            1);
  // The profile's own action settles the request, so the readable descriptor is never scanned and
  // both statuses come back as 100.
  EXPECT_EQ(fake.calls, 0);
  const std::vector<u32> reply = Reply(peer);
  ASSERT_GE(reply.size(), SCAN_REPLY_WORDS);
  EXPECT_EQ(reply[7], 100u);  // AV
  EXPECT_EQ(reply[8], 100u);  // AS
  EXPECT_EQ(reply[6], 2u);    // `action` 3
  EXPECT_EQ(reply[10], 3u);
}

TEST_F(ScanRequestTest, MailObjectIsLeftToAWorkerAndTakesTheSpamAction) {
  constexpr u32 kProxy = 0x2000115;
  constexpr u32 kMailSubtype = 0x202010A;
  int peer;
  DaemonCon *con = Connect(kProxy, &peer);
  const std::string file = MakeFile("message.eml", "Subject: offer\n\nbuy now\n");
  ipc_testing::SyncPair pair;
  // Sent directly rather than through Request, which has no way to pass the mail addresses or the
  // subtype.
  ipc_send_scan(pair.client, kProxy, nullptr, 78, SCAN_FLAG_MAIL, file.c_str(), file.c_str(),
                "sender@example.test|rcpt@example.test", 4242, 0, 0, nullptr, 0, kMailSubtype,
                nullptr, 0, nullptr, -1);
  pair.Flush();
  const std::string bytes = pair.PeerRead();
  auto *request = new DaemonReq(con, bytes.data(), static_cast<u32>(bytes.size()), nullptr,
                                nullptr, 0, daemon_next_sequence(), 0);
  EXPECT_EQ(Handle(SCAN_LIST_ANY, request, 1), 0);
  EXPECT_EQ(fake.calls, 0);
  EXPECT_TRUE(Reply(peer).empty());

  // The scan status stays at the default 200, so the state alone makes the difference: the virus
  // status is 200, the spam status 300, and the action comes from `action_as_spam`, 3 answered as
  // 2, not from `action_av`.
  fake.state = 0x21;  // spam
  EXPECT_EQ(Handle(SCAN_LIST_NORMAL, request, 0), 1);
  EXPECT_EQ(fake.calls, 1);
  EXPECT_TRUE(fake.notes_given);
  const std::vector<u32> reply = Reply(peer);
  ASSERT_GE(reply.size(), SCAN_REPLY_WORDS);
  EXPECT_EQ(reply[7], 200u);  // AV
  EXPECT_EQ(reply[8], 300u);  // AS
  EXPECT_EQ(reply[6], 2u);    // `action_as_spam` 3
  EXPECT_EQ(reply[10], 8u);
}

}  // namespace
