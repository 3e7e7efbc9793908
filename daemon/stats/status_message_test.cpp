// The status message and the status-information reply as a client reads
// them off a real connection, the detection-data version, and the status
// command's summary lines printed from such messages.
#include "daemon/stats/status_message.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/core_requests_testutil.h"
#include "daemon/core/daemon_state.h"
#include "daemon/logs/disklog.h"
#include "daemon/logs/disklog_testutil.h"
#include "daemon/logs/scanlog_testutil.h"
#include "daemon/stats/status_inputs.h"
#include "daemon/stats/status_record.h"
#include "daemon/stats/status_summary.h"
#include "engine/host/engine_instance.h"
#include "ipc/config_rpc.h"
#include "platform/proc_utils.h"
#include "platform/qor_file_testutil.h"

namespace {

using core_requests_testing::HandlerClient;
using core_requests_testing::message;
using core_requests_testing::text_at;
using core_requests_testing::word;
using file_test::TempDir;

// The header is 33 words of 4 bytes, and 33 * 4 = 132. The highest word these tests read, number
// 32, is therefore the last one inside it.
constexpr u32 kHeaderSize = 132;
// A list item is a 4-byte module id followed directly by the module record.
constexpr u32 kItemSize = 4 + kStatusModuleRecordSize;

// Rows for slots 1 and 2 only: "scanner" at version "4.0.1", "vdb" at
// "1042 (20261201)".
bool fake_module_info(int slot, u8 *record) {
  const char *name = slot == 1 ? "scanner" : slot == 2 ? "vdb" : nullptr;
  if (!name) return false;
  // Zeroing first terminates the texts, which are copied without their NUL, and lets the module
  // list test compare whole records with memcmp.
  memset(record, 0, kStatusModuleRecordSize);
  memcpy(record, name, strlen(name));
  const char *version = slot == 1 ? "4.0.1" : "1042 (20261201)";
  memcpy(record + kStatusModuleVersionAt, version, strlen(version));
  return true;
}

// The low word comes first, so a time below 2^32 has its whole value in first_word and 0 in the
// next.
u64 u64_at(const std::vector<u8> &bytes, unsigned first_word) {
  return word(bytes, first_word) | u64{word(bytes, first_word + 1)} << 32;
}

// FILETIME ticks of a Unix time.
u64 filetime(u64 unix_seconds) { return (unix_seconds + 11644473600ull) * 10000000ull; }

// The status record is process-wide and set up once for the suite, so a value one test stores is
// still there for the next. The scanner rows and the runtime flags are per test: SetUp installs
// the rows, Features publishes flags on demand, and TearDown drops both.
class StatusMessage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_dir_ = new TempDir;
    // The directory is new and holds no status file, so the record starts zeroed. The boot check
    // is off, so the restart mark set below does not depend on the clocks.
    status_init_at((data_dir_->path() + "/status.dat").c_str(), 0, nullptr);
    callback_engine_download_server("upd.example.org");
    // The zeroed record has state 0, so 1 counts as a change. Setting 0 here would return early
    // and leave the restart mark clear.
    status_set_rtp_state(1);  // also marks a restart as pending
    status_set_update_done(1);
    // Scan-log summaries decode through our scanner module.
    engine_ = disklog_test::load_product_engine(STATS_TEST_MODMAPDIR, STATS_TEST_PRODUCT_MODULES);
    disklog_engine_set(engine_);
  }
  static void TearDownTestSuite() {
    // The disk log lets go of the engine before it is destroyed.
    disklog_engine_set(nullptr);
    if (engine_) engine_instance_destroy(engine_);
    engine_ = nullptr;
    delete data_dir_;
    data_dir_ = nullptr;
  }
  static bool EngineLoaded() { return engine_ != nullptr; }
  void SetUp() override {
    StatusScannerView view{};
    view.module_info = fake_module_info;
    status_scanner_view_install(&view);
    strcpy(daemon_state.engine_version, "3.1.7");
  }
  void TearDown() override {
    status_scanner_view_install(nullptr);
    ce_runtime_release();
    rpc_api_destroy();
  }
  // Publishes the runtime flags of features (a JSON object of features).
  void Features(const std::string &features) {
    // The features go under runtime.settings.features, so {"ondemand": {"enabled": true}} enables
    // that one feature and names no other.
    const std::string doc = R"({"runtime": {"settings": {"features": )" + features + "}}}";
    fake_engine::Reset(json_loads(doc.c_str(), 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_runtime_attach_nowatch();
  }
  // The handle comes back in word 2 of the reply, which ties the reply to this call.
  std::vector<u8> Status(u32 handle) {
    status_send(client_.con(), handle);
    return client_.Receive();
  }

  static TempDir *data_dir_;
  static _t_zorvs_scanner_ *engine_;
  HandlerClient client_;
};

TempDir *StatusMessage::data_dir_ = nullptr;
_t_zorvs_scanner_ *StatusMessage::engine_ = nullptr;

TEST_F(StatusMessage, HeaderTextsAndModuleListInTheirPlaces) {
  const std::vector<u8> reply = Status(77);
  ASSERT_GE(reply.size(), kHeaderSize);
  // Word 0 is the length of the whole message, with the header, texts and module list counted in.
  EXPECT_EQ(word(reply, 0), reply.size());
  EXPECT_EQ(word(reply, 1), 7u);
  EXPECT_EQ(word(reply, 2), 77u);
  for (unsigned n : {3u, 4u, 5u, 10u, 12u, 19u, 21u, 24u, 27u, 28u, 29u, 30u, 31u})
    EXPECT_EQ(word(reply, n), 0u) << "word " << n;
  // No update settings give an age: undetermined.
  EXPECT_EQ(word(reply, 6), 0u);
  EXPECT_EQ(u64_at(reply, 7), status_get_last_update());
  EXPECT_NE(status_get_last_update(), 0u);
  EXPECT_EQ(word(reply, 11), 0u) << "no privileged client, no first-status flag";
  // Words 9, 20 and 32 are not texts but offsets, counted from the start of the message, at which
  // the texts begin.
  EXPECT_EQ(text_at(reply, word(reply, 9)), "3.1.7");
  EXPECT_EQ(text_at(reply, word(reply, 20)), "");
  EXPECT_EQ(text_at(reply, word(reply, 32)), "upd.example.org");
  EXPECT_EQ(word(reply, 23), 0u);
  EXPECT_EQ(word(reply, 25), 1u);
  EXPECT_EQ(word(reply, 26), 1u);

  const u32 list = word(reply, 22);
  // This must be an ASSERT: the loop below reads every slot's item from the reply without further
  // bounds checks.
  ASSERT_EQ(list + kStatusModuleSlots * kItemSize, reply.size()) << "the list ends the message";
  for (u32 id = 1; id <= kStatusModuleSlots; ++id) {
    const u32 at = list + (id - 1) * kItemSize;
    u32 item_id;
    memcpy(&item_id, reply.data() + at, sizeof item_id);
    EXPECT_EQ(item_id, id);
    // Item ids are slot + 1, so id 2 carries "scanner" from slot 1 and id 3 carries "vdb" from
    // slot 2. For other slots the fake returns false and writes nothing, so the expected record
    // stays zero.
    u8 expected[kStatusModuleRecordSize] = {};
    fake_module_info(static_cast<int>(id - 1), expected);
    EXPECT_EQ(memcmp(reply.data() + at + 4, expected, sizeof expected), 0) << "module " << id;
  }
}

TEST_F(StatusMessage, ScanTimesOnlyWithOndemandScanning) {
  if (!EngineLoaded()) GTEST_SKIP() << "the build wrote no signed loader image";
  TempDir logs;
  const std::string quick = logs.path() + "/ndl1.dat";
  scanlog_test::ScanLog log;
  // The log stores FILETIME ticks while the message carries Unix seconds, so the same 1765792800
  // must come back out in word 27.
  log.created = filetime(1765792800);
  ASSERT_TRUE(scanlog_test::write_scan_log(quick, log));
  status_set_last_quick_scan_log(quick.c_str());
  // This file is never written. The getter finds it gone and empties the path, which makes the
  // in-depth scan time in word 29 zero.
  status_set_last_full_scan_log((logs.path() + "/gone.dat").c_str());

  // The quick scan log is already set and readable here, so the zero comes from the absent feature
  // and not from an absent log.
  EXPECT_EQ(u64_at(Status(1), 27), 0u) << "on-demand scanning is not offered";
  Features(R"({"ondemand": {"enabled": true}})");
  const std::vector<u8> reply = Status(2);
  EXPECT_EQ(u64_at(reply, 27), 1765792800u);
  EXPECT_EQ(u64_at(reply, 29), 0u);
  // The record outlives this test's directory, so the path is cleared before the next test can see
  // it.
  status_set_last_quick_scan_log(nullptr);
}

TEST_F(StatusMessage, VdbVersionIsTheRowOfSlotTwo) {
  char version[24] = "stale";
  EXPECT_STREQ(get_vdb_version(version, sizeof version), "1042 (20261201)");
  // Five bytes hold four characters and the terminator, so the text is cut to "1042".
  EXPECT_STREQ(get_vdb_version(version, 5), "1042");
  status_scanner_view_install(nullptr);
  EXPECT_STREQ(get_vdb_version(version, sizeof version), "");
}

TEST_F(StatusMessage, InformationReplyCarriesSummariesAndTotals) {
  if (!EngineLoaded()) GTEST_SKIP() << "the build wrote no signed loader image";
  TempDir logs;
  const std::string quick = logs.path() + "/ndl1.dat";
  scanlog_test::ScanLog log;
  log.created = filetime(1765792800);
  ASSERT_TRUE(scanlog_test::write_scan_log(quick, log));
  status_set_last_quick_scan_log(quick.c_str());
  status_set_last_full_scan_log(nullptr);

  const std::vector<u8> request = message({0, 117, 5, 0, 0, 0});
  status_info_request(client_.con(), core_requests_testing::header_of(request));
  const std::vector<u8> reply = client_.Receive();
  // The reply's fixed part is 20 words, 80 bytes, and the last word checked below is number 19.
  ASSERT_GE(reply.size(), 80u);
  EXPECT_EQ(word(reply, 0), reply.size());
  EXPECT_EQ(word(reply, 1), 117u);
  EXPECT_EQ(text_at(reply, word(reply, 6)),
            "Date:2025-12-15T10:00:00|Paths:/srv|Total:12|Infected:1|Cleaned:0|Status:finished"
            "|Vdb: 1042 (20261201)");
  EXPECT_EQ(word(reply, 7), 0u) << "no in-depth scan";
  for (unsigned n = 8; n < 20; ++n) EXPECT_EQ(word(reply, n), 0u) << "nothing counted";
  status_set_last_quick_scan_log(nullptr);
}

std::string summary_of(const std::vector<u8> &status) {
  testing::internal::CaptureStdout();
  status_write_summary(core_requests_testing::header_of(status));
  return testing::internal::GetCapturedStdout();
}

// Overwrites word n in place and keeps the length, so a message the daemon really built can be
// varied field by field.
void put_word(std::vector<u8> &bytes, unsigned n, u32 value) {
  memcpy(bytes.data() + n * 4, &value, 4);
}

TEST_F(StatusMessage, SummaryLinesAsGoldens) {
  std::vector<u8> status = Status(3);
  // Words 7 and 8 are the low and high halves of the last update time. The fixture stored the
  // current time there, and a fixed one makes the printed date predictable.
  put_word(status, 7, 1765792800);
  put_word(status, 8, 0);
  const std::string version = std::string("ClientVer=") + product_version_get() + "\n";
  const std::string signatures =
      "AVSigsVer=1042 (20261201)\nAVSigsDate=2025-12-15T10:00:00\n"
      "AVSigsServer=upd.example.org\nAntivirusAntispywareModVer=4.0.1\n";
  // No runtime flags are published yet and both scan times are 0, so neither the RTP and restart
  // lines nor the scan lines appear.
  EXPECT_EQ(summary_of(status), version + signatures);

  // These are one and two hours after the update time, hence 11:00 and 12:00. The high words 28
  // and 30 are already 0.
  put_word(status, 27, 1765796400);
  put_word(status, 29, 1765800000);
  const std::string scans =
      "LastQuickScanDate=2025-12-15T11:00:00\nLastFullScanDate=2025-12-15T12:00:00\n";
  Features(R"({"onaccess": {"enabled": true}})");
  // The last row goes beyond 0 and 1: a protection state of 7 still prints as Enabled, while a
  // pending value of 2 prints as Error.
  const struct {
    u32 rtp, pending;
    const char *lines;
  } cases[] = {
      {1, 0, "RTPStatus=Enabled\nPendingRestart=No\n"},
      {0, 1, "RTPStatus=Disabled\nPendingRestart=Yes\n"},
      {7, 2, "RTPStatus=Enabled\nPendingRestart=Error\n"},
  };
  for (const auto &c : cases) {
    put_word(status, 25, c.rtp);
    put_word(status, 26, c.pending);
    EXPECT_EQ(summary_of(status), c.lines + version + signatures + scans);
  }

  // A rejected message leaves only the product version.
  std::vector<u8> error = message({0, 7, 3, 0, 0, 24});
  // Without the flags the on-access lines are off again, as in the first check of this test.
  ce_runtime_release();
  EXPECT_EQ(summary_of(error), version);
}

}  // namespace
