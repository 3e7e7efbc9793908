// The scan context against our scanner module's operation entry wrapped by
// the test: the calls it sends, the bytes of its list settings, the dump,
// modification lists applied through a client's descriptor, and the state
// it leaves behind when any engine step fails.
#include "engine/scan/engine_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/scan/engine_scan.h"
#include "engine/scan/scan_testutil.h"
#include "platform/buffer.h"
#include "platform/lasterr.h"
#include "transport/streams/file_stream.h"

namespace scan_test {

// The one record that shim_entry and the tests share: fail_code and fail_result choose a failing
// step, data_id and data replace one answer, and calls collects what was sent. As a function-local
// static it lasts as long as the process, so a test that needs a clean start assigns a fresh Shim.
Shim &shim() {
  static Shim state;
  return state;
}

// Callers pass variable arguments in the Microsoft convention, so they must be read with the
// __builtin_ms_va_* forms; the platform's own va_list would look for them in the wrong places. The
// call is logged first and then answered here, forwarded to the module or failed.
u32 __attribute__((ms_abi)) shim_entry(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  ShimCall call;
  call.code = code;
  {
    // The arguments are inspected through a copy, because args must still stand at the first one
    // when it is handed on to module_companion_operation.
    __builtin_ms_va_list peek;
    __builtin_ms_va_copy(peek, args);
    if (code == 4006) {
      (void)__builtin_va_arg(peek, void *);
      call.id = __builtin_va_arg(peek, u32);
      auto value = __builtin_va_arg(peek, const u8 *);
      const u64 bytes = __builtin_va_arg(peek, u64);
      // The bytes are copied during the call, as the test looks at them only after the setter has
      // returned. Other settings leave just their id.
      if (call.id == kScannerListNames && value) call.value.assign(value, value + bytes);
    }
    if (code == 4007) {
      (void)__builtin_va_arg(peek, void *);
      call.id = __builtin_va_arg(peek, u32);
      auto data = __builtin_va_arg(peek, void **);
      auto bytes = __builtin_va_arg(peek, u32 *);
      // The module is not asked for this id. The caller gets a pointer into shim().data, so that
      // string must not be changed while a scan may still use it. The early return also means that
      // fail_code has no effect on this answer.
      if (call.id == shim().data_id && data) {
        shim().calls.push_back(call);
        *data = &shim().data[0];
        if (bytes) *bytes = static_cast<u32>(shim().data.size());
        __builtin_ms_va_end(args);
        return 0;
      }
    }
    __builtin_ms_va_end(peek);
  }
  // Logging comes before the outcome is chosen, so Codes() also lists the steps that fail.
  shim().calls.push_back(call);
  u32 rc;
  if (code != shim().fail_code) {
    rc = module_companion_operation(code, args);
  } else {
    // A failing release still releases, so that the test leaks nothing.
    if (code == 4004 || code == 4014) module_companion_operation(code, args);
    rc = shim().fail_result;
  }
  __builtin_ms_va_end(args);
  return rc;
}

}  // namespace scan_test

namespace {

using namespace std::string_literals;
using scan_test::shim;

// What the list setting handed the engine, in UTF-16 units.
std::u16string list_units() {
  for (const scan_test::ShimCall &c : shim().calls) {
    if (c.code == 4006 && c.id == kScannerListNames) {
      // Two bytes make one unit. The explicit length keeps the zeros between the names, where a
      // plain pointer would end at the first one.
      return std::u16string(reinterpret_cast<const char16_t *>(c.value.data()), c.value.size() / 2);
    }
  }
  // The marker differs from an empty list, so a setting that was never sent cannot pass for the
  // empty one that ":::" produces.
  return u"<none>";
}

// A write lock can be had only when no reader and no writer is left, so this also notices a
// forgotten read lock. The try form answers at once where a blocking call would hang the test.
bool lock_free(EngineScanner *scanner) {
  if (pthread_rwlock_trywrlock(&scanner->lock->lock) != 0) return false;
  pthread_rwlock_unlock(&scanner->lock->lock);
  return true;
}

class Shimmed : public scan_test::ShimEngine {};

TEST_F(Shimmed, CreatesSetsAndDestroysThroughTheEngine) {
  EngineScanner *scanner = engine_scanner_create(instance_);
  ASSERT_NE(scanner, nullptr);
  // This id lies outside 0 to 2, so it reaches the engine unchanged instead of standing for one of
  // the instance's templates.
  ASSERT_EQ(engine_scanner_apply_template(scanner, 0x2020102), 0);
  ASSERT_EQ(engine_scanner_set_int(scanner, kAvScanHeur, 3), 0);
  ASSERT_EQ(engine_scanner_set_string(scanner, 0xE178D, "ext"), 0);
  ASSERT_EQ(engine_scanner_set_init_packet(scanner), 0);
  // The start value is neither 0 nor 3, so the check below proves that the getter wrote the
  // output.
  i32 value = -1;
  ASSERT_EQ(engine_scanner_get_int(scanner, kAvScanHeur, &value), 0);
  EXPECT_EQ(value, 3);
  EXPECT_NE(engine_scanner_handle(scanner), nullptr);
  EXPECT_EQ(engine_scanner_destroy(scanner), 0);
  // The two 4006 entries are the integer and the string setting, in the order they were made; the
  // closing 4004 releases the handle.
  EXPECT_EQ(shim().Codes(),
            (std::vector<u32>{4003, 4028, 4006, 4006, 4029, 4005, 4030, 4004}));

  // Without a scanner the setter fails, while destroying nothing counts as success. The last error
  // is read right after the call it belongs to, before another can replace it.
  EXPECT_EQ(engine_scanner_set_int(nullptr, 1, 1), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 10));
  EXPECT_EQ(engine_scanner_handle(nullptr), nullptr);
  EXPECT_EQ(engine_scanner_destroy(nullptr), 0);
  EXPECT_EQ(engine_scanner_create(nullptr), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 2001));
}

TEST_F(Shimmed, BuildsTheListMultiString) {
  EngineScanner *scanner = engine_scanner_create(instance_);
  ASSERT_NE(scanner, nullptr);
  const std::string long_name(40, 'L');
  std::string filling;
  // Letters change from name to name, so a lost, repeated or reordered neighbour would show in the
  // comparison.
  for (int i = 0; i < 31; i++) filling += std::string(31, static_cast<char>('a' + i % 26)) + ":";
  const struct {
    std::string names;
    // The expected texts use the s suffix because they contain zeros: u"exe\0com\0"s has 8 units,
    // whereas construction from a plain pointer would stop after 3.
    std::u16string expected;
  } cases[] = {
      {"exe::com:", u"exe\0com\0"s},
      {":::", u""},
      {long_name + ":x", std::u16string(31, u'L') + u'\0' + u"x\0"s},
      // 31 names use 992 units; 40 cut to 31 (32 with its zero) still fits,
      // then only the short last one does.
      {filling + long_name + ":" + long_name + ":yy", u"" /* computed below */},
  };
  for (const auto &c : cases) {
    // list_units returns the first matching call, so the calls of the previous case have to go.
    shim().calls.clear();
    ASSERT_EQ(engine_scanner_set_list(scanner, c.names.c_str(), 7), 0);
    std::u16string expected = c.expected;
    // Only the last case ends in ":yy"; for the others rfind gives npos. Names added here need at
    // least three characters, since a size of 2 minus 3 wraps round to npos and would match.
    if (c.names.rfind(":yy") == c.names.size() - 3) {
      for (int i = 0; i < 31; i++) {
        expected += std::u16string(31, static_cast<char16_t>('a' + i % 26)) + u'\0';
      }
      expected += std::u16string(31, u'L') + u'\0';
      // 31 names of 32 units make 992, and the cut name with its zero adds 32, which fills the
      // 1024 units exactly. The second long name and "yy" therefore have no place in the expected
      // text.
      ASSERT_EQ(expected.size(), 1024u);
    }
    EXPECT_EQ(list_units(), expected) << c.names;
    // A list is built in a settings handle of its own: 4003 makes it, two 4006 calls give it the
    // kind and the names, 4027 merges it into the scanner and 4004 releases it.
    EXPECT_EQ(shim().Codes(), (std::vector<u32>{4003, 4006, 4006, 4027, 4004}));
  }
  // Room left for a short name after one that no longer fits.
  std::string almost;
  for (int i = 0; i < 31; i++) almost += std::string(31, 'm') + ":";
  shim().calls.clear();
  // After 992 units "zz" brings the total to 995. The long name would need 32 more, giving 1027,
  // and is left out, yet "q" is still tried and ends the list at 997.
  ASSERT_EQ(engine_scanner_set_list(scanner, (almost + "zz:" + long_name + ":q").c_str(), 1), 0);
  const std::u16string got = list_units();
  ASSERT_EQ(got.size(), 31u * 32 + 3 + 2);
  // The length of 5 is given because the literal holds zeros of its own.
  EXPECT_EQ(got.substr(31 * 32), std::u16string(u"zz\0q\0", 5));
  EXPECT_EQ(engine_scanner_destroy(scanner), 0);
}

TEST_F(Shimmed, DumpWritesTwentyLines) {
  EngineScanner *scanner = engine_scanner_create(instance_);
  ASSERT_NE(scanner, nullptr);
  ASSERT_EQ(engine_scanner_set_int(scanner, kAvScanObjMaxSize, 4096), 0);
  ASSERT_EQ(engine_scanner_set_int(scanner, kAvEmlFootnoteModificationMask, -1), 0);
  const std::string path = dir_.path() + "/dump.txt";
  // With old content in place, a dump that appended would show 21 line ends and a wrong first
  // line.
  scan_test::write_temp(dir_.path(), "dump.txt", "previous content that is longer\n");
  ASSERT_EQ(engine_scanner_dump(path.c_str(), scanner), 0);
  const std::string dump = scan_test::read_all(path);
  // The three kAvScanProperty entries of the enum have no label and so no line.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 20);
  EXPECT_EQ(dump.substr(0, dump.find('\n') + 1), "av_scan_heur              [0]\n");
  // The leading line end pins the label to the start of a line, so a longer label that ends the
  // same way cannot match.
  EXPECT_NE(dump.find("\nav_scan_obj_max_size  [4096]\n"), std::string::npos);
  EXPECT_NE(dump.find("\nav_eml_footnote_modification_mask   [-1]\n"), std::string::npos);
  EXPECT_EQ(engine_scanner_dump((dir_.path() + "/no/such/dir").c_str(), scanner), -1);
  EXPECT_EQ(engine_scanner_destroy(scanner), 0);
}

// A file stream over a descriptor that a client passed.
class ClientFile : public CFileStream, public ClientDescriptorStream {
 public:
  // The descriptor is only borrowed: CFileStream opens the path by itself, and the test closes fd
  // after the stream.
  explicit ClientFile(int fd) : fd_(fd) {}
  int ClientDescriptor() const override { return fd_; }

 private:
  int fd_;
};

// Builds the bytes of a modification list: a count word, then 12 bytes per entry with position,
// text offset and text length, then the texts. One entry {1, "x"} gives the words 1, 1, 16, 1 and
// the text at byte 16, 17 bytes in all.
std::string modification_list(const std::vector<std::pair<u32, std::string>> &entries) {
  std::string out(4 + 12 * entries.size(), '\0');
  const u32 count = static_cast<u32>(entries.size());
  memcpy(&out[0], &count, 4);
  for (size_t i = 0; i < entries.size(); i++) {
    // The offset counts from the start of the list and equals the current size, so it must be
    // taken before the text is appended.
    const u32 words[3] = {entries[i].first, static_cast<u32>(out.size()),
                          static_cast<u32>(entries[i].second.size())};
    memcpy(&out[4 + 12 * i], words, sizeof words);
    out += entries[i].second;
  }
  return out;
}

TEST_F(Shimmed, AppliesModificationListsOnlyThroughAWritableClientDescriptor) {
  EngineScanner *scanner = engine_scanner_create(instance_);
  ASSERT_NE(scanner, nullptr);
  // From here on the shim answers this id with shim().data, which each scan below sets beforehand.
  shim().data_id = 0x42138D;
  const std::string original = "0123456789";
  // Positions refer to the original text, not to the growing one: both inserts at 4 land before
  // the "4" in list order, although "<" has already shifted it. Position 10, the length, is still
  // allowed and appends; 11 or a decreasing position leaves the file as it was.
  const struct {
    const char *what;
    std::vector<std::pair<u32, std::string>> entries;
    int open_flags;
    std::string expected;
  } cases[] = {
      {"inserts at each position", {{0, "<"}, {4, "[]"}, {4, "!"}, {10, ">"}}, O_RDWR,
       "<0123[]!456789>"},
      {"nothing to insert", {}, O_RDWR, original},
      {"descriptor read-only", {{1, "x"}}, O_RDONLY, original},
      {"positions decrease", {{5, "x"}, {1, "y"}}, O_RDWR, original},
      {"position past the end", {{11, "x"}}, O_RDWR, original},
  };
  for (const auto &c : cases) {
    // The file is written anew because a successful case changes it.
    const std::string path = scan_test::write_temp(dir_.path(), "object", original);
    shim().data = modification_list(c.entries);
    // These flags belong to the client's descriptor alone, so the read-only case differs from the
    // first in what may be written through it and not in how the stream reads.
    const int fd = open(path.c_str(), c.open_flags);
    ASSERT_GE(fd, 0);
    ClientFile stream(fd);
    ASSERT_EQ(stream.Init(path.c_str(), nullptr, 0x10), 0);
    EngineScanResult *result = nullptr;
    static const u8 kNone = 0;
    ASSERT_EQ(engine_scan_object(scanner, &stream, &kNone, 0, nullptr, &result, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
              0);
    stream.Close();
    close(fd);
    EXPECT_EQ(scan_test::read_all(path), c.expected) << c.what;
    free(result);
  }

  // A plain file stream, or a caller that takes the list, leaves the file.
  const std::string path = scan_test::write_temp(dir_.path(), "object", original);
  shim().data = modification_list({{2, "zz"}});
  CFileStream plain;
  ASSERT_EQ(plain.Init(path.c_str(), nullptr, 0x10), 0);
  buffer *taken = BufferNew(16);
  // The first pass has no taker for the list, but a plain stream offers no client descriptor to
  // write through. In the second pass the list goes to the caller's buffer instead.
  for (buffer *modifications : {static_cast<buffer *>(nullptr), taken}) {
    EngineScanResult *result = nullptr;
    static const u8 kNone = 0;
    ASSERT_EQ(engine_scan_object(scanner, &plain, &kNone, 0, nullptr, &result, nullptr,
                                 modifications, nullptr, nullptr, nullptr),
              0);
    free(result);
  }
  plain.Close();
  EXPECT_EQ(scan_test::read_all(path), original);
  EXPECT_EQ(std::string(BufferData(taken), BufferLength(taken)), shim().data);
  BufferFree(taken);
  EXPECT_EQ(engine_scanner_destroy(scanner), 0);
}

TEST_F(Shimmed, FailingEachEngineStepLeavesNoUserAndNoLock) {
  const std::string path = scan_test::write_temp(dir_.path(), "f", scan_test::signature(1));
  // Every operation the scanner operations and the object scan send.
  for (u32 failing : {4003u, 4028u, 4006u, 4005u, 4027u, 4029u, 4020u, 4037u, 4002u, 4033u, 4007u,
                      3024u, 4014u, 4030u, 4004u}) {
    // The fresh record clears the failure of the previous round, so that the scanner itself can be
    // created.
    shim() = scan_test::Shim{};
    EngineScanner *scanner = engine_scanner_create(instance_);
    // Set only after creation. With 4003 the failure therefore strikes the list's own handle in
    // engine_scanner_set_list; creation is tried separately after the loop.
    shim().fail_code = failing;
    ASSERT_NE(scanner, nullptr);
    // The results of these calls are not checked, as which of them fail depends on the round. What
    // counts is the state they leave.
    engine_scanner_apply_template(scanner, 1);
    engine_scanner_set_int(scanner, kAvScanHeur, 1);
    engine_scanner_set_string(scanner, 0xE178D, "a");
    i32 value = 0;
    engine_scanner_get_int(scanner, kAvScanHeur, &value);
    engine_scanner_set_list(scanner, "a:b", 1);
    engine_scanner_set_init_packet(scanner);
    CFileStream stream;
    ASSERT_EQ(stream.Init(path.c_str(), nullptr, 0), 0);
    EngineScanResult *result = nullptr;
    EngineDetectionList *list = nullptr;
    buffer *info = BufferNew(16);
    static const u8 kNone = 0;
    engine_scan_object(scanner, &stream, &kNone, 0, nullptr, &result, &list, nullptr, nullptr, info,
                       nullptr);
    // Each operation must give the engine context back on its failure path too; a count above 0
    // means that one kept it.
    EXPECT_EQ(Context()->use_count, 0) << failing;
    EXPECT_TRUE(lock_free(scanner)) << failing;
    BufferFree(info);
    detection_list_free(list);
    free(result);
    // Destroying succeeds even when 4030 or 4004 is the failing step.
    EXPECT_EQ(engine_scanner_destroy(scanner), 0);
    EXPECT_EQ(Context()->use_count, 0) << failing;
  }
  // A failing 4003 gives no scanner.
  shim().fail_code = 4003;
  EXPECT_EQ(engine_scanner_create(instance_), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 2));
  EXPECT_EQ(Context()->use_count, 0);
}

TEST_F(Shimmed, ObjectScanSendsItsStepsInOrder) {
  EngineScanner *scanner = engine_scanner_create(instance_);
  ASSERT_NE(scanner, nullptr);
  shim().calls.clear();
  static const u8 kNone = 0;
  EngineScanResult *result = nullptr;
  // No stream is a valid input: the call returns 0 and the missing object shows only in the result
  // record, as 100.
  ASSERT_EQ(engine_scan_object(scanner, nullptr, &kNone, 0, nullptr, &result, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
            0);
  std::vector<u32> ids;
  for (const scan_test::ShimCall &c : shim().calls) {
    if (c.code == 4006) ids.push_back(c.id);
  }
  EXPECT_EQ(ids, (std::vector<u32>{0x450001, 0x10008, 0x3000C, 0x31784}));
  const std::vector<u32> codes = shim().Codes();
  ASSERT_GE(codes.size(), 4u);
  // The scan opens with 4020 and must end with the release, 4014. What lies between is checked
  // only for 4037, so further steps may be added there.
  EXPECT_EQ(codes.front(), 4020u);
  EXPECT_EQ(codes.back(), 4014u);
  EXPECT_NE(std::find(codes.begin(), codes.end(), 4037u), codes.end());
  EXPECT_EQ(result->result, 100u);
  free(result);
  EXPECT_EQ(engine_scan_object(scanner, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 10));
  EXPECT_EQ(engine_scanner_destroy(scanner), 0);
}

}  // namespace
