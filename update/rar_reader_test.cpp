// Reader tests over generated archives, each one cross-checked with unar.
#include "update/rar_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "platform/qor_file.h"
#include "update/testgen/rar_writer.h"
#include "update/testgen/unar_oracle.h"
#include "update/unpack_ver.h"

namespace {

// Generates contents, packs them into archives and checks that both upd_unpack_ver and unar give
// back the original bytes. The three generators supply repeatable data, spec wraps it in an entry,
// and the fixture gives each test a temporary directory for the archive and the extracted results.
// Agreement with unar shows that the writer and the reader do not merely share the same mistake.
std::vector<u8> text_like(size_t size, u32 seed) {
  static const char *const words[] = {"update", "module", "engine", "version", "server", "the",
                                      "archive", "signature", "[SETUP]", "file=", "\n", "level=3",
                                      "0x", "=", "  ", "component", "x86", "date=2025-04-12"};
  std::mt19937 rng(seed);
  std::vector<u8> out;
  while (out.size() < size) {
    const std::string w = words[rng() % (sizeof words / sizeof *words)];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(rng() % 7 == 0 ? '\n' : ' ');
    if (rng() % 50 == 0) out.push_back(static_cast<u8>('0' + rng() % 10));
  }
  out.resize(size);
  return out;
}

std::vector<u8> binary_like(size_t size, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> out;
  while (out.size() < size) {
    if (out.size() > 64 && rng() % 3 == 0) {
      // The distance stays inside what is already written. A length above it makes an overlapping
      // copy: distance 2 and length 6 repeat the last two bytes three times.
      const size_t back = 1 + rng() % std::min<size_t>(out.size(), 300000);
      const size_t n = 2 + rng() % 40;
      for (size_t i = 0; i < n; ++i) out.push_back(out[out.size() - back]);
    } else {
      // Runs of 1 to 16 random bytes, as the loop includes 0.
      for (int i = rng() % 16; i >= 0; --i) out.push_back(static_cast<u8>(rng()));
    }
  }
  out.resize(size);
  return out;
}

// 16-bit little-endian stereo samples of two tones.
std::vector<u8> audio_like(size_t size) {
  std::vector<u8> out;
  for (size_t i = 0; out.size() < size; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    for (double hz : {440.0, 660.0}) {
      const i16 s = static_cast<i16>(9000.0 * __builtin_sin(6.283185307 * hz * t));
      out.push_back(static_cast<u8>(s));
      out.push_back(static_cast<u8>(static_cast<u16>(s) >> 8));
    }
  }
  out.resize(size);
  return out;
}

// The password is left at its empty default, so sealed entries use the empty password.
RarEntrySpec spec(std::vector<u8> data, RarMethod method, u8 version = 20, bool sealed = false,
                  int channels = 1, const std::string &name = "a.ver") {
  RarEntrySpec entry;
  entry.name = name;
  entry.data = std::move(data);
  entry.method = method;
  entry.unpack_version = version;
  entry.encrypted = sealed;
  entry.audio_channels = channels;
  return entry;
}

class RarReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rar_reader_test.XXXXXX";
    // mkdtemp rewrites the X characters of pattern in place, so dir_ takes the real name only
    // afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Recursive, because unar_extract leaves a directory of its own here for each call.
    const std::string command = "rm -rf " + dir_;
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string Path(const std::string &name) const { return dir_ + "/" + name; }
  std::string Save(const std::string &name, const std::vector<u8> &bytes) const {
    // EXPECT rather than ASSERT, which can only be used in functions returning void.
    EXPECT_TRUE(write_bytes(Path(name), bytes));
    return Path(name);
  }
  std::string dir_;
};

struct SingleEntryCase {
  const char *label;
  RarEntrySpec entry;
};

TEST_F(RarReaderTest, SingleEntriesExtractByteExactlyThroughBothReaders) {
  // The cases cover stored, packed and multimedia entries and the three ciphers. Both audio cases
  // hold the same bytes: the first codes them as one stream, the second as four, one for each byte
  // of a stereo frame. Version 26 takes the same path through the writer as 20.
  const std::vector<SingleEntryCase> cases = {
      {"store", spec(text_like(5000, 1), RarMethod::kStore)},
      {"text", spec(text_like(300000, 2), RarMethod::kRar20)},
      {"binary", spec(binary_like(400000, 3), RarMethod::kRar20)},
      {"empty", spec({}, RarMethod::kRar20)},
      {"audio mono", spec(audio_like(60000), RarMethod::kRar20Audio, 20, false, 1)},
      {"audio stereo", spec(audio_like(60000), RarMethod::kRar20Audio, 20, false, 4)},
      {"version 26", spec(text_like(20000, 4), RarMethod::kRar20, 26)},
      {"sealed 2.0", spec(text_like(20000, 5), RarMethod::kRar20, 20, true)},
      {"sealed 2.0 store", spec(text_like(999, 6), RarMethod::kStore, 20, true)},
      {"sealed 1.5 store", spec(text_like(999, 7), RarMethod::kStore, 15, true)},
      {"sealed 1.3 store", spec(text_like(999, 8), RarMethod::kStore, 13, true)},
  };
  for (const SingleEntryCase &c : cases) {
    // Names the case in a failure message, since all of them share the checks below.
    SCOPED_TRACE(c.label);
    RarWriter writer;
    writer.Add(c.entry);
    const std::string archive = Save("in.rar", writer.Bytes());
    // A null entry name selects the first entry, and 1 turns the magic check on, so a wrong marker
    // would lead to a plain copy and fail the comparison. No password can be passed here, so the
    // sealed cases depend on the empty one.
    ASSERT_TRUE(upd_unpack_ver(archive.c_str(), Path("out.ver").c_str(), nullptr, 1));
    EXPECT_EQ(read_bytes(Path("out.ver")), c.entry.data);
    std::map<std::string, std::vector<u8>> files;
    // The same empty password for unar, which judges the archive without the reader.
    ASSERT_TRUE(unar_extract(archive, "", dir_, &files));
    EXPECT_EQ(files["a.ver"], c.entry.data);
  }
}

}  // namespace
