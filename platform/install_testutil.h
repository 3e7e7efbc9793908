// Test helpers for install paths and records: a private install root with
// the daemon program and the package-id directory, package-id records, and
// checks that run in a fresh copy of the test binary.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/fresh_process_testutil.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/qor_file_testutil.h"

namespace install_test {

using fresh_process::in_fresh_process;

// "" when got equals want, else a line saying what differs.
inline std::string expect_eq(const std::string &what, const std::string &got,
                             const std::string &want) {
  return got == want ? "" : what + ": got \"" + got + "\", want \"" + want + "\"\n";
}

inline package_id_record make_pkgid(const char *code, u32 build) {
  package_id_record rec{};
  memcpy(rec.magic, pkgid_magic, sizeof rec.magic);
  snprintf(rec.product_code, sizeof rec.product_code, "%s", code);
  rec.format_version = PKGID_FORMAT_VERSION;
  rec.build = build;
  return rec;
}

inline std::string bytes_of(const package_id_record &rec) {
  return std::string(reinterpret_cast<const char *>(&rec), sizeof rec);
}

// An install tree under a temporary root prefix.
class InstallRoot {
 public:
  explicit InstallRoot(bool with_daemon = true) {
    std::filesystem::create_directories(slot(INSTALL_DIR_SBIN));
    std::filesystem::create_directories(info());
    if (with_daemon) add_daemon();
  }

  const std::string &root() const { return dir_.path(); }
  std::string slot(int i) const { return root() + id_linux[i]; }
  std::string info() const { return slot(INSTALL_DIR_EETC) + "/info"; }

  void add_daemon() const {
    file_test::write_file(slot(INSTALL_DIR_SBIN) + "/trov_daemon", "", 0755);
  }
  void write_info(const std::string &name, const std::string &data) const {
    file_test::write_file(info() + "/" + name, data);
  }

 private:
  file_test::TempDir dir_;
};

}  // namespace install_test
