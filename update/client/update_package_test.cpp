// Update packages written by updpack, read back in the three modes with and
// without the signature check; the header and payload files each mode
// leaves, and the limits of a failing write and an oversized file.
#include "update/client/update_package.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "update/client/package_testutil.h"

namespace {

namespace fs = std::filesystem;
using update_test::make_package;
using update_test::read_text;
using update_test::Signing;
using update_test::TempDir;

// Builds packages in sixteen variants, sound and damaged, and compares the result of each reading
// mode with a table of expected codes. rows() holds the table, make() turns a row into a file, and
// the first test runs each combination over it; two more tests cover payload writes that fail and
// a file over the size cap. The fixture points TMPDIR at a directory of its own, so a temporary
// file the reader leaves behind can be found.
const std::string kPayload = "hello package payload \x01\x02\x03";

// The values index kModeNames, so both must keep the same order.
enum Mode { kHeaderOnly, kCheckOnly, kUnpack };
const char *const kModeNames[] = {"header only", "check only", "unpack"};

// How a row's package file is made.
enum class Shape {
  kUpdpack,          // updpack's output as it is
  kCorruptPayload,   // one payload byte flipped after signing
  kUnsignedBefore,   // an unsigned package put before the signed one
  kAppendedPackage,  // a signed message that is no package, then an unsigned package
  kNoPackage,        // plain text
  kMissing,          // no file
};

struct Row {
  const char *name;
  Shape shape;
  Signing signing;
  std::vector<std::string> switches;
  std::string payload;
  // Results: header only; check only and unpack with the signature checked
  // and skipped.
  int header_only, checked, skipped;
};

std::vector<Row> rows() {
  // kPayload has 25 bytes, so this is "26", a length the package cannot satisfy. That row still
  // expects 0 from the header-only mode, which does not compare the payload with its header.
  const std::string larger = std::to_string(kPayload.size() + 1);
  // The row with 70000 leading bytes is the reverse case: its header starts past 65536, so the
  // header-only read gives 4114 while the whole-file modes succeed.
  return {
      {"signed", Shape::kUpdpack, Signing::kUpdate, {}, kPayload, 0, 0, 0},
      {"signed, trailing bytes", Shape::kUpdpack, Signing::kUpdate, {"--trail", "9"}, kPayload, 0,
       0, 0},
      {"signed, markers in upper case", Shape::kUpdpack, Signing::kUpdate, {"--upper"}, kPayload,
       0, 0, 0},
      {"signed, empty payload", Shape::kUpdpack, Signing::kUpdate, {}, "", 0, 0, 0},
      {"empty payload with crc 5", Shape::kUpdpack, Signing::kUpdate, {"--crc", "5"}, "", 0, 4114,
       4114},
      {"filesize one past the end", Shape::kUpdpack, Signing::kUpdate, {"--filesize", larger},
       kPayload, 0, 4114, 4114},
      {"data marker without its zero byte", Shape::kUpdpack, Signing::kUpdate,
       {"--no-marker-zero"}, kPayload, 4114, 4114, 4114},
      {"corrupted payload byte", Shape::kCorruptPayload, Signing::kUpdate, {}, kPayload, 0, 4114,
       4114},
      {"unsigned", Shape::kUpdpack, Signing::kNone, {}, kPayload, 0, 4353, 0},
      {"signed by a key the build does not trust", Shape::kUpdpack, Signing::kUntrusted, {},
       kPayload, 0, 4353, 0},
      {"certified under the module signer name", Shape::kUpdpack, Signing::kModule, {}, kPayload,
       0, 4353, 0},
      {"unsigned package before a signed one", Shape::kUnsignedBefore, Signing::kUpdate, {},
       kPayload, 0, 4353, 0},
      {"unsigned package after a signed message", Shape::kAppendedPackage, Signing::kUpdate, {},
       kPayload, 0, 4353, 0},
      {"header beyond the first 64 KiB", Shape::kUpdpack, Signing::kUpdate,
       {"--lead", std::string(70000, 'x')}, kPayload, 4114, 0, 0},
      {"no package", Shape::kNoPackage, Signing::kNone, {}, kPayload, 4114, 4114, 4114},
      {"missing file", Shape::kMissing, Signing::kNone, {}, kPayload, 4113, 4113, 4113},
  };
}

std::vector<std::string> files_named(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> found;
  // Matches at position 0 only, which makes rfind a starts-with test.
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
  return found;
}

class UpdatePackage : public testing::Test {
 protected:
  void SetUp() override {
    if (!update_test::unsigned_reason().empty()) GTEST_SKIP() << update_test::unsigned_reason();
    tmp_ = dir_.file("tmp");
    fs::create_directory(tmp_);
    const char *old = getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    // Remembers whether the variable was set at all, since an empty value and an unset one must be
    // restored differently. The value itself is copied because setenv may invalidate the pointer
    // from getenv.
    had_tmpdir_ = old != nullptr;
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir_)
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // Writes the row's package -> its path.
  std::string make(const Row &row, int index) {
    // The index keeps the rows' files apart in the directory they share.
    const std::string path = dir_.file("p" + std::to_string(index) + ".zup");
    switch (row.shape) {
      case Shape::kMissing:
        return path;
      case Shape::kNoPackage:
        update_test::write_text(path, "[other]\r\nname=x\r\n");
        return path;
      // The signature further on must not vouch for the package in front of it: the row expects
      // 4353 with the check and 0 without.
      case Shape::kUnsignedBefore: {
        const std::string first = path + ".unsigned", second = path + ".signed";
        EXPECT_TRUE(make_package(first, row.payload, Signing::kNone, row.switches));
        EXPECT_TRUE(make_package(second, row.payload, row.signing, row.switches));
        update_test::write_text(path, read_text(first) + read_text(second));
        return path;
      }
      // The message is signed with the real update key, so its signature is genuine but covers
      // other bytes than the package that follows. The row expects 4353 for that.
      case Shape::kAppendedPackage: {
        const std::string message = path + ".message", package = path + ".unsigned";
        update_test::write_text(message + ".plain", "not a package");
        EXPECT_EQ(update_test::run({UPD_TEST_PYTHON, "-B", UPD_TEST_SIGNER, "sign", "--signer",
                                    UPD_TEST_UPDATE_KEY, "--root", UPD_TEST_ROOT_KEY, "--name",
                                    UPD_TEST_NAME_UPDATE, "--in", message + ".plain", "--out",
                                    message}),
                  0);
        EXPECT_TRUE(make_package(package, row.payload, Signing::kNone, row.switches));
        update_test::write_text(path, read_text(message) + read_text(package));
        return path;
      }
      case Shape::kUpdpack:
      case Shape::kCorruptPayload:
        break;
    }
    // untrusted() is evaluated for each row that gets here, so the key is made on the first such
    // row, whatever its signing.
    EXPECT_TRUE(make_package(path, row.payload, row.signing, row.switches, untrusted()));
    if (row.shape == Shape::kCorruptPayload) {
      std::string bytes = read_text(path);
      const size_t at = bytes.rfind(row.payload);
      EXPECT_NE(at, std::string::npos);
      // Flips one bit and keeps the length: 'h' (0x68) becomes 'H' (0x48). The row expects 4114 in
      // both whole-file modes, so the damage is what gets reported, even with the signature
      // checked.
      bytes[at] ^= 0x20;
      update_test::write_text(path, bytes);
    }
    return path;
  }

  const std::string &untrusted() {
    // An empty name means the key has not been made yet; later calls reuse the first one.
    if (untrusted_.empty()) {
      untrusted_ = dir_.file("untrusted");
      EXPECT_TRUE(update_test::make_untrusted_key(untrusted_));
    }
    return untrusted_;
  }

  TempDir dir_;
  std::string tmp_, untrusted_, old_tmpdir_;
  bool had_tmpdir_ = false;
};

// Sixteen rows, two signature settings and three modes make 96 combinations, each read twice: once
// asking for the header file and once without.
TEST_F(UpdatePackage, ModesAndSignatureChecksOverWrittenPackages) {
  const std::vector<Row> table = rows();
  for (size_t i = 0; i < table.size(); ++i) {
    const Row &row = table[i];
    const std::string package = make(row, static_cast<int>(i));
    for (int skip = 0; skip <= 1; ++skip) {
      for (Mode mode : {kHeaderOnly, kCheckOnly, kUnpack}) {
        SCOPED_TRACE(std::string(row.name) + ", " + kModeNames[mode] +
                     (skip ? ", signature skipped" : ""));
        // The header-only result has a single column because skipping the signature must not
        // change it.
        const int expected =
            mode == kHeaderOnly ? row.header_only : (skip ? row.skipped : row.checked);
        const std::string payload_path = dir_.file("payload.bin");
        const char *payload_out = mode == kHeaderOnly  ? nullptr
                                  : mode == kCheckOnly ? UPDATE_PACKAGE_CHECK_ONLY
                                                       : payload_path.c_str();

        // With the header file asked for: it exists whenever it was named.
        char header[4096] = "stale";
        // The buffer starts as "stale", so a reader that fails without emptying it would be caught
        // by the header checks below.
        EXPECT_EQ(update_package_unpack(package.c_str(), payload_out, header, sizeof header, skip),
                  expected);
        // A failed check may name a header file too, so the file is examined and deleted whenever
        // a name came back, not only on success.
        if (header[0]) {
          const std::string text = read_text(header);
          // The upper-case form comes from the row written with --upper.
          EXPECT_EQ(text.rfind("[update_info]", 0) == 0 || text.rfind("[UPDATE_INFO]", 0) == 0,
                    true)
              << text;
          EXPECT_EQ(text.find("[update_data]"), std::string::npos);
          fs::remove(header);
        } else {
          EXPECT_NE(expected, 0) << "a successful read names its header file";
        }
        if (mode == kUnpack) {
          // The payload file must exist exactly when the result is 0; a refused package leaves
          // nothing at that path.
          EXPECT_EQ(fs::exists(payload_path), expected == 0);
          if (expected == 0) {
            EXPECT_EQ(read_text(payload_path), row.payload);
          }
          // Without this, the next combination that expects a failure would find the old file and
          // fail.
          fs::remove(payload_path);
        }

        // Without it: the same result and nothing left behind.
        EXPECT_EQ(update_package_unpack(package.c_str(), payload_out, nullptr, 0, skip), expected);
        if (mode == kUnpack) fs::remove(payload_path);
        // NSFX is the prefix looked for among the reader's temporary files. The header named by
        // the first call is already deleted, so a match here is a leftover.
        EXPECT_TRUE(files_named(tmp_, "NSFX").empty());
      }
    }
  }
}

// Separates two failures: 4118 when the payload file cannot be created, 4119 when writing it
// breaks off. Neither may leave a partial file.
TEST_F(UpdatePackage, PayloadThatCannotBeWrittenLeavesNoFile) {
  const std::string package = dir_.file("large.zup");
  const std::string payload(64 * 1024, 'p');
  ASSERT_TRUE(make_package(package, payload, Signing::kUpdate));

  EXPECT_EQ(update_package_unpack(package.c_str(), dir_.file("no/such/dir").c_str(), nullptr, 0,
                                  0),
            4118);

  // A file-size limit below the payload makes its write fail part-way.
  const std::string payload_path = dir_.file("payload.bin");
  // The result travels through a pipe because an exit status keeps only 8 bits: 4119 would arrive
  // as 23.
  int result_pipe[2];
  ASSERT_EQ(pipe(result_pipe), 0);
  // The limit is set in a child because it holds for the whole process, and a lowered hard limit
  // cannot be raised again without privilege.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ kills the process; ignored, the write past 4096 bytes returns an error
    // that the reader can handle.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const int rc = update_package_unpack(package.c_str(), payload_path.c_str(), nullptr, 0, 0);
    _exit(write(result_pipe[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 if the child dies early instead of blocking
  // forever, and rc stays -1.
  close(result_pipe[1]);
  int rc = -1;
  EXPECT_EQ(read(result_pipe[0], &rc, sizeof rc), static_cast<ssize_t>(sizeof rc));
  close(result_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(rc, 4119);
  EXPECT_FALSE(fs::exists(payload_path));
  EXPECT_TRUE(files_named(tmp_, "NSFX").empty());
}

TEST_F(UpdatePackage, FileAboveTheCapIsRefusedBeforeReading) {
  const std::string package = dir_.file("huge.zup");
  ASSERT_TRUE(make_package(package, kPayload, Signing::kUpdate));
  // Grows the file with zero bytes to 536870913, one more than the cap. The signature is skipped
  // in the next call, so 12545 can only come from the size.
  fs::resize_file(package, (std::uintmax_t{512} << 20) + 1);
  EXPECT_EQ(update_package_unpack(package.c_str(), UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 1),
            12545);
  EXPECT_EQ(update_package_unpack(package.c_str(), nullptr, nullptr, 0, 0), 0)
      << "the header-only read takes the first 64 KiB";
}

}  // namespace
