// File services over real files in a temporary directory: mapped errors,
// listings, directories, temporary names and file ages.
#include "engine/services/file_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/services/service_result.h"
#include "engine/services/service_test_util.h"
#include "platform/lasterr.h"
#include "platform/qor_file_testutil.h"

namespace {

using service_test::call;
using service_test::narrow;
using service_test::text;
using service_test::utf16;

TEST(FileServices, OpenFailuresAreMappedAndLongNamesRefused) {
  file_test::TempDir dir;
  file_test::write_file(dir / "plain", "");
  struct Case {
    std::string path;
    u32 disposition;
    u32 expected;
  };
  // Three ways to fail: no such file, a plain file used as a folder, and a name of over 4100 bytes
  // that doesn't fit the 4096-byte conversion buffer. The last is refused before the file layer is
  // asked, hence SVC_INVALID_ARG and not a mapped error.
  const Case cases[] = {
      {dir / "missing", QOR_OPEN_EXISTING,
       static_cast<u32>(qor_errcode_to_result(QOR_E_NOT_FOUND))},
      {dir / "plain/file", QOR_CREATE_ALWAYS,
       static_cast<u32>(qor_errcode_to_result(qor_errno_to_code(ENOTDIR)))},
      {dir.path() + "/" + std::string(4100, 'n'), QOR_CREATE_ALWAYS, SVC_INVALID_ARG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    const std::u16string name = utf16(c.path);
    // A marker that is compared but not dereferenced. It must survive the call, as FileOpen writes
    // its output on success alone; a null start value would not show a service that clears it.
    _qor_file_t_ *file = reinterpret_cast<_qor_file_t_ *>(0x1234);
    EXPECT_EQ(call(3, text(name), nullptr, QOR_ACCESS_READ_WRITE, c.disposition, 0, &file),
              c.expected);
    EXPECT_EQ(file, reinterpret_cast<_qor_file_t_ *>(0x1234));
  }
  const std::u16string missing = utf16(dir / "missing");
  EXPECT_EQ(call(9, text(missing), nullptr), static_cast<u32>(qor_errcode_to_result(QOR_E_NOT_FOUND)));
  const std::u16string target = utf16(dir / "target");
  EXPECT_NE(call(17, text(missing), nullptr, text(target), 0, 0), SVC_OK);
}

TEST(FileServices, FilesAreWrittenInspectedRenamedAndDeleted) {
  file_test::TempDir dir;
  const std::u16string name = utf16(dir / "f");
  _qor_file_t_ *file = nullptr;
  ASSERT_EQ(call(3, text(name), nullptr, QOR_ACCESS_READ_WRITE, QOR_CREATE_NEW, 0, &file), SVC_OK);
  // Offset -1 is ~u64{0}, which makes FileWrite skip the seek and write at the current position.
  // The null done pointer means the count isn't wanted.
  EXPECT_EQ(call(5, file, "0123456789", 10, -1, nullptr), SVC_OK);
  u64 pos = 0;
  // Whence 2 counts from the end, so -3 in a file of 10 bytes lands on 7.
  EXPECT_EQ(call(6, file, -3, 2, &pos), SVC_OK);
  EXPECT_EQ(pos, 7u);
  // Cuts the file to 4 bytes, below the current position 7; the size and the content "0123" are
  // checked against this.
  EXPECT_EQ(call(22, file, 4), SVC_OK);
  EXPECT_EQ(call(19, file), SVC_OK);
  u64 mtime = 0;
  i64 size = 0;
  u32 type = 0;
  EXPECT_EQ(call(18, file, &mtime, &size, &type), SVC_OK);
  EXPECT_EQ(size, 4);
  EXPECT_TRUE(type & QOR_FILE_REGULAR);
  EXPECT_EQ(call(7, file), SVC_OK);
  EXPECT_EQ(file_test::read_file(dir / "f"), "0123");

  const std::u16string moved = utf16(dir / "g");
  EXPECT_EQ(call(17, text(name), nullptr, text(moved), 0, 0), SVC_OK);
  EXPECT_EQ(file_test::read_file(dir / "g"), "0123");
  EXPECT_EQ(call(9, text(moved), nullptr), SVC_OK);
  EXPECT_FALSE(file_test::exists(dir / "g"));
}

TEST(FileServices, ListingsAdvanceWithOrWithoutANamePointer) {
  file_test::TempDir dir;
  // Each file holds its own name, so a.txt has 5 bytes, the size expected below. d.log is there to
  // be left out by the pattern.
  for (const char *n : {"a.txt", "b.txt", "c.txt", "d.log"}) file_test::write_file(dir / n, n);
  const std::u16string pattern = utf16(dir / "*.txt");
  ServiceListing *listing = nullptr;
  ASSERT_EQ(call(10, text(pattern), 0, &listing), SVC_OK);
  u16 *name = nullptr;
  qor_file_info info{};
  EXPECT_EQ(call(11, listing, &name, &info), SVC_OK);
  EXPECT_EQ(narrow(name), "a.txt");
  EXPECT_EQ(info.size, 5);
  // Without a name pointer GlobRead still moves on: this call uses up b.txt, and the next one
  // gives c.txt. The name from the first read stays allocated until a later read with a name
  // pointer or GlobClose frees it.
  EXPECT_EQ(call(11, listing, nullptr, nullptr), SVC_OK);
  EXPECT_EQ(call(11, listing, &name, nullptr), SVC_OK);
  EXPECT_EQ(narrow(name), "c.txt");
  // The end of the listing has the same code as a failed read, so a caller can't tell the two
  // apart.
  EXPECT_EQ(call(11, listing, &name, nullptr), SVC_FAILED);
  EXPECT_EQ(call(12, listing), SVC_OK);

  const std::u16string nothing = utf16(dir / "*.none");
  listing = nullptr;
  // A pattern without a match fails at opening and leaves listing null, so there is no handle to
  // close.
  EXPECT_EQ(call(10, text(nothing), 0, &listing), SVC_FAILED);
  EXPECT_EQ(listing, nullptr);
  EXPECT_EQ(call(10, nullptr, 0, &listing), SVC_INVALID_ARG);
}

TEST(FileServices, DirectoriesAreCreatedWithParentsAndRemoved) {
  file_test::TempDir dir;
  const std::u16string deep = utf16(dir / "x/y/z");
  // Neither x nor x/y exists yet; DirCreate tells its path check that folders may still have to be
  // made.
  EXPECT_EQ(call(300, text(deep)), SVC_OK);
  EXPECT_TRUE(file_test::exists(dir / "x/y/z"));
  EXPECT_EQ(call(301, text(deep)), SVC_OK);
  EXPECT_FALSE(file_test::exists(dir / "x/y/z"));
  EXPECT_EQ(call(301, text(deep)), SVC_FAILED);
  EXPECT_EQ(call(300, nullptr), SVC_INVALID_ARG);
}

// A created path needs a buffer two units longer than itself.
TEST(FileServices, TemporaryNamesNeedTwoSpareUnits) {
  file_test::TempDir dir;
  const char *old_tmpdir = getenv("TMPDIR");
  // A copy, because setenv may invalidate the text getenv pointed to. After this old_tmpdir serves
  // just to tell an unset variable from an empty one.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  // Takes effect in the running process because engine_temp_dir asks for the temporary folder at
  // each call and drops a remembered folder that doesn't start with it.
  setenv("TMPDIR", dir.path().c_str(), 1);
  // The engine's temporary folder is this user's alone, inside TMPDIR.
  const std::string engine_tmp = dir / ("trov-engine-" + std::to_string(geteuid()));
  const size_t tmp_length = engine_tmp.size();
  std::vector<u16> out(tmp_length + 8, 0);
  // With a path of 40 characters, 41 units hold it and its terminator, yet 40 written + 1 equals
  // 41 and counts as too small. At 40 units the path is cut to 39, and 39 + 1 equals 40 again. At
  // 42 the sum falls short of the size, so the answer is SVC_OK.
  EXPECT_EQ(call(2028, out.data(), tmp_length + 1), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(call(2028, out.data(), tmp_length), SVC_BUFFER_TOO_SMALL);
  EXPECT_EQ(call(2028, out.data(), tmp_length + 2), SVC_OK);
  EXPECT_EQ(narrow(out.data()), engine_tmp);
  struct stat st;
  // lstat doesn't follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(lstat(engine_tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A temporary name without a folder is made there.
  const std::u16string none;
  out.assign(tmp_length + 32, 0);
  EXPECT_EQ(call(2039, text(utf16("mod")), out.data(), out.size(), text(none)), SVC_OK);
  EXPECT_EQ(narrow(out.data()).rfind(engine_tmp + "/mod.", 0), 0u);
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }

  // "<dir>/<name>.XXXXXX"
  const size_t length = dir.path().size();
  const std::u16string prefix = utf16("mod");
  const std::u16string where = utf16(dir.path());
  // A slash, the three letters of "mod", then a dot and six random characters. For a folder path
  // of 20 characters that makes 31, so 32 units are refused and 33 accepted.
  const size_t created = length + 1 + 3 + 7;
  out.assign(created + 8, 0);
  EXPECT_EQ(call(2039, text(prefix), out.data(), created + 1, text(where)), SVC_BUFFER_TOO_SMALL);
  out.assign(created + 8, 0);
  EXPECT_EQ(call(2039, text(prefix), out.data(), created + 2, text(where)), SVC_OK);
  const std::string path = narrow(out.data());
  EXPECT_EQ(path.size(), created);
  EXPECT_EQ(path.rfind(dir / "mod.", 0), 0u);
  // The service closes the descriptor but leaves the empty file, which keeps the name taken for
  // the caller.
  EXPECT_TRUE(file_test::exists(path));
  EXPECT_EQ(call(2039, text(prefix), out.data(), 0, text(where)), SVC_INVALID_ARG);

  _qor_file_t_ *file = nullptr;
  out.assign(created + 8, 0);
  // Service 23 hands back the open file as well, so the test writes through that handle and then
  // reads by the returned path to show that both mean the same file.
  ASSERT_EQ(call(23, text(prefix), out.data(), out.size(), text(where), &file), SVC_OK);
  EXPECT_EQ(call(5, file, "tmp", 3, -1, nullptr), SVC_OK);
  EXPECT_EQ(call(7, file), SVC_OK);
  EXPECT_EQ(file_test::read_file(narrow(out.data())), "tmp");
}

// Names in a folder another user may write, or reached through one, are
// refused before anything is opened, made, renamed or removed there.
TEST(FileServices, NamesInAFolderOthersMayWriteAreRefused) {
  file_test::TempDir dir;
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // chmod sets the mode exactly; the one given to mkdir is reduced by the umask.
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  file_test::write_file(shared + "/planted", "x");
  // The link itself lies in the private folder, so a check of the name's own folder alone would
  // accept it.
  ASSERT_EQ(symlink(shared.c_str(), (dir / "via").c_str()), 0);
  const std::u16string planted = utf16(shared + "/planted");
  const std::u16string via = utf16(dir / "via/planted");
  const std::u16string own = utf16(dir / "own");
  _qor_file_t_ *file = nullptr;
  for (const std::u16string &name : {planted, via}) {
    SCOPED_TRACE(narrow(text(name)));
    EXPECT_NE(call(3, text(name), nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING, 0, &file), SVC_OK);
    EXPECT_NE(call(9, text(name), nullptr), SVC_OK);
    // The refused source must not turn up as own, which is checked at the end along with the
    // unchanged content of planted.
    EXPECT_NE(call(17, text(name), nullptr, text(own), 0, 0), SVC_OK);
    EXPECT_NE(call(17, text(own), nullptr, text(name), 0, 0), SVC_OK);
  }
  EXPECT_EQ(call(300, text(utf16(shared + "/made"))), SVC_FAILED);
  std::vector<u16> out(dir.path().size() + 64, 0);
  EXPECT_EQ(call(2039, text(utf16("mod")), out.data(), out.size(), text(utf16(shared))),
            SVC_FAILED);
  EXPECT_EQ(file_test::read_file(shared + "/planted"), "x");
  EXPECT_FALSE(file_test::exists(dir / "own"));
  EXPECT_FALSE(file_test::exists(shared + "/made"));
}

TEST(FileServices, FreeSpaceAndFileAge) {
  file_test::TempDir dir;
  const std::u16string where = utf16(dir.path());
  u64 bytes = 0;
  EXPECT_EQ(call(2308, text(where), &bytes), SVC_OK);
  EXPECT_GT(bytes, 0u);
  // A null path passes the conversion here and becomes -1 available, hence SVC_FAILED, where the
  // age service answers SVC_INVALID_ARG for null.
  EXPECT_EQ(call(2308, nullptr, &bytes), SVC_FAILED);

  file_test::write_file(dir / "old", "x");
  const std::u16string old_name = utf16(dir / "old");
  // Starts at the largest value, so an age that was not written fails the limit below.
  u64 age = ~u64{0};
  EXPECT_EQ(call(2309, text(old_name), &age), SVC_OK);
  // Ages are in units of 100 nanoseconds, 10,000,000 to a second, so the limit is one hour.
  EXPECT_LT(age, u64{3600} * 10000000);
  const std::u16string missing = utf16(dir / "missing");
  EXPECT_EQ(call(2309, text(missing), &age), SVC_FAILED);
  // The age service's names are limited to 1024 bytes.
  const std::u16string long_name = utf16(dir.path() + "/" + std::string(1100, 'a'));
  // 1100 letters would fit the 4096 bytes of the other services. The code also shows that the name
  // was refused before a lookup, since a missing file gives SVC_FAILED.
  EXPECT_EQ(call(2309, text(long_name), &age), SVC_INVALID_ARG);
}

TEST(FileServices, DiskEnumeratorCannotBeWalked) {
  // DiskEnumNext takes no arguments and has one fixed answer, so the nulls play no part here,
  // unlike in the calls below.
  EXPECT_EQ(call(501, nullptr, nullptr), SVC_FAILED);
  EXPECT_EQ(call(500, nullptr), SVC_INVALID_ARG);
  EXPECT_EQ(call(503, nullptr, 1, 0, 0, 1, nullptr), SVC_INVALID_ARG);
  EXPECT_EQ(call(504, nullptr, 1, 0, nullptr, nullptr, nullptr), SVC_INVALID_ARG);
}

}  // namespace
