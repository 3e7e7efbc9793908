// Zip writer tests: every archive is read back by Python's zipfile and by
// Debian's unzip and zipinfo.
#include "daemon/quarantine/zip_creator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "daemon/quarantine/memory_stream_testutil.h"
#include "platform/crc32.h"

namespace {

// Archives small in-memory objects with CZipCreator and has outside tools read the results:
// Python's zipfile extracts the bytes, unzip tests them and zipinfo reports the header fields. One
// table of cases drives these checks, covering both methods, sealing, empty data and the choice of
// entry name. Two further tests exercise the key code without any tool, one by decrypting with
// inherited keys, the other by comparing key streams. Tool output is matched down to its spacing.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs a program and collects its output and error text through one pipe. args[0] must be a full
// path, as execv does not search PATH. The status stays -1 when no pipe could be made or a signal
// ended the child, and is 127 when execv failed.
Ran run(std::vector<std::string> args) {
  Ran result;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return result;
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report end of file and the loop
  // would hang.
  close(pipe_fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained; a child blocked on a full pipe would otherwise never
  // exit.
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Python's reader: the entry's fields, and its bytes written to out_path.
constexpr char kPythonReader[] = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
if sys.argv[2]:
    z.setpassword(sys.argv[2].encode())
info = z.infolist()[0]
open(sys.argv[3], 'wb').write(z.read(info))
print(info.filename, info.compress_type, info.flag_bits, info.compress_size, info.file_size,
      '%08x' % info.CRC, info.create_version, info.extract_version, len(z.infolist()))
)";

// A file that cannot be opened gives the same empty vector as an empty file, so callers should
// first check that it was written.
std::vector<u8> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<u8> text_bytes(size_t n) {
  std::vector<u8> out;
  while (out.size() < n) {
    static const char line[] = "quarantined object line, compressible\n";
    // The - 1 leaves out the terminating zero.
    out.insert(out.end(), line, line + sizeof line - 1);
  }
  out.resize(n);
  return out;
}

// Random bytes do not shrink under deflate, which the cases expecting method 0 rely on. The fixed
// seed keeps them the same on each run.
std::vector<u8> random_bytes(size_t n) {
  std::mt19937 rng(7);
  std::vector<u8> out(n);
  for (u8 &b : out) b = static_cast<u8>(rng());
  return out;
}

// Little-endian, as zip stores its numbers: the bytes 50 4B read as 0x4B50. There is no bounds
// check, so both bytes must lie inside the vector.
u16 get16(const std::vector<u8> &b, size_t at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
u32 get32(const std::vector<u8> &b, size_t at) {
  return get16(b, at) | static_cast<u32>(get16(b, at + 2)) << 16;
}

class ZipCreatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and it holds
    // the real name afterwards.
    char pattern[] = "/tmp/zip_creator_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }
  std::string dir_;
};

// method is the raw zip code: 0 for stored, 8 for deflated. A null given_name and an empty one are
// different cases: with a source named a/b/c.dat, null yields c.dat and empty yields file.bin.
struct ArchiveCase {
  const char *label;
  std::vector<u8> data;
  const char *password;
  const char *given_name;   // nullptr: the source's
  const char *source_name;  // nullptr: the source has none
  u16 method;
  const char *entry_name;
};

TEST_F(ZipCreatorTest, ArchivesReadBackInEveryReader) {
  // Random data is expected to be stored whether sealed or not, while empty data is expected to
  // stay deflated.
  const std::vector<ArchiveCase> cases = {
      {"deflated", text_bytes(300000), "", "object.bin", nullptr, 8, "object.bin"},
      {"deflated and sealed", text_bytes(300000), "s3cret", "object.bin", nullptr, 8, "object.bin"},
      {"incompressible stored", random_bytes(200000), "", "r.bin", nullptr, 0, "r.bin"},
      {"incompressible sealed", random_bytes(200000), "pw", "r.bin", nullptr, 0, "r.bin"},
      {"empty", {}, "", "empty.bin", nullptr, 8, "empty.bin"},
      {"empty sealed", {}, "pw", "empty.bin", nullptr, 8, "empty.bin"},
      {"named after the source", text_bytes(1000), "", nullptr, "a/b/c.dat", 8, "c.dat"},
      {"source without a name", text_bytes(1000), "", nullptr, nullptr, 8, "file.bin"},
      {"empty given name", text_bytes(1000), "", "", "a/b/c.dat", 8, "file.bin"},
  };
  const std::string script = dir_ + "/read.py";
  std::ofstream(script) << kPythonReader;
  for (const ArchiveCase &c : cases) {
    SCOPED_TRACE(c.label);
    MemoryStream source(c.data, c.source_name);
    MemoryStream output;
    CZipCreator zip(&output);
    zip.SetPassword(c.password);
    // 13,300,000,000 seconds after 1601, less the 11,644,473,600 seconds from 1601 to 1970, is
    // Unix time 1655526400, or 04:26:40 UTC on that day.
    const u64 file_time = 133000000000000000ull;  // 2022-06-18
    ASSERT_EQ(zip.WriteArchive(&source, c.given_name, &file_time), 0);
    const std::vector<u8> &bytes = output.Bytes();
    const std::string path = dir_ + "/out.zip";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tools open it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    const u32 crc = crc32_update(c.data.data(), c.data.size(), 0);
    const bool sealed = c.password[0] != '\0';
    const std::string name = c.entry_name;
    ASSERT_EQ(get32(bytes, 0), 0x04034b50u);
    EXPECT_EQ(get16(bytes, 8), c.method);
    EXPECT_EQ(get16(bytes, 6), sealed ? 1 : 0);
    const u32 compressed = get32(bytes, 18);
    if (c.method == 0) {
      // The compressed size includes the 12-byte encryption header, so 200000 sealed bytes count
      // as 200012.
      EXPECT_EQ(compressed, c.data.size() + (sealed ? 12 : 0));
    }
    // The empty deflate stream is one final empty block of two bytes.
    if (c.data.empty()) {
      // Sealed, the two bytes follow the 12-byte encryption header, which makes 14.
      EXPECT_EQ(compressed, sealed ? 14u : 2u);
    }
    // Local header, name, data, central header, name again, end record, with no extra fields or
    // comments. The unsealed empty case gives 30 + 9 + 2 + 46 + 9 + 22 = 118.
    EXPECT_EQ(bytes.size(), 30 + name.size() + compressed + 46 + name.size() + 22);

    const std::string extracted = dir_ + "/extracted";
    // zipfile verifies the CRC while reading, so a zero status already vouches for the bytes
    // against the header. The script sets no password when its argument is empty.
    const Ran python = run({"/usr/bin/python3", script, path, c.password, extracted});
    ASSERT_EQ(python.status, 0) << python.out;
    char expected[256];
    // 20 20 are the versions that made the entry and are needed to extract it, both 2.0; the final
    // 1 is the number of entries.
    snprintf(expected, sizeof expected, "%s %u %u %u %zu %08x 20 20 1\n", c.entry_name, c.method,
             sealed ? 1u : 0u, compressed, c.data.size(), crc);
    EXPECT_EQ(python.out, expected);
    EXPECT_EQ(read_file(extracted), c.data);

    const Ran test = run({"/usr/bin/unzip", "-t", "-P", c.password, path});
    EXPECT_EQ(test.status, 0) << test.out;
    const Ran info = run({"/usr/bin/zipinfo", "-v", path});
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find(c.method == 8 ? "compression method:                             deflated"
                                          : "compression method:                             none (stored)"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find(sealed ? "file security status:                           encrypted"
                                   : "file security status:                           not encrypted"),
              std::string::npos);
    char crc_text[64];
    snprintf(crc_text, sizeof crc_text, "32-bit CRC value (hex):                         %08x", crc);
    EXPECT_NE(info.out.find(crc_text), std::string::npos);
    EXPECT_NE(info.out.find("minimum software version required to extract:   2.0"), std::string::npos);
    EXPECT_NE(info.out.find("file last modified on (DOS date/time):          2022 Jun 18"),
              std::string::npos);
  }
}

// Reads sealed bytes back: the key stream runs over the plain bytes.
class Decryptor : public CZipCreator {
 public:
  explicit Decryptor(const char *password) {
    SetPassword(password);
    InitKeys();
  }
  // With key2_ at 0x10, t is 0x12 and the product 0x12 * 0x13 is 0x156, so the key stream byte is
  // 1. Only bits 8 to 15 of the product are used, so its wrapping at 32 bits does no harm.
  u8 Decrypt(u8 c) {
    const u32 t = key2_ | 2;
    const u8 plain = static_cast<u8>(c ^ (((t * (t ^ 1)) >> 8) & 0xFF));
    UpdateKeys(plain);
    return plain;
  }
};

TEST(ZipCreatorKeys, CheckByteIsTheCrcTopByte) {
  for (const char *password : {"pw", "another password"}) {
    CZipCreator writer;
    writer.SetPassword(password);
    u8 header[kZipEncryptionHeaderSize];
    ASSERT_TRUE(writer.MakeEncryptionHeader(0xA1B2C3D4, header));
    Decryptor reader(password);
    u8 plain = 0;
    // All twelve bytes must pass through the reader, since each one moves the keys; only the last
    // has a predictable value, the others being random.
    for (u8 c : header) plain = reader.Decrypt(c);
    EXPECT_EQ(plain, 0xA1);
  }
}

// Matching output for 200 and 127 characters shows that the tail is ignored. The differing output
// for 126 shows that the cut comes no earlier.
TEST(ZipCreatorKeys, PasswordIsCutTo127Characters) {
  const std::string long_password(200, 'x');
  CZipCreator a, b;
  a.SetPassword(long_password.c_str());
  b.SetPassword(long_password.substr(0, 127).c_str());
  a.InitKeys();
  b.InitKeys();
  u8 x[4] = {1, 2, 3, 4}, y[4] = {1, 2, 3, 4};
  a.EncryptBuffer(x, 4);
  b.EncryptBuffer(y, 4);
  EXPECT_EQ(0, memcmp(x, y, 4));
  CZipCreator c;
  c.SetPassword(long_password.substr(0, 126).c_str());
  c.InitKeys();
  u8 z[4] = {1, 2, 3, 4};
  c.EncryptBuffer(z, 4);
  EXPECT_NE(0, memcmp(x, z, 4));
}

}  // namespace
