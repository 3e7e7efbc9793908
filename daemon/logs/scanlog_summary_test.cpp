// Scan-log summaries through the real loader with our scanner module, over
// scan logs written as a session writes them: the summary's fields, the
// version from its first digit, logs without a summary, and the list entry,
// text and binary renderings as goldens.
#include "daemon/logs/scanlog_summary.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/request_queue.h"
#include "daemon/core/scanner_socket.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_testutil.h"
#include "daemon/logs/scanlog_testutil.h"
#include "engine/host/engine_instance.h"
#include "ipc/loop_socket.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"
#include "platform/qor_time.h"

namespace {

using disklog_test::put32;

// Writes small scan logs into a temporary folder, reads them back through the summary functions
// and compares the results byte for byte. The fixture loads the engine once for the suite and
// makes it the current one for each test, as the summaries decode through that shared setting. The
// later tests add live parts: a connection over a socket pair for the access rule, and a GUI
// client with a request queue on its own thread for the end-of-scan message. Its queue is the
// global crqueue, so just one such client can exist at a time.
constexpr i64 kCreated = 1765792800;  // 2025-12-15T10:00:00Z

class ScanLogSummary : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Loaded once and shared, and left none when no image can be loaded; SetUp then skips each
    // test.
    instance_ = disklog_test::load_product_engine(DISKLOGS_TEST_MODMAPDIR,
                                                  DISKLOGS_TEST_PRODUCT_MODULES);
  }
  static void TearDownTestSuite() {
    if (instance_) engine_instance_destroy(instance_);
    instance_ = nullptr;
  }
  void SetUp() override {
    if (!instance_) GTEST_SKIP() << "the build wrote no signed loader image";
    disklog_engine_set(instance_);
  }
  // Runs after every test, so no test leaves the engine set when the suite destroys it.
  void TearDown() override { disklog_engine_set(nullptr); }

  // The summary of a scan log written from log, or none.
  scanlog_info *Summary(scanlog_test::ScanLog log) {
    // A fixed time keeps the dates in the goldens stable. In the file it is counted in 100 ns
    // steps since 1601, here 134102664000000000, and must come back as 1765792800 seconds.
    if (log.created == 0) log.created = qor_unix_to_filetime(kCreated);
    const std::string path = dir_.path() + "/ndl7.dat";
    // Tests call this in a loop with the same path, so the file of the call before is removed
    // first and its records cannot be the ones read.
    unlink(path.c_str());
    // An EXPECT, since an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(scanlog_test::write_scan_log(path, log));
    return scanlog_info_from_file("ndl7.dat", path.c_str());
  }

  disklog_test::TempDir dir_;
  static _t_zorvs_scanner_ *instance_;
};
_t_zorvs_scanner_ *ScanLogSummary::instance_ = nullptr;

TEST_F(ScanLogSummary, TheVersionStartsAtItsFirstDigit) {
  const struct {
    const char *value;
    const char *version;  // none: no summary
  } cases[] = {
      {"1042 (20261201)", "1042 (20261201)"},
      {"v2.5 beta", "2.5 beta"},
      {"engine 7", "7"},
      {"no digits", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    scanlog_test::ScanLog log;
    log.version = c.value;
    scanlog_info *info = Summary(log);
    if (!c.version) {
      EXPECT_EQ(info, nullptr) << c.value;
      continue;
    }
    ASSERT_NE(info, nullptr) << c.value;
    EXPECT_STREQ(info->version, c.version);
    EXPECT_STREQ(info->name, "ndl7.dat");
    EXPECT_EQ(scanlog_info_time(info), kCreated);
    scanlog_info_free(info);
  }
}

TEST_F(ScanLogSummary, LogsWithoutASummary) {
  // Three ways to have no summary: no second record, a first record of the wrong kind, and a file
  // that does not exist.
  scanlog_test::ScanLog only_start;
  only_start.with_version = false;
  EXPECT_EQ(Summary(only_start), nullptr) << "only the start record";
  // A store whose first record is not a scan start.
  const std::string path = dir_.path() + "/ndl8.dat";
  {
    // The inner block closes the store before the file is opened again for reading.
    disklog_test::Store store = disklog_test::open_store(path, DISKLOG_OPEN_WRITE);
    ASSERT_TRUE(store);
    disklog_store_append_simple(store.get(), 0x10001, "x", 1);
  }
  EXPECT_EQ(scanlog_info_from_file("ndl8.dat", path.c_str()), nullptr);
  EXPECT_EQ(scanlog_info_from_file("ndl9.dat", (dir_.path() + "/ndl9.dat").c_str()), nullptr);
}

TEST_F(ScanLogSummary, OrderByTimeThenName) {
  // The names are literals, so these must never go to scanlog_info_free; the comparison reads just
  // the time and the name.
  scanlog_info a{10, const_cast<char *>("ndl2.dat"), nullptr, 0, nullptr};
  scanlog_info b{10, const_cast<char *>("ndl10.dat"), nullptr, 0, nullptr};
  scanlog_info c{9, const_cast<char *>("ndl9.dat"), nullptr, 0, nullptr};
  // The time decides first: c is older and sorts first, although "ndl9.dat" is the greater name.
  EXPECT_LT(scanlog_info_compare(&c, &a), 0);
  EXPECT_GT(scanlog_info_compare(&a, &b), 0);
  EXPECT_EQ(scanlog_info_compare(&a, &a), 0);
}

TEST_F(ScanLogSummary, RenderingsAsGoldens) {
  scanlog_test::ScanLog log;
  log.paths = "/srv, /home";
  // Adds a third record, which the summary does not read: the 1 after Infected comes from the
  // start document.
  log.threats = {"Test.File.Standard"};
  scanlog_info *info = Summary(log);
  ASSERT_NE(info, nullptr);

  buffer *out = BufferNew(256);
  scanlog_summary_text(out, "Smart: ", info);
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)),
            "Smart: Date:2025-12-15T10:00:00|Paths:/srv, /home|Total:12|Infected:1|Cleaned:0"
            "|Status:finished|Vdb: 1042 (20261201)");
  BufferClear(out);

  const u32 appended = scanlog_summary_binary(out, info);
  EXPECT_EQ(appended, BufferLength(out));
  const std::string time(reinterpret_cast<const char *>(&info->time), 8);
  // The count is given because the text holds NULs: 9 + 12 + 3 + 2 + 2 + 9 + 16 = 53. The literals
  // are split where a digit follows a NUL, as "\012" would be read as one octal character.
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)),
            time + std::string("ndl7.dat\0/srv, /home\0" "12\0" "1\0" "0\0finished\0"
                               "1042 (20261201)\0",
                               53));
  BufferClear(out);

  // One list entry: the time, the name flag, the name and the five texts.
  scanlog_append_entry(out, info);
  // The five values with their NULs take 12 + 3 + 2 + 2 + 9 = 28 bytes; the version is not part of
  // a list entry.
  const std::string texts("/srv, /home\0" "12\0" "1\0" "0\0finished\0", 28);
  // Seven words come before the name. The time fills the first alone, as it still fits 32 bits and
  // leaves the high word 0.
  EXPECT_EQ(std::string(BufferData(out), BufferLength(out)),
            put32(static_cast<u32>(kCreated)) + put32(0) + put32(0) + put32(0) + put32(1) +
                put32(static_cast<u32>(texts.size())) + put32(0) + std::string("ndl7.dat\0", 9) +
                texts);
  BufferClear(out);
  scanlog_append_entry(out, nullptr);
  scanlog_summary_text(out, "", nullptr);
  EXPECT_EQ(BufferLength(out), 0u);
  BufferFree(out);
  scanlog_info_free(info);
}

}  // namespace

namespace {

// A connection whose peer is this process.
struct OwnPeer {
  OwnPeer() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    con = DaemonCon::Create(fds[0]);
    if (!con) abort();
  }
  ~OwnPeer() {
    // The connection was given fds[0], so just the other end is closed by hand.
    con->CloseFd();
    con->Unref();
    close(fds[1]);
  }
  int fds[2];
  DaemonCon *con;
};

TEST_F(ScanLogSummary, AClientWithoutPrivilegesSeesTheLogsOfItsUser) {
  OwnPeer peer;
  // A higher level would be let in before any name is compared, and the cases below would prove
  // nothing.
  ASSERT_EQ(peer.con->AccessLevel(), 0);
  const char *own = peer.con->Identity().user_name;
  ASSERT_NE(own, nullptr);
  const struct {
    std::string user;
    int denied;
  } cases[] = {{own, 0}, {std::string(own) + "x", 1}, {"", 1}};
  // The name with an "x" added shows that a mere common beginning is not enough, and the empty one
  // that a log naming nobody stays closed.
  for (const auto &c : cases) {
    scanlog_test::ScanLog log;
    log.user = c.user;
    scanlog_info *info = Summary(log);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(scanlog_access_denied(peer.con, info), c.denied) << c.user;
    scanlog_info_free(info);
  }
}

}  // namespace

namespace {

// One GUI connection of this process's user in a request queue whose loop
// runs on its own thread; the test reads what it is sent.
class GuiClient {
 public:
  GuiClient() {
    loop_ = run_loop_get(1);
    const std::string name =
        std::string(1, '\0') + "trov-scanlog-test-" + std::to_string(getpid());
    const int listen_fd = sock_listen_unix(name.c_str(), 0600);
    if (listen_fd < 0) abort();
    crqueue = new CRQueue(
        new ELoopSocket(listen_fd, 0), 16, 1024, [](CRQueue *, long fd) { close(fd); },
        [](CRQueue *, LoopSocket *) {}, nullptr, 1);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) abort();
    con_ = DaemonCon::Create(fds_[0]);
    con_->SetKind(client_kind_find(CLIENT_ID_GUI));
    con_->MarkGui();
    // Keeps a reference for this object, as the destructor still uses the connection after the
    // queue has removed it.
    con_->Ref();
    crqueue->AddConnection(con_);
    crqueue->JoinGroup(CLIENT_ID_GUI, con_);
    // The loop starts after the connection has joined its group, so the setup does not run against
    // the loop's thread; waiting for it lets a test send at once.
    thread_ = std::thread([this] { loop_->Run(); });
    loop_testing::wait_running(loop_);
  }
  ~GuiClient() {
    // The loop is stopped and its thread joined first, so that the queue and connection are taken
    // apart by this thread alone.
    loop_->Stop();
    thread_.join();
    crqueue->RemoveConnection(con_);
    con_->CloseFd();
    con_->Unref();
    close(fds_[1]);
    crqueue_signal_stop(crqueue);
    crqueue->Unref();
    crqueue = nullptr;
  }

  // The next whole message.
  std::string Receive() {
    // The first word is the length of the whole message, itself included: a value of 40 means 36
    // more bytes. A failed read gives an empty string.
    std::string bytes(4, '\0');
    if (!ReadExactly(&bytes[0], 4)) return {};
    bytes.resize(disklog_test::le32(bytes, 0));
    if (!ReadExactly(&bytes[4], bytes.size() - 4)) return {};
    return bytes;
  }

 private:
  bool ReadExactly(char *at, size_t length) {
    while (length) {
      // A stream may hand over a message in pieces, so reading goes on until length is used up;
      // end of stream and an error both end it.
      const ssize_t n = read(fds_[1], at, length);
      if (n <= 0) return false;
      at += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  ERunLoop *loop_;
  int fds_[2];
  DaemonCon *con_;
  std::thread thread_;
};

TEST_F(ScanLogSummary, TheEndOfAScanSendsItsSummaryToTheOwnersGuiClients) {
  GuiClient gui;
  // A finished scan log: its owner's GUI clients get its list entry.
  char *pattern = nullptr;
  // The doubled percent sign leaves "%u" in the pattern, for the log to put its number in.
  heap_str_printf(&pattern, "%s/ndl%%u.dat", dir_.path().c_str());
  auto *log = new DisklogScan(&pattern, geteuid());
  heap_str_free(&pattern);
  const std::string name = log->Path() + dir_.path().size() + 1;
  scanlog_test::ScanLog content;
  const std::string start = scanlog_test::start_document(content);
  const std::string version = scanlog_test::threat_record(0, "", content.version, "");
  // The order matters: the summary takes the start document from the first record and the version
  // from the second.
  log->AppendEx(start.data(), static_cast<u32>(start.size()), DISKLOG_KIND_SCAN_START);
  log->AppendEx(version.data(), static_cast<u32>(version.size()), DISKLOG_KIND_THREAT);
  // Deleting the log is what sends the message; the test makes no call for it.
  delete log;
  std::string message = gui.Receive();
  ASSERT_GE(message.size(), 40u);
  EXPECT_EQ(disklog_test::le32(message, 4), 73u);
  EXPECT_EQ(disklog_test::le32(message, 24), 1u) << "the log type of scan logs";
  EXPECT_EQ(disklog_test::le32(message, 28), 40u);
  EXPECT_EQ(disklog_test::le32(message, 32), message.size() - 40);
  // The name follows the 40-byte header and the seven words, 28 bytes, of the list entry.
  EXPECT_EQ(message.substr(40 + 28, name.size() + 1), name + '\0');

  // Another user's scan reaches no GUI client without privileges; a log
  // without a summary still sends the message, with no entry.
  const std::string broken = dir_.path() + "/ndl99.dat";
  // This file cannot be opened as a store, so there is no summary and the message is the bare
  // 40-byte header.
  disklog_test::write_file(broken, "not a store");
  scanlog_broadcast_summary(broken.c_str(), geteuid() + 1);
  scanlog_broadcast_summary(broken.c_str(), geteuid());
  message = gui.Receive();
  EXPECT_EQ(message.size(), 40u);
  EXPECT_EQ(disklog_test::le32(message, 4), 73u);
  EXPECT_EQ(disklog_test::le32(message, 32), 0u);
}

TEST_F(ScanLogSummary, TheSessionEndReplyCarriesTheSummaryBlock) {
  const std::string path = dir_.path() + "/ndl5.dat";
  scanlog_test::ScanLog content;
  ASSERT_TRUE(scanlog_test::write_scan_log(path, content));
  char *holder = nullptr;
  heap_str_printf(&holder, "%s", path.c_str());
  Disklog log(&holder, 0, 3, DisklogOpen::kExisting);
  heap_str_free(&holder);
  u32 header[9] = {36, 13, 0, 0, 0, 0, 0, 0, 0};
  buffer *body = BufferNew(64);
  // Bytes already in the body shift the block: its offset becomes 36 + 3 = 39, and its length must
  // leave these three out.
  BufferAppend(body, "pre", 3);
  log.AppendInfoBlock(header, body);
  EXPECT_EQ(header[6], 36u + 3);
  EXPECT_EQ(header[7], BufferLength(body) - 3);
  // Skips the three bytes and the 8-byte time. The name is empty here, so its NUL comes directly
  // before the paths.
  EXPECT_EQ(std::string(BufferData(body) + 3 + 8, 5), std::string("\0/srv", 5))
      << "the time, then the empty name";
  BufferFree(body);
}

}  // namespace
