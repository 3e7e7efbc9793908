// Engine instances over the signed test module directory: opening one for a
// module kind, starting and reloading kinds with their hand-overs, the
// module information rows, and the thread's instance around every call.
#include "engine/host/engine_instance.h"

#include <gtest/gtest.h>

#include "engine/host/engine_operations.h"
#include "engine/host/instance_testutil.h"
#include "platform/lasterr.h"
#include "transport/crypto/test_util.h"

namespace {

using instance_test::KindModules;
using instance_test::kModules;

// Equals 0x5701. The swat, database, confeng and delivery bits are left out, so any of them
// appearing in loaded_kinds fails the equality checks below.
constexpr u32 kAll = kEngineBitScanner | kEngineBitTranslator | kEngineBitProtoscan |
                     kEngineBitParental | kEngineBitModuleList | kEngineBitConfeng2;

// Both helpers take the kind number and shift it by one, because the arrays are indexed from zero:
// kind 38 is entry 37. Passing 0 would read before the array.
u64 handle(_t_zorvs_scanner_ *instance, u32 kind) { return instance->handles[kind - 1]; }
EngineContext *context(_t_zorvs_scanner_ *instance, u32 kind) {
  return instance->contexts[kind - 1];
}

// The fixture's kind(n) holds the scripted answers and call counters of test module n, so a test
// sets an answer there before the start or reload that should meet it.
class EngineInstance : public KindModules {};

TEST_F(EngineInstance, ModuleOpenStartsTheKindWithTheTranslator) {
  const struct {
    // The expected value is the kind's own bit plus the translator's 0x400: kind 30 gives 0x1000 |
    // 0x400 = 0x1400, and kind 38 gives 0x4000 | 0x400 = 0x4400. Kind 18 is the translator itself,
    // so one bit remains.
    u32 kind, loaded;
  } cases[] = {{18, 0x400}, {30, 0x1400}, {38, 0x4400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    _t_zorvs_scanner_ *instance = nullptr;
    ASSERT_EQ(engine_module_open(c.kind, &instance, kModules), 0u);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(instance->loaded_kinds, c.loaded);
    EXPECT_EQ(HandleKind(handle(instance, c.kind)), c.kind);
    EXPECT_NE(context(instance, c.kind), nullptr);
    // The scanner is not started along with a one-kind instance, so its slot stays empty.
    EXPECT_EQ(context(instance, kEngineKindScanner), nullptr);
    engine_instance_destroy(instance);
  }
}

TEST_F(EngineInstance, ModuleOpenFailsOnlyForTheAskedKind) {
  // A non-null marker that must not be dereferenced. It proves that a failed open overwrites the
  // output pointer with null instead of leaving it as it was.
  _t_zorvs_scanner_ *instance = reinterpret_cast<_t_zorvs_scanner_ *>(1);
  kind(38).open_result = 6002;
  EXPECT_EQ(engine_module_open(38, &instance, kModules), 7001u);
  EXPECT_EQ(instance, nullptr);

  kind(38).open_result = 0;
  // The translator is only a companion here: when it fails, the open still succeeds and just its
  // bit is absent, leaving 0x4000 instead of 0x4400.
  kind(18).open_result = 6002;
  ASSERT_EQ(engine_module_open(38, &instance, kModules), 0u);
  EXPECT_EQ(instance->loaded_kinds, 0x4000u);
  engine_instance_destroy(instance);

  // The open counters are compared before and after to show that an unsupported kind is turned
  // down before either module is opened.
  const u32 opens = kind(18).opens + kind(38).opens;
  instance = reinterpret_cast<_t_zorvs_scanner_ *>(1);
  EXPECT_EQ(engine_module_open(19, &instance, kModules), 7000u);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(kind(18).opens + kind(38).opens, opens);

  EXPECT_EQ(engine_module_open(18, nullptr, kModules), 7010u);
  EXPECT_EQ(engine_module_open(18, &instance, nullptr), 7010u);

  // A directory without the loader image starts nothing.
  crypto_test::TempDir empty;
  EXPECT_EQ(engine_module_open(18, &instance, (empty.path() + "/").c_str()), 7001u);
  EXPECT_EQ(instance, nullptr);
}

TEST_F(EngineInstance, StartingGivesTheAskedKindsThatDidNotLoad) {
  kind(21).open_result = 6002;
  _t_zorvs_scanner_ *instance = Create(kAll);
  ASSERT_NE(instance, nullptr);
  // The result is the asked bits XOR the loaded ones: 0x5701 ^ 0x5501 = 0x200, the bit of the one
  // kind that refused to open.
  EXPECT_EQ(engine_reload_modules(instance), 0x200);
  EXPECT_EQ(instance->loaded_kinds, kAll & ~0x200u);
  EXPECT_EQ(HandleKind(handle(instance, 2)), 2u);
  EXPECT_EQ(HandleKind(handle(instance, 20)), 20u);
  engine_instance_destroy(instance);

  // Nothing asked: the scanner alone.
  instance = Create(0);
  // The scanner starts even when it was not asked for, and its bit does not count as a difference,
  // so the result is 0 and not 0x1.
  EXPECT_EQ(engine_reload_modules(instance), 0);
  EXPECT_EQ(instance->loaded_kinds, 0x1u);
  engine_instance_destroy(instance);

  // Without the scanner the whole start fails.
  kind(2).open_result = 6002;
  instance = Create(kAll);
  EXPECT_EQ(engine_reload_modules(instance), -1);
  engine_instance_destroy(instance);

  // The update groups narrow what starts; the module list is taken as asked.
  kind(2).open_result = 0;
  // The groups mask 0x401 drops protoscan, parental and confeng2 from the request. The result is
  // still 0, so kinds dropped this way are not reported as failed. The module list loads although
  // 0x1000 is not in the mask.
  zorvs_get_upd_groups_to_initialize = [](void *) -> u32 { return 0x1 | 0x400; };
  instance = Create(kAll);
  EXPECT_EQ(engine_reload_modules(instance), 0);
  EXPECT_EQ(instance->loaded_kinds, 0x1u | 0x400 | 0x1000);
  engine_instance_destroy(instance);
  // The hook is a global and not part of the instance, so it would go on narrowing later starts if
  // it stayed set.
  zorvs_get_upd_groups_to_initialize = nullptr;

  EXPECT_EQ(engine_reload_modules(nullptr), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE));
}

TEST_F(EngineInstance, ReloadHandsTheOldHandleToTheFreshModule) {
  _t_zorvs_scanner_ *instance = Create(kAll);
  ASSERT_EQ(engine_reload_modules(instance), 0);
  // Handles and contexts are saved as plain values to compare after the reload. The old context
  // pointers must not be followed then, because the reload replaces what they point to.
  u64 old[kEngineKindCount];
  EngineContext *old_ctx[kEngineKindCount];
  for (u32 k = 1; k <= kEngineKindCount; ++k) {
    old[k - 1] = handle(instance, k);
    old_ctx[k - 1] = context(instance, k);
  }
  // With this answer the running protoscan module agrees to be replaced; the answers 0 and 3104 in
  // the next test keep it.
  kind(20).replace_answer = 6004;
  kind(21).version = 2;  // the fresh kind-21 module differs

  EXPECT_EQ(engine_reload_modules(instance), 0);
  EXPECT_EQ(instance->loaded_kinds, kAll);
  // These four kinds pass their state on: the fresh module receives the old module's handle
  // exactly once.
  for (u32 k : {2u, 18u, 20u, 38u}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(kind(k).handovers, 1u);
    EXPECT_EQ(reinterpret_cast<u64>(kind(k).last_handover), old[k - 1]);
  }
  // Kinds 30 and 21 are replaced too, as the loop below shows, but without a handover.
  EXPECT_EQ(kind(30).handovers, 0u);
  EXPECT_EQ(kind(21).handovers, 0u);
  EXPECT_EQ(kind(20).replace_questions, 1u);
  for (u32 k : {2u, 18u, 20u, 21u, 30u, 38u}) {
    SCOPED_TRACE(k);
    EXPECT_NE(handle(instance, k), old[k - 1]);
    EXPECT_EQ(HandleKind(handle(instance, k)), k);
    EXPECT_NE(context(instance, k), old_ctx[k - 1]);
  }

  // The translator's handle is refused: its language moves over instead.
  kind(18).handover_result = 5000;
  kind(18).language = 0x0407;
  EXPECT_EQ(engine_reload_modules(instance), 0);
  EXPECT_EQ(kind(18).language_sets, 1u);
  EXPECT_EQ(kind(18).language, 0x0407);

  // A failing kind clears its own bit only.
  kind(38).handover_result = 5000;
  EXPECT_EQ(engine_reload_modules(instance), 0x4000);
  EXPECT_EQ(instance->loaded_kinds, kAll & ~0x4000u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 5000));
  engine_instance_destroy(instance);
}

TEST_F(EngineInstance, UnchangedKindsKeepTheirRunningContext) {
  _t_zorvs_scanner_ *instance = Create(kEngineBitProtoscan | kEngineBitParental);
  ASSERT_EQ(engine_reload_modules(instance), 0);
  EngineContext *protoscan = context(instance, 20);
  EngineContext *parental = context(instance, 21);
  const u64 parental_handle = handle(instance, 21);

  // Both answers mean there is nothing to replace. The reload counts as a success and the context
  // pointer stays the same.
  for (u32 answer : {0u, 3104u}) {
    SCOPED_TRACE(answer);
    kind(20).replace_answer = answer;
    EXPECT_EQ(engine_kind_reload(instance, 20), 0);
    EXPECT_EQ(context(instance, 20), protoscan);
  }
  EXPECT_EQ(kind(20).replace_questions, 2u);
  // Any other code is handed back unchanged as a positive number, not turned into -1, and the
  // running context is kept. Callers must therefore test for non-zero, not for a negative value.
  kind(20).replace_answer = 5000;
  EXPECT_EQ(engine_kind_reload(instance, 20), 5000);
  EXPECT_EQ(context(instance, 20), protoscan);

  // Same loader build and same module version: the running module stays.
  EXPECT_EQ(engine_kind_reload(instance, 21), 0);
  EXPECT_EQ(context(instance, 21), parental);
  EXPECT_EQ(handle(instance, 21), parental_handle);
  // One changed character in the version text is enough for the module to count as different and
  // be replaced.
  kind(21).version_text[0] = u'9';
  EXPECT_EQ(engine_kind_reload(instance, 21), 0);
  EXPECT_NE(context(instance, 21), parental);
  engine_instance_destroy(instance);
}

TEST_F(EngineInstance, InformationRowsComeFromTheKindsContexts) {
  // The text has 28 characters, but the row's version field holds 24 bytes, so 23 characters and
  // the terminator remain.
  const char16_t version[] = u"4.5.6-very-long-version-text";
  memcpy(kind(2).version_text, version, sizeof version);
  kind(2).info_build = 77;
  kind(2).info_date = 2026 << 16 | 12 << 8 | 14;
  kind(38).info_result = 5000;
  _t_zorvs_scanner_ *instance = Create(kEngineBitScanner | kEngineBitConfeng2);
  ASSERT_EQ(engine_reload_modules(instance), 0);

  EngineModuleInfo row;
  // Rows are indexed by kind - 1, so index 1 is the scanner, kind 2.
  ASSERT_EQ(engine_module_info_get(instance, 1, &row), 0);
  EXPECT_STREQ(row.name, "veltra");
  EXPECT_STREQ(row.version, "4.5.6-very-long-version");  // 23 characters
  EXPECT_EQ(row.build, 77u);
  EXPECT_EQ(row.date, kind(2).info_date);
  // The scanner's context answers for the rows of the kinds it carries.
  kind(3).info_build = 88;
  kind(24).info_build = 24;
  engine_module_info_update(instance, 2);
  ASSERT_EQ(engine_module_info_get(instance, 2, &row), 0);
  EXPECT_STREQ(row.name, "engine");
  EXPECT_EQ(row.build, 88u);
  ASSERT_EQ(engine_module_info_get(instance, 23, &row), 0);
  EXPECT_STREQ(row.name, "dravik");
  EXPECT_EQ(row.build, 24u);
  for (int index : {3, 4, 5}) EXPECT_EQ(engine_module_info_get(instance, index, &row), 0) << index;

  // The loader row describes the image itself.
  ASSERT_EQ(engine_module_info_get(instance, 0, &row), 0);
  EXPECT_STREQ(row.name, "loader");
  EXPECT_EQ(row.build, engine_loader_build(context(instance, 2)));

  // A failing query leaves an empty but valid row.
  ASSERT_EQ(engine_module_info_get(instance, 37, &row), 0);
  EXPECT_STREQ(row.name, "confeng2_vask");
  EXPECT_STREQ(row.version, "");
  EXPECT_EQ(row.build, 0u);

  // The filler bytes make it visible that a failed call clears the output. Index 48 is the last
  // legal row and merely unfilled, which gives a different error from -1 and 49, which lie outside
  // the table.
  memset(&row, 0xAB, sizeof row);
  EXPECT_EQ(engine_module_info_get(instance, 48, &row), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_NOTHING_TODO));
  EXPECT_EQ(row.build, 0u);
  for (int index : {-1, 49}) {
    EXPECT_EQ(engine_module_info_get(instance, index, &row), -1);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  }
  EXPECT_EQ(engine_module_info_get(nullptr, 1, &row), -1);
  EXPECT_EQ(engine_module_info_get(instance, 1, nullptr), -1);
  engine_instance_destroy(instance);
}

TEST_F(EngineInstance, KindCallsAnswerForMissingInstancesBitsAndContexts) {
  _t_zorvs_scanner_ *instance = nullptr;
  ASSERT_EQ(engine_module_open(38, &instance, kModules), 0u);
  const u16 *text = nullptr;
  u32 build = 0, date = 0;
  kind(38).info_build = 5;
  EXPECT_EQ(engine_kind_call(instance, 38, engine_op_3024, 38u, &text, nullptr, &build, &date,
                             nullptr, nullptr),
            0u);
  EXPECT_EQ(build, 5u);
  EXPECT_EQ(engine_kind_call(nullptr, 38, engine_op_19207), 8000u);
  // Kind 11 does own a loaded bit, 0x10, but the lookup by kind number yields none for it, so the
  // call stops before a context is sought.
  EXPECT_EQ(engine_kind_call(instance, 11, engine_op_19207), 7015u);  // no bit by number
  EXPECT_EQ(engine_kind_call(instance, 21, engine_op_19207), 7015u);  // not loaded
  EXPECT_EQ(engine_kind_call(instance, 38, engine_op_4100), 7000u);  // the module's answer
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 7000));
  // The scanner path skips the loaded-bit test, so a missing scanner shows up as 3101 where a call
  // by kind number would give 7015.
  EXPECT_EQ(engine_scanner_call(instance, engine_op_4100), 3101u);
  EXPECT_EQ(engine_scanner_call(nullptr, engine_op_4100), 8000u);

  // Retiring empties the slot and the handle but leaves the loaded bit set. The next call passes
  // the bit test and fails on the context, hence 3101 and not 7015.
  engine_kind_retire(instance, 38);
  EXPECT_EQ(engine_kind_call(instance, 38, engine_op_19207), 3101u);
  EXPECT_EQ(handle(instance, 38), 0u);
  engine_instance_destroy(instance);
}

// Passed as the callback argument through both module calls; each callback records which instance
// the thread has at that moment.
struct Nesting {
  _t_zorvs_scanner_ *outer, *inner;
  _t_zorvs_scanner_ *seen_outer = nullptr, *seen_inner = nullptr, *seen_after_inner = nullptr;
};

void inner_callback(void *arg) {
  static_cast<Nesting *>(arg)->seen_inner = engine_thread_context();
}

void outer_callback(void *arg) {
  auto *n = static_cast<Nesting *>(arg);
  n->seen_outer = engine_thread_context();
  // Enters a second instance while the call into the outer one is still running on this thread.
  // The reading after it shows whether the outer instance was put back.
  engine_kind_call(n->inner, 30, engine_op_13001, reinterpret_cast<void *>(inner_callback), arg,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  n->seen_after_inner = engine_thread_context();
}

TEST_F(EngineInstance, ModulesCallingBackFindTheirInstanceAlsoWhenCallsNest) {
  Nesting n{};
  ASSERT_EQ(engine_module_open(38, &n.outer, kModules), 0u);
  ASSERT_EQ(engine_module_open(30, &n.inner, kModules), 0u);
  _t_zorvs_scanner_ *const before = engine_thread_context();
  EXPECT_EQ(engine_kind_call(n.outer, 38, engine_op_13001, reinterpret_cast<void *>(outer_callback),
                             &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(n.seen_outer, n.outer);
  EXPECT_EQ(n.seen_inner, n.inner);
  EXPECT_EQ(n.seen_after_inner, n.outer);
  // Compared with the value read before the calls, not with null, since the wrapper restores
  // whatever was set earlier.
  EXPECT_EQ(engine_thread_context(), before);
  engine_instance_destroy(n.inner);
  engine_instance_destroy(n.outer);
}

TEST_F(EngineInstance, MissingLoaderImageIsReportedAsSuch) {
  crypto_test::TempDir empty;
  _t_zorvs_scanner_ *instance = Create(0, empty.path());
  ASSERT_NE(instance, nullptr);
  // Creation succeeds without a loader image and appends the missing slash to the directory. The
  // absence is noticed only when a kind is started.
  EXPECT_EQ(instance->dirs[0], empty.path() + "/");
  EXPECT_EQ(engine_kind_start(instance, 2), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, ENGINE_LASTERR_NO_LOADER));
  EXPECT_EQ(engine_reload_modules(instance), -1);
  engine_instance_destroy(instance);
}

}  // namespace
