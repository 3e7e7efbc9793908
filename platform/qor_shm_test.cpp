/*
 * Follows segments through their whole life: creation, attachment by id text from another process
 * or read-only, and removal after the last detach. The kernel's own tables and the process's
 * memory map serve as witnesses, so the tests do not rely on the return values alone. Failing
 * calls are checked for the error they set, and a creation that fails after making its segment
 * must leave none behind.
 */
#include "platform/qor_shm.h"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/lasterr.h"
#include "platform/proc_maps_testutil.h"

namespace {

bool segment_exists(int id) {
  shmid_ds info;
  return shmctl(id, IPC_STAT, &info) == 0;
}

// Whether this process created a segment of that size that still exists.
bool own_segment_of_size(size_t size) {
  shm_info usage{};
  // SHM_INFO returns the highest used index of the kernel's table, and SHM_STAT takes such an
  // index, not an id. Unused slots fail and are passed over; if the first call fails with -1 the
  // loop does not run.
  int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds *>(&usage));
  for (int index = 0; index <= highest; ++index) {
    shmid_ds info{};
    if (shmctl(index, SHM_STAT, &info) >= 0 && info.shm_cpid == getpid() && info.shm_segsz == size)
      return true;
  }
  return false;
}

void expect_own_error(unsigned code) {
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, static_cast<int>(code)));
}

TEST(QorShm, CreatedSegmentReachesAnotherProcessAndGoesAfterTheLastDetach) {
  char id_text[16];
  void *mem = nullptr;
  qor_shm *owner = qor_shm_create("unused", id_text, sizeof id_text, 4096, &mem, 0);
  ASSERT_NE(owner, nullptr);
  int id = owner->id;
  EXPECT_EQ(std::to_string(id), id_text);
  strcpy(static_cast<char *>(mem), "from the creator");

  // The pipes fix the order: the child attaches, writes and reports, the parent closes its handle
  // while the child is still attached, and only then lets the child detach.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Attach by the id text, answer, and detach only when told to.
    void *seen = nullptr;
    qor_shm *peer = qor_shm_open(id_text, 3, &seen);
    // The child reports through its exit status, since a failed expectation there would not reach
    // the parent's test result.
    if (!peer || peer->id != -1 || strcmp(static_cast<char *>(seen), "from the creator") != 0)
      _exit(1);
    strcpy(static_cast<char *>(seen), "from the peer");
    char go;
    if (write(to_parent[1], "x", 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(2);
    _exit(qor_shm_close(peer) == 0 ? 0 : 3);
  }
  char ready;
  ASSERT_EQ(read(to_parent[0], &ready, 1), 1);
  EXPECT_STREQ(static_cast<char *>(mem), "from the peer");

  ASSERT_EQ(qor_shm_close(owner), 0);
  // Linux still answers for a segment marked for removal until its last attachment goes.
  EXPECT_TRUE(segment_exists(id)) << "removed while the peer is still attached";
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // waitpid has returned, so the child's detach is complete.
  EXPECT_FALSE(segment_exists(id));
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST(QorShm, ReadOnlyOpenMapsWithoutWriteAccess) {
  char id_text[16];
  void *mem = nullptr;
  qor_shm *owner = qor_shm_create(nullptr, id_text, sizeof id_text, 12347, &mem, 0);
  ASSERT_NE(owner, nullptr);
  // The kernel keeps the requested size without rounding it to pages, so an unusual number
  // identifies this segment.
  EXPECT_TRUE(own_segment_of_size(12347));
  EXPECT_EQ(maps_test::perms_at(mem), "rw-s");
  void *view = nullptr;
  qor_shm *reader = qor_shm_open(id_text, 1, &view);
  ASSERT_NE(reader, nullptr);
  // The final s means a shared mapping; the missing w shows that access 1 led to a read-only
  // attachment.
  EXPECT_EQ(maps_test::perms_at(view), "r--s");
  EXPECT_EQ(qor_shm_close(reader), 0);
  EXPECT_EQ(qor_shm_close(owner), 0);
  EXPECT_FALSE(own_segment_of_size(12347));
}

TEST(QorShm, RefusesBadArgumentsWithoutLeavingSegments) {
  char id_text[16];
  void *mem = nullptr;
  struct Case {
    char *id_out;
    void **address;
    u32 flags;
  } bad_creates[] = {{nullptr, &mem, 0}, {id_text, nullptr, 0}, {id_text, &mem, 1}};
  for (const Case &c : bad_creates) {
    // Resetting the error keeps one case from passing on the code left by the case before.
    qor_lasterr_set(0, 0);
    EXPECT_EQ(qor_shm_create(nullptr, c.id_out, 16, 64, c.address, c.flags), nullptr);
    expect_own_error(QOR_E_INVALID_ARG);
  }

  // An id that does not fit its buffer removes the new segment again.
  const size_t kOddSize = 12345;
  // One byte holds only the terminator, and an id needs at least one digit, so the call fails
  // after the segment exists.
  char tiny[1];
  EXPECT_EQ(qor_shm_create(nullptr, tiny, sizeof tiny, kOddSize, &mem, 0), nullptr);
  expect_own_error(QOR_E_BUFFER_TOO_SMALL);
  EXPECT_FALSE(own_segment_of_size(kOddSize));

  // Among these are a trailing letter, a sign and a number above INT_MAX, each refused by
  // parse_id.
  for (const char *text : {"", "12x", "-1", "99999999999"}) {
    qor_lasterr_set(0, 0);
    EXPECT_EQ(qor_shm_open(text, 3, &mem), nullptr) << text;
    expect_own_error(QOR_E_INVALID_ARG);
  }
  // The id is well formed, but access 0 is refused before shmat, so a real segment 1 would not be
  // touched.
  EXPECT_EQ(qor_shm_open("1", 0, &mem), nullptr);
  expect_own_error(QOR_E_INVALID_ARG);
  EXPECT_EQ(qor_shm_open("1", 3, nullptr), nullptr);
  expect_own_error(QOR_E_INVALID_ARG);
  EXPECT_EQ(qor_shm_close(nullptr), -1);
  expect_own_error(QOR_E_INVALID_ARG);
}

TEST(QorShm, OpeningAMissingSegmentGivesTheSystemError) {
  char id_text[16];
  void *mem = nullptr;
  qor_shm *owner = qor_shm_create(nullptr, id_text, sizeof id_text, 64, &mem, 0);
  ASSERT_NE(owner, nullptr);
  ASSERT_EQ(qor_shm_close(owner), 0);
  void *view = nullptr;
  // The text still parses, so the failure comes from shmat and carries an errno kind. The output
  // pointer is set only on success and stays null.
  EXPECT_EQ(qor_shm_open(id_text, 3, &view), nullptr);
  EXPECT_EQ(qor_lasterr_kind_of(qor_lasterr_get()), QOR_KIND_ERRNO);
  EXPECT_EQ(view, nullptr);
}

}  // namespace
