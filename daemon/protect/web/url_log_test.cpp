// URL-log records written to the disk-log table of the test product over
// our configuration module, read back with the disk-log reader.
#include "daemon/protect/web/url_log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/config/module/module_settings_testutil.h"
#include "daemon/config/runtime_flags.h"
#include "daemon/logs/config_observers.h"
#include "daemon/logs/disklog_reader.h"
#include "daemon/logs/disklog_store.h"
#include "daemon/logs/disklog_table.h"
#include "platform/install_paths.h"
#include "platform/install_testutil.h"
#include "platform/install_type_test_product.h"

namespace {

// Writes records through url_log_write and checks the bytes that reach urllog.dat. The fixture
// prepares the locale, settings, install root and disk logs, the test writes two records, and
// bodies reads the file back as one string per record. The helpers then decode header words and
// the texts their offsets point to. A store that cannot be opened gives an empty list, which the
// test's size check catches.
std::vector<std::string> bodies() {
  std::vector<std::string> out;
  const std::string path = std::string(disklog_data_dir()) + "/urllog.dat";
  disklog_store *store = disklog_store_open(path.c_str(), 0);
  if (!store) return out;
  void *buffer = nullptr;
  u32 capacity = 0, length = 0, kind = 0;
  // The reader gets the same buffer and capacity on every call, so each body is copied out before
  // the next read, and the buffer is freed once after the loop.
  while (disklog_read_record(store, &kind, nullptr, nullptr, nullptr, &buffer, &capacity, &length))
    out.emplace_back(static_cast<const char *>(buffer), length);
  free(buffer);
  disklog_store_close(store);
  return out;
}

// Index counts 4-byte words, so word 3 is bytes 12 to 15. There is no bounds check: the body must
// hold at least 4 * index + 4 bytes.
u32 word(const std::string &b, size_t index) {
  u32 v = 0;
  memcpy(&v, b.data() + 4 * index, 4);
  return v;
}

std::string text_at(const std::string &b, u32 offset) {
  if (offset == 0) return "<none>";
  std::string text;
  // Keeps only the low byte of each UTF-16 unit, so it suits ASCII texts; the non-ASCII URL is
  // checked byte by byte instead.
  for (size_t at = offset; at + 2 <= b.size() && (b[at] || b[at + 1]); at += 2) text += b[at];
  return text;
}

class UrlLog : public testing::Test {
 protected:
  // Texts are converted from the locale's encoding: the daemon's is UTF-8.
  void SetUp() override {
    // Copied into a string because a later setlocale call may overwrite the text this one returns.
    saved_locale_ = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    if (!settings_.Open(itype_record_by_type(kItypeTrovTest)))
      GTEST_SKIP() << CONFENG_TEST_UNSIGNED_REASON;
    // The install root is the process's first: another suite may have set it.
    static install_test::InstallRoot *root = new install_test::InstallRoot();
    if (!install_dirs_get(1, root->root().c_str())) abort();
    std::filesystem::create_directories(disklog_data_dir());
    // Records of an earlier run would otherwise add to the two the test counts.
    std::filesystem::remove(std::string(disklog_data_dir()) + "/urllog.dat");
    ce_runtime_publish();
    ce_runtime_attach_nowatch();
    ce_disklogs_attach();
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion in SetUp, when the observers were
    // never attached.
    if (settings_.IsOpen()) {
      ce_disklogs_release();
      ce_runtime_release();
    }
    settings_.Close();
    setlocale(LC_CTYPE, saved_locale_.c_str());
  }
  confeng_test::ModuleSettings settings_;
  std::string saved_locale_;
};

TEST_F(UrlLog, RecordsHoldTheirItemsInOrder) {
  const u8 address[] = {6, 0, 0, 0, 127, 0, 0, 1, 0x1F, 0x90};
  url_log_write("http://b\xC3\xBC" "cher.example/x", 0x102, "third", "alice", address,
                sizeof address);
  // An address with length 0 counts as no address, so its offset must be 0.
  url_log_write("http://blocked.example/", 0x200, nullptr, nullptr, address, 0);
  const std::vector<std::string> all = bodies();
  ASSERT_EQ(all.size(), 2u);

  const std::string &full = all[0];
  EXPECT_EQ(word(full, 0), 32u);
  EXPECT_EQ(word(full, 1), 0u);
  EXPECT_EQ(word(full, 3), 0x102u);
  EXPECT_EQ(word(full, 7), 0u);
  EXPECT_EQ(word(full, 2), 32u);
  // The decoded host's U+00FC is one UTF-16 unit.
  const size_t url_units = strlen("http://b?cher.example/x");
  EXPECT_EQ(static_cast<u8>(full[32 + 16]), 0xFC);
  EXPECT_EQ(full[32 + 17], 0);
  // 23 units and the terminator take 48 bytes, so the third text starts at 80.
  EXPECT_EQ(word(full, 4), 32 + 2 * (url_units + 1));
  EXPECT_EQ(text_at(full, word(full, 4)), "third");
  EXPECT_EQ(text_at(full, word(full, 5)), "alice");
  ASSERT_EQ(word(full, 6) + sizeof address, full.size());
  EXPECT_EQ(full.substr(word(full, 6)),
            std::string(reinterpret_cast<const char *>(address), sizeof address));

  const std::string &bare = all[1];
  EXPECT_EQ(word(bare, 3), 0x200u);
  EXPECT_EQ(text_at(bare, word(bare, 2)), "http://blocked.example/");
  EXPECT_EQ(word(bare, 4), 0u);
  EXPECT_EQ(word(bare, 5), 0u);
  EXPECT_EQ(word(bare, 6), 0u);
  EXPECT_EQ(bare.size(), 32 + 2 * (strlen("http://blocked.example/") + 1));
}

}  // namespace
