// Selecting the install-type record from the package-id files.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/install_type.h"
#include "platform/install_type_test_product.h"
#include "platform/language_table.h"
#include "platform/proc_utils.h"
#include "platform/str.h"
#include "platform/strformat.h"
#include "platform/translate.h"

// Seven characters and the terminating zero fill the array, and the search compares all eight
// bytes. The text "ZPKGID1" followed by anything but a zero byte is therefore no match.
const char pkgid_magic[8] = "ZPKGID1";

namespace {

constexpr size_t kSearchLimit = 4096;

struct product_code {
  const char *prefix;
  int type;
};

// Order matters: longer codes come before their prefixes.
const product_code kProductCodes[] = {
    {"ZQNTWD", 3},          {"ZQLM", 4},          {"ZQNTHP", 6}, {"ZQRC", 2}, {"ZQNT", 1},
    {"TROVA", ITYPE_TROVA},
#ifdef TROV_TEST_PRODUCTS
    {"TROVT", kItypeTrovTest},
    {"TROVU", kItypeTrovUpdateTest},
    {"TROVG", kItypeTrovGuestsTest},
    {"TROVV", kItypeTrovGuestsOnlyTest},
    {"TROVX", kItypeTrovEveryFeatureTest},
    {"TROVP", kItypeTrovApplianceTest},
#endif
    {"TROV", ITYPE_TROV},   {"ZORVS", 5},
};

}  // namespace

int pkgid_read(const char *path, package_id_record *out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char data[kSearchLimit];
  const ssize_t n = read(fd, data, sizeof data);
  close(fd);
  if (n <= 0) return 0;
  // memmem is used because the bytes before the record may contain zeros, at which a string search
  // would stop.
  const void *magic = memmem(data, static_cast<size_t>(n), pkgid_magic, sizeof pkgid_magic);
  if (!magic) return 0;
  const size_t at = static_cast<size_t>(static_cast<const char *>(magic) - data);
  // The whole record must lie within the bytes read. With 4096 bytes, a magic at 3840 fits since
  // 3840 + 256 = 4096, while one at 3841 is refused. On failure out is left untouched.
  if (at + sizeof *out > static_cast<size_t>(n)) return 0;
  memcpy(out, data + at, sizeof *out);
  return 1;
}

int pkgid_product_type(const char *code) {
  // The first matching prefix wins: "TROVA2" stops at TROVA, "TROVB" goes on to TROV, and "TRO" is
  // shorter than each prefix it resembles and gives 0. Some types in the table, such as 3 and 5,
  // have no built-in record.
  for (const product_code &c : kProductCodes)
    if (strncmp(code, c.prefix, strlen(c.prefix)) == 0) return c.type;
  return 0;
}

void itype_reload_components(install_type *r) {
  if (!r->program_components_enabled) return;
  u8 flags[8];
  program_components_read(flags, nullptr);
  // Entry i receives flags[i], so this order has to stay that of the components file; swapping two
  // entries would switch off the wrong component.
  bool *const fields[8] = {
      &r->program_components_disabled_fac,
      &r->program_components_disabled_scan,
      &r->program_components_disabled_devctl,
      &r->program_components_disabled_pfw,
      &r->program_components_disabled_web_protection,
      &r->program_components_disabled_email_protection,
      &r->program_components_disabled_antispam,
      &r->program_components_disabled_parental,
  };
  for (int i = 0; i < 8; ++i) *fields[i] = flags[i] != 0;
}

install_type *itype_select(const char *info_dir, const char *pkgid2_path, int flags) {
  // Tested before info_dir, so the default record is available without a directory. No package-id
  // fields are copied into it.
  if (flags == 1) return itype_default_record();
  if (!info_dir) return nullptr;
  char first[1024], second[1024];
  if (pkgid2_path) {
    StrCopy(first, sizeof first, info_dir);
    StrCopy(second, sizeof second, pkgid2_path);
  } else {
    StrPrintf(first, sizeof first, "%s/pkgid", info_dir);
    StrPrintf(second, sizeof second, "%s/pkgid2", info_dir);
  }
  package_id_record rec{};
  int type = 0;
  if (pkgid_read(first, &rec)) {
    // The code field need not hold a terminator.
    char code[sizeof rec.product_code + 1];
    StrCopyN(code, sizeof code, rec.product_code, sizeof rec.product_code);
    type = pkgid_product_type(code);
    package_id_record update;
    // The second file counts only after the first gave a known code, and its own product code is
    // not checked. If the first has build 12 and the second 99, localization_version becomes 99
    // while the code and the package words stay those of the first.
    if (type != 0 && pkgid_read(second, &update)) {
      rec.format_version = update.format_version;
      rec.build = update.build;
      memcpy(rec.package_text1, update.package_text1, sizeof rec.package_text1);
    }
  }
  install_type *r = itype_record_by_type(type);
  if (!r) return nullptr;
  itype_reload_components(r);
  // Fields are overwritten in the shared row, so an earlier selection of the same type changes
  // with it. The limits of 31 and 63 leave room for the terminator.
  StrCopyN(r->product_code, sizeof r->product_code, rec.product_code, 31);
  r->package_word1 = rec.package_word1;
  r->package_word2 = rec.package_word2;
  r->localization_version = rec.build;
  StrCopyN(r->package_text1, sizeof r->package_text1, rec.package_text1, 63);
  r->package_word3 = rec.package_word3;
  StrCopyN(r->package_text2, sizeof r->package_text2, rec.package_text2, 63);
  r->package_flag = rec.flag_word != 0;
  return r;
}

install_type *itype_from_install_dirs(const install_dirs *dirs) {
  if (!dirs) return nullptr;
  char info[1024];
  StrPrintf(info, sizeof info, "%s/info", dirs->slot[INSTALL_DIR_EETC]);
  return itype_select(info, nullptr, 0);
}

void install_type_init(const char *locale_dir, const char *info_dir, const char *pkgid2_path,
                       int flags) {
  // A failed selection stores NULL and so drops the earlier record. This has to come before the
  // translator call, which takes the product names from the record.
  if (info_dir) zorvs_itype = itype_select(info_dir, pkgid2_path, flags);
  translate_set_domain(locale_dir, zorvs_itype ? zorvs_itype->product_info : nullptr,
                       zorvs_itype ? zorvs_itype->product_info_short : nullptr);
  translate_set_plural_rule(static_cast<int>(LangGetGroup(current_language_entry())));
}
