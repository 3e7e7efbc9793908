// The sample-submission observer over our configuration-engine module,
// settings set through the configuration RPC, against the scanner of the engine host's scripted test companion: the
// record handed over, the cloud switch, and the machinery set up once and
// stopped when submission is no longer in force.
#include "daemon/scan/delivery_settings.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/scan/scanner_profiles.h"
#include "engine/host/delivery.h"
#include "engine/host/instance_testutil.h"
#include "ipc/config_rpc.h"

namespace {

// Drives the submission observer with real settings writes and checks what reaches an engine whose
// modules are scripted. Start writes the settings, then creates the observer, which applies them
// at once; later Set calls reach the same change callback. Results are read from the companion's
// call log, the record stored in the scanner and delivery_initialised, whose flag belongs to the
// process and not to the fixture.
constexpr u32 kEngineFailedEvent = 0x151000FB;

class Delivery : public instance_test::KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    if (!settings_.Open()) GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    scanner_ = Create(kEngineBitScanner);
    ASSERT_EQ(engine_reload_modules(scanner_), 0);
  }
  void TearDown() override {
    // The observer goes first, so no settings change can reach the scanner while it is stopped and
    // destroyed.
    Stop();
    if (scanner_) {
      delivery_stop(scanner_);
      engine_instance_destroy(scanner_);
    }
    settings_.Close();
    KindModules::TearDown();
  }
  void Set(const char *path, const std::string &json_text) {
    // JSON_DECODE_ANY admits bare values such as true or a quoted string, not just objects and
    // arrays. The "o" format then hands the reference to the packed object, so value is not
    // released here.
    json_t *value = json_loads(json_text.c_str(), JSON_DECODE_ANY, nullptr);
    ASSERT_NE(value, nullptr) << json_text;
    json_t *error = rpc_api_screen_values_set(json_pack("{s:o}", path, value), 0);
    EXPECT_EQ(error, nullptr) << path;
    json_decref(error);
  }
  void Feature(bool on) {
    Set("runtime.settings.features.delivery_manager.enabled", on ? "true" : "false");
    ce_runtime_release();
    ce_runtime_attach_nowatch();
  }
  void Start(bool feature, const std::string &settings, bool engine = true) {
    Set("daemon.settings.delivery_manager", settings);
    Feature(feature);
    // Has to be set before the observer exists: the callback run at creation returns early on a
    // null engine.
    ug_zorvs_scanner = engine ? scanner_ : nullptr;
    delivery_observer_create();
    started_ = true;
  }
  void Stop() {
    // Lets a test stop in its body and TearDown call this again without releasing twice.
    if (!started_) return;
    delivery_observer_destroy();
    ce_runtime_release();
    ug_zorvs_scanner = nullptr;
    started_ = false;
  }
  // How often the companion saw each code of interest, in order of codes.
  // Read under the worker lock, which the delivery thread holds while the
  // companion logs its calls.
  size_t Count(u32 code) {
    std::lock_guard<std::recursive_mutex> hold(scanner_->worker_lock);
    const TestDeliveryScript &d = kinds_->delivery;
    // The clamp keeps the search inside the array when log_length exceeds its size.
    const u32 length = std::min<u32>(d.log_length, TEST_KINDS_LOG_SIZE);
    return static_cast<size_t>(std::count(d.log, d.log + length, code));
  }
  const DeliverySettings &Handed() const { return scanner_->delivery_settings; }

  confeng_test::ModuleSettings settings_;
  _t_zorvs_scanner_ *scanner_ = nullptr;
  bool started_ = false;
};

std::string settings(bool enabled, const std::string &mail = "me@example.org") {
  return std::string(R"({"enabled": )") + (enabled ? "true" : "false") +
         R"(, "samples_send_files": true, "samples_send_stats": false,
            "samples_send_logs": true, "user_mail": ")" + mail +
         R"(", "samples_exclude": ["*.doc", "*.xls"], "cloud_enabled": true})";
}

TEST_F(Delivery, InForceHandsTheRecordOverAndSetsUpOnce) {
  // 300 bytes do not fit the record's field, so copy_cut keeps 255 and ends them with a zero.
  const std::string long_mail(300, 'm');
  Start(true, settings(true, long_mail));
  EXPECT_TRUE(delivery_initialised());
  EXPECT_EQ(Count(11000), 1u);
  EXPECT_EQ(kinds_->delivery.cloud_flag, 1u);
  EXPECT_STREQ(Handed().exclude, "*.doc|*.xls");
  EXPECT_EQ(std::string(Handed().user_mail), long_mail.substr(0, 255));
  EXPECT_EQ(Handed().send_files, 1u);
  EXPECT_EQ(Handed().send_stats, 0u);
  EXPECT_EQ(Handed().send_logs, 1u);
  EXPECT_EQ(Handed().mode, 1u);

  Set("daemon.settings.delivery_manager.user_mail", R"("other@example.org")");
  EXPECT_EQ(Count(11000), 1u) << "one set-up for two changes in force";
  // The second change skips delivery_init, as the flag and the worker lock both say the machinery
  // is up, but still hands over a new record.
  EXPECT_EQ(Count(4077), 2u);
  EXPECT_STREQ(Handed().user_mail, "other@example.org");
  EXPECT_EQ(Count(11001), 0u);
}

TEST_F(Delivery, MachineryStoppedBehindTheObserverIsSetUpAgain) {
  Start(true, settings(true));
  ASSERT_EQ(Count(11000), 1u);
  // Stopping the engine directly leaves the observer's flag true. Only the engine's own
  // worker_lock_ready can then make the next change count as fresh, which gives the second 11000.
  ASSERT_EQ(delivery_stop(scanner_), 0);
  Set("daemon.settings.delivery_manager.user_mail", R"("other@example.org")");
  EXPECT_EQ(Count(11000), 2u);
  EXPECT_TRUE(scanner_->loaded_kinds & kEngineBitDelivery);
  EXPECT_TRUE(delivery_initialised());
}

TEST_F(Delivery, NotInForceSwitchesOffAndStops) {
  const struct {
    const char *name;
    bool feature;
    const char *path, *value;
  } cases[] = {{"the feature off", false, "user_mail", R"("x@example.org")"},
               {"submission off", true, "enabled", "false"}};
  for (const auto &c : cases) {
    Start(true, settings(true));
    ASSERT_TRUE(delivery_initialised()) << c.name;
    // Count looks only at the first log_length entries, so the calls made by Start drop out and
    // the single 11001 below belongs to the switch-off.
    kinds_->delivery.log_length = 0;
    // The runtime flag alone is applied at the next change of the path.
    Feature(c.feature);
    // In the first case the mail address is written merely to make the callback run and read the
    // feature flag; in the second, the write of enabled is itself the cause.
    Set((std::string("daemon.settings.delivery_manager.") + c.path).c_str(), c.value);
    EXPECT_FALSE(delivery_initialised()) << c.name;
    EXPECT_EQ(kinds_->delivery.cloud_flag, 0u) << c.name;
    EXPECT_FALSE(scanner_->loaded_kinds & kEngineBitDelivery) << c.name;
    EXPECT_EQ(Count(11001), 1u) << c.name;

    CEDeliveryManager *now = new CEDeliveryManager("daemon.settings.delivery_manager");
    // Left uninitialised on purpose of the check: the function must clear every byte itself, even
    // though the settings at this path still hold exclusions and switches.
    DeliverySettings record;
    delivery_settings_record(now, false, &record);
    now->Unref();
    EXPECT_EQ(std::vector<u8>(reinterpret_cast<u8 *>(&record),
                              reinterpret_cast<u8 *>(&record) + sizeof record),
              std::vector<u8>(sizeof record, 0))
        << c.name;
    // Creating an observer overwrites the pointer to the previous one, so each round has to
    // release its own before the next Start.
    Stop();
    kinds_->delivery.log_length = 0;
  }
}

TEST_F(Delivery, FailuresAndAMissingEngine) {
  event_records::Capture events;
  // With no engine the callback returns before the cloud switch, so neither a companion call nor
  // an event is expected.
  Start(true, settings(true), false);
  EXPECT_EQ(kinds_->delivery.log_length, 0u);
  EXPECT_TRUE(events.Ids().empty());
  EXPECT_FALSE(delivery_initialised());
  Stop();

  // Both failures are reported under the same event id: first the cloud switch, whose failure does
  // not end the callback, then the failed start. Hence two equal ids, of which one carries
  // "cloud_enabled".
  kinds_->delivery.start_result = 5000;
  kinds_->delivery.cloud_flag_result = 5000;
  Start(true, settings(true));
  EXPECT_FALSE(delivery_initialised());
  EXPECT_EQ(events.Count(kEngineFailedEvent, "cloud_enabled"), 1);
  EXPECT_EQ(events.Ids(), (std::vector<u32>{kEngineFailedEvent, kEngineFailedEvent}));
  // The next change tries the set-up again.
  kinds_->delivery.start_result = 0;
  // The cloud switch is still scripted to fail here, yet the set-up succeeds, because the two
  // results are handled independently.
  Set("daemon.settings.delivery_manager.samples_send_stats", "true");
  EXPECT_TRUE(delivery_initialised());
  EXPECT_EQ(Handed().send_stats, 1u);
}

}  // namespace
