// The worker manager's trace dump and its handling of exit messages, on
// workers that were made but not started, with a real trace file in a
// temporary directory.
#include "daemon/scan/scan_workers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "daemon/core/daemon_con.h"
#include "platform/event_log.h"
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
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  { std::ofstream(other) << "theirs\n"; }
  std::vector<std::string> refused = {link, fifo, dir_.path()};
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

}  // namespace
