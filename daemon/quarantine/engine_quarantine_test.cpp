// The engine's quarantine operations: a whole object life over our signed
// scanner module's store, the listing's size protocol against the scripted
// test companion, and the listing reader's refusals.
#include "daemon/quarantine/engine_quarantine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/quarantine/memory_stream_testutil.h"
#include "engine/host/engine_instance.h"
#include "engine/host/product_engine_testutil.h"
#include "engine/host/instance_testutil.h"
#include "platform/lasterr.h"

namespace {

// The engine opens and closes the stream it writes.
class OpenableStream : public MemoryStream {
 public:
  // Succeeds whatever the mode, because the engine opens the destination of quarantine_read itself
  // before it writes the object's bytes.
  int Open(u32) override { return STREAM_OK; }
};

// A file that cannot be opened reads as an empty string, so a restore that wrote nothing fails the
// comparison with the sample's bytes.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The zeroed struct makes a failed stat answer mode 0, which matches neither 0700 nor 0600. The
// mask keeps the permission bits and drops the file type.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Gives each test its own temporary root with the store in data/quarantine/ below it, so an object
// left by one test cannot show up in another's listing.
class ProductQuarantine : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    engine_ = engine_test::load_product_engine(QUARANTINE_TEST_MODMAPDIR,
                                                QUARANTINE_TEST_PRODUCT_MODULES, kEngineBitScanner,
                                                root_ + "/data/quarantine/");
    if (!engine_) GTEST_SKIP() << "no signed product modules";
  }
  void TearDown() override {
    engine_instance_destroy(engine_);
    std::system(("rm -rf " + root_).c_str());
  }

  // The listing's only entry, copied.
  struct Seen {
    u64 id;
    std::string name, second, third;
    i32 time;
    u64 value1;
  };
  // The texts are copied into strings because the list owns them and is freed before the return.
  // After a failed listing the count is -1, so the loop does not run and the result is empty.
  std::vector<Seen> List() {
    QuarantineList *list = nullptr;
    EXPECT_EQ(quarantine_list(engine_, &list), 0);
    std::vector<Seen> out;
    for (int i = 0; i < quarantine_list_count(list); ++i) {
      const QuarantineEntry *e = quarantine_list_entry(list, i);
      out.push_back({(u64{e->id_high} << 32) | e->id_low, e->name, e->second_text, e->third_text,
                     e->time, (u64{e->value1_high} << 32) | e->value1_low});
    }
    quarantine_list_free(list);
    return out;
  }

  std::string root_;
  _t_zorvs_scanner_ *engine_ = nullptr;
};

TEST_F(ProductQuarantine, AnObjectIsAddedListedReadRestoredAndDeleted) {
  std::string bytes;
  // The pattern repeats every 251 bytes, which does not line up with blocks of a power of two: a
  // block lost, repeated or swapped on the way through the store changes the bytes compared later.
  for (int i = 0; i < 200 * 1024; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  const std::string source = root_ + "/sample.bin";
  write_file(source, bytes);

  // Taken before the add, so that together with the second time() below it brackets the entry's
  // time in whole seconds.
  const i64 before = time(nullptr);
  ASSERT_EQ(quarantine_add(engine_, source.c_str(), "sample name", "first text"), 0);
  std::vector<Seen> seen = List();
  ASSERT_EQ(seen.size(), 1u);
  const u64 id = seen[0].id;
  // The calls take the id as two words: 0x100000002 becomes low 2 and high 1, the reverse of the
  // join in List().
  const u32 low = static_cast<u32>(id), high = static_cast<u32>(id >> 32);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(seen[0].name, "sample name");
  // The path is kept as the second text even though the object was given a name of its own.
  EXPECT_EQ(seen[0].second, source);
  EXPECT_EQ(seen[0].third, "first text");
  EXPECT_EQ(seen[0].value1, bytes.size());
  EXPECT_GE(seen[0].time, before);
  EXPECT_LE(seen[0].time, time(nullptr));
  EXPECT_EQ(mode_of(root_ + "/data/quarantine"), 0700u);
  char object[64];
  // The object's file is named by its id padded to 16 lower-case digits: id 0x1a2 gives
  // 00000000000001a2.qobj.
  snprintf(object, sizeof object, "/data/quarantine/%016llx.qobj",
           static_cast<unsigned long long>(id));
  EXPECT_EQ(mode_of(root_ + object), 0600u);
  EXPECT_EQ(quarantine_user_value(engine_), 1);

  ASSERT_EQ(quarantine_set_text(engine_, low, high, "second text"), 0);
  // at() throws on an empty listing, so a lost object fails the test instead of reading outside
  // the vector.
  EXPECT_EQ(List().at(0).third, "second text");

  OpenableStream stream;
  // quarantine_read answers the engine's result itself, not 0 or -1, hence the unsigned
  // comparison.
  ASSERT_EQ(quarantine_read(engine_, low, high, &stream, nullptr), 0u);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), bytes);

  const std::string target = root_ + "/restored.bin";
  ASSERT_EQ(quarantine_restore(engine_, low, high, target.c_str()), 0);
  EXPECT_EQ(read_file(target), bytes);
  // The folder and the file name go in separately here. That this second restore finds the same id
  // also shows that a restore leaves the object in the store.
  ASSERT_EQ(quarantine_restore_to(engine_, low, high, root_.c_str(), "named.bin"), 0);
  EXPECT_EQ(read_file(root_ + "/named.bin"), bytes);

  ASSERT_EQ(quarantine_delete(engine_, low, high), 0);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(quarantine_delete(engine_, low, high), -1);
  // The refusal comes from the engine, so the error is of the result kind, unlike the own errors
  // of the argument checks in the next test.
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 6002));
  EXPECT_NE(quarantine_read(engine_, low, high, &stream, nullptr), 0u);
}

TEST_F(ProductQuarantine, MissingArgumentsAndAMissingInstanceNeverReachTheEngine) {
  // The calls run while the table is being built, row by row. Each row keeps its return value, but
  // the thread has only one last error, so just the final row's error can still be read
  // afterwards.
  const struct {
    const char *name;
    int result;
    u64 error;
  } cases[] = {
      {"add without a path", quarantine_add(engine_, nullptr, "n", "t"),
       qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG)},
      {"restore without a target", quarantine_restore(engine_, 1, 0, nullptr),
       qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG)},
      {"restore without a name", quarantine_restore_to(engine_, 1, 0, "/tmp", nullptr),
       qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG)},
      {"a path past the engine's limit", quarantine_add(engine_, std::string(1100, 'a').c_str(),
                                                        nullptr, nullptr),
       qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG)},
      {"no instance", quarantine_delete(nullptr, 1, 0),
       qor_lasterr_pack(QOR_KIND_OWN, ENGINE_LASTERR_NO_INSTANCE)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.result, -1) << c.name;
  }
  // The last error belongs to the last call of the table.
  EXPECT_EQ(qor_lasterr_get(), cases[std::size(cases) - 1].error);
  // Made again by itself, so that its own error can be read before another call replaces it.
  EXPECT_EQ(quarantine_add(engine_, nullptr, "n", "t"), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  EXPECT_EQ(quarantine_list(engine_, nullptr), 0);
  // None of the refused calls may have left an object behind.
  EXPECT_TRUE(List().empty());
}

class ScriptedListing : public instance_test::KindModules {
 protected:
  void SetUp() override {
    KindModules::SetUp();
    // The base may skip or fail. Returning here leaves engine_ null, which is why TearDown tests
    // it before destroying.
    if (IsSkipped() || HasFatalFailure()) return;
    engine_ = Create(kEngineBitScanner);
    ASSERT_EQ(engine_reload_modules(engine_), 0);
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the instance goes before the base's modules.
    if (engine_) engine_instance_destroy(engine_);
    KindModules::TearDown();
  }
  _t_zorvs_scanner_ *engine_ = nullptr;
};

// A listing record with its name after the fields.
std::vector<u8> record(u32 id, const std::u16string &name, u64 time) {
  // The fixed fields take 48 bytes and start as zeros. Only the size (at 0), id (4), name offset
  // (12) and time (32) are filled, so the other text offsets stay 0, which the reader turns into
  // empty texts.
  std::vector<u8> r(48, 0);
  const u32 name_at = 48;
  // The name is stored as 16-bit units, low byte first, with its terminator: "first" takes 12
  // bytes and makes a record of 60.
  for (char16_t c : name + u'\0') {
    r.push_back(static_cast<u8>(c));
    r.push_back(static_cast<u8>(c >> 8));
  }
  // The size is known only once the name has been appended, so the fields are written last.
  const u32 size = static_cast<u32>(r.size());
  memcpy(&r[0], &size, 4);
  memcpy(&r[4], &id, 4);
  memcpy(&r[12], &name_at, 4);
  memcpy(&r[32], &time, 8);
  return r;
}

TEST_F(ScriptedListing, ASecondCallGetsExactlyTheSizeAsked) {
  TestQuarantineScript &q = kinds_->quarantine;
  std::vector<u8> first = record(7, u"first", 100);
  std::vector<u8> second = record(9, u"second", 0x100000000ull + 200);
  // Offsets count from the whole answer's start.
  const u32 second_name = static_cast<u32>(first.size()) + 48;
  memcpy(&second[12], &second_name, 4);
  std::vector<u8> answer = first;
  answer.insert(answer.end(), second.begin(), second.end());
  // Four zero bytes stand where a third record's size would be; the list must still count two
  // entries.
  answer.resize(answer.size() + 4, 0);
  memcpy(q.listing, answer.data(), answer.size());
  q.listing_size = static_cast<u32>(answer.size());
  // More than the first call's 1024 bytes, so a second call is needed, and it must offer exactly
  // this size.
  q.needed = 3000;

  QuarantineList *list = nullptr;
  ASSERT_EQ(quarantine_list(engine_, &list), 0);
  EXPECT_EQ(q.calls, 2u);
  EXPECT_EQ(q.sizes[0], 1024u);
  EXPECT_EQ(q.sizes[1], 3000u);
  ASSERT_EQ(quarantine_list_count(list), 2);
  EXPECT_EQ(quarantine_list_entry(list, 0)->id_low, 7u);
  EXPECT_STREQ(quarantine_list_entry(list, 0)->name, "first");
  EXPECT_STREQ(quarantine_list_entry(list, 0)->third_text, "");
  EXPECT_STREQ(quarantine_list_entry(list, 1)->name, "second");
  // The engine's value was 0x100000000 + 200; the entry keeps only the low word.
  EXPECT_EQ(quarantine_list_entry(list, 1)->time, 200);
  quarantine_list_free(list);
}

TEST_F(ScriptedListing, EmptyListingsAndSizesPastTheCap) {
  TestQuarantineScript &q = kinds_->quarantine;
  QuarantineList *list = nullptr;
  // Nothing is scripted, yet an empty listing still gives a real list with count 0, which has to
  // be freed.
  ASSERT_EQ(quarantine_list(engine_, &list), 0);
  EXPECT_EQ(quarantine_list_count(list), 0);
  EXPECT_EQ(quarantine_list_entry(list, 0), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  EXPECT_EQ(quarantine_list_entry(list, -1), nullptr);
  quarantine_list_free(list);

  // The empty listing above was counted too; the reset lets the check below see this listing's
  // calls alone.
  q.calls = 0;
  // 128 MiB is past the cap, so the engine's 7009 is handed on after one call, with no second
  // attempt.
  q.needed = 128u << 20;
  EXPECT_EQ(quarantine_list(engine_, &list), -1);
  // The variable still held the freed list's address, so this shows that the failed call cleared
  // it.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(q.calls, 1u);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_RESULT, 7009));
  EXPECT_EQ(quarantine_list_count(nullptr), -1);
}

TEST(QuarantineListParse, MalformedAnswersAreRefused) {
  const std::vector<u8> good = record(1, u"name", 5);
  // Gives a copy of the good record with one 32-bit field replaced, so each case breaks a single
  // rule.
  auto with = [&](size_t at, u32 value) {
    std::vector<u8> r = good;
    memcpy(&r[at], &value, 4);
    return r;
  };
  std::vector<u8> unended = good;
  // Cuts the name's two-byte terminator, 58 bytes to 56. The size field is then set to match,
  // leaving the unended text as the only fault.
  unended.resize(unended.size() - 2);
  const u32 unended_size = static_cast<u32>(unended.size());
  memcpy(&unended[0], &unended_size, 4);
  // Against a good record of 58 bytes: 40 is below the 48 bytes of fields, 1000 and 5000 lie
  // outside, and an offset of 58 is the first position past the end.
  const struct {
    const char *name;
    std::vector<u8> answer;
  } cases[] = {
      {"a record shorter than its fields", with(0, 40)},
      {"a record past the answer", with(0, 1000)},
      {"a name offset outside the answer", with(12, 5000)},
      {"a third text offset at the very end", with(16, static_cast<u32>(good.size()))},
      {"a name not ended inside the answer", unended},
  };
  for (const auto &c : cases) {
    // A marker that is not null, so the check below proves that a refusal clears the caller's
    // pointer.
    QuarantineList *list = reinterpret_cast<QuarantineList *>(1);
    EXPECT_EQ(quarantine_list_parse(c.answer.data(), c.answer.size(), &list), -1) << c.name;
    EXPECT_EQ(list, nullptr) << c.name;
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG)) << c.name;
  }
  QuarantineList *list = nullptr;
  ASSERT_EQ(quarantine_list_parse(good.data(), good.size(), &list), 0) << "the answer's end ends it";
  EXPECT_EQ(quarantine_list_count(list), 1);
  quarantine_list_free(list);
}

}  // namespace
