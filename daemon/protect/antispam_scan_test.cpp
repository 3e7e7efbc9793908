// The antispam pass over the in-memory settings engine, the disk-log table
// in a private install root and our scanner and translation modules loaded
// through the real loader, on the test-only product (which offers
// antispam): one record per mail in antispamlog.dat read back with the
// disk-log reader, the summary lines in the captured event log, the
// template's changes, the conditions that write nothing, and many mails
// from several threads at once.
#include "daemon/protect/antispam_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_table.h"
#include "daemon/logs/disklog_testutil.h"
#include "daemon/logs/engine_records.h"
#include "daemon/protect/config_observers.h"
#include "engine/host/engine_instance.h"
#include "engine/translate/translator.h"
#include "ipc/config_rpc.h"
#include "platform/disklog_render.h"
#include "platform/event_log.h"
#include "platform/install_testutil.h"
#include "platform/install_type_test_product.h"
#include "platform/qor_file_testutil.h"

namespace {

namespace fs = std::filesystem;

// Runs mails through the antispam scan and checks both results: the records read back from the log
// file and the summary lines caught by a callback. The suite loads one engine instance and shares
// it, while each test gets an emptied data directory, fresh settings, newly attached observers and
// its own capture. Tests write a mail file, scan it with a given result text and compare. The bars
// in the template separate the columns, so that a test can cut off the time, whose value it cannot
// know.
constexpr char kTemplate[] = "AS %time%|%sender%|%recipient%|%subject%|%verdict%";
constexpr char kSpam[] = "X-ZORV-AS: R=SPAM; S=95\r\nX-I-ZORV-AS: marked\r\n";
// The To header names bob before Carol, while the expected recipient texts below have carol first,
// so the record does not keep the header's order.
constexpr char kMail[] =
    "From: Alice <alice@mail.example.org>\r\n"
    "To: bob@b.example, Carol <carol@a.example>\r\n"
    "Subject: Offer\r\n\r\nbody\r\n";

// The install root is the process's first: another suite may have set it.
const std::string &data_dir() {
  // Allocated once and not deleted, so the root stays usable until the process ends. The static
  // dir makes the setup run on the first call only, and a failure aborts rather than let tests
  // write elsewhere.
  static install_test::InstallRoot *root = new install_test::InstallRoot();
  static const std::string dir = [] {
    if (!install_dirs_get(1, root->root().c_str())) abort();
    const std::string made = disklog_data_dir();
    fs::create_directories(made);
    return made;
  }();
  return dir;
}

struct Line {
  u32 cls;
  std::string text;
};

// The text events the process writes: class and text. Every class is on
// but "summall".
class LineCapture {
 public:
  // Initialises the event log before saving its settings, so that the destructor puts back an
  // initialised state. Tests may change the class mask freely while the capture lives, since the
  // destructor restores that as well.
  LineCapture() {
    event_log_init();
    saved_ = log_zorvs_s;
    log_zorvs_s.stderr_enabled = 0;
    log_zorvs_s.syslog_enabled = 0;
    log_zorvs_s.class_mask = EVENT_CLASS_ALL & ~EVENT_CLASS_SUMMALL;
    log_zorvs_s.record_callback = Keep;
    active_ = this;
  }
  ~LineCapture() {
    log_zorvs_s = saved_;
    active_ = nullptr;
  }
  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // log. The mask may combine several classes.
  std::vector<Line> Lines(u32 cls_mask) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<Line> out;
    for (const Line &line : lines_)
      if (line.cls & cls_mask) out.push_back(line);
    return out;
  }

 private:
  // The callback has no context argument and finds its object through active_. Events without text
  // are dropped, and the lock is needed because scans on several threads log at the same time.
  static void Keep(u32, u32 cls, const void *, size_t, const char *text) {
    if (!active_ || !text) return;
    std::lock_guard<std::mutex> hold(active_->lock_);
    active_->lines_.push_back({cls, text});
  }
  // Static, so only one capture can be live at a time.
  static inline LineCapture *active_ = nullptr;
  event_log_settings saved_;
  std::mutex lock_;
  std::vector<Line> lines_;
};

struct Record {
  u32 total, score, action, mark, kind;
  std::string senders, recipients, subject;
  std::string bytes;
};

// Reads little-endian UTF-16 at an offset counted from the start of the record, up to a zero unit
// or the end of the bytes. Offset 0 means the record has no such text. Only the low byte of a unit
// is kept, which is enough for the ASCII test mails: the bytes 4F 00 become the letter O.
std::string utf16_text(const std::string &body, u32 offset) {
  if (offset == 0) return "<none>";
  std::string text;
  for (size_t at = offset; at + 2 <= body.size(); at += 2) {
    const u16 unit = static_cast<u16>(static_cast<u8>(body[at]) | static_cast<u8>(body[at + 1]) << 8);
    if (!unit) break;
    text += static_cast<char>(unit);
  }
  return text;
}

// Copies width bytes, at most 4, into a zeroed word, which gives the value on a little-endian
// machine: the two bytes 5F 00 read as 95. The caller must make sure that the bytes exist.
u32 word(const std::string &b, size_t at, size_t width) {
  u32 v = 0;
  memcpy(&v, b.data() + at, width);
  return v;
}

// The records of antispamlog.dat through the disk-log reader.
std::vector<Record> records() {
  // A store that does not open counts as one without records, so an empty result can mean either.
  std::vector<Record> out;
  disklog_store *store = disklog_store_open((data_dir() + "/antispamlog.dat").c_str(), 0);
  if (!store) return out;
  void *buffer = nullptr;
  u32 capacity = 0, length = 0, kind = 0;
  // The reader gets the address of the buffer and its capacity and may use the same memory for the
  // next record. Each record is therefore copied into b before the next call, and the buffer is
  // freed once after the loop.
  while (disklog_read_record(store, &kind, nullptr, nullptr, nullptr, &buffer, &capacity,
                             &length)) {
    const std::string b(static_cast<const char *>(buffer), length);
    // The fixed part is 60 bytes long, so this check covers the highest word read below, at offset
    // 40.
    if (b.size() < 60) {
      ADD_FAILURE() << "a record of " << b.size() << " bytes";
      continue;
    }
    // The first word is the total length. Score, action, mark and kind are 2-byte values from
    // offset 8 on, and the words at 32, 36 and 40 are the offsets of senders, recipients and
    // subject.
    out.push_back({word(b, 0, 4), word(b, 8, 2), word(b, 10, 2), word(b, 12, 2), word(b, 14, 2),
                   utf16_text(b, word(b, 32, 4)), utf16_text(b, word(b, 36, 4)),
                   utf16_text(b, word(b, 40, 4)), b});
  }
  free(buffer);
  disklog_store_close(store);
  return out;
}

class AntispamScan : public testing::Test {
 protected:
  // Loads the engine once for the whole suite. If that fails instance_ stays null, and SetUp,
  // TearDown and TearDownTestSuite each test for it.
  static void SetUpTestSuite() {
    instance_ = disklog_test::load_product_engine(PROTECT_TEST_MODMAPDIR, PROTECT_TEST_MODULE_DIR);
    if (!instance_) return;
    saved_renderer_ = DisklogAllocInstall(nullptr);
    translator_module_attach(instance_);
  }
  static void TearDownTestSuite() {
    if (!instance_) return;
    // The translator was attached to the instance, so it is removed before the instance is
    // destroyed.
    translator_install(nullptr);
    DisklogAllocInstall(saved_renderer_);
    engine_instance_destroy(instance_);
    instance_ = nullptr;
  }

  void SetUp() override {
    if (!instance_) GTEST_SKIP() << "the build wrote no signed loader image";
    // Empties the log directory, so the record counts in a test cover only its own scans.
    for (const auto &entry : fs::directory_iterator(data_dir())) fs::remove_all(entry.path());
    saved_itype_ = zorvs_itype;
    // Works on a copy, so a test can switch antispam_offered off without changing the shared
    // product record.
    product_ = *itype_record_by_type(kItypeTrovTest);
    zorvs_itype = &product_;
    disklog_engine_set(instance_);
    // The template is pasted into the JSON text without escaping, so it must hold no quotes or
    // backslashes.
    const std::string doc = std::string(R"({"daemon": {"settings": {"disklogs":
        {"lifetime_enabled": false, "lifetime": 0, "optimize_enabled": false,
         "optimize_percent": 0, "max_last": 100000},
        "global_scanner": {"antispam": ")") + kTemplate + R"("}}},
        "runtime": {"settings": {"features": {"antispam": {"enabled": true}}}}})";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
    ce_spamlog_attach();
    // Created last, so lines logged while the observers attach are not counted.
    capture_ = std::make_unique<LineCapture>();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped, and in that case nothing was set up.
    if (!instance_) return;
    // Undoes SetUp in reverse order: the capture, the observers, the API, the engine and finally
    // the install type, which must stop pointing at product_ before the fixture goes away.
    capture_.reset();
    ce_spamlog_release();
    ce_disklogs_release();
    ce_runtime_release();
    rpc_api_destroy();
    disklog_engine_set(nullptr);
    zorvs_itype = saved_itype_;
  }

  std::string Mail(const std::string &name, const std::string &content) {
    const std::string path = dir_.path() + "/" + name;
    file_test::write_file(path, content);
    return path;
  }

  // Scans the mail at path with the scan-result text (none: no notes).
  static void Scan(const std::string &path, const char *text) {
    // A null text passes null notes, which is a different input from an empty buffer. The function
    // is static and uses no fixture state, so threads can call it directly.
    buffer *notes = text ? BufferNew(0) : nullptr;
    if (notes) BufferAppendString(notes, text);
    antispam_scan(path.c_str(), notes);
    if (notes) {
      EXPECT_STREQ(BufferCStr(notes), text);  // left as it is
    }
    BufferFree(notes);
  }

  std::vector<Line> Summaries() { return capture_->Lines(EVENT_CLASS_SUMM | EVENT_CLASS_SUMMALL); }

  static inline _t_zorvs_scanner_ *instance_ = nullptr;
  static inline disklog_alloc_fn saved_renderer_ = nullptr;
  install_type product_{};
  install_type *saved_itype_ = nullptr;
  file_test::TempDir dir_;
  std::unique_ptr<LineCapture> capture_;
};

// The summary line's part after the time, which must be there.
std::string after_time(const Line &line) {
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. An empty time
  // would put the first bar at index 3 and fail the next check. Without any bar the whole line is
  // returned, so the caller's comparison fails and shows it.
  EXPECT_EQ(line.text.rfind("AS ", 0), 0u) << line.text;
  const size_t bar = line.text.find('|');
  EXPECT_GT(bar, 4u) << line.text;  // "AS " and a time
  return bar == std::string::npos ? line.text : line.text.substr(bar);
}

TEST_F(AntispamScan, OneRecordAndOneSummaryLinePerMail) {
  // The third mail has a Sender header but no From, and its senders are expected to be absent. In
  // the fourth the record keeps the control characters, while the summary shows a space for each:
  // the tab gives one, and the bytes 01 and 1B give the two before [2J.
  const struct {
    const char *name;
    std::string mail;
    const char *text;
    u32 action, score, mark;
    const char *senders, *recipients, *subject, *summary;
  } cases[] = {
      {"spam", kMail, kSpam, 1, 95, 0x4000, "alice@mail.example.org",
       "carol@a.example, bob@b.example", "Offer",
       "|alice@mail.example.org|carol@a.example, bob@b.example|Offer|spam, score 95"},
      {"accepted", kMail, "X-ZORV-AS: R=OK; S=4", 4, 4, 0x8000, "alice@mail.example.org",
       "carol@a.example, bob@b.example", "Offer",
       "|alice@mail.example.org|carol@a.example, bob@b.example|Offer|no spam, score 4"},
      {"no verdict line", "Sender: s@x.example\r\nSubject: plain\r\n\r\n", "other notes", 0, 0,
       0x8000, "<none>", "<none>", "plain", "|||plain|not rated"},
      {"control characters from the mail", "Subject: two\tparts\x01\x1b[2J\r\n\r\n", kSpam, 1,
       95, 0x4000, "<none>", "<none>", "two\tparts\x01\x1b[2J", "|||two parts  [2J|spam, score 95"},
  };
  // Records and lines pile up over the cases, so n is the expected total after each scan and the
  // newest entry is the last one.
  size_t n = 0;
  for (const auto &c : cases) {
    Scan(Mail(c.name, c.mail), c.text);
    const std::vector<Record> all = records();
    ASSERT_EQ(all.size(), ++n) << c.name;
    const Record &r = all.back();
    EXPECT_EQ(r.total, r.bytes.size()) << c.name;
    EXPECT_EQ(r.action, c.action) << c.name;
    EXPECT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.mark, c.mark) << c.name;
    EXPECT_EQ(r.kind, 2u) << c.name;
    EXPECT_EQ(r.senders, c.senders) << c.name;
    EXPECT_EQ(r.recipients, c.recipients) << c.name;
    EXPECT_EQ(r.subject, c.subject) << c.name;
    const std::vector<Line> lines = Summaries();
    ASSERT_EQ(lines.size(), n) << c.name;
    EXPECT_EQ(lines.back().cls, EVENT_CLASS_SUMM) << c.name;
    EXPECT_EQ(after_time(lines.back()), c.summary) << c.name;
  }
}

TEST_F(AntispamScan, AnEmptyScanTextWritesAZeroHeader) {
  const std::string path = Mail("mail", kMail);
  Scan(path, "");
  Scan(path, nullptr);
  const std::vector<Record> all = records();
  ASSERT_EQ(all.size(), 2u);
  // The mail has a sender and a subject, yet without a scan text the record is just 60 zero bytes.
  // Even its length word is 0, and the three text offsets of 0 make the columns between the bars
  // empty.
  for (const Record &r : all) EXPECT_EQ(r.bytes, std::string(60, '\0'));
  const std::vector<Line> lines = Summaries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_time(lines[0]), "||||not rated");
}

TEST_F(AntispamScan, SummallWritesAtLevelEight) {
  // Leaves "summ" off, which also shows that "summall" alone is enough for the scan to run.
  log_zorvs_s.class_mask = EVENT_CLASS_SUMMALL;
  Scan(Mail("mail", kMail), kSpam);
  EXPECT_EQ(records().size(), 1u);
  const std::vector<Line> lines = Summaries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].cls, EVENT_CLASS_SUMMALL);
}

TEST_F(AntispamScan, AChangedTemplateAppliesToTheNextMail) {
  const std::string path = Mail("mail", kMail);
  Scan(path, kSpam);
  // The value is JSON, hence the inner quotes. The next scan follows without waiting, so the new
  // template has to be in force when Set returns. The doubled percent sign comes out as a single
  // one.
  fake_engine::Set("daemon.settings.global_scanner.antispam",
                   R"("%subject% from %sender%: %verdict%, 100%%")");
  Scan(path, kSpam);
  const std::vector<Line> lines = Summaries();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_time(lines[0]),
            "|alice@mail.example.org|carol@a.example, bob@b.example|Offer|spam, score 95");
  EXPECT_EQ(lines[1].text, "Offer from alice@mail.example.org: spam, score 95, 100%");
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(AntispamScan, WithoutThePlaceholderNamesOnlyTheRecordIsWritten) {
  // A snapshot built while the translation module gives no texts has no
  // names.
  translator_install(nullptr);
  // Changing the setting makes the observer build a new snapshot while no translator is installed.
  // The translator is attached again before the scan, so the lack of names can only come from that
  // snapshot.
  fake_engine::Set("daemon.settings.global_scanner.antispam", R"("%subject%")");
  translator_module_attach(instance_);
  Scan(Mail("mail", kMail), kSpam);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_TRUE(Summaries().empty());
}

TEST_F(AntispamScan, NothingIsWrittenUnlessEveryConditionHolds) {
  // One condition is broken at a time and restored before the next, so each scan has a single
  // reason to write nothing.
  const std::string path = Mail("mail", kMail);
  // The summ classes off.
  log_zorvs_s.class_mask = EVENT_CLASS_ALL & ~(EVENT_CLASS_SUMM | EVENT_CLASS_SUMMALL);
  Scan(path, kSpam);
  log_zorvs_s.class_mask = EVENT_CLASS_SUMM;
  // No engine object.
  disklog_engine_set(nullptr);
  Scan(path, kSpam);
  disklog_engine_set(instance_);
  // An install type without antispam.
  product_.antispam_offered = false;
  Scan(path, kSpam);
  product_.antispam_offered = true;
  // No observer.
  ce_spamlog_release();
  Scan(path, kSpam);
  // Attached again because the last scan needs the observer and TearDown releases it once more.
  ce_spamlog_attach();
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(Summaries().empty());

  // The same mail and text now leave a record, which proves that the empty results above come from
  // the conditions and not from the input.
  Scan(path, kSpam);
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(AntispamScan, ManyMailsFromSeveralThreadsLeaveWholeRecords) {
  constexpr int kThreads = 6;
  constexpr int kMails = 30;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; t++) {
    paths.push_back(Mail("mail" + std::to_string(t),
                         "From: sender" + std::to_string(t) + "@x.example\r\nTo: r@y.example\r\n"
                         "Subject: thread " + std::to_string(t) + "\r\n\r\nbody\r\n"));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // Takes t by value because the loop goes on changing it. The paths are shared by reference,
    // which works because the vector is complete before the first thread starts and outlives the
    // join.
    threads.emplace_back([&paths, t] {
      for (int m = 0; m < kMails; m++)
        Scan(paths[t], m % 2 ? kSpam : "X-ZORV-AS: R=OK; S=1");
    });
  }
  for (std::thread &thread : threads) thread.join();

  const std::vector<Record> all = records();
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kMails));
  std::vector<int> per_thread(kThreads);
  for (const Record &r : all) {
    ASSERT_EQ(r.total, r.bytes.size());
    // The subject, such as "thread 3", has 8 characters with the digit at index 7, so kThreads
    // must not exceed 10. Other lengths give -1, and the next check stops the test before
    // per_thread is indexed out of range.
    const int t = r.subject.size() == 8 ? r.subject[7] - '0' : -1;
    ASSERT_TRUE(t >= 0 && t < kThreads) << r.subject;
    EXPECT_EQ(r.senders, "sender" + std::to_string(t) + "@x.example");
    EXPECT_EQ(r.recipients, "r@y.example");
    // Only spam records are really tested for their mark; for the others the constant is compared
    // with itself.
    EXPECT_EQ(r.action == 1 ? r.mark : 0x4000u, 0x4000u);
    per_thread[t]++;
  }
  // Exactly 30 records per thread, 180 in all, means that none was lost, doubled or credited to
  // another thread's mail.
  for (int count : per_thread) EXPECT_EQ(count, kMails);
  EXPECT_EQ(Summaries().size(), static_cast<size_t>(kThreads * kMails));
  // The parser's memory check and the component's failures show at the
  // debug class; a clean run has none.
  EXPECT_TRUE(capture_->Lines(EVENT_CLASS_DEBUG).empty());
}

}  // namespace
