// The loader image's logic driven as the host drives it: start with a pin
// table, name the module directory, open a kind, forward operations, stop.
// A test callback serves files and libraries through the platform layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "modules/loader/loader.h"
#include "modules/loader/loader_report.h"
#include "platform/qor_dl.h"
#include "platform/qor_file.h"
#include "transport/crypto/sha256.h"
#include "transport/crypto/test_util.h"

namespace {

using crypto_test::read_file;
using crypto_test::TempDir;
using crypto_test::write_file;

// Global because the host callback has no context argument; SetUp empties it so that one test does
// not see another's calls.
std::vector<u32> services;  // every service the image asked for, in order

// Keeps the low byte of each unit, which is enough for the ASCII paths and names used here.
std::string narrow(const u16 *text) {
  std::string out;
  while (*text) out += static_cast<char>(*text++);
  return out;
}

std::u16string wide(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// The pointer lives only as long as the string it came from, so callers hold the string in a
// variable or member during the call.
const u16 *units(const std::u16string &text) { return reinterpret_cast<const u16 *>(text.c_str()); }

// Plays the host: takes each service's arguments in the order and widths in which host.c passes
// them. A va_arg of another type would read the wrong value for that argument and may upset the
// ones after it.
u32 MODULE_ABI serve(u32 service, __builtin_ms_va_list args) {
  services.push_back(service);
  switch (service) {
    case 3: {
      auto path = __builtin_va_arg(args, const u16 *);
      (void)__builtin_va_arg(args, void *);
      u32 access = __builtin_va_arg(args, u32);
      u32 disposition = __builtin_va_arg(args, u32);
      int wait_ms = __builtin_va_arg(args, int);
      auto out = __builtin_va_arg(args, _qor_file_t_ **);
      *out = qor_file_open_wait(narrow(path).c_str(), nullptr, access, disposition, wait_ms);
      // A file that cannot be opened gives a nonzero code and a null file; the loader turns either
      // into 6002.
      return *out ? 0 : 9010;
    }
    case 4: {
      auto file = __builtin_va_arg(args, _qor_file_t_ *);
      void *buffer = __builtin_va_arg(args, void *);
      u64 length = __builtin_va_arg(args, u64);
      u64 offset = __builtin_va_arg(args, u64);
      auto done = __builtin_va_arg(args, u64 *);
      // All ones is the loader's mark for the current position, so the read below can go on from
      // where the last one ended.
      EXPECT_EQ(offset, ~u64{0});
      ssize_t n = qor_file_read(file, buffer, length);
      if (n < 0) return 7004;
      if (done) *done = static_cast<u64>(n);
      // At the end of the file this reports success with 0 bytes, which is what ends the loader's
      // hashing loop.
      return 0;
    }
    case 5: {
      auto file = __builtin_va_arg(args, _qor_file_t_ *);
      const void *data = __builtin_va_arg(args, const void *);
      u64 length = __builtin_va_arg(args, u64);
      EXPECT_EQ(__builtin_va_arg(args, u64), ~u64{0});
      auto done = __builtin_va_arg(args, u64 *);
      ssize_t n = qor_file_write(file, data, length);
      if (n < 0) return 7005;
      *done = static_cast<u64>(n);
      return 0;
    }
    case 7:
      return qor_file_close(__builtin_va_arg(args, _qor_file_t_ *)) < 0 ? 5000 : 0;
    case 9:
      return unlink(narrow(__builtin_va_arg(args, const u16 *)).c_str()) == 0 ? 0 : 9010;
    case 700: {
      auto name = __builtin_va_arg(args, const u16 *);
      auto library = __builtin_va_arg(args, void **);
      *library = qor_dl_open(narrow(name).c_str(), 0);
      // Success even when the library did not load: the null in the output tells the loader, which
      // tests both the code and the pointer.
      return 0;
    }
    case 701:
      qor_dl_close(__builtin_va_arg(args, void *));
      return 0;
    case 702: {
      void *library = __builtin_va_arg(args, void *);
      auto symbol = __builtin_va_arg(args, const char *);
      auto address = __builtin_va_arg(args, void **);
      *address = qor_dl_sym(library, symbol);
      // A missing symbol is likewise reported as success with a null address; the loader then
      // closes the library and answers 6001.
      return 0;
    }
    default:
      return 7000;
  }
}

// The variadic shell around serve. It has to use the Microsoft convention itself, since
// __builtin_ms_va_start works only in a function of that convention and the loader calls through
// such a pointer.
u32 MODULE_ABI test_host(u32 service, ...) {
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, service);
  u32 result = serve(service, args);
  __builtin_ms_va_end(args);
  return result;
}

// One row for pin_table. The digest may stay empty where the table is refused at start, before a
// file is hashed.
struct PinSpec {
  u32 kind;
  std::string name;
  std::vector<u8> digest;
};

// Builds a table as the loader expects it in memory: the header, then the rows back to back, each
// copied byte for byte from its struct.
std::vector<u8> pin_table(const std::vector<PinSpec> &rows, u32 image_build = 1,
                          const std::string &image_version = "") {
  PinTableHeader header{};
  header.magic = PIN_TABLE_MAGIC;
  header.version = PIN_TABLE_VERSION;
  header.row_count = static_cast<u32>(rows.size());
  header.row_size = sizeof(PinRow);
  header.image_build = image_build;
  memcpy(header.image_version, image_version.data(),
         std::min(image_version.size(), sizeof header.image_version));
  std::vector<u8> table(reinterpret_cast<u8 *>(&header), reinterpret_cast<u8 *>(&header + 1));
  for (const PinSpec &spec : rows) {
    PinRow row{};
    row.kind = spec.kind;
    // Copies at most the field's size, so the name is terminated only when it is shorter than the
    // field.
    memcpy(row.name, spec.name.data(), std::min(spec.name.size(), sizeof row.name));
    if (!spec.digest.empty()) memcpy(row.sha256, spec.digest.data(), sizeof row.sha256);
    table.insert(table.end(), reinterpret_cast<u8 *>(&row), reinterpret_cast<u8 *>(&row + 1));
  }
  return table;
}

std::vector<u8> digest_of(const std::vector<u8> &bytes) {
  std::vector<u8> digest(32);
  sha256(bytes.data(), bytes.size(), digest.data(), digest.size());
  return digest;
}

// A module directory holding the test companion under the name "test.so".
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services.clear();
    companion_ = read_file(LOADER_TEST_COMPANION);
    ASSERT_FALSE(companion_.empty());
    write_file(dir_.file("test.so"), companion_);
    module_dir_ = wide(dir_.path() + "/");
  }
  // The loader's state is static and outlives the fixture, so the companion must be closed here,
  // while the table and the directory still exist.
  void TearDown() override { Stop(); }

  u32 Start(const std::vector<u8> &table) {
    // Kept in the fixture because the loader stores the pointer it is given and looks up its rows
    // there at a later open.
    table_ = table;
    u32 result = loader_main(LOADER_START, &iface_, table_.data(), table_.size(), test_host, 0,
                             nullptr);
    // A refused start returns before it touches the state, so there is nothing to stop.
    started_ = result == 0;
    return result;
  }
  void Stop() {
    if (started_) loader_main(LOADER_STOP, nullptr, nullptr, 0, nullptr, 0, nullptr);
    started_ = false;
  }
  // Starts with the test companion pinned for kind 7 and names the directory.
  void StartPinned() {
    // The digest is taken from the very bytes SetUp wrote to the directory, so the pin matches
    // until a test changes the file.
    ASSERT_EQ(Start(pin_table({{7, "test.so", digest_of(companion_)}})), 0u);
    ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_DIR, units(module_dir_)), 0u);
  }
  u32 OpenKind(u32 kind, u32 flags, void **handle) {
    // The second word and the fifth argument are read and dropped by the loader, and the null path
    // matters only to module files. The two still have to be passed, because the handle address
    // comes after them.
    return iface_->operation(LOADER_OP_OPEN_KIND, kind, 0u, flags, nullptr, nullptr, handle);
  }
  bool Asked(u32 service) const {
    return std::find(services.begin(), services.end(), service) != services.end();
  }

  TempDir dir_;
  std::vector<u8> companion_;
  std::u16string module_dir_;
  std::vector<u8> table_;
  EngineInterface *iface_ = nullptr;
  bool started_ = false;
};

TEST_F(LoaderTest, OpensThePinnedCompanionAndForwardsOperationsUntouched) {
  StartPinned();
  void *handle = nullptr;
  ASSERT_EQ(OpenKind(7, 0x900, &handle), 0u);
  EXPECT_NE(handle, nullptr);

  u32 kind = 0, flags = 0;
  u16 dir[512];
  HostCallback callback = nullptr;
  // Asks the companion for what its open entry was given, to show that kind, flags, directory and
  // callback arrived unchanged.
  ASSERT_EQ(iface_->operation(13002, &kind, &flags, dir, u64{512}, &callback), 0u);
  EXPECT_EQ(kind, 7u);
  EXPECT_EQ(flags, 0x900u);
  EXPECT_EQ(narrow(dir), dir_.path() + "/");
  EXPECT_EQ(callback, &test_host);

  u64 out[7] = {};
  // In the Microsoft x64 convention the first four arguments travel in registers, here the code
  // and three values, and the rest on the stack, so this covers both. The values with high bits
  // set would show a cut to 32 bits.
  ASSERT_EQ(iface_->operation(13001, u64{1}, ~u64{0}, u64{0x8000000000000000}, u64{42},
                              u64{0xFFFFFFFF}, u64{0x123456789ABCDEF0}, out),
            0u);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(out[1], ~u64{0});
  EXPECT_EQ(out[2], u64{0x8000000000000000});
  EXPECT_EQ(out[3], 42u);
  EXPECT_EQ(out[4], u64{0xFFFFFFFF});
  EXPECT_EQ(out[5], u64{0x123456789ABCDEF0});
  EXPECT_EQ(out[6], 13001u);
  EXPECT_EQ(iface_->operation(4002, nullptr), 7000u);  // the companion's own answer

  // A second open of the same kind reuses the library; another kind is refused.
  void *second = nullptr;
  EXPECT_EQ(OpenKind(7, 0, &second), 0u);
  EXPECT_NE(second, handle);
  // Kind 8 has no row either, but with a library open the kind is compared before any row is
  // looked up, hence 7010 and not 7000.
  EXPECT_EQ(OpenKind(8, 0, &second), 7010u);

  // Drops the calls made so far, so that the close found below belongs to the stop.
  services.clear();
  Stop();
  EXPECT_TRUE(Asked(701));
}

TEST_F(LoaderTest, RefusesACompanionWhoseBytesDifferFromThePin) {
  StartPinned();
  std::vector<u8> changed = companion_;
  // One flipped bit in the middle keeps the size and the name, leaving only the digest to differ.
  changed[changed.size() / 2] ^= 1;
  write_file(dir_.file("test.so"), changed);

  void *handle = nullptr;
  EXPECT_EQ(OpenKind(7, 0, &handle), 6000u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Asked(3));
  EXPECT_FALSE(Asked(700));  // never loaded
  // No companion was published, so the loader answers 7000 itself.
  EXPECT_EQ(iface_->operation(13001, 0, 0, 0, 0, 0, 0, nullptr), 7000u);
}

TEST_F(LoaderTest, AnswersKindsItCannotServe) {
  struct Case {
    const char *what;
    std::vector<PinSpec> pins;
    u32 kind;
    u32 expected;
  };
  // A real library pinned with its right digest: it passes the comparison and loads, and then
  // fails because it lacks the two entries.
  std::vector<u8> bare = read_file(LOADER_TEST_BARE_LIBRARY);
  write_file(dir_.file("bare.so"), bare);
  const std::vector<Case> cases = {
      {"no pinned row", {{7, "test.so", digest_of(companion_)}}, 9, 7000},
      {"empty table", {}, 7, 7000},
      {"missing file", {{7, "absent.so", digest_of(companion_)}}, 7, 6002},
      {"library without entries", {{7, "bare.so", digest_of(bare)}}, 7, 6001},
  };
  // Each row starts and stops the loader, since one image stays bound to the first kind it opened
  // and to the table it was started with.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Start(pin_table(c.pins)), 0u);
    ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_DIR, units(module_dir_)), 0u);
    void *handle = nullptr;
    EXPECT_EQ(OpenKind(c.kind, 0, &handle), c.expected);
    EXPECT_EQ(iface_->operation(13001, 0, 0, 0, 0, 0, 0, nullptr), 7000u);
    Stop();
  }
}

TEST_F(LoaderTest, OpeningNeedsTheModuleDirectoryAndAHandleAddress) {
  ASSERT_EQ(Start(pin_table({{7, "test.so", digest_of(companion_)}})), 0u);
  void *handle = nullptr;
  // The row for kind 7 is found first; the empty directory then refuses the open before a path is
  // built.
  EXPECT_EQ(OpenKind(7, 0, &handle), 7010u);  // before 3023
  EXPECT_EQ(iface_->operation(LOADER_OP_MODULE_DIR, nullptr), 7010u);
  ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_DIR, units(module_dir_)), 0u);
  EXPECT_EQ(OpenKind(7, 0, nullptr), 7010u);
  // None of the refusals above got as far as asking the host for a file.
  EXPECT_FALSE(Asked(3));
}

TEST_F(LoaderTest, StartRefusesAMalformedTable) {
  std::vector<u8> good = pin_table({{7, "test.so", digest_of(companion_)}});
  // Changes one byte in a copy of the good table, so that each such case has a single reason to be
  // refused. The offsets 0, 4, 8 and 12 fall in the header's fields.
  auto with = [&](size_t offset, u8 value) {
    std::vector<u8> t = good;
    t[offset] = value;
    return t;
  };
  // The first row follows the header, and its name follows the four bytes of the kind.
  const size_t name = sizeof(PinTableHeader) + 4;
  std::vector<u8> unterminated = good;
  memset(unterminated.data() + name, 'a', PIN_NAME_SIZE);
  // One byte less than the header's row count and row size call for.
  std::vector<u8> cut(good.begin(), good.end() - 1);
  const std::vector<std::pair<const char *, std::vector<u8>>> cases = {
      {"magic", with(0, 0)},
      {"version", with(4, 1)},
      {"unterminated image version", pin_table({{7, "test.so", {}}}, 1, std::string(32, 'v'))},
      {"row count", with(8, 2)},
      {"row size", with(12, 95)},
      {"short", cut},
      {"path in the name", pin_table({{7, "../test.so", {}}})},
      {"slash in the name", pin_table({{7, "sub/test.so", {}}})},
      {"no .so ending", pin_table({{7, "test.sox", {}}})},
      {"only the ending", pin_table({{7, ".so", {}}})},
      {"unterminated name", unterminated},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Start(c.second), LOADER_E_REFUSED);
  }
  // Starting without a table is allowed, unlike with a malformed one: the loader then just has no
  // rows to serve.
  EXPECT_EQ(loader_main(LOADER_START, &iface_, nullptr, 0, test_host, 0, nullptr), 0u);
  // The start above bypassed Start, so the flag is set by hand for TearDown to stop the loader.
  started_ = true;
}

TEST_F(LoaderTest, ReportsWhatItWasGiven) {
  StartPinned();
  write_file(dir_.file("compat.lst"), {'x'});
  std::u16string service = u"svc", version = u"1.2", compat = wide(dir_.file("compat.lst"));
  EXPECT_EQ(iface_->operation(LOADER_OP_STARTUP, 77u, units(service), units(version),
                              units(compat)),
            0u);
  std::u16string missing = wide(dir_.file("absent.lst"));
  // The second call fails, but its arguments are stored before the file is tried. The report
  // therefore shows two calls, build 78 and the missing path.
  EXPECT_EQ(iface_->operation(LOADER_OP_STARTUP, 78u, units(service), units(version),
                              units(missing)),
            6002u);
  void *handle;
  ASSERT_EQ(OpenKind(7, 0, &handle), 0u);

  LoaderReport report{};
  report.size = sizeof report;
  ASSERT_EQ(iface_->operation(LOADER_OP_REPORT, &report), 0u);
  EXPECT_EQ(narrow(report.module_dir), dir_.path() + "/");
  EXPECT_EQ(report.startup_calls, 2u);
  EXPECT_EQ(report.startup_build, 78u);
  EXPECT_EQ(narrow(report.service_id), "svc");
  EXPECT_EQ(narrow(report.version), "1.2");
  EXPECT_EQ(narrow(report.compat_path), dir_.file("absent.lst"));
  EXPECT_EQ(report.pins, table_.data());
  EXPECT_EQ(report.pins_size, table_.size());
  EXPECT_EQ(report.callback, &test_host);
  EXPECT_EQ(report.open_kind, 7u);

  // The caller's size must equal the struct's exactly; otherwise the loader fills in nothing.
  report.size = 1;
  EXPECT_EQ(iface_->operation(LOADER_OP_REPORT, &report), 7010u);
}

TEST_F(LoaderTest, ForwardsFromManyThreadsAtOnce) {
  StartPinned();
  void *handle;
  ASSERT_EQ(OpenKind(7, 0, &handle), 0u);
  std::vector<std::thread> threads;
  // One counter per thread, sized before the threads start, so no two threads write the same
  // element.
  std::vector<int> wrong(8, 0);
  for (u64 t = 0; t < wrong.size(); t++) {
    threads.emplace_back([this, t, &wrong] {
      for (u64 i = 0; i < 2000; i++) {
        u64 out[7];
        iface_->operation(13001, t, i, t, i, t, i, out);
        // The six values are t, i, t, i, t, i, so slot 0 must hold t and slot 5 must hold i. A
        // mix-up between two calls in flight would show in one of them.
        if (out[0] != t || out[5] != i) wrong[t]++;
      }
    });
  }
  // The counters may be read only after the threads have ended.
  for (std::thread &thread : threads) thread.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// A stand-in module file: header fields as given, then the body.
std::vector<u8> stand_in(const std::string &magic, const std::string &type,
                         const std::string &version, u32 build, u32 flags, u32 base,
                         const std::string &body = "body") {
  // The header is 8 bytes of magic, 32 of type, 32 of version and three 32-bit numbers: 8 + 32 +
  // 32 + 12 = 84.
  std::vector<u8> bytes(84 + body.size(), 0);
  memcpy(bytes.data(), magic.data(), std::min<size_t>(magic.size(), 8));
  memcpy(bytes.data() + 8, type.data(), std::min<size_t>(type.size(), 32));
  memcpy(bytes.data() + 40, version.data(), std::min<size_t>(version.size(), 32));
  for (int i = 0; i < 4; i++) {
    // Lowest byte first: build 1234 is 0x4D2 and is stored as D2 04 00 00 at offset 72.
    bytes[72 + i] = static_cast<u8>(build >> (8 * i));
    bytes[76 + i] = static_cast<u8>(flags >> (8 * i));
    bytes[80 + i] = static_cast<u8>(base >> (8 * i));
  }
  if (!body.empty()) memcpy(bytes.data() + 84, body.data(), body.size());
  return bytes;
}

class LoaderModuleFiles : public LoaderTest {
 protected:
  // This pair of kind and flags makes the loader describe the file itself instead of opening a
  // companion. The path can be a local because the loader's slot holds the description and no
  // path.
  u32 OpenFile(const std::string &name, void **handle) {
    const std::u16string path = wide(dir_.file(name));
    return iface_->operation(LOADER_OP_OPEN_KIND, 0xFFFFFFFFu, 0u, 0x900u, units(path), nullptr,
                             handle);
  }
};

TEST_F(LoaderModuleFiles, DescribesStandInModuleFiles) {
  StartPinned();
  // Besides the plain files, the rows probe the edges: 31 characters are the longest type or
  // version that still ends within 32 bytes, 84 bytes without a body are enough, and 83 are too
  // few.
  const struct {
    const char *file;
    std::vector<u8> bytes;
    u32 opened;
    const char *type;
    const char *version;
    u64 build;
    u32 is64;
  } rows[] = {
      {"zm001_64.dat", stand_in("TROVSTUB", "engine", "5.0.1.0", 1234, 1, 1200), 0, "engine",
       "5.0.1.0", 1234, 1},
      {"zm002_32.dat", stand_in("TROVSTUB", "archives", "2.1", 55, 0, 0, ""), 0, "archives", "2.1",
       55, 0},
      {"full.dat", stand_in("TROVSTUB", std::string(31, 't'), std::string(31, 'v'), 9, 1, 0), 0,
       "ttttttttttttttttttttttttttttttt", "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv", 9, 1},
      {"magic.dat", stand_in("TROVSTUX", "engine", "1", 1, 0, 0), 6002, "", "", 0, 0},
      {"unterminated.dat", stand_in("TROVSTUB", std::string(32, 't'), "1", 1, 0, 0), 6002, "", "", 0, 0},
      {"untyped.dat", stand_in("TROVSTUB", "", "1", 1, 0, 0), 6002, "", "", 0, 0},
      {"short.dat", std::vector<u8>(83, 'T'), 6002, "", "", 0, 0},
      {"missing.dat", {}, 6002, "", "", 0, 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.file);
    if (!row.bytes.empty()) write_file(dir_.file(row.file), row.bytes);
    // Starts as a non-null value so that the check below proves that a failed open clears it.
    void *handle = reinterpret_cast<void *>(1);
    ASSERT_EQ(OpenFile(row.file, &handle), row.opened);
    if (row.opened != 0) {
      EXPECT_EQ(handle, nullptr);
      continue;
    }
    u16 type[40] = {};
    u32 is64 = 7;
    ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_TYPE, handle, type, u64{40}, &is64), 0u);
    EXPECT_EQ(narrow(type), row.type);
    EXPECT_EQ(is64, row.is64);
    u16 version[40] = {};
    u64 build = 0;
    // The three zeros after the build address are extra arguments, which the loader leaves unread.
    ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_VERSION, handle, version, u64{40}, &build, 0, 0,
                                0),
              0u);
    EXPECT_EQ(narrow(version), row.version);
    EXPECT_EQ(build, row.build);
    // A buffer too small for the text is refused and left empty.
    u16 small[3] = {1, 1, 1};
    // Three units cannot hold the shortest type here, "engine", which needs seven with its
    // terminator.
    EXPECT_EQ(iface_->operation(LOADER_OP_MODULE_TYPE, handle, small, u64{3}, &is64), 7010u);
    EXPECT_EQ(small[0], 0u);
    EXPECT_EQ(iface_->operation(LOADER_OP_CLOSE_HANDLE, handle), 0u);
    // A closed handle is no longer the loader's: it goes to the companion.
    EXPECT_EQ(iface_->operation(LOADER_OP_CLOSE_HANDLE, handle), 7000u);
  }
  // The companion still opens and answers its own kind through the same codes.
  void *companion = nullptr;
  ASSERT_EQ(OpenKind(7, 0, &companion), 0u);
  // Now a companion is open and gets the code, so this 7000 comes from there.
  EXPECT_EQ(iface_->operation(LOADER_OP_CLOSE_HANDLE, companion), 7000u);
}

TEST_F(LoaderModuleFiles, HandlesAreBounded) {
  StartPinned();
  write_file(dir_.file("zm001_64.dat"), stand_in("TROVSTUB", "engine", "1", 1, 1, 0));
  std::vector<void *> handles;
  // Starts out null; the loop below stops at the first refusal, and its limit of 64 ends it even
  // if none comes.
  void *handle = nullptr;
  while (handles.size() < 64 && OpenFile("zm001_64.dat", &handle) == 0) handles.push_back(handle);
  EXPECT_EQ(handles.size(), size_t{LOADER_MODULE_FILE_SLOTS});
  // With every slot in use a further open is refused, and no older handle is given up for it.
  EXPECT_EQ(OpenFile("zm001_64.dat", &handle), 7010u);
  EXPECT_EQ(iface_->operation(LOADER_OP_CLOSE_HANDLE, handles[3]), 0u);
  EXPECT_EQ(OpenFile("zm001_64.dat", &handle), 0u);
  // The freed slot is the only one open, so the new handle must equal the old one.
  EXPECT_EQ(handle, handles[3]);
}

TEST_F(LoaderModuleFiles, MapsTypeNamesToIds) {
  StartPinned();
  // A trailing "64" selects platform 1 and keeps the id: "loader" gives 0 and 1, "loader64" gives
  // 1 and 1. Names match in full and by case, so "engine6" and "Engine" are unknown, and the
  // platform then keeps its earlier value of -5.
  const struct {
    const char *name;
    u32 result;
    i32 platform;
    u32 id;
  } rows[] = {
      {"loader", 0, 0, 1},     {"loader64", 0, 1, 1},   {"engine64", 0, 1, 3},
      {"cleaner", 0, 0, 6},    {"antispam64", 0, 1, 11}, {"system status", 0, 0, 10},
      {"Engine", 7000, -5, 0}, {"engine6", 7000, -5, 0}, {"", 7000, -5, 0},
  };
  for (const auto &row : rows) {
    i32 platform = -5;
    u32 id = 0;
    const std::u16string name = wide(row.name);
    EXPECT_EQ(iface_->operation(LOADER_OP_MODULE_TYPE_ID, units(name), &platform, &id), row.result)
        << row.name;
    EXPECT_EQ(platform, row.platform) << row.name;
    EXPECT_EQ(id, row.id) << row.name;
  }
  EXPECT_EQ(iface_->operation(LOADER_OP_MODULE_TYPE_ID, nullptr, nullptr, nullptr), 7010u);
}

TEST_F(LoaderModuleFiles, DescribesItsOwnImage) {
  ASSERT_EQ(Start(pin_table({{7, "test.so", digest_of(companion_)}}, 4321, "7.1.0")), 0u);
  void *handle = nullptr;
  EXPECT_EQ(OpenFile("zm000_64.dat", &handle), 6002u);  // before 3023 it is any file
  ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_DIR, units(module_dir_)), 0u);
  EXPECT_EQ(OpenFile("zm000_64.dat", &handle), 6002u);  // not there
  write_file(dir_.file("zm000_64.dat"), {'s', 'i', 'g', 'n', 'e', 'd'});
  ASSERT_EQ(OpenFile("zm000_64.dat", &handle), 0u);
  u16 type[40] = {}, version[40] = {};
  u32 is64 = 0;
  u64 build = 0;
  ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_TYPE, handle, type, u64{40}, &is64), 0u);
  ASSERT_EQ(iface_->operation(LOADER_OP_MODULE_VERSION, handle, version, u64{40}, &build, 0, 0, 0),
            0u);
  EXPECT_EQ(narrow(type), "loader");
  EXPECT_EQ(is64, 1u);
  EXPECT_EQ(narrow(version), "7.1.0");
  EXPECT_EQ(build, 4321u);
  EXPECT_EQ(iface_->operation(LOADER_OP_CLOSE_HANDLE, handle), 0u);

  // The same name in another directory is only a file like any other.
  TempDir other;
  write_file(other.file("zm000_64.dat"), {'s', 'i', 'g', 'n', 'e', 'd'});
  const std::u16string path = wide(other.file("zm000_64.dat"));
  EXPECT_EQ(iface_->operation(LOADER_OP_OPEN_KIND, 0xFFFFFFFFu, 0u, 0x900u, units(path), nullptr,
                              &handle),
            6002u);
}

// Triples {id, platform, build} as the byte arrays of 3026, each of n slots.
std::vector<u32> triples(const std::vector<std::array<u32, 3>> &list, size_t n) {
  // The filler marks slots that must stay unwritten. With 3 triples in 6 slots, element 9 becomes
  // the 0 that ends the list and elements 10 to 17 keep the filler.
  std::vector<u32> out(3 * n, 0xEEEEEEEE);
  for (size_t i = 0; i < list.size(); i++) std::copy(list[i].begin(), list[i].end(), &out[3 * i]);
  // A full array gets no terminator, as there is no room for one.
  if (list.size() < n) out[3 * list.size()] = 0;
  return out;
}

TEST_F(LoaderModuleFiles, AcceptsNewerBuildsTheCompatibilityFileAllows) {
  using List = std::vector<std::array<u32, 3>>;
  // The same offer for all rows, so that the rows differ only in what is installed and what the
  // file allows.
  const List offered = {{3, 1, 120}, {3, 0, 90}, {4, 1, 50}, {1, 1, 7}};
  // A build must be newer than the installed one of the same id and platform: 120 beats 110, while
  // 90 against 90 and 50 against 60 drop out. A line in the file gives id, platform, lowest and
  // highest build, both included: "4 1 50 50" lets 50 through, "1 1 8 9" stops 7, and a module
  // with no line is refused.
  const struct {
    const char *what;
    const char *compat;  // null: started without a compatibility file
    List installed;
    List accepted;
  } rows[] = {
      {"no file, nothing installed", nullptr, {}, offered},
      {"no file, older and equal installed", nullptr, {{3, 1, 110}, {3, 0, 90}, {4, 1, 60}},
       {{3, 1, 120}, {1, 1, 7}}},
      {"installed of the other platform counts not", nullptr, {{3, 0, 500}},
       {{3, 1, 120}, {4, 1, 50}, {1, 1, 7}}},
      {"ranges", "3 1 100 130\n# comment\n\n4\t1 50 50\r\n1 1 8 9\n", {},
       {{3, 1, 120}, {4, 1, 50}}},
      {"ranges and installed", "3 1 0 4294967295\n3 0 0 100\n", {{3, 1, 120}}, {{3, 0, 90}}},
      {"empty file", "", {}, {}},
      {"three numbers", "3 1 100\n", {}, {}},
      {"letters", "3 1 100 13x\n", {}, {}},
      {"too big a number", "3 1 100 4294967296\n", {}, {}},
      {"one bad line spoils all", "3 1 0 200\nsomething\n", {}, {}},
      {"too long", "too long", {}, {}},
  };
  // Its one range is valid and the rest is empty lines, so with 10 + 4096 bytes only the length
  // can make it fail.
  const std::string too_long = "3 1 0 200\n" + std::string(4096, '\n');
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    StartPinned();
    if (row.compat) {
      // Compares the text, not the pointers, to swap the marker for the long file.
      const std::string compat = row.compat == std::string("too long") ? too_long : row.compat;
      write_file(dir_.file("mod_comp.dat"), std::vector<u8>(compat.begin(), compat.end()));
      const std::u16string path = wide(dir_.file("mod_comp.dat"));
      // Passes terminated empty texts rather than null pointers for the service id and the
      // version.
      const std::u16string none;
      ASSERT_EQ(iface_->operation(LOADER_OP_STARTUP, 1u, units(none), units(none), units(path)),
                0u);
    }
    // More slots than the four offered modules, so every result has room for a terminator and for
    // filler behind it.
    const size_t n = 6;
    std::vector<u32> installed = triples(row.installed, n), fresh = triples(offered, n);
    std::vector<u32> out(3 * n, 0xEEEEEEEE);
    // The length is in bytes per array: 6 triples of three 32-bit words make 72.
    ASSERT_EQ(iface_->operation(LOADER_OP_ACCEPT_MODULES, installed.data(), fresh.data(),
                                out.data(), u64{3 * n * 4}),
              0u);
    // Comparing the whole array also proves that nothing was written behind the terminator.
    EXPECT_EQ(out, triples(row.accepted, n));
    // The next start clears the state, so a row without a file does not inherit the path of the
    // row before.
    Stop();
  }
}

TEST_F(LoaderModuleFiles, AcceptanceStaysWithinTheLength) {
  StartPinned();
  // Full arrays without a terminator: only the length bounds them.
  std::vector<u32> installed = {3, 1, 100, 4, 1, 10};
  std::vector<u32> fresh = {3, 1, 101, 4, 1, 11};
  std::vector<u32> out(6, 0xEEEEEEEE);
  // 24 bytes are exactly two triples. Both offered builds are newer, 101 over 100 and 11 over 10,
  // so the output is filled to its end.
  ASSERT_EQ(iface_->operation(LOADER_OP_ACCEPT_MODULES, installed.data(), fresh.data(), out.data(),
                              u64{24}),
            0u);
  EXPECT_EQ(out, fresh);
  // 11 bytes do not hold even one triple of 12, so the call is refused.
  EXPECT_EQ(iface_->operation(LOADER_OP_ACCEPT_MODULES, installed.data(), fresh.data(), out.data(),
                              u64{11}),
            7010u);
  EXPECT_EQ(iface_->operation(LOADER_OP_ACCEPT_MODULES, nullptr, fresh.data(), out.data(), u64{24}),
            7010u);
}

TEST_F(LoaderModuleFiles, AppliesAPackageOnlyToItsBase) {
  StartPinned();
  const std::vector<u8> base = stand_in("TROVSTUB", "engine", "1.0", 100, 1, 0);
  // Its last number, 100, names the build it applies to, which is the build of base.dat. Used as
  // its own base, next.dat has build 110 and gives 6001.
  const std::vector<u8> next = stand_in("TROVSTUB", "engine", "1.1", 110, 1, 100,
                                        std::string(10000, 'n'));
  write_file(dir_.file("base.dat"), base);
  write_file(dir_.file("next.dat"), next);
  write_file(dir_.file("plain.txt"), {'x'});
  const struct {
    const char *what;
    const char *base;
    const char *payload;
    std::string output;
    u32 result;
  } rows[] = {
      {"applies", "base.dat", "next.dat", dir_.file("out.dat"), 0},
      {"replaces an output", "base.dat", "next.dat", dir_.file("base.dat.copy"), 0},
      {"another base", "next.dat", "next.dat", dir_.file("wrong.dat"), 6001},
      {"base not a module file", "plain.txt", "next.dat", dir_.file("plain.dat"), 6002},
      {"payload missing", "base.dat", "absent.dat", dir_.file("absent.out"), 6002},
      {"output cannot be made", "base.dat", "next.dat", dir_.file("no/such/dir.dat"), 6002},
  };
  // The old output is longer than the 84 + 10000 bytes that replace it, so a file that was not
  // emptied first would show a leftover tail.
  write_file(dir_.file("base.dat.copy"), std::vector<u8>(20000, 'o'));
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    const std::u16string b = wide(dir_.file(row.base)), p = wide(dir_.file(row.payload)),
                         o = wide(row.output);
    EXPECT_EQ(iface_->operation(LOADER_OP_APPLY_PACKAGE, units(b), units(p), units(o), 16u),
              row.result);
    if (row.result == 0) {
      EXPECT_EQ(read_file(row.output), next);
    } else {
      // A refused package must leave no output file behind, whichever step refused it.
      EXPECT_NE(access(row.output.c_str(), F_OK), 0);
    }
  }
  EXPECT_EQ(iface_->operation(LOADER_OP_APPLY_PACKAGE, nullptr, nullptr, nullptr, 0u), 7010u);
}

}  // namespace
