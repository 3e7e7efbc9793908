// The wrappers with behaviour of their own, against the scripted companion.
#include "engine/host/engine_kind_wrappers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/host/instance_testutil.h"
#include "platform/lasterr.h"

namespace {

using instance_test::KindModules;
using instance_test::kModules;

// Adds an instance holding just the translator to the base fixture, so a test can use it both as a
// working translator and as an instance without a scanner. Scripted results and recorded arguments
// are reached through kind(n), where n is the module kind.
class KindWrappers : public KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    // A skip or fatal failure in the base SetUp returns to this function without stopping it, so
    // it must be checked before a module is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(engine_module_open(18, &translator_, kModules), 0u);
  }
  void TearDown() override {
    // The slot is a global; left set, it would change what module_expand_text answers in the tests
    // that follow.
    zorvs_expand_macro = nullptr;
    // Goes before the base TearDown, in reverse order of SetUp. GoogleTest runs TearDown even when
    // SetUp failed or skipped, so translator_ can still be null here.
    engine_instance_destroy(translator_);
    KindModules::TearDown();
  }
  _t_zorvs_scanner_ *translator_ = nullptr;
};

// Arguments of the last slot call. The seen field keeps what *text held during the call, which
// shows that the module had stored its result before the slot ran.
struct Expansion {
  u32 a;
  void **text;
  void *previous;
  void *seen;
};
// Global because the slot is a plain function pointer and carries no context of its own.
Expansion expansion;

// Answers 42, which the module does not return here, so the test can tell whose answer came back.
// It reads *text, so text must not be null.
int record_expansion(u32 a, void **text, void *previous) {
  expansion = {a, text, previous, *text};
  return 42;
}

TEST_F(KindWrappers, ExpandedTextGoesToTheSlotWhenItIsSet) {
  // A marker to compare with; it is never dereferenced.
  void *const before = reinterpret_cast<void *>(0x1234);
  void *text = before;
  // With the slot empty the module's 0 is the answer and its pointer stays in text.
  EXPECT_EQ(module_expand_text(translator_, 7, nullptr, &text), 0);
  EXPECT_EQ(text, kind(18).version_text);

  zorvs_expand_macro = record_expansion;
  text = before;
  EXPECT_EQ(module_expand_text(translator_, 7, nullptr, &text), 42);
  EXPECT_EQ(expansion.a, 7u);
  EXPECT_EQ(expansion.text, &text);
  EXPECT_EQ(expansion.previous, before);
  EXPECT_EQ(expansion.seen, kind(18).version_text);

  // A failure puts the caller's pointer back and skips the slot.
  expansion = {};
  kind(18).expand_result = 5000;
  text = before;
  EXPECT_EQ(module_expand_text(translator_, 7, nullptr, &text), 5000);
  EXPECT_EQ(text, before);
  // Still null since the reset above, so the slot was not called for the failed expansion.
  EXPECT_EQ(expansion.text, nullptr);
  EXPECT_EQ(module_expand_text(nullptr, 7, nullptr, &text), 8000);
}

TEST_F(KindWrappers, LanguageAndTakeOverAnswerForMissingPieces) {
  EXPECT_EQ(module_set_language(translator_, 0x0409), 0u);
  EXPECT_EQ(kind(18).language, 0x0409);
  EXPECT_EQ(module_set_language(nullptr, 1), 8000u);

  // No scanner in this instance: nothing to take over.
  EXPECT_EQ(engine_scanner_take_over(translator_, nullptr), 0);
  EXPECT_EQ(engine_scanner_take_over(nullptr, nullptr), 0);

  _t_zorvs_scanner_ *scanner = Create(kEngineBitScanner);
  ASSERT_EQ(engine_reload_modules(scanner), 0);
  // Handles are indexed by kind - 1, so the scanner, kind 2, has index 1. It is read after the
  // reload because a reload stores a new handle.
  void *old = reinterpret_cast<void *>(scanner->handles[1].load());
  EXPECT_EQ(engine_scanner_take_over(scanner, old), 0);
  EXPECT_EQ(kind(2).last_handover, old);
  kind(2).handover_result = 5000;
  // The module's 5000 turns into -1 for the caller and is kept as the last error of the result
  // kind.
  EXPECT_EQ(engine_scanner_take_over(scanner, old), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 5000));
  engine_instance_destroy(scanner);
}

// Builds the expected record from literal numbers instead of the wrapper's constants, so a changed
// layout there makes the comparison fail. A null text takes no bytes, while an empty one would
// take 2 for its terminator.
std::vector<u8> query_record(const char16_t *text, std::vector<u8> data) {
  const size_t text_bytes = text ? (std::char_traits<char16_t>::length(text) + 1) * 2 : 0;
  const u32 header[5] = {20, 1, text ? 20u : 0u, static_cast<u32>(20 + text_bytes),
                         static_cast<u32>(data.size())};
  std::vector<u8> record(sizeof header + text_bytes + data.size());
  memcpy(record.data(), header, sizeof header);
  if (text) memcpy(record.data() + sizeof header, text, text_bytes);
  if (!data.empty()) memcpy(record.data() + sizeof header + text_bytes, data.data(), data.size());
  return record;
}

TEST_F(KindWrappers, ObjectQueriesSendTheRecordAndReadTheAnswer) {
  _t_zorvs_scanner_ *scanner = Create(kEngineBitScanner);
  ASSERT_EQ(engine_reload_modules(scanner), 0);
  // Copies the recorded query when called, so each use sees the latest one sent.
  auto sent = [&] {
    return std::vector<u8>(kind(2).last_query, kind(2).last_query + kind(2).last_query_length);
  };
  // Starts at a value the wrapper never stores, so the check for 1 proves that out was written.
  u8 out = 7;
  kind(2).query_answer = 1;
  const u8 data[] = {1, 2, 3};
  ASSERT_EQ(engine_object_query(scanner, "ab", data, sizeof data, &out), 0);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(sent(), query_record(u"ab", {1, 2, 3}));

  // out is still 1 from the query before, so the 0 expected below must be a fresh write.
  kind(2).query_answer = 0;
  ASSERT_EQ(engine_object_query_url(scanner, "http://host/x", &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(sent(), query_record(u"://host/x", {}));
  // Without "://" the whole text is sent.
  ASSERT_EQ(engine_object_query_url(scanner, "host", &out), 0);
  EXPECT_EQ(sent(), query_record(u"host", {}));

  const u8 sixteen[16] = {9};
  ASSERT_EQ(engine_object_query_data(scanner, sixteen, 16, &out), 0);
  EXPECT_EQ(sent(), query_record(nullptr, std::vector<u8>(sixteen, sixteen + 16)));
  // One byte over the limit: refused by the wrapper, so the scanner is not asked.
  EXPECT_EQ(engine_object_query_data(scanner, sixteen, 17, &out), -1);
  // A null instance passes the argument checks and fails in the engine call, so the last error
  // changes from the invalid argument just above to the result 8000.
  EXPECT_EQ(engine_object_query(nullptr, "ab", nullptr, 0, &out), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 8000));
  engine_instance_destroy(scanner);
}

TEST_F(KindWrappers, ScannerFlagStatusAndExclusionQueries) {
  _t_zorvs_scanner_ *scanner = Create(kEngineBitScanner);
  ASSERT_EQ(engine_reload_modules(scanner), 0);
  EXPECT_FALSE(engine_scanner_query_flag(scanner));
  kind(2).flag_answer = 1;
  EXPECT_TRUE(engine_scanner_query_flag(scanner));
  EXPECT_FALSE(engine_scanner_query_flag(nullptr));

  EXPECT_EQ(engine_scanner_status(scanner, nullptr, 0, nullptr), 0);
  kind(2).status_result = 5000;
  // The scripted 5000 must not reach the last error, which holds the wrapper's own code.
  EXPECT_EQ(engine_scanner_status(scanner, nullptr, 0, nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_UNSPEC));

  u32 flag = 0;
  EXPECT_EQ(scanner_is_path_excluded(scanner, "/srv/a b", &flag), 0);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(std::u16string(kind(2).last_path), u"/srv/a b");
  // All ASCII, so bytes and UTF-16 units are equal in number: 1023 is the longest accepted path,
  // and the "q" added below makes it 1024.
  const std::string longest(1023, 'p');
  EXPECT_EQ(scanner_is_path_excluded(scanner, longest.c_str(), &flag), 0);
  EXPECT_EQ(std::u16string(kind(2).last_path).size(), 1023u);
  for (const char *bad : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(scanner_is_path_excluded(scanner, bad, &flag), -1);
  }
  EXPECT_EQ(scanner_is_path_excluded(scanner, (longest + "q").c_str(), &flag), -1);
  EXPECT_EQ(scanner_is_path_excluded(scanner, "/x", nullptr), -1);
  // Read once after the refusals, so it shows the code left by the last of them, the null flag.
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  engine_instance_destroy(scanner);
}

TEST_F(KindWrappers, ScanningStartsUnlessTheScannerRefuses) {
  _t_zorvs_scanner_ *scanner = Create(kEngineBitScanner);
  ASSERT_EQ(engine_reload_modules(scanner), 0);
  EXPECT_EQ(engine_scanning_start(scanner), 0);
  kind(2).scanning_result = 5000;
  // Clears the last error, so the 5000 checked below can come from this call alone.
  qor_lasterr_set(QOR_KIND_OWN, 0);
  EXPECT_EQ(engine_scanning_start(scanner), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 5000));
  // Nothing to start without an instance or a loaded scanner.
  EXPECT_EQ(engine_scanning_start(nullptr), 0);
  // The instance exists but has no scanner loaded, which is success and not a refusal.
  EXPECT_EQ(engine_scanning_start(translator_), 0);
  engine_instance_destroy(scanner);
}

TEST_F(KindWrappers, InstanceContextAndOperation4034) {
  qor_lasterr_set(QOR_KIND_OWN, 0);
  // Readiness reports through the last error, whereas engine_instance_acquire below reports
  // through err.
  EXPECT_EQ(engine_instance_ready(nullptr), 1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 2001));
  int err = 0;
  EXPECT_EQ(engine_instance_acquire(nullptr, &err), nullptr);
  EXPECT_EQ(err, 8000);

  _t_zorvs_scanner_ *scanner = Create(kEngineBitScanner);
  ASSERT_EQ(engine_reload_modules(scanner), 0);
  EXPECT_EQ(engine_instance_ready(scanner), 0);
  EngineContext *ctx = engine_instance_acquire(scanner, &err);
  ASSERT_NE(ctx, nullptr);
  // An acquired context counts as a user of the image, so it is given back before the instance is
  // destroyed.
  engine_instance_release(ctx);

  // Byte i holds i modulo 256, so a shifted or shortened copy of the 528 bytes would not match.
  for (u32 i = 0; i < sizeof kind(2).sysinfo; ++i) kind(2).sysinfo[i] = static_cast<u8>(i);
  const u32 in[2] = {8, 3};
  u8 out[528] = {};
  EXPECT_EQ(scanner_engine_op_4034(scanner, 3, in, sizeof in, out, sizeof out, nullptr), 0u);
  EXPECT_EQ(kind(2).last_query_selector, 3u);
  EXPECT_EQ(memcmp(out, kind(2).sysinfo, sizeof out), 0);
  kind(2).sysinfo_result = 7009;
  // The wrapper returns the module's code itself and also keeps it as the last error; no -1 is
  // made of it.
  EXPECT_EQ(scanner_engine_op_4034(scanner, 3, in, sizeof in, out, sizeof out, nullptr), 7009u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 7009));
  EXPECT_EQ(scanner_engine_op_4034(nullptr, 3, in, sizeof in, out, sizeof out, nullptr), 8000u);
  engine_instance_destroy(scanner);
}

TEST_F(KindWrappers, CloudInformationAndTheCloudSwitch) {
  _t_zorvs_scanner_ *scanner = Create(kEngineBitScanner);
  ASSERT_EQ(engine_reload_modules(scanner), 0);
  TestDeliveryScript &script = kinds_->delivery;
  const u8 answer[] = {'r', 'e', 'p', 0};
  memcpy(script.cloud_answer, answer, sizeof answer);
  // Four bytes, the terminator included; that is why out can be read as a string further down.
  script.cloud_answer_size = sizeof answer;
  const u16 list[] = {'a', 0, 'b', 0};

  u32 size = 0;
  // Without an answer buffer the call succeeds and reports the 4 bytes needed.
  EXPECT_EQ(scanner_cloud_info(scanner, list, sizeof list, nullptr, 0, &size), 0u);
  EXPECT_EQ(size, sizeof answer);
  EXPECT_EQ(script.op4071_args[0], reinterpret_cast<u64>(list));
  // Four units of two bytes: the module must see 8, a length in bytes.
  EXPECT_EQ(script.op4071_args[1], sizeof list);
  u8 small[2], out[8] = {};
  // Two bytes cannot hold the 4-byte answer, so this gives 7009; the 8-byte buffer on the next
  // call is large enough.
  EXPECT_EQ(scanner_cloud_info(scanner, list, sizeof list, small, sizeof small, &size), 7009u);
  EXPECT_EQ(scanner_cloud_info(scanner, list, sizeof list, out, sizeof out, &size), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "rep");
  EXPECT_EQ(scanner_cloud_info(nullptr, list, sizeof list, out, sizeof out, &size), 8000u);

  EXPECT_EQ(scanner_set_cloud_enabled(scanner, 1), 0u);
  EXPECT_EQ(script.cloud_flag, 1u);
  script.cloud_flag_result = 5000;
  EXPECT_EQ(scanner_set_cloud_enabled(scanner, 0), 5000u);
  // The flag changed although the scripted result is 5000, so the call did reach the module and
  // the error is its own answer.
  EXPECT_EQ(script.cloud_flag, 0u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 5000));
  engine_instance_destroy(scanner);
}

}  // namespace
