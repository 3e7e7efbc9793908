/*
 * Builds regions of code, read-only and writable data in the running process, then checks their
 * bytes, page permissions and the results of calling them. A region is created or reserved, filled
 * or written by hand, sealed, run and destroyed, and the reuse tests repeat that cycle to see what
 * a second user of the memory gets. Sealing comes after the writes because code pages lose write
 * permission there. Generated code is x86-64, so the parts that run it are compiled only for that
 * processor. The directory choice is tested by starting this same program again.
 */
#include "platform/qor_modmap.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/proc_maps_testutil.h"
#include "platform/qor_file_testutil.h"

namespace {

using maps_test::perms_at;

// Region sizes and offsets are written in this unit, so the first test asserts that the system's
// page size agrees.
constexpr size_t kPage = 4096;

#if defined(__x86_64__)
// mov eax, 42; ret
const unsigned char kReturn42[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
#endif

// Filled by record_log; -1 remains when the hook was not called.
int logged_level = -1;
std::string logged_format;

// Stores the format itself, not the expanded text, so the expectation needs no addresses and the
// variable arguments are left unread.
void record_log(int level, const char *format, ...) {
  logged_level = level;
  logged_format = format;
}

TEST(QorModmap, SizesMustBeWholePages) {
  ASSERT_EQ(static_cast<size_t>(sysconf(_SC_PAGESIZE)), kPage);
  qor_modmap *map = qor_modmap_create(4096, 8192, 4096);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->total_size, 16384u);
  EXPECT_EQ(map->code_size, 4096u);
  EXPECT_EQ(map->rodata_size, 8192u);
  EXPECT_EQ(qor_modmap_base(map), map->base);
  EXPECT_EQ(perms_at(map->base), "rw-p");
  // Writing up to total_size touches all four pages; one that was not mapped writable would fault
  // here.
  memset(map->base, 0xCC, map->total_size);
  qor_modmap_destroy(map);
  qor_modmap_destroy(nullptr);

  // One byte over a page and one byte in all. The last error is cleared each time so that EINVAL
  // must come from this call.
  for (size_t bad : {size_t{4097}, size_t{1}}) {
    qor_lasterr_set(0, 0);
    EXPECT_EQ(qor_modmap_create(bad, 0, 0), nullptr);
    EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));
  }
  EXPECT_EQ(qor_modmap_create(0, kPage, kPage + 1), nullptr);
  // Each size is a whole number of pages, but the sum wraps: SIZE_MAX - 4095 is 2^64 - 4096 with a
  // 64-bit size_t, and one more page makes 0. Only an overflow check can refuse it.
  EXPECT_EQ(qor_modmap_create(SIZE_MAX - kPage + 1, kPage, 0), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));
}

TEST(QorModmap, ReportsThroughTheLogHook) {
  qor_log = record_log;
  qor_modmap *map = qor_modmap_create(kPage, 0, 0);
  // Cleared before the assertions, since a failed ASSERT leaves the test early and would keep the
  // hook installed for later tests.
  qor_log = nullptr;
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(logged_level, 2);
  EXPECT_EQ(logged_format, "%s(0x%zx, 0x%zx, 0x%zx) = %p");
  qor_modmap_destroy(map);
}

TEST(QorModmap, SealingMakesCodeExecutableAndReadOnlyDataReadOnly) {
  qor_modmap *map = qor_modmap_create(kPage, kPage, kPage);
  ASSERT_NE(map, nullptr);
  auto *base = static_cast<unsigned char *>(map->base);
#if defined(__x86_64__)
  // All contents go in before qor_modmap_protect: afterwards the first two pages refuse writes.
  // Code starts at offset 0, read-only data at one page, writable data at two.
  memcpy(base, kReturn42, sizeof kReturn42);
#endif
  strcpy(reinterpret_cast<char *>(base + kPage), "read-only text");
  ASSERT_EQ(qor_modmap_protect(map), 0) << qor_lasterr_text();
  EXPECT_EQ(perms_at(base), "r-xp");
  EXPECT_EQ(perms_at(base + kPage), "r--p");
  EXPECT_EQ(perms_at(base + 2 * kPage), "rw-p");
  EXPECT_STREQ(reinterpret_cast<char *>(base + kPage), "read-only text");
  // Would fault if sealing had also covered the data part.
  base[2 * kPage] = 1;
#if defined(__x86_64__)
  auto code = reinterpret_cast<int (*)()>(base);
  EXPECT_EQ(code(), 42);
#endif
  qor_modmap_destroy(map);

  // Without code or read-only data only those steps are left out.
  map = qor_modmap_create(0, 0, kPage);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(qor_modmap_protect(map), 0);
  EXPECT_EQ(perms_at(map->base), "rw-p");
  qor_modmap_destroy(map);
}

TEST(QorModmap, FillingPutsTheImageInPlaceAndSeals) {
  struct Case {
    size_t code, rodata, data, len;
  };
  // Image ending in the code part, in the read-only part, in the data part;
  // no code; nothing but data.
  const Case cases[] = {{kPage, kPage, kPage, 100},
                        {kPage, 2 * kPage, kPage, kPage + 10},
                        {2 * kPage, kPage, 2 * kPage, 3 * kPage + 7},
                        {0, kPage, kPage, kPage + 1},
                        {0, 0, kPage, 5}};
  for (const Case &c : cases) {
    qor_modmap *map = qor_modmap_create(c.code, c.rodata, c.data);
    ASSERT_NE(map, nullptr);
    std::string image(c.len, '\0');
    // Values run from 1 to 251 and repeat, never 0, so they differ from the zero fill expected
    // behind the image. As 251 does not divide 4096, contents shifted by a page show too: offset
    // 4096 holds 81, not 1.
    for (size_t i = 0; i < c.len; ++i) image[i] = static_cast<char>(1 + i % 251);
#if defined(__x86_64__)
    if (c.code) memcpy(&image[0], kReturn42, sizeof kReturn42);
#endif
    ASSERT_EQ(qor_modmap_fill(map, image.data(), image.size()), 0) << qor_lasterr_text();
    auto *base = static_cast<char *>(map->base);
    EXPECT_EQ(std::string(base, c.len), image) << c.len;
    // The rest of the region must read as zero. In the second case the region has 16384 bytes and
    // the image 4106, which leaves 12278.
    EXPECT_EQ(std::string(base + c.len, map->total_size - c.len),
              std::string(map->total_size - c.len, '\0'))
        << c.len;
    if (c.code) {
      EXPECT_EQ(perms_at(base), "r-xp");
    }
    if (c.rodata) {
      EXPECT_EQ(perms_at(base + c.code), "r--p");
    }
    // Each case has a data part, so this address lies inside the region even when code and
    // read-only data are both absent.
    EXPECT_EQ(perms_at(base + c.code + c.rodata), "rw-p");
#if defined(__x86_64__)
    if (c.code) {
      EXPECT_EQ(reinterpret_cast<int (*)()>(base)(), 42);
    }
#endif
    qor_modmap_destroy(map);
  }

  qor_modmap *map = qor_modmap_create(kPage, 0, 0);
  ASSERT_NE(map, nullptr);
  qor_lasterr_set(0, 0);
  // One byte more than the region's single page.
  const std::string too_long(kPage + 1, 'x');
  EXPECT_EQ(qor_modmap_fill(map, too_long.data(), too_long.size()), -1);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_ERRNO, EINVAL));
  qor_modmap_destroy(map);
}

#if defined(__x86_64__)
// A len-byte image whose code returns value, filled with 0x5A after it.
std::string returning(unsigned char value, size_t len) {
  std::string image(len, '\x5A');
  // value is the low byte of the 32-bit operand, so the code returns 0 to 255. len must be at
  // least 6 to hold these bytes.
  const unsigned char code[] = {0xB8, value, 0x00, 0x00, 0x00, 0xC3};
  memcpy(&image[0], code, sizeof code);
  return image;
}

// Needs a filled region with a code part, whose entry point is its first byte.
int run(const qor_modmap *map) { return reinterpret_cast<int (*)()>(map->base)(); }

TEST(QorModmap, AReusedRegionShowsOnlyTheNewImage) {
  qor_modmap *map = qor_modmap_reserve(2 * kPage, kPage, 2 * kPage);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(qor_modmap_fill(map, returning(1, map->total_size).data(), map->total_size), 0);
  EXPECT_EQ(run(map), 1);
  void *first_base = map->base;
  // Three pages in, behind two of code and one of read-only data, the data part is still writable.
  // Dirtying it leaves bytes that neither image contains.
  memset(static_cast<char *>(map->base) + 3 * kPage, 0xEE, 2 * kPage);
  qor_modmap_destroy(map);

  map = qor_modmap_reserve(2 * kPage, kPage, 2 * kPage);
  ASSERT_NE(map, nullptr);
  // Only a reused region can show the old bytes.
  EXPECT_EQ(map->base, first_base);
  const std::string image = returning(2, 100);
  ASSERT_EQ(qor_modmap_fill(map, image.data(), image.size()), 0) << qor_lasterr_text();
  auto *base = static_cast<char *>(map->base);
  EXPECT_EQ(std::string(base, image.size()), image);
  // Of 20480 bytes the new image covers 100; the other 20380 held 0x5A or 0xEE before and must now
  // be zero.
  EXPECT_EQ(std::string(base + image.size(), map->total_size - image.size()),
            std::string(map->total_size - image.size(), '\0'));
  EXPECT_EQ(perms_at(base), "r-xp");
  EXPECT_EQ(perms_at(base + 2 * kPage), "r--p");
  EXPECT_EQ(perms_at(base + 3 * kPage), "rw-p");
  EXPECT_EQ(run(map), 2);
  qor_modmap_destroy(map);
}

TEST(QorModmap, ARegionAChildMayRunIsNeverRewritten) {
  qor_modmap *map = qor_modmap_reserve(kPage, 0, kPage);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(qor_modmap_fill(map, returning(1, 16).data(), 16), 0);
  // The pipe holds the child back until the parent has destroyed the region and filled another
  // one.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char byte;
    // The child still has the first mapping, so it should return 1; 99 means that the pipe gave no
    // byte. _exit keeps the child out of the remaining tests.
    _exit(read(go[0], &byte, 1) == 1 ? run(map) : 99);
  }
  ASSERT_GT(pid, 0);
  qor_modmap_destroy(map);
  map = qor_modmap_reserve(kPage, 0, kPage);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(qor_modmap_fill(map, returning(2, 16).data(), 16), 0);
  EXPECT_EQ(run(map), 2);
  // Sent only now, with the second image in place, so that a rewrite of shared pages would be
  // visible to the child.
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the child's code changed under it";
  qor_modmap_destroy(map);
}

TEST(QorModmap, ARegionWithADebuggersPageIsNotReused) {
  qor_modmap *map = qor_modmap_reserve(kPage, 0, kPage);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(qor_modmap_fill(map, returning(1, 16).data(), 16), 0);
  EXPECT_EQ(run(map), 1);
  // A write as ptrace makes it: the page becomes a private copy.
  int mem = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
  // Equal to the image's first byte, so the contents stay the same and only the state of the page
  // changes.
  const unsigned char same = 0xB8;
  const bool written =
      mem >= 0 && pwrite(mem, &same, 1, static_cast<off_t>(reinterpret_cast<uintptr_t>(map->base))) == 1;
  if (mem >= 0) close(mem);
  // Destroyed before the possible skip, which leaves the test at once.
  qor_modmap_destroy(map);
  if (!written) GTEST_SKIP() << "no writes through /proc/self/mem here";
  map = qor_modmap_reserve(kPage, 0, kPage);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(qor_modmap_fill(map, returning(2, 16).data(), 16), 0);
  // A private copy no longer follows what lies behind the mapping, so a reused region could still
  // run the old code and return 1.
  EXPECT_EQ(run(map), 2);
  qor_modmap_destroy(map);
}
#endif

// The directory is chosen once per process, so each choice is checked in a
// fresh copy of this program: started with QOR_MODMAP_EXPECT set, it checks
// the choice before any test runs and exits 0 when it was the expected one.
const bool kChoiceChild = [] {
  // Unset in a normal run: the initializer then returns false and the tests go ahead.
  const char *expected = getenv("QOR_MODMAP_EXPECT");
  if (!expected) return false;
  const char *preferred = getenv("QOR_MODMAP_PREFERRED");
  const char *dir = qor_modmap_dir(preferred && *preferred ? preferred : nullptr);
  if (!dir)
    _exit(strcmp(expected, "none") == 0 && qor_lasterr_code() == QOR_E_NO_MODMAP_DIR ? 0 : 1);
  // Exit code 1 means a wrong directory, 2 a choice that changed. The second check compares
  // pointers, so the later call must return the very same string.
  if (strcmp(dir, expected) != 0) _exit(1);
  // Decided once: a later preference changes nothing.
  _exit(qor_modmap_dir("/nonexistent") == dir ? 0 : 2);
}();

// Gives the child's exit code, 127 when the program could not be started, or -1 when forking or
// waiting failed or a signal ended the child.
int choice_in_child(const char *modmapdir, const char *preferred, const std::string &expected) {
  pid_t pid = fork();
  if (pid == 0) {
    // The environment is changed after the fork, so the parent's own stays as it was for the next
    // case.
    if (modmapdir)
      setenv("MODMAPDIR", modmapdir, 1);
    else
      unsetenv("MODMAPDIR");
    setenv("QOR_MODMAP_PREFERRED", preferred ? preferred : "", 1);
    setenv("QOR_MODMAP_EXPECT", expected.c_str(), 1);
    execl("/proc/self/exe", "qor_modmap_child", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(QorModmap, DirectoryChoiceOrder) {
  file_test::TempDir first, second;
  // MODMAPDIR wins over the caller's preference, the preference is used when MODMAPDIR names no
  // existing directory, and /tmp is the last resort.
  EXPECT_EQ(choice_in_child(first.path().c_str(), second.path().c_str(), first.path()), 0);
  EXPECT_EQ(choice_in_child("/nonexistent/dir", second.path().c_str(), second.path()), 0);
  EXPECT_EQ(choice_in_child(nullptr, nullptr, "/tmp"), 0);
  EXPECT_EQ(choice_in_child("", "/nonexistent", "/tmp"), 0);
}

TEST(QorExecAlloc, PageRoundedWithTheLengthInAHeader) {
  void *block = qor_exec_alloc(100, 1);
  ASSERT_NE(block, nullptr);
  // The header takes the 32 bytes before the block, and its first 8 hold the rounded length: 100 +
  // 32 = 132 becomes 4096.
  auto *start = static_cast<unsigned char *>(block) - 32;
  EXPECT_EQ(*reinterpret_cast<u64 *>(start), kPage);
  EXPECT_EQ(perms_at(start), "rwxp");
#if defined(__x86_64__)
  memcpy(block, kReturn42, sizeof kReturn42);
  EXPECT_EQ(reinterpret_cast<int (*)()>(block)(), 42);
#endif
  qor_exec_free(block);

  // 4065 bytes and the header make 4097, one more than a page, so two pages are taken. The second
  // argument 0 leaves out execute permission.
  block = qor_exec_alloc(kPage - 32 + 1, 0);
  ASSERT_NE(block, nullptr);
  start = static_cast<unsigned char *>(block) - 32;
  EXPECT_EQ(*reinterpret_cast<u64 *>(start), 2 * kPage);
  EXPECT_EQ(perms_at(start), "rw-p");
  qor_exec_free(block);
  qor_exec_free(nullptr);
}

TEST(QorWriteAll, WritesEverythingOrReportsTheFailure) {
  file_test::TempDir dir;
  std::string path = dir / "out";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(1 << 20, 'z');
  EXPECT_EQ(qor_write_all(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  EXPECT_EQ(file_test::read_file(path), data);
  // A bad descriptor fails only when there is something to write; length 0 succeeds even on -1.
  EXPECT_EQ(qor_write_all(-1, "x", 1), -1);
  EXPECT_EQ(qor_write_all(-1, "x", 0), 0);
}

}  // namespace
