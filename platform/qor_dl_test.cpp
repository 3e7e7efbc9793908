/*
 * Checks which file a requested library name loads, which failures set the last error, and that
 * nonzero flags abort. The fixture gives each of its tests a fresh directory, and place() fills it
 * with copies of one test library under chosen names. Because the copies have the same contents,
 * loaded_from() looks up a symbol and asks the loader which file it belongs to, which proves the
 * choice and not just that something loaded. The tests without the fixture use names left to the
 * system loader.
 */
#include "platform/qor_dl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/lasterr.h"

namespace fs = std::filesystem;

namespace {

// A temporary directory holding copies of the test library under chosen
// names (copies, not links, so each loads as its own object).
class LibraryDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qor_dl_test.XXXXXX";
    // mkdtemp overwrites the X's with the chosen name, so the pattern must be a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string place(const std::string &file_name) {
    std::string path = dir_ + "/" + file_name;
    fs::copy_file(QOR_DL_TESTLIB, path);
    return path;
  }

  std::string dir_;
};

// Path of the object that handle's test symbol came from.
std::string loaded_from(void *handle) {
  void *symbol = qor_dl_sym(handle, "qor_dl_test_answer");
  if (!symbol) return "";
  Dl_info info{};
  if (!dladdr(symbol, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

TEST_F(LibraryDir, NameFormsChooseTheFile) {
  struct Case {
    const char *request;  // relative to the directory
    const char *loads;
  } cases[] = {
      {"libqa", "libqa.so"},
      {"libqa.so", "libqa.so"},
      {"libqa.so.1", "libqa.so.1"},
      {"libqa.sox", "libqa.sox.so"},
  };
  // All three files are present for every case, so a wrong choice loads another copy and is
  // noticed. "libqa.so.1" is used as it stands because it holds ".so."; "libqa.sox" does not, and
  // gets ".so" appended.
  for (const char *name : {"libqa.so", "libqa.so.1", "libqa.sox.so"}) place(name);
  for (const Case &c : cases) {
    void *handle = qor_dl_open((dir_ + "/" + c.request).c_str(), 0);
    ASSERT_NE(handle, nullptr) << c.request << ": " << dlerror();
    EXPECT_EQ(loaded_from(handle), dir_ + "/" + c.loads) << c.request;
    auto answer = reinterpret_cast<int (*)()>(qor_dl_sym(handle, "qor_dl_test_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    qor_dl_close(handle);
  }
}

TEST_F(LibraryDir, AbsoluteNamesAreNotSearchedFor) {
  // For a relative "libqb" the directory search would accept this version suffix; an absolute name
  // gets one attempt, at "libqb.so", and then fails.
  place("libqb.so.2");
  qor_lasterr_set(0, 0);
  EXPECT_EQ(qor_dl_open((dir_ + "/libqb").c_str(), 0), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_DLOPEN));
}

TEST_F(LibraryDir, SymbolLookupErrors) {
  void *handle = qor_dl_open(place("libqc.so").c_str(), 0);
  ASSERT_NE(handle, nullptr);
  // A marker value that a missing symbol must leave in place, while a null symbol name must
  // replace it.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_EOF);
  EXPECT_EQ(qor_dl_sym(handle, "no_such_symbol"), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_EOF)) << "touched by a miss";
  EXPECT_EQ(qor_dl_sym(handle, nullptr), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  qor_dl_close(handle);
  // Cleared so that the code checked next cannot be left over from the null symbol above.
  qor_lasterr_set(0, 0);
  EXPECT_EQ(qor_dl_sym(nullptr, "qor_dl_test_answer"), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  qor_dl_close(nullptr);
}

TEST(QorDl, ArgumentErrors) {
  qor_lasterr_set(0, 0);
  EXPECT_EQ(qor_dl_open(nullptr, 0), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_INVALID_ARG));
  // A relative name, so this failure comes only after the library directories have been searched
  // as well.
  EXPECT_EQ(qor_dl_open("libtrov_surely_absent_library", 0), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_DLOPEN));
  // 2000 characters do not fit the 1024-byte file name buffer, so the open fails before the loader
  // is called, with the same error as a library not found.
  std::string long_name(2000, 'x');
  EXPECT_EQ(qor_dl_open(long_name.c_str(), 0), nullptr);
  EXPECT_EQ(qor_lasterr_get(), qor_lasterr_pack(QOR_KIND_OWN, QOR_E_DLOPEN));
  EXPECT_DEATH(qor_dl_open("libc.so.6", 1), "");
}

TEST(QorDl, SystemLibrariesLoadByShortName) {
  // The name holds ".so." and so reaches the loader unchanged.
  void *handle = qor_dl_open("libc.so.6", 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(qor_dl_sym(handle, "strlen"), nullptr);
  qor_dl_close(handle);
}

}  // namespace
