// Operations that can fail leave the calling thread's last error exactly as
// it was when they succeed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"
#include "platform/qor_socket.h"
#include "platform/qor_time.h"
#include "platform/qor_vasprintf.h"
#include "platform/str.h"

namespace {

// One operation under test. succeeds runs it once and tells whether it worked; it is called once
// per sentinel, so it must be repeatable and release what it acquires.
struct Op {
  const char *name;
  std::function<bool()> succeeds;
};

TEST(LastError, UntouchedBySuccessfulOperations) {
  file_test::TempDir dir;
  file_test::write_file(dir / "f", "data");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);

  const Op ops[] = {
      {"qor_asprintf",
       [] {
         char *out = nullptr;
         // "%s-%d" with "x" and 7 gives "x-7", hence the length 3.
         const bool ok = qor_asprintf(&out, "%s-%d", "x", 7) == 3;
         free(out);
         return ok;
       }},
      {"StrDup",
       [] {
         char *s = StrDup("abc");
         free(s);
         return s != nullptr;
       }},
      {"StrConcatAlloc",
       [] {
         char *s = StrConcatAlloc("ab", "cd");
         free(s);
         return s != nullptr;
       }},
      {"WcsDup",
       [] {
         wchar_t *s = WcsDup(L"abc");
         free(s);
         return s != nullptr;
       }},
      {"qor_gmtime",
       [] {
         qor_tm tm{};
         return qor_gmtime(1700000000, &tm) == 0;
       }},
      {"qor_localtime",
       [] {
         qor_tm tm{};
         return qor_localtime(1700000000, &tm) == 0;
       }},
      {"qor_tm_to_time_utc",
       [] {
         // Midnight on 2 January 1970, with the year counted from 1900 and the month from 0: one
         // day after the epoch, or 86400 seconds.
         qor_tm tm{0, 0, 0, 2, 0, 70, 0, 0, 0};
         i64 t = 0;
         return qor_tm_to_time_utc(&tm, &t) == 0 && t == 86400;
       }},
      {"qor_strftime",
       [] {
         char buf[32];
         return qor_strftime(buf, sizeof buf, "%Y", 1700000000, 1) == 0;
       }},
      {"qor_wcsftime",
       [] {
         wchar_t buf[32];
         return qor_wcsftime(buf, 32, L"%Y", 1700000000, 1) == 0;
       }},
      {"qor_file_open and read",
       [&] {
         // Each run opens the file anew, so the read starts at the first byte again.
         _qor_file_t_ *f =
             qor_file_open((dir / "f").c_str(), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
         if (!f) return false;
         char buf[8];
         // Asks for 8 bytes of a 4-byte file: a short read counts as success and must not touch
         // the last error either.
         const bool ok = qor_file_read(f, buf, sizeof buf) == 4;
         qor_file_close(f);
         return ok;
       }},
      {"qor_socket_send and recv",
       [&] {
         char buf[4];
         // Receiving the two bytes just sent leaves the socket pair empty for the next run.
         return qor_socket_send(sv[0], "ab", 2, 0) == 2 && qor_socket_recv(sv[1], buf, 4, 0) == 2;
       }},
  };

  // Each kind once, so that a reset to any fixed value shows.
  const u64 sentinels[] = {qor_lasterr_pack(QOR_KIND_OWN, QOR_E_CORRUPTED),
                           qor_lasterr_pack(QOR_KIND_ERRNO, EEXIST),
                           qor_lasterr_pack(QOR_KIND_RESULT, 7013)};
  for (const Op &op : ops) {
    for (u64 sentinel : sentinels) {
      // Splits the sentinel as qor_lasterr_pack joined it: kind in the low 32 bits, code in the
      // high.
      qor_lasterr_set(static_cast<int>(sentinel & 0xFFFFFFFF), static_cast<int>(sentinel >> 32));
      // Proves that the sentinel was stored; without this the comparison after the operation would
      // mean nothing.
      ASSERT_EQ(qor_lasterr_get(), sentinel);
      // The operation has to succeed, since a failing one may set the last error.
      EXPECT_TRUE(op.succeeds()) << op.name;
      EXPECT_EQ(qor_lasterr_get(), sentinel) << op.name;
    }
  }
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
