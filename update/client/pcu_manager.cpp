// Program-component upgrades offered through updpcu.ver: fetching it, the
// offered build, the host's questions, and the download of the package,
// which no installer of this system takes.
#include "update/client/pcu_manager.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ini_file.h"
#include "transport/http/http_client.h"
#include "update/client/component_lists.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_download.h"
#include "update/client/update_fetch.h"
#include "update/client/update_files.h"
#include "update/rar/unpack_ver.h"

namespace {

constexpr u32 kOptionVersionNo = 0x08;
constexpr u32 kOptionVersionYes = 0x04;
constexpr i32 kProgressPackageSize = 1;
constexpr i32 kStageProgram = 1;

// The product's record as updpcu.ver describes it, -1 when it has none.
int offered_record(UpdateContext *context, const _COMPONENT_INFO &product, CListBase *list) {
  // The list is emptied first, so the returned index refers to this catalogue's records alone and
  // stays usable only while the caller leaves the list as it is.
  list->SetSize(0);
  list->AddFromNames(product.name, context->pcu_ver, 0);
  return list->FindByName(product.name, 0, 0);
}

// The product's package among those of the update directory, -1 when none.
int local_package(UpdateContext *context, const _COMPONENT_INFO &offered, u64 installed,
                  CListBase *packages) {
  packages->SetSize(0);
  upd_list_packages(context->update_dir, packages, 0, COMPONENT_PRESENT | COMPONENT_HAS_BUILD);
  const int at = packages->FindByNameBuildBase(offered.name, offered.build, offered.base);
  // A match older than the installed build counts as none: with build 500 installed, a package of
  // build 499 gives -1, while one of build 500 gives its index.
  return at >= 0 && (*packages)[at].build >= installed ? at : -1;
}

// The listed size, -1 when none is listed.
void report_size(const UpdateOptions *options, u64 size) {
  if (!options->callback) return;
  UpdateProgress progress{};
  progress.value = kProgressPackageSize;
  // An unlisted size arrives as 0 and goes to the host as -1, so it can't be mistaken for an empty
  // package.
  progress.amount = size != 0 ? static_cast<i64>(size) : -1;
  progress.stage = kStageProgram;
  options->callback(UPDATE_KIND_PROGRESS, &progress, options->host_data);
}

// Downloads the offered package into a fresh "upd%04X.zup", held to its
// listed size and the package check's bound as every package is: 0 or an
// error.
int download_package(UpdateContext *context, const UpdateOptions *options,
                     const _COMPONENT_INFO &offered) {
  char file[kUpdPathBytes] = "";
  // Checked before the local file is created, so a record without a file entry leaves nothing to
  // clean up.
  if (IniGetString(offered.name, "file", "", file, sizeof file, context->pcu_ver) == 0)
    return PCU_NOT_DOWNLOADED;
  char base[kUpdPathBytes], root[kUpdPathBytes];
  snprintf(base, sizeof base, "%s", context->pcu_file);
  const char *slash = strrchr(base, '/');
  // Cuts the catalogue's address just after its last slash, the base for a relative file entry:
  // "/a/b/updpcu.ver" becomes "/a/b/". Without a slash the whole text stays.
  if (slash) base[slash - base + 1] = '\0';
  upd_address_root(base, sizeof base, root, sizeof root);
  if (!upd_resolve_file(file, sizeof file, base, root)) return PCU_NOT_DOWNLOADED;
  char local[kUpdPathBytes];
  const std::string pattern = std::string(context->update_dir) + "upd%04X.zup";
  if (!CreateUniqueFileFromPattern(pattern.c_str(), local, sizeof local)) return PCU_NO_TEMP_NAME;
  report_size(options, offered.size);
  if (upd_download_package(&context->downloader, options, offered, file, local, nullptr,
                           nullptr) != 0) {
    // The name was reserved in the update directory, which local_package lists, so a failed
    // download must not leave its file there.
    unlink(local);
    return PCU_NOT_DOWNLOADED;
  }
  context->downloader.Disconnect();
  return 0;
}

}  // namespace

int CPcuManager::Install(UpdateContext *, CListBase *, bool, const _COMPONENT_INFO &, bool,
                         bool) {
  // The arguments are not looked at. upd_pcu_install turns any non-zero result into PCU_REFUSED,
  // so its callers don't see this code.
  return PCU_NOT_INSTALLED;
}

void upd_product_record(const UpdateContext *context, const UpdateOptions *options,
                        _COMPONENT_INFO *out) {
  *out = _COMPONENT_INFO{};
  // This name is the key offered_record looks up in the catalogue, so its form must match the
  // records there. Service id "abc" with flags 1 and language 1033 gives "abc_UNIX64_1033"; at
  // most 32 characters of the id are used.
  snprintf(out->name, sizeof out->name, "%.32s%s%u", options->service_id,
           context->flags == 1 ? "_UNIX64_" : "_UNIX_", options->language);
  upd_build_from_text(context->version, &out->build);
  out->category = COMPONENT_CATEGORY_PROGRAM;
}

int upd_fetch_pcu_ver(UpdateContext *context) {
  // The address comes from update.ver. When it isn't known yet, that file is fetched and the
  // address tested again, because a successful fetch may still name no catalogue.
  if (!context->pcu_file[0]) {
    if (upd_fetch_update_ver(context, 1) != 0) return PCU_FETCH_FAILED;
    if (!context->pcu_file[0]) return PCU_NO_FILE;
  }
  char temp[kUpdPathBytes];
  const std::string pattern = std::string(context->update_dir) + "upd%04X.ver";
  if (!CreateUniqueFileFromPattern(pattern.c_str(), temp, sizeof temp)) return PCU_NO_TEMP_NAME;
  // Fetched whole: a "not modified" answer would leave nothing to read.
  // No more than a version file may hold is taken.
  ScopedBodyLimit bound(&context->downloader, kUpdMaxUnpackedSize);
  const int rc = context->downloader.Fetch(XFER_OP_GET, context->pcu_file, temp, context->options,
                                           false, 1, 0, false, nullptr, 0, nullptr);
  // The transfer went to a temporary file, so a failure here returns before the catalogue already
  // at pcu_ver is touched.
  if (rc != 0) {
    unlink(temp);
    return rc;
  }
  const bool unpacked = upd_unpack_ver(temp, context->pcu_ver, nullptr, 1);
  unlink(temp);
  // Drops the cached copy of the old catalogue, which later IniGetString calls on the same path
  // could otherwise still be answered from. It is done even when unpacking failed, as the file may
  // have changed by then.
  IniFileCacheRemove(context->pcu_ver);
  return unpacked ? 0 : PCU_UNPACK_FAILED;
}

bool upd_pcu_available(CPcuManager *, UpdateContext *context, const UpdateOptions *options) {
  if (!context || !options) return false;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  // Fetches on every call, with the context locked throughout, whereas upd_pcu_install accepts a
  // catalogue already on disk.
  if (upd_fetch_pcu_ver(context) != 0) return false;
  _COMPONENT_INFO product;
  upd_product_record(context, options, &product);
  CListBase offered;
  const int at = offered_record(context, product, &offered);
  // An equal build is no upgrade: with 7 installed, an offered 7 gives false and 8 gives true. On
  // false the context's offered version keeps its earlier text.
  if (at < 0 || offered[at].build <= product.build) return false;
  snprintf(context->offered_pcu_version, sizeof context->offered_pcu_version, "%s",
           offered[at].version);
  return true;
}

int upd_pcu_install(CPcuManager *pcu, UpdateContext *context, const UpdateOptions *options) {
  // Tested before the lock, since the mutex lives in the context. An empty catalogue path is
  // reported with the same code as a null argument.
  if (!pcu || !context || !options || !context->pcu_ver[0]) return PCU_NO_OPTIONS;
  std::lock_guard<std::recursive_mutex> hold(context->lock);
  if (!upd_file_exists(context->pcu_ver)) {
    const int rc = upd_fetch_pcu_ver(context);
    if (rc != 0) return rc;
  }
  _COMPONENT_INFO product;
  upd_product_record(context, options, &product);
  CListBase offered;
  const int at = offered_record(context, product, &offered);
  if (at < 0 || offered[at].build <= product.build) return PCU_NO_UPGRADE;
  CListBase packages;
  int package = local_package(context, offered[at], product.build, &packages);
  if (package < 0) {
    const int rc = download_package(context, options, offered[at]);
    if (rc != 0) return rc;
    package = local_package(context, offered[at], product.build, &packages);
    // The download yields only a file, so the directory is listed again to get its record. A
    // transfer that succeeded but brought something other than the offered name, build and base
    // ends here.
    if (package < 0) return PCU_NOT_DOWNLOADED;
  }
  // Install gets the whole list, so this flag is what marks the chosen package among the others.
  packages[package].flags |= COMPONENT_TO_INSTALL;
  if (pcu->Install(context, &packages, false, product, false, false) != 0) {
    upd_set_phase(context, options, UPDATE_PHASE_IDLE);
    return PCU_REFUSED;
  }
  return 0;
}

long upd_ask_pcu_policy(const UpdateOptions *options) {
  if (!options || !options->callback) return 0;
  return options->callback(UPDATE_KIND_PCU_POLICY, nullptr, options->host_data);
}

bool upd_ask_component_version(const UpdateOptions *options, int offer, const char *version) {
  if (!options) return false;
  // Refusal is tested first, so option bits 0x0C, with both set, decline.
  if (options->option_bits & kOptionVersionNo) return false;
  if (options->option_bits & kOptionVersionYes) return true;
  if (!options->callback) return false;
  UpdateVersionQuestion question{};
  question.size = sizeof question;
  question.offer = offer;
  snprintf(question.version, sizeof question.version, "%s", version ? version : "");
  unsigned first = 0;
  // Takes only the leading number: "12.3" gives 12. Text that doesn't start with a number, or a
  // null version turned into "", leaves the field at zero.
  if (sscanf(question.version, "%u", &first) == 1) question.first_number = first;
  return options->callback(UPDATE_KIND_VERSION_QUESTION, &question, options->host_data) != 0;
}

void upd_notify_pcu(const UpdateOptions *options, int first, int second) {
  if (!options || !options->callback) return;
  UpdatePcuNotice notice{};
  notice.size = sizeof notice;
  notice.values[0] = first;
  notice.values[1] = second;
  // The notice lives on this stack frame, so the host may use the pointer only during the call.
  // Its return value is ignored.
  options->callback(UPDATE_KIND_PCU_NOTICE, &notice, options->host_data);
}
