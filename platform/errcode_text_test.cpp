/*
 * Pins the exact wording of the errno, own number, result and packed error lookups, for listed and
 * unlisted codes. Most tests run a table of codes and expected texts through one lookup; where the
 * system supplies the wording, the expectation comes from strerror or gai_strerror at run time.
 * Another checks that a text outlives the thread that asked for it. The fixed expectations are
 * English, so the translator has to return the English texts here.
 */
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/lasterr.h"

namespace {

struct Text {
  int code;
  const char *text;
};

TEST(ErrnoText, OwnWordingForListedValuesSystemTextForOthers) {
  const Text own[] = {
      {EPERM, "Operation not permitted"}, {ENOMEM, "Cannot allocate memory"},
      {EEXIST, "File exists"},            {ECONNRESET, "Connection reset by peer"},
      {ETIMEDOUT, "Connection timed out"}, {ENOMEDIUM, "No medium found"},
  };
  for (const auto &c : own) EXPECT_STREQ(qor_errno_text(c.code), c.text) << c.code;

  // -EEXIST must not pass for EEXIST: the sign survives the cast to unsigned and back, so the
  // system's text for a negative value is expected.
  for (int e : {0, ECHILD, EPIPE, ENOTSOCK, 200, -1, -EEXIST})
    EXPECT_EQ(std::string(qor_errno_text(static_cast<unsigned>(e))), strerror(e)) << e;
}

// glibc formats unknown values into a per-thread buffer freed with the thread;
// the text handed out must outlive that thread and later calls.
TEST(ErrnoText, UnknownValueTextOutlivesItsThread) {
  const char *text = nullptr;
  std::thread([&] { text = qor_errno_text(static_cast<unsigned>(-77)); }).join();
  // A second unknown value adds an entry, which must neither move nor overwrite the first text.
  qor_errno_text(static_cast<unsigned>(-78));
  EXPECT_STREQ(text, "Unknown error -77");
  // Equal pointers, not just equal texts: the repeated value is answered from the stored entry.
  EXPECT_EQ(qor_errno_text(static_cast<unsigned>(-77)), text);
}

TEST(ErrcodeText, EachKindOfEntry) {
  // Number 16 borrows EAGAIN, which kErrnoTexts does not list, so its expected text is the
  // system's.
  const Text cases[] = {
      {0, "Success"},
      {2, "Cannot allocate memory"},
      {5, "Last error unsupported"},
      {16, strerror(EAGAIN)},
      {20, "File exists"},
      {21, "Stream not ready"},
      {25, "Unknown error"},
      {27, "Connection reset by peer"},
      {28, "Connection closed"},
      {29, "Unknown error"},
      {92, "Unknown error"},
      {93, "Unknown error"},
      {2002, "Error in scanner call"},
      {2003, "Scanner not found"},
      {-1, "Unknown error"},
  };
  for (const auto &c : cases) EXPECT_STREQ(qor_errcode_text(c.code), c.text) << c.code;
}

TEST(ResultText, LiteralsTranslatedErrnoAndUnlisted) {
  // 7023 follows a listed code, 1 is listed as an own number only, and -7013 is a listed code
  // negated; none of them may match a row.
  const Text cases[] = {
      {0, "Success"},
      {5000, "Veltra error"},
      {6002, "No such file or directory"},
      {7010, "Invalid argument"},
      {7013, "Failed"},
      {7022, "Connection timed out"},
      {7023, "Error in scanner call"},
      {9006, "Permission denied"},
      {9008, "Stream not ready"},
      {11501, "File too large"},
      {14007, "Brume cache doesn't exist"},
      {14009, "No space left on device"},
      {14011, "File is corrupted"},
      {16001, "ZAL reload modules exception"},
      {1, "Error in scanner call"},
      {-7013, "Error in scanner call"},
  };
  for (const auto &c : cases) EXPECT_STREQ(qor_result_text(c.code), c.text) << c.code;
}

TEST(ErrorText, DispatchesOnKind) {
  const struct {
    int kind;
    int code;
    const char *text;
  } cases[] = {
      {QOR_KIND_ERRNO, EEXIST, "File exists"},
      {QOR_KIND_GAI, EAI_NONAME, "Host not found"},
      {QOR_KIND_GAI, EAI_NODATA, "Host not found"},
      {QOR_KIND_GAI, EAI_MEMORY, "Cannot allocate memory"},
      {QOR_KIND_GAI, EAI_AGAIN, gai_strerror(EAI_AGAIN)},
      {QOR_KIND_OWN, 28, "Connection closed"},
      {QOR_KIND_RESULT, 7013, "Failed"},
      {7, 0, "Cannot allocate memory"},
      {-1, 5, "Cannot allocate memory"},
  };
  // The EAI codes are negative in glibc, so the resolver cases pass only if packing and unpacking
  // keep the sign.
  for (const auto &c : cases)
    EXPECT_STREQ(qor_error_text(qor_lasterr_pack(c.kind, c.code)), c.text)
        << "kind " << c.kind << " code " << c.code;
}

}  // namespace
