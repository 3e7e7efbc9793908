/*
 * Expands %key% templates against an install record and compares the resulting text. The record
 * comes from a lookup by type, from the pkgid file of a directory, or from the global zorvs_itype
 * when the directory gives none. The second test changes that global, so it saves the old pointer
 * first and puts it back at the end for tests that run later in the same process.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/buffer.h"
#include "platform/install_testutil.h"
#include "platform/install_type.h"

namespace {

using install_test::bytes_of;
using install_test::InstallRoot;
using install_test::make_pkgid;

// The expansion, or "<null>".
std::string expand(const char *tmpl, install_type *record, const char *pkgid_dir = nullptr,
                   install_dirs *dirs = nullptr) {
  buffer *b = itype_expand_template(tmpl, record, pkgid_dir, dirs);
  if (!b) return "<null>";
  // The text is copied out before the buffer that holds it is freed.
  std::string s = BufferCStr(b);
  BufferFree(b);
  return s;
}

TEST(ItypeTemplates, FieldsConstantsAndPaths) {
  install_type *trov = itype_record_by_type(ITYPE_TROV);
  // In the last row an unknown key stays in the output with its percent signs, while a doubled %%
  // shrinks to one.
  const std::pair<const char *, const char *> cases[] = {
      {"%scache_enabled%/%bin%", "1//opt/zorv/trov/bin"},
      {"%type% %product_major%.%product_minor%.%product_release%", "7 1.2.5"},
      {"%product_info% (%product_family%, %product_provider_tm%)",
       "Zorv Trove Cache (cache_server, ZORV)"},
      {"%default_dock_enabled%%default_splashscreen_enabled%", "00"},
      {"%default_section_id% %minimal_update_interval% %default_product%", "33555204 0 64"},
      {"%program_components_disabled_web_protection%%program_components_disabled_fac%", "01"},
      {"%eetc% %ersrc%", "/etc/opt/zorv/trov /opt/zorv/trov/lib/gui"},
      {"%product_name_upd% %installed_docs% %include_wwwi%", "trov_pkg_linux lic_notices 0"},
      {"%no_such_key% 100%%", "%no_such_key% 100%"},
  };
  for (const auto &[tmpl, want] : cases) EXPECT_EQ(expand(tmpl, trov), want) << tmpl;
}

TEST(ItypeTemplates, RecordFromPackageIdDirectoryOrNone) {
  InstallRoot install;
  install.write_info("pkgid", bytes_of(make_pkgid("TROVA", 9)));
  EXPECT_EQ(expand("%type% %is_appliance% %localization_version%", nullptr, install.info().c_str()),
            "8 1 9");
  // A directory without a record falls back to the current one; with none at all
  // and no install directories there is nothing to print.
  install_type *saved = zorvs_itype;
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  EXPECT_EQ(expand("%type%", nullptr, "/nonexistent"), "7");
  zorvs_itype = nullptr;
  install_dirs none{};
  // The slots are plain char pointers, so they need a writable array, and it must outlive the
  // expansion call.
  char missing[] = "/nonexistent";
  for (char *&slot : none.slot) slot = missing;
  EXPECT_EQ(expand("%type%", nullptr, nullptr, &none), "<null>");
  zorvs_itype = saved;
}

}  // namespace
