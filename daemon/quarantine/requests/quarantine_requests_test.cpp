// The clients' quarantine requests over a real connection and our signed
// scanner module's store: the listing body, adding and restoring through
// passed descriptors, the order of the action bits, the refusals of a
// client without privileges, CHADD and the figure of request 44.
#include "daemon/quarantine/requests/quarantine_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/core/core_requests_testutil.h"
#include "daemon/quarantine/engine_quarantine.h"
#include "engine/host/engine_instance.h"
#include "engine/host/product_engine_testutil.h"

namespace {

using namespace core_requests_testing;

constexpr u32 kRefused = 0x1510007B;
constexpr uid_t kNobody = 65534;

// Whether the reply's event record carries text, narrow or in UTF-16.
bool carries(const std::vector<u8> &reply, const std::string &text) {
  // A zero byte after each character makes the little-endian UTF-16 form of an ASCII text, so
  // "QUAR" is looked for as 4 bytes and as 8.
  std::string wide;
  for (char c : text) wide += std::string(1, c) + '\0';
  const std::string bytes(reply.begin(), reply.end());
  return bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A QUAR request: operation, id, texts 1-3 and the machine UUID.
std::vector<u8> quar(u32 operation, u64 id = 0, const std::string &text1 = "",
                     const std::string &text3 = "", u32 handle = 9) {
  // Texts follow 13 fixed words, which are the 52 bytes the handler asks for at least. An offset
  // counts from the start of the message, and an empty text gets offset 0. With text1 "ab" and
  // text3 "text", t1 is 52, the payload grows to 3 bytes and t3 is 55.
  std::string payload;
  const u32 base = 13 * 4;
  const u32 t1 = text1.empty() ? 0 : base;
  payload += text1.empty() ? "" : text1 + '\0';
  const u32 t3 = text3.empty() ? 0 : base + static_cast<u32>(payload.size());
  payload += text3.empty() ? "" : text3 + '\0';
  // The two literal zeros after the id are the second text and the machine UUID, which these tests
  // leave out.
  return message({0, 2, handle, 0, 0, 0, operation, static_cast<u32>(id),
                  static_cast<u32>(id >> 32), t1, 0, t3, 0},
                 payload);
}

// Gives each test its own directory with a sample file and a fresh engine whose store lies below
// it. The engine goes into the global ug_zorvs_scanner because the handlers read it from there and
// take no engine argument.
class QuarantineRequests : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarreqXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ug_zorvs_scanner = engine_test::load_product_engine(QUARANTINE_TEST_MODMAPDIR,
                                                QUARANTINE_TEST_PRODUCT_MODULES, kEngineBitScanner,
                                                root_ + "/quarantine/");
    // A skip here keeps the test body from running, but TearDown still runs and therefore checks
    // the engine for null.
    if (!ug_zorvs_scanner) GTEST_SKIP() << "no signed product modules";
    sample_ = root_ + "/sample.bin";
    // The explicit length keeps the zero byte inside the sample: 11 characters, the zero and 5
    // more make 17. Without it the text would end at "quarantined".
    std::ofstream(sample_, std::ios::binary) << std::string("quarantined\0bytes", 17);
  }
  void TearDown() override {
    if (ug_zorvs_scanner) engine_instance_destroy(ug_zorvs_scanner);
    ug_zorvs_scanner = nullptr;
    std::system(("rm -rf " + root_).c_str());
  }

  // The mode 0600 matters only when flags contain O_CREAT.
  int Open(const std::string &path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    return fd;
  }

  // Ids of the listing's entries, its layout checked.
  std::vector<u64> List(HandlerClient *client) {
    const std::vector<u8> request = quar(1);
    quar_request(client->con(), header_of(request), -1);
    const std::vector<u8> reply = client->Receive();
    // Words 1 to 6 are the request type, the handle 9 that quar() uses by default, three zeros and
    // the operation. A failed listing would have 0x1001 in the last place.
    EXPECT_EQ(words(reply, 1, 6), (std::vector<u32>{2, 9, 0, 0, 0, 1}));
    std::vector<u64> ids;
    // Entries start after the 28-byte header. Each has eight words, 32 bytes, with the id at 0 and
    // the time at 16, then three texts with their terminators. Texts "n", "" and "" make an entry
    // of 32 + 2 + 1 + 1 = 36 bytes.
    for (size_t at = 28; at + 32 <= reply.size();) {
      u64 id, time;
      // The texts have any length, so later entries may start at an unaligned offset; memcpy reads
      // them without an aligned pointer.
      memcpy(&id, &reply[at], 8);
      memcpy(&time, &reply[at + 16], 8);
      EXPECT_GT(time, 0u);
      ids.push_back(id);
      at += 32;
      for (int text = 0; text < 3; ++text) at += text_at(reply, static_cast<u32>(at)).size() + 1;
    }
    return ids;
  }

  std::string root_, sample_;
  std::vector<int> fds_;
};

TEST_F(QuarantineRequests, AddListRestoreAndDeleteThroughDescriptors) {
  HandlerClient client;
  EXPECT_TRUE(List(&client).empty());

  const std::vector<u8> add = quar(2, 0, "sample name");
  // The descriptor must be readable for an add. The text in the request is then only passed along
  // and is not opened as a path.
  quar_request(client.con(), header_of(add), Open(sample_, O_RDONLY));
  EXPECT_EQ(words(client.Receive(), 0, 7), (std::vector<u32>{28, 2, 9, 0, 0, 0, 2}));
  const std::vector<u64> ids = List(&client);
  ASSERT_EQ(ids.size(), 1u);

  const std::vector<u8> figure = message({0, 44, 5, 0, 0, 0});
  quar_user_request(client.con(), header_of(figure));
  EXPECT_EQ(words(client.Receive(), 0, 7), (std::vector<u32>{28, 44, 5, 0, 0, 0, 1}));

  // A failing third-text action (no such object) stops before the delete.
  const std::vector<u8> failing = quar(0x30, ids[0] + 1, "", "text");
  // 0x30 joins the third-text bit 0x10 and the delete bit 0x20. The id is one past the stored
  // object's, so setting the text fails, and the reply carries 0x30 with the failure bit 0x1000,
  // 0x1030.
  quar_request(client.con(), header_of(failing), -1);
  const std::vector<u8> failed = client.Receive();
  EXPECT_EQ(word(failed, 6), 0x1030u);
  EXPECT_GT(failed.size(), 28u) << "the error's text";
  EXPECT_EQ(List(&client), ids);

  const std::string target = root_ + "/restored.bin";
  // 0x24 is restore (0x04) with delete (0x20). The restore runs first and the delete only if it
  // succeeded, so the target has the bytes and the listing is empty afterwards.
  const std::vector<u8> restore = quar(0x24, ids[0]);
  quar_request(client.con(), header_of(restore), Open(target, O_WRONLY | O_CREAT));
  EXPECT_EQ(words(client.Receive(), 0, 7), (std::vector<u32>{28, 2, 9, 0, 0, 0, 0x24}));
  EXPECT_EQ(read_file(target), read_file(sample_));
  EXPECT_TRUE(List(&client).empty());

  // Eight words make the 32 bytes CHADD needs at least, so the first text starts at offset 32; the
  // second has offset 0.
  const std::vector<u8> chadd = message({0, 3, 77, 0, 0, 0, 32, 0}, std::string("chadded\0", 8));
  quar_chadd_request(client.con(), header_of(chadd), Open(sample_, O_RDONLY));
  // The success answer is a bare 24-byte notice whose third word is 0 and not the request's 77.
  EXPECT_EQ(words(client.Receive(), 0, 6), (std::vector<u32>{24, 3, 0, 0, 0, 0}));
  EXPECT_EQ(List(&client).size(), 1u);
}

// A sparse object costs the store what it holds, not its size.
TEST_F(QuarantineRequests, AnAddedSparseObjectKeepsItsHoles) {
  HandlerClient client;
  const std::string sparse = root_ + "/sparse.bin";
  const int fd = Open(sparse, O_RDWR | O_CREAT);
  ASSERT_EQ(pwrite(fd, "data", 4, 0), 4);
  // Four bytes are written and the file is then extended to 64 MiB, so nearly all of it is a hole.
  ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
  const std::vector<u8> add = quar(2, 0, "sparse");
  quar_request(client.con(), header_of(add), Open(sparse, O_RDONLY));
  EXPECT_EQ(words(client.Receive(), 0, 7), (std::vector<u32>{28, 2, 9, 0, 0, 0, 2}));
  std::vector<struct stat> stored;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root_ + "/quarantine")) {
    struct stat status;
    // Only the .qobj files are counted, so other files in the store do not disturb the check for
    // exactly one object.
    if (entry.path().extension() == ".qobj" && stat(entry.path().c_str(), &status) == 0) {
      stored.push_back(status);
    }
  }
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GT(stored[0].st_size, 64 << 20);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The stored file is
  // longer than 64 MiB, yet must occupy less than 1 MiB, which holds only if the holes were kept.
  EXPECT_LT(stored[0].st_blocks * 512, 1 << 20);
}

TEST_F(QuarantineRequests, WithoutPrivilegesOnlyFittingDescriptorsAreUsed) {
  HandlerClient client(kNobody);
  ASSERT_EQ(client.con()->AccessLevel(), 0);
  // Each row fails on one rule: a path in text needs privileges, an add needs read access, a
  // path-only descriptor gives no access, and a restore needs write access.
  const struct {
    const char *name;
    std::vector<u8> request;
    int flags;  // -1: no descriptor
  } cases[] = {
      {"add by path", quar(2, 0, sample_), -1},
      {"add through a write-only descriptor", quar(2, 0, "n"), O_WRONLY},
      {"add through a path-only descriptor", quar(2, 0, "n"), O_PATH},
      {"restore to a path", quar(0x04, 1, root_ + "/out"), -1},
      {"restore through a read-only descriptor", quar(0x04, 1), O_RDONLY},
  };
  for (const auto &c : cases) {
    quar_request(client.con(), header_of(c.request), c.flags < 0 ? -1 : Open(sample_, c.flags));
    const std::vector<u8> reply = client.Receive();
    EXPECT_EQ(error_reply(reply).event_id, kRefused) << c.name;
    EXPECT_EQ(word(reply, 5), 24u) << c.name;
  }
  // The refusals come before the engine is called, so nothing was stored and the sample still has
  // its 17 bytes.
  EXPECT_TRUE(List(&client).empty());
  EXPECT_EQ(read_file(sample_).size(), 17u);

  // The counterpart to the refusals: the same client succeeds once its descriptor is open for
  // reading.
  const std::vector<u8> add = quar(2, 0, "mine");
  quar_request(client.con(), header_of(add), Open(sample_, O_RDONLY));
  EXPECT_EQ(word(client.Receive(), 6), 2u);
  EXPECT_EQ(List(&client).size(), 1u);
}

// The store itself, as the second line behind the handler's checks: a
// passed descriptor is added only when opened for reading, and a name is
// restored only into a directory.
TEST_F(QuarantineRequests, TheStoreTakesDescriptorsOnlyForWhatTheyServe) {
  HandlerClient client;
  // These calls go to the engine directly, past the handlers, so that the store's own checks have
  // to give the result.
  const std::string path_only = "/dev/fd/" + std::to_string(Open(sample_, O_PATH));
  EXPECT_EQ(quarantine_add(ug_zorvs_scanner, path_only.c_str(), "n", ""), -1);
  EXPECT_TRUE(List(&client).empty());

  const std::string readable = "/dev/fd/" + std::to_string(Open(sample_, O_RDONLY));
  ASSERT_EQ(quarantine_add(ug_zorvs_scanner, readable.c_str(), "n", ""), 0);
  const std::vector<u64> ids = List(&client);
  ASSERT_EQ(ids.size(), 1u);
  const std::string target = root_ + "/target.bin";
  std::ofstream(target) << "kept";
  const std::string file = "/dev/fd/" + std::to_string(Open(target, O_WRONLY));
  // The id travels as two 32-bit halves, the low one first.
  EXPECT_EQ(quarantine_restore_to(ug_zorvs_scanner, static_cast<u32>(ids[0]),
                                  static_cast<u32>(ids[0] >> 32), file.c_str(), "name.bin"),
            -1);
  // The target was opened without O_TRUNC, so its old content also shows that the failed restore
  // wrote nothing.
  EXPECT_EQ(read_file(target), "kept");
}

TEST_F(QuarantineRequests, ShortRequestsAreRefusedByName) {
  HandlerClient client;
  const struct {
    const char *reason;
    std::vector<u8> request;
  } cases[] = {{"QUAR", message({0, 2, 1, 0, 0, 0, 1})},
               {"CHADD", message({0, 3, 1, 0, 0, 0})}};
  for (const auto &c : cases) {
    if (word(c.request, 1) == 2) {
      quar_request(client.con(), header_of(c.request), -1);
    } else {
      quar_chadd_request(client.con(), header_of(c.request), -1);
    }
    const std::vector<u8> reply = client.Receive();
    EXPECT_EQ(error_reply(reply).event_id, kRefused) << c.reason;
    // The reason tells the size check from the access check. CHADD without a descriptor is refused
    // with the same event, but then the reason is an errno and not the request's name.
    EXPECT_TRUE(carries(reply, c.reason)) << c.reason;
  }
}

}  // namespace
