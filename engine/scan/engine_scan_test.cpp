// Scans through our scanner module loaded by the real loader from the
// build's module directory: verdicts, the result record, the detection list
// and the texts, for file streams, no stream and owner-served streams.
#include "engine/scan/engine_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/scan/path_stream.h"
#include "engine/scan/scan_testutil.h"
#include "engine/services/stream_services.h"
#include "platform/buffer.h"
#include "platform/lasterr.h"

namespace {

using scan_test::signature;
using scan_test::signature_code;

// Drives real scans and checks what comes back in the record, the list and the text buffers. The
// fixture adds three buffers to the engine that its base class sets up, and ScanFile sends a file
// through engine_scan_object with all of them attached. Most tests then compare verdicts, where 10
// is a find, 0 is clean and 100 is a scan without data. Scans into one record add up, so a test
// that wants single figures starts from null pointers. Records, lists and parameter blocks are
// freed by the test that received them.
class Scan : public scan_test::ProductEngine {
 protected:
  // Scans the file at path with every output -> engine_scan_object's result.
  int ScanFile(const std::string &path, EngineScanResult **result, EngineDetectionList **list) {
    CStream *stream = nullptr;
    // A failed open is recorded but does not stop the helper, because a fatal assertion cannot be
    // used in a function that returns a value.
    EXPECT_EQ(path_stream_create(path.c_str(), nullptr, 1024, "shown", &stream), 0);
    static const u8 kNone = 0;
    // The null between list and notes_ is the modifications buffer. The three text buffers are
    // shared by all scans of one test and are not cleared in between.
    const int rc = engine_scan_object(scanner_, stream, &kNone, 0, nullptr, result, list, nullptr,
                                      notes_, information_, category_);
    engine_service::StreamDestroy(stream);
    return rc;
  }
  void SetUp() override {
    // The base class comes up first and goes down last, so the buffers live strictly inside its
    // lifetime.
    ProductEngine::SetUp();
    notes_ = BufferNew(64);
    information_ = BufferNew(64);
    category_ = BufferNew(64);
  }
  void TearDown() override {
    BufferFree(notes_);
    BufferFree(information_);
    BufferFree(category_);
    ProductEngine::TearDown();
  }
  // Built from data and length, so embedded and trailing zero bytes stay in the string and can be
  // compared.
  static std::string text(buffer *b) { return std::string(BufferData(b), BufferLength(b)); }

  buffer *notes_ = nullptr;
  buffer *information_ = nullptr;
  buffer *category_ = nullptr;
};

// The one test that checks the complete record for a single find, along with each text of the
// detection and the buffers filled beside it.
TEST_F(Scan, FindsTheStandardTestFileWithEveryOutput) {
  const std::string path = scan_test::write_temp(dir_.path(), "test.com", signature(0) + "\r\n");
  EngineScanResult *result = nullptr;
  EngineDetectionList *list = nullptr;
  ASSERT_EQ(ScanFile(path, &result, &list), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->result, 10u);
  EXPECT_EQ(result->detail, 0u);
  EXPECT_EQ(result->counts[0], 1u);
  EXPECT_EQ(result->counts[1], 1u);
  EXPECT_EQ(result->counts[2], 0u);
  EXPECT_EQ(result->counts[3], 1u);
  EXPECT_EQ(result->state, 1u);
  EXPECT_STREQ(result->engine_text, "1042 (20261201)");

  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->magic, 0x10205u);
  ASSERT_EQ(detection_list_count(list), 1);
  const EngineDetection *d = detection_list_get(list, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->object, path.c_str());
  EXPECT_STREQ(d->threat, "Test.File.Standard");
  EXPECT_STREQ(d->action, "detected");
  EXPECT_STREQ(d->information, "standard antivirus test file");
  EXPECT_STREQ(d->message_id, "");
  EXPECT_EQ(d->code, signature_code(0));
  EXPECT_EQ(detection_list_get(list, 1), nullptr);  // index equal to the count
  // The information text is appended with its terminator, hence the extra zero; the category on
  // the next line comes without one.
  EXPECT_EQ(text(information_), std::string("standard antivirus test file") + '\0');
  EXPECT_EQ(text(category_), "test file");
  EXPECT_EQ(text(notes_), "");
  detection_list_free(list);
  free(result);
}

TEST_F(Scan, CleanFileAndNoStream) {
  const std::string path = scan_test::write_temp(dir_.path(), "clean", std::string(5000, 'q'));
  EngineScanResult *result = nullptr;
  EngineDetectionList *list = nullptr;
  ASSERT_EQ(ScanFile(path, &result, &list), 0);
  EXPECT_EQ(result->result, 0u);
  // A clean scan still creates the list, with a count of 0. A null list would give -1 here.
  EXPECT_EQ(detection_list_count(list), 0);
  EXPECT_EQ(text(information_), "");
  detection_list_free(list);
  free(result);

  result = nullptr;
  static const u8 kNone = 0;
  // Neither a list nor any text buffer is passed, which shows that those outputs are optional.
  ASSERT_EQ(engine_scan_object(scanner_, nullptr, &kNone, 0, nullptr, &result, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
            0);
  // Having no data is reported as 100 in the record while the call itself succeeds, so callers
  // cannot tell it from the return value. It is tallied in counts[2].
  EXPECT_EQ(result->result, 100u);
  EXPECT_EQ(result->counts[2], 1u);
  free(result);

  // A file that cannot be opened is scanned without a stream.
  EngineScanParams *params = engine_scan_params_new();
  result = nullptr;
  ASSERT_EQ(engine_scan_file((dir_.path() + "/missing").c_str(), "missing", scanner_, params,
                             &result, &list),
            0);
  EXPECT_EQ(result->result, 100u);
  detection_list_free(list);
  free(result);
  free(params);
}

TEST_F(Scan, FindsEachOwnSignatureAcrossTheModulesReadBlocks) {
  EngineScanParams *params = engine_scan_params_new();
  // Starts at 1 because the standard test file, index 0, has its own test.
  for (u32 index = 1; index < scan_test::signature_count(); index++) {
    const std::string sig = signature(index);
    const std::string bytes =
        std::string(kScannerReadBlock - sig.size() / 2, '\0') + sig + std::string(100, '\0');
    const std::string path = scan_test::write_temp(dir_.path(), "sig", bytes);
    EngineScanResult *result = nullptr;
    EngineDetectionList *list = nullptr;
    ASSERT_EQ(engine_scan_file(path.c_str(), "sig", scanner_, params, &result, &list), 0);
    EXPECT_EQ(result->result, 10u) << index;
    ASSERT_EQ(detection_list_count(list), 1) << index;
    EXPECT_EQ(detection_list_get(list, 0)->code, signature_code(index));
    detection_list_free(list);
    free(result);
  }
  free(params);
}

TEST_F(Scan, TwoScansIntoOneRecordAddUpAndOverwrite) {
  const std::string infected = scan_test::write_temp(dir_.path(), "a", signature(1));
  const std::string clean = scan_test::write_temp(dir_.path(), "b", "nothing here");
  EngineScanResult *result = nullptr;
  EngineDetectionList *list = nullptr;
  ASSERT_EQ(ScanFile(infected, &result, &list), 0);
  // Puts a marker in the text so that the check below proves the second scan rewrote it, even
  // though both scans yield the same string.
  strcpy(result->engine_text, "old");
  result->flags = 0;
  ASSERT_EQ(ScanFile(clean, &result, &list), 0);
  EXPECT_EQ(result->result, 0u);                   // overwritten
  EXPECT_STREQ(result->engine_text, "1042 (20261201)");
  // One object from each scan makes 2, while counts[1] stays at 1 because the second file is
  // clean.
  EXPECT_EQ(result->counts[0], 2u);                // added
  EXPECT_EQ(result->counts[1], 1u);
  EXPECT_EQ(result->state, 1u);
  EXPECT_EQ(detection_list_count(list), 1);        // the list grows, not replaced
  // The third scan goes into the same record: the verdict returns to 10, counts[1] rises from 1 to
  // 2 and the list gets its second entry.
  ASSERT_EQ(ScanFile(infected, &result, &list), 0);
  EXPECT_EQ(result->result, 10u);
  EXPECT_EQ(result->counts[1], 2u);
  EXPECT_EQ(result->state, 2u);
  EXPECT_EQ(detection_list_count(list), 2);
  detection_list_free(list);
  free(result);
}

// The information and category texts are read along with the record, so a null result leaves them
// empty although the file was detected.
TEST_F(Scan, WithoutAResultRecordStillFillsTheList) {
  const std::string path = scan_test::write_temp(dir_.path(), "x", signature(2));
  EngineDetectionList *list = nullptr;
  ASSERT_EQ(ScanFile(path, nullptr, &list), 0);
  EXPECT_EQ(detection_list_count(list), 1);
  EXPECT_EQ(text(information_), "");
  EXPECT_EQ(text(category_), "");
  detection_list_free(list);
}

// An owner that serves a string through the virtual stream's callbacks.
struct Served {
  std::string data;
  i64 position = 0;
  int opens = 0;
};
int served_open(void *user, const char *, u32) {
  static_cast<Served *>(user)->opens++;
  return 0;
}
// Returns the bytes copied and moves the position on. At or past the end n is 0, which reports the
// end of the data.
int served_read(void *user, i64, void *buffer, u32 length) {
  auto *s = static_cast<Served *>(user);
  const size_t at = static_cast<size_t>(s->position);
  const size_t n = at < s->data.size() ? std::min<size_t>(length, s->data.size() - at) : 0;
  memcpy(buffer, s->data.data() + at, n);
  s->position += static_cast<i64>(n);
  return static_cast<int>(n);
}
i64 served_seek(void *user, i64 offset, int whence) {
  auto *s = static_cast<Served *>(user);
  // Whence 0 sets an absolute position; every other value is taken as relative to the current one.
  s->position = whence == 0 ? offset : s->position + offset;
  return s->position;
}

TEST_F(Scan, ScansDataServedByCallbacksAndNoStreamWhenEmpty) {
  // Callbacks that are not assigned stay null from the value initialisation.
  VirtualStreamCallbacks callbacks{};
  callbacks.size = sizeof callbacks;
  callbacks.open = served_open;
  callbacks.read = served_read;
  callbacks.seek = served_seek;
  Served served;
  served.data = signature(0);
  EngineScanParams *params = engine_scan_params_new();
  EngineScanResult *result = nullptr;
  EngineDetectionList *list = nullptr;
  ASSERT_EQ(engine_scan_callback_stream("served", &callbacks, &served, scanner_, params, &result,
                                        &list),
            0);
  // A lower bound, because the test does not fix how often the stream may be opened.
  EXPECT_GE(served.opens, 1);
  EXPECT_EQ(result->result, 10u);
  ASSERT_EQ(detection_list_count(list), 1);
  EXPECT_EQ(detection_list_get(list, 0)->code, signature_code(0));
  detection_list_free(list);
  free(result);

  ASSERT_EQ(engine_scan_empty_stream(scanner_, params, &result, &list), 0);
  EXPECT_EQ(result->result, 100u);
  detection_list_free(list);
  free(result);
  free(params);
}

TEST(DetectionList, AccessorsCheckTheMagic) {
  EXPECT_EQ(detection_list_count(nullptr), -1);
  EXPECT_EQ(detection_list_get(nullptr, 0), nullptr);
  // A list on the stack with the wrong magic. Its count of 3 must not be believed, and freeing it
  // would be an error, so the calls below have to stop at the magic.
  EngineDetectionList other{0x1234, 3};
  EXPECT_EQ(detection_list_count(&other), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, 10));
  detection_list_free(&other);  // left alone: not ours
  EngineDetectionList empty{kDetectionListMagic, 0};
  EXPECT_EQ(detection_list_get(&empty, 0), nullptr);
  // With a count of 0 both the index equal to the count and a negative one must give null.
  EXPECT_EQ(detection_list_get(&empty, -1), nullptr);
}

}  // namespace
