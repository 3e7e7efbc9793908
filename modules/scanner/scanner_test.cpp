// The kind-2 companion's entries as the loader calls them, with a test host
// that serves an object's bytes from memory through the stream services.
#include "modules/scanner/scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modules/scanner/delivery.h"
#include "platform/types.h"

namespace {

using namespace std::string_literals;

// The object the test host serves, and what the companion asked of it.
struct FakeStream {
  // The tests fill the struct as FakeStream{bytes}, which leaves the results at 0 (success) and
  // the counters at 0.
  std::string bytes;
  u32 open_result = 0;
  u32 read_result = 0;
  int opens = 0, closes = 0, reads = 0;
};

// The stream handle a test stores on the object is the address of its FakeStream, so it comes back
// here as the first argument. Services other than the three below answer 7000 without using that
// pointer, which matters for a service whose first argument is a plain number, such as
// SCANNER_REPORT_THREAT.
u32 MODULE_ABI fake_host(u32 service, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, service);
  auto *stream = static_cast<FakeStream *>(__builtin_va_arg(args, void *));
  u32 rc = 7000;
  switch (service) {
    case 202:
      stream->opens++;
      rc = stream->open_result;
      break;
    case 203:
      stream->closes++;
      rc = 0;
      break;
    case 204: {
      const i64 offset = __builtin_va_arg(args, i64);
      const u64 length = __builtin_va_arg(args, u64);
      auto *buf = __builtin_va_arg(args, char *);
      auto *done = __builtin_va_arg(args, u64 *);
      stream->reads++;
      rc = stream->read_result;
      // A failing read leaves the buffer and the byte count untouched.
      if (rc == 0) {
        // Clamping the offset keeps the subtraction below from wrapping. With 10 bytes, offset 4
        // and length 8, at is 4 and n is 6; at offset 10, n is 0 with result 0, which is how the
        // end of the stream is told.
        const u64 at = std::min<u64>(static_cast<u64>(offset), stream->bytes.size());
        const u64 n = std::min<u64>(length, stream->bytes.size() - at);
        memcpy(buf, stream->bytes.data() + at, n);
        *done = n;
      }
      break;
    }
  }
  __builtin_ms_va_end(args);
  return rc;
}

// Turns a plain call into the argument list the entry expects. The compiler cannot check types
// past the code, so tests write u32{...} and u64{...}: a 32-bit literal where 64 bits are read
// would leave the upper half of the slot undefined.
u32 MODULE_ABI operation(u32 code, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, code);
  u32 result = module_companion_operation(code, args);
  __builtin_ms_va_end(args);
  return result;
}

// Any non-null directory will do, since the open entry checks for null and nothing else.
const u16 kDir[] = {'/', 0};

// Reads up to the terminator, so it suits only terminated answers; data with inner zeros has to be
// compared by length.
std::u16string text(const void *units) { return static_cast<const char16_t *>(units); }

// Index 0 is the standard test file's signature and the companion's own start at 1. The length is
// passed on, so a zero byte would not cut the copy short.
std::string signature_bytes(u32 index) {
  u32 count = 0;
  const ScannerSignature *table = scanner_signatures(&count);
  return std::string(reinterpret_cast<const char *>(table[index].bytes), table[index].length);
}

u32 signature_code(u32 index) {
  u32 count = 0;
  return scanner_signatures(&count)[index].code;
}

// An id that was never set answers 0 and writes nothing, so the preset -7 tells such a value from
// a stored 0.
i32 get_int(void *record, u32 id) {
  i32 value = -7;
  EXPECT_EQ(operation(SCANNER_OP_GET_INT, record, id, &value, nullptr), 0u);
  return value;
}

// Opens a kind handle (so the companion knows its host) and a settings
// handle for the objects of a test.
class Companion : public testing::Test {
 protected:
  // The open has to come first: it registers fake_host, through which later scans read.
  void SetUp() override {
    ASSERT_EQ(module_companion_open(SCANNER_KIND, 0, kDir, fake_host, &handle_), 0u);
    ASSERT_EQ(operation(SCANNER_OP_SETTINGS_NEW, &settings_), 0u);
  }
  // A test closes its own objects before this runs, so the settings handle goes after the objects
  // that were opened with it.
  void TearDown() override {
    EXPECT_EQ(operation(SCANNER_OP_SETTINGS_FREE, settings_), 0u);
    EXPECT_EQ(operation(SCANNER_OP_CLOSE, handle_), 0u);
  }

  // Scans the stream (none: an object without stream) -> the object, open.
  void *Scan(FakeStream *stream) {
    // The caller has to close the object that comes back.
    void *object = nullptr;
    EXPECT_EQ(operation(SCANNER_OP_OBJECT_OPEN, settings_, &object), 0u);
    if (stream) {
      // The pointer itself is the value here, not the address of a variable as with integers, and
      // the length is 0.
      EXPECT_EQ(operation(SCANNER_OP_SET_VALUE, object, u32{SCANNER_ID_STREAM}, stream, u64{0}),
                0u);
    }
    EXPECT_EQ(operation(SCANNER_OP_SCAN, object), 0u);
    return object;
  }

  // The detection codes the query buffer lists for an object.
  std::vector<u32> Codes(void *object) {
    // Eight bytes hold word 0 but not the four-word header, so the first call is meant to answer
    // 7009 and leave the needed size in word 0. The second call then uses exactly that size.
    std::vector<u8> buf(8);
    u32 rc = operation(SCANNER_OP_QUERY, 1u, 0x10001u, u32{SCANNER_QUERY_DETECTIONS}, object,
                       u64{0}, buf.data(), u64{buf.size()});
    if (rc == 7009) {
      u32 needed;
      memcpy(&needed, buf.data(), 4);
      buf.resize(needed);
      rc = operation(SCANNER_OP_QUERY, 1u, 0x10001u, u32{SCANNER_QUERY_DETECTIONS}, object,
                     u64{0}, buf.data(), u64{buf.size()});
    }
    EXPECT_EQ(rc, 0u);
    u32 count, offset, code;
    // Word 3, at byte 12, is the record count.
    memcpy(&count, buf.data() + 12, 4);
    std::vector<u32> codes;
    for (u32 i = 0; i < count; i++) {
      // The offsets start at word 4: record 0 has its offset at byte 16, record 1 at byte 20. They
      // count from the start of the buffer, and the first word of a record is its code.
      memcpy(&offset, buf.data() + 16 + 4 * i, 4);
      memcpy(&code, buf.data() + offset, 4);
      codes.push_back(code);
    }
    return codes;
  }

  void *handle_ = nullptr;
  void *settings_ = nullptr;
};

TEST_F(Companion, OpensAndClosesHandlesOfItsKindOnly) {
  void *second = nullptr;
  // A second open of the same kind gives a record of its own, so closing it must leave handle_
  // open for TearDown.
  ASSERT_EQ(module_companion_open(SCANNER_KIND, 0x900, kDir, fake_host, &second), 0u);
  EXPECT_NE(handle_, second);
  void *other = nullptr;
  // A refused kind must not write the handle either, which the null check after it shows.
  EXPECT_EQ(module_companion_open(18, 0, kDir, fake_host, &other), 7000u);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(module_companion_open(SCANNER_KIND, 0, kDir, fake_host, nullptr), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, second), 0u);
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, second), 7010u);  // already closed
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, nullptr), 7010u);
}

TEST_F(Companion, AnswersVersionsAndInformation) {
  const u16 *version = nullptr;
  u32 build = 0;
  ASSERT_EQ(operation(SCANNER_OP_VERSION, handle_, &version, &build), 0u);
  EXPECT_EQ(text(version), u"" TROV_VERSION);
  EXPECT_EQ(build, u32{SCANNER_BUILD});
  EXPECT_EQ(operation(SCANNER_OP_VERSION, nullptr, &version, &build), 7010u);

  // Starts at 99 so that the expected 0 proves the entry wrote the date.
  u32 date = 99;
  ASSERT_EQ(operation(SCANNER_OP_INFO, 2u, &version, nullptr, &build, &date), 0u);
  EXPECT_EQ(text(version), u"" TROV_VERSION);
  EXPECT_EQ(date, 0u);
  // Build and date are optional, so null pointers are passed for both, and for the unused slot as
  // well.
  ASSERT_EQ(operation(SCANNER_OP_INFO, kScannerDataRow, &version, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(text(version), text(scanner_data_version()));
  EXPECT_LE(text(version).size(), 23u);  // fits the scan result's engine text
}

TEST_F(Companion, KeepsTypedSettingsAndMergesThem) {
  const i32 level = 5;
  EXPECT_EQ(operation(SCANNER_OP_SET_VALUE, settings_, 0x31772u, &level, u64{0}), 0u);
  EXPECT_EQ(get_int(settings_, 0x31772), 5);
  i32 untouched = 42;
  EXPECT_EQ(operation(SCANNER_OP_GET_INT, settings_, 0x31777u, &untouched, nullptr), 0u);
  EXPECT_EQ(untouched, 42);  // never set: nothing written
  EXPECT_EQ(operation(SCANNER_OP_SET_VALUE, settings_, 0x31772u, nullptr, u64{0}), 7010u);
  // This id is refused as an integer with 7010, unlike the unset integer above; read as data near
  // the end of the test, it answers 7000 because nothing is stored.
  EXPECT_EQ(operation(SCANNER_OP_GET_INT, settings_, 0xE178Du, &untouched, nullptr), 7010u);

  void *temp = nullptr;
  ASSERT_EQ(operation(SCANNER_OP_SETTINGS_NEW, &temp), 0u);
  // The array has six units: a, 0, b, c, 0 and the terminator the compiler adds. Taking 2 off its
  // 12 bytes stores the first five units, 10 bytes.
  const char16_t names[] = u"a\0bc\0";
  EXPECT_EQ(operation(SCANNER_OP_SET_VALUE, temp, 0x20FA4u, names, u64{sizeof names - 2}), 0u);
  const i32 kind = 3;
  EXPECT_EQ(operation(SCANNER_OP_SET_VALUE, temp, 0x30FA6u, &kind, u64{0}), 0u);
  // The source is freed before the merged values are read, so the target has to hold copies of its
  // own.
  EXPECT_EQ(operation(SCANNER_OP_MERGE, temp, settings_), 0u);
  EXPECT_EQ(operation(SCANNER_OP_SETTINGS_RELEASE, temp), 0u);
  EXPECT_EQ(operation(SCANNER_OP_SETTINGS_FREE, temp), 0u);

  EXPECT_EQ(get_int(settings_, 0x30FA6), 3);
  void *data = nullptr;
  u32 bytes = 0;
  ASSERT_EQ(operation(SCANNER_OP_GET_DATA, settings_, 0x20FA4u, &data, &bytes), 0u);
  // The s suffix keeps the literal's length, so all five units are compared, inner zeros included;
  // bytes / 2 is 10 / 2 = 5.
  EXPECT_EQ(std::u16string(static_cast<const char16_t *>(data), bytes / 2), u"a\0bc\0"s);
  EXPECT_EQ(operation(SCANNER_OP_TEMPLATE, 0x2020102u, settings_), 0u);
  EXPECT_EQ(operation(SCANNER_OP_INIT_PACKET, settings_), 0u);
  EXPECT_EQ(operation(SCANNER_OP_GET_DATA, settings_, 0xE178Du, &data, &bytes), 7000u);
  EXPECT_EQ(operation(SCANNER_OP_INIT_PACKET, nullptr), 7010u);
}

TEST_F(Companion, TakesTaggedObjectParameters) {
  void *object = nullptr;
  ASSERT_EQ(operation(SCANNER_OP_OBJECT_OPEN, settings_, &object), 0u);
  std::vector<u8> tagged;
  // Appends one record in the layout the companion reads: a 32-bit tag, a 32-bit length, then that
  // many bytes of data.
  auto put = [&](u32 tag, const void *data, u32 length) {
    tagged.insert(tagged.end(), reinterpret_cast<u8 *>(&tag), reinterpret_cast<u8 *>(&tag) + 4);
    tagged.insert(tagged.end(), reinterpret_cast<u8 *>(&length),
                  reinterpret_cast<u8 *>(&length) + 4);
    tagged.insert(tagged.end(), static_cast<const u8 *>(data),
                  static_cast<const u8 *>(data) + length);
  };
  const i32 flags = 0x800011;
  put(0x4503EA, &flags, 4);
  put(0x4E1B59, u"#mme", 8);  // without its terminator
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_PARAMS, object, tagged.data(), u64{tagged.size()}), 0u);
  EXPECT_EQ(get_int(object, 0x4503EA), flags);
  void *data = nullptr;
  u32 bytes = 0;
  ASSERT_EQ(operation(SCANNER_OP_GET_DATA, object, 0x4E1B59u, &data, &bytes), 0u);
  // text() needs a terminator and the record carried none, so this passes only if the companion
  // adds one.
  EXPECT_EQ(text(data), u"#mme");

  // A record longer than what remains ends the list.
  tagged.resize(tagged.size() - 1);
  // The list was 12 + 16 = 28 bytes and is now 27, so the second record claims 8 bytes where 7
  // remain.
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_PARAMS, object, tagged.data(), u64{tagged.size()}), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_OPEN, handle_, &object), 7010u);  // not a settings handle
}

TEST_F(Companion, FindsTheStandardTestFileOnlyAsAWholeObject) {
  const std::string sig = signature_bytes(0);
  // The lengths in the cases rest on this: 68 + 60 blanks make 128 bytes, the longest object
  // accepted, and 61 make 129.
  ASSERT_EQ(sig.size(), 68u);
  const struct {
    std::string bytes;
    bool found;
  } cases[] = {
      {sig, true},
      {sig + " \t\r\n\x1a", true},
      {sig + std::string(60, ' '), true},   // 128 bytes in all
      {sig + std::string(61, ' '), false},  // one too many
      {sig + "x", false},
      {" " + sig, false},
      {sig.substr(0, 67), false},
      {"", false},
  };
  for (const auto &c : cases) {
    // A fresh stream for each case keeps the open and close counts below at exactly one.
    FakeStream stream{c.bytes};
    void *object = Scan(&stream);
    EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), c.found ? 10 : 0) << c.bytes.size();
    // The result value and the query have to agree: one code when found, an empty list when not.
    EXPECT_EQ(Codes(object), c.found ? std::vector<u32>{signature_code(0)} : std::vector<u32>{});
    EXPECT_EQ(stream.opens, 1);
    EXPECT_EQ(stream.closes, 1);
    EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
  }
}

TEST_F(Companion, WritesTheAntispamLinesOfAMarkedMailAsItsNote) {
  // The marker starts a line of its own and ends at a line break, so the rest of that line,
  // R=SPAM; S=95, is what should reach the note.
  const std::string marked = "From: a@b\r\nX-Trov-Antispam-Test: R=SPAM; S=95\r\n\r\nbody\r\n";
  const struct {
    const char *name;
    std::string bytes;
    i32 object_class;
    const char *note;  // none: no note
  } cases[] = {
      {"marked mail", marked, 5,
       "X-ZORV-AS: R=SPAM; S=95\r\nX-I-ZORV-AS: rated by the test marker\r\n"},
      {"marker at the very start without a line end", "X-Trov-Antispam-Test: R=OK", 5,
       "X-ZORV-AS: R=OK\r\nX-I-ZORV-AS: rated by the test marker\r\n"},
      {"a file, not a mail", marked, 0, nullptr},
      {"marker inside a line", "Subject: X-Trov-Antispam-Test: R=SPAM\r\n", 5, nullptr},
      {"marker past the head", std::string(kScannerMailHead, 'x') + "\nX-Trov-Antispam-Test: R=SPAM",
       5, nullptr},
  };
  for (const auto &c : cases) {
    FakeStream stream{c.bytes};
    void *object = nullptr;
    ASSERT_EQ(operation(SCANNER_OP_OBJECT_OPEN, settings_, &object), 0u);
    // The class has to be set before the scan, which writes a note only for class 5. In the last
    // case the marker starts at byte 16385, behind the 16384 bytes of the head.
    ASSERT_EQ(operation(SCANNER_OP_SET_VALUE, object, u32{SCANNER_ID_OBJECT_CLASS},
                        &c.object_class, u64{4}),
              0u);
    ASSERT_EQ(operation(SCANNER_OP_SET_VALUE, object, u32{SCANNER_ID_STREAM}, &stream, u64{0}),
              0u);
    ASSERT_EQ(operation(SCANNER_OP_SCAN, object), 0u);
    void *data = nullptr;
    u32 bytes = 0;
    const u32 rc = operation(SCANNER_OP_GET_DATA, object, u32{SCANNER_ID_NOTE}, &data, &bytes);
    if (c.note) {
      ASSERT_EQ(rc, 0u) << c.name;
      // Compared by the returned length, so a terminator counted in bytes would fail the test.
      EXPECT_EQ(std::string(static_cast<const char *>(data), bytes), c.note) << c.name;
    } else {
      EXPECT_EQ(rc, 7000u) << c.name;
    }
    EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
  }
}

TEST_F(Companion, FindsEachOwnSignatureAnywhereAlsoAcrossReadBlocks) {
  u32 count = 0;
  scanner_signatures(&count);
  // Index 3 is used further down, so the table needs at least four entries.
  ASSERT_GE(count, 4u);
  for (u32 index = 1; index < count; index++) {
    const std::string sig = signature_bytes(index);
    // cut is how many bytes of the signature fall into the first block. A 20-byte signature would
    // give 0, 1, 10 and 19, from starting right at the boundary to having just its last byte
    // behind it.
    for (size_t cut : {size_t{0}, size_t{1}, sig.size() / 2, sig.size() - 1}) {
      FakeStream stream;
      stream.bytes.assign(kScannerReadBlock - cut, 'a');
      stream.bytes += sig + std::string(3 * kScannerReadBlock, 'b');
      void *object = Scan(&stream);
      EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 10) << index << " cut " << cut;
      EXPECT_EQ(Codes(object), std::vector<u32>{signature_code(index)});
      // Rounds up to whole blocks. The object is four blocks plus the signature's length minus
      // cut, which is at least 1, so a signature shorter than a block gives 5 blocks and 6 reads.
      const size_t blocks = (stream.bytes.size() + kScannerReadBlock - 1) / kScannerReadBlock;
      EXPECT_EQ(stream.reads, static_cast<int>(blocks) + 1);  // every byte, then the empty read
      EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
    }
  }
  // Several in one object, in the order they appear; a repeat counts once.
  FakeStream stream{signature_bytes(3) + "--" + signature_bytes(1) + signature_bytes(3)};
  void *object = Scan(&stream);
  EXPECT_EQ(Codes(object), (std::vector<u32>{signature_code(3), signature_code(1)}));
  EXPECT_EQ(get_int(object, SCANNER_ID_COUNT_DETECTIONS), 2);
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
}

// The search compares only where a signature may start: each signature at
// every offset around the 16- and 32-byte steps of the search, amid bytes that
// begin like signatures, is found exactly once; a near miss is not.
TEST_F(Companion, FindsSignaturesAtEveryOffsetAmidNearMisses) {
  u32 count = 0;
  scanner_signatures(&count);
  const std::string sig = signature_bytes(1);
  // Differs from signature 1 in its last byte alone, so a search that stops comparing early would
  // report it.
  const std::string near_miss = sig.substr(0, sig.size() - 1) + "\x01";
  // The fillers go from harmless to misleading: plain x, a three-byte piece that keeps restarting
  // the signature's first bytes, and a near miss followed by the first five bytes of the real one.
  for (const std::string &filler : {std::string(64, 'x'), sig.substr(0, 2) + sig.substr(0, 1),
                                    near_miss + sig.substr(0, 5)}) {
    // 72 offsets cover two full 32-byte steps and 8 positions beyond them.
    for (size_t offset = 0; offset < 72; offset++) {
      for (u32 index = 1; index < count; index++) {
        std::string bytes;
        while (bytes.size() < offset) bytes += filler;
        // The loop above may overshoot: offset 10 with a 3-byte filler grows to 12, and this trims
        // it so that the signature starts exactly at the offset.
        bytes.resize(offset);
        FakeStream stream{bytes + signature_bytes(index) + filler + near_miss};
        void *object = Scan(&stream);
        EXPECT_EQ(Codes(object), std::vector<u32>{signature_code(index)})
            << "offset " << offset << " signature " << index;
        EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
      }
      // The counterpart without a real signature: the near miss moves through the same offsets and
      // must leave the object clean.
      FakeStream miss{std::string(offset, 'y') + near_miss + filler};
      void *object = Scan(&miss);
      EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 0) << "offset " << offset;
      EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
    }
  }
}

// With the search off an object is read to its end and nothing matches,
// not even the standard test file.
TEST_F(Companion, ReadsEveryByteWithoutMatchingWhenTheSearchIsOff) {
  // The first object would match as a whole and the second contains an own signature, so a clean
  // result can come only from the switch.
  for (const std::string &bytes :
       {signature_bytes(0), signature_bytes(2) + std::string(2 * kScannerReadBlock, 'z')}) {
    FakeStream stream{bytes};
    void *object = nullptr;
    ASSERT_EQ(operation(SCANNER_OP_OBJECT_OPEN, settings_, &object), 0u);
    const i32 off = 1;
    ASSERT_EQ(operation(SCANNER_OP_SET_VALUE, object, u32{SCANNER_ID_SEARCH_OFF}, &off, u64{0}),
              0u);
    ASSERT_EQ(operation(SCANNER_OP_SET_VALUE, object, u32{SCANNER_ID_STREAM}, &stream, u64{0}),
              0u);
    ASSERT_EQ(operation(SCANNER_OP_SCAN, object), 0u);
    EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 0);
    // An object read with the search off still counts as scanned, not as skipped.
    EXPECT_EQ(get_int(object, SCANNER_ID_COUNT_SCANNED), 1);
    EXPECT_EQ(Codes(object), std::vector<u32>{});
    // The 68-byte object takes 1 block and so 2 reads; the other fills two blocks and part of a
    // third, which makes 4 reads with the empty one.
    const size_t blocks = (bytes.size() + kScannerReadBlock - 1) / kScannerReadBlock;
    EXPECT_EQ(stream.reads, static_cast<int>(blocks) + 1);
    EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
  }
}

TEST_F(Companion, ReportsCountsAndNotScannedObjects) {
  FakeStream clean{std::string(1000, 'c')};
  void *object = Scan(&clean);
  EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 0);
  EXPECT_EQ(get_int(object, SCANNER_ID_COUNT_SCANNED), 1);
  EXPECT_EQ(get_int(object, SCANNER_ID_COUNT_FOUND), 0);
  EXPECT_EQ(get_int(object, SCANNER_ID_OBJECT_STATE), 0);
  void *data = nullptr;
  // No category is stored for a clean object, so the id answers 7000; the null byte count is
  // allowed.
  EXPECT_EQ(operation(SCANNER_OP_GET_DATA, object, u32{SCANNER_ID_CATEGORY}, &data, nullptr), 7000u);
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);

  // Without a stream the scan call itself still answers 0; the missing input shows in the result
  // 100 and the skipped count.
  object = Scan(nullptr);
  EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 100);
  EXPECT_EQ(get_int(object, SCANNER_ID_COUNT_SKIPPED), 1);
  EXPECT_EQ(Codes(object), std::vector<u32>{});
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);

  FakeStream unreadable{"x"};
  // The host's error code has to come through as the result detail, and a stream that was opened
  // must be closed even though reading failed.
  unreadable.read_result = 9001;
  object = Scan(&unreadable);
  EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 100);
  EXPECT_EQ(get_int(object, SCANNER_ID_RESULT_DETAIL), 9001);
  EXPECT_EQ(unreadable.closes, 1);
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);

  FakeStream open_already{signature_bytes(1)};
  // With this open result the scan still reads the stream and finds the signature, but leaves the
  // closing to whoever opened it.
  open_already.open_result = 9005;
  object = Scan(&open_already);
  EXPECT_EQ(get_int(object, SCANNER_ID_RESULT), 10);
  EXPECT_EQ(open_already.closes, 0);  // left open as it came
  ASSERT_EQ(operation(SCANNER_OP_GET_DATA, object, u32{SCANNER_ID_CATEGORY}, &data, nullptr), 0u);
  EXPECT_EQ(text(data), u"test file");
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
}

TEST_F(Companion, FillsTheQueryBufferWithItsSizeRule) {
  FakeStream stream{signature_bytes(2)};
  void *object = Scan(&stream);
  // Twelve bytes hold word 0 but not the 16-byte header, so the call fails and still reports the
  // needed size.
  u8 small[12] = {};
  EXPECT_EQ(operation(SCANNER_OP_QUERY, 1u, 0x10001u, 3u, object, u64{0}, small, u64{sizeof small}),
            7009u);
  u32 needed;
  memcpy(&needed, small, 4);
  std::vector<u8> buf(needed);
  // Uses selector 1 with the size reported for selector 3; the object has a single detection, so
  // its record fits.
  ASSERT_EQ(operation(SCANNER_OP_QUERY, 1u, 0x10001u, 1u, object, u64{0}, buf.data(),
                      u64{buf.size()}),
            0u);
  u32 words[5], record;
  // Word 4 holds the first record's offset. The text offsets inside a record count from the
  // record, not from the buffer, hence record + words[n] below.
  memcpy(&record, buf.data() + 16, 4);
  memcpy(words, buf.data() + record, sizeof words);
  EXPECT_EQ(words[0], signature_code(2));
  EXPECT_EQ(text(buf.data() + record + words[2]), u"Test.Trov.Unknown");
  EXPECT_EQ(text(buf.data() + record + words[3]), u"detected");
  EXPECT_EQ(text(buf.data() + record + words[4]), u"own test signature, unknown class");
  EXPECT_EQ(operation(SCANNER_OP_QUERY, 1u, 0x10001u, 9u, object, u64{0}, buf.data(),
                      u64{buf.size()}),
            7000u);
  // The first argument is 2 instead of 1, and with a body length of 0 that pair is refused before
  // the object is looked at.
  EXPECT_EQ(operation(SCANNER_OP_QUERY, 2u, 0x10001u, 3u, object, u64{0}, buf.data(),
                      u64{buf.size()}),
            7000u);
  EXPECT_EQ(operation(SCANNER_OP_OBJECT_CLOSE, object), 0u);
}

TEST_F(Companion, StartsScanningWithoutArguments) {
  EXPECT_EQ(operation(SCANNER_OP_SCANNING_START), 0u);
}

// A reload hands the running handle to the fresh one.
TEST_F(Companion, TakesOverFromAnOpenHandleOnly) {
  void *fresh = nullptr;
  ASSERT_EQ(module_companion_open(SCANNER_KIND, 0x900, kDir, fake_host, &fresh), 0u);
  // The handle passed is the old one, still open beside the fresh one; after the call both remain
  // to be closed.
  EXPECT_EQ(operation(SCANNER_OP_TAKE_OVER, handle_), 0u);
  EXPECT_EQ(operation(SCANNER_OP_TAKE_OVER, nullptr), 7010u);
  EXPECT_EQ(operation(SCANNER_OP_CLOSE, fresh), 0u);
  EXPECT_EQ(operation(SCANNER_OP_TAKE_OVER, fresh), 7010u);  // closed
}

TEST_F(Companion, DoesNotSupportOtherOperations) {
  // 10999 lies directly below 11000, which the delivery test expects to be answered, so it checks
  // the lower edge of that range.
  for (u32 code : {4001u, 4055u, 10999u, 11017u, 13001u, 0u}) {
    EXPECT_EQ(operation(code, nullptr, nullptr), 7000u) << code;
  }
}

TEST_F(Companion, AnswersDeliveryPlainlyKeepingSettingsAndQueuingNothing) {
  std::vector<u8> record(SCANNER_DELIVERY_SETTINGS_SIZE);
  // Values wrap at 256, so index 37 gives 259 - 256 = 3. Neighbouring bytes differ, which makes a
  // shifted or partial copy show.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<u8>(i * 7);
  EXPECT_EQ(operation(SCANNER_OP_DELIVERY_SETTINGS, record.data()), 0u);
  std::vector<u8> kept(SCANNER_DELIVERY_SETTINGS_SIZE);
  scanner_delivery_settings(kept.data());
  EXPECT_EQ(kept, record);
  EXPECT_EQ(operation(SCANNER_OP_DELIVERY_SETTINGS, nullptr), 7010u);

  i32 wait_counter = 3;
  EXPECT_EQ(operation(11002u, u32{1}, &wait_counter, 2u), 0u);
  // The call succeeds and leaves the counter at the 3 it was given.
  EXPECT_EQ(wait_counter, 3);
  // The sizes match the two buffers below, 81 and 4097 elements, so the 7017 is not caused by a
  // lack of room.
  u64 cookie = 0, name_size = 81, path_size = 4097;
  char name[81];
  u16 path[4097];
  u32 flag = 0, kind = 0;
  EXPECT_EQ(operation(11011u, &cookie, name, &name_size, path, &path_size, &flag, &kind), 7017u);
  for (u32 code : {11000u, 11001u, 11003u, 11005u, 11006u, 11009u, 11014u}) {
    EXPECT_EQ(operation(code, kDir, u32{0}, nullptr, nullptr, nullptr, nullptr), 0u) << code;
  }

  // Only a request to deliver the pending samples (1) is counted.
  const u32 triggers = scanner_delivery_triggers();
  EXPECT_EQ(operation(SCANNER_OP_DELIVERY_TRIGGER, u32{1}), 0u);
  EXPECT_EQ(operation(SCANNER_OP_DELIVERY_TRIGGER, u32{0}), 0u);
  EXPECT_EQ(operation(SCANNER_OP_DELIVERY_TRIGGER, u32{2}), 0u);
  EXPECT_EQ(scanner_delivery_triggers(), triggers + 1);
}

}  // namespace
