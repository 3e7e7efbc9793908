// Package downloads of a run and the nested update.ver files.
#include "update/client/update_download.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/host_callbacks.h"
#include "platform/ini_file.h"
#include "platform/qor_path.h"
#include "transport/http/http_client.h"
#include "transport/http/url_downloader.h"
#include "update/client/package_manager.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_files.h"
#include "update/client/update_package.h"
#include "update/rar/unpack_ver.h"

namespace {

// The first two are results of upd_download_all and upd_fetch_nested when no local name can be
// made; the third is the one transfer result that upd_fetch_nested hands to its caller.
enum : int {
  kNoUniqueName = 4118,
  kNoNestedName = 4098,
  kNestedTransferFatal = 0x2107,
};

constexpr u32 kRunPackagesDownloaded = 4;
// The passes' tags, in pass order: they name the download-cache keys.
constexpr const char *kPassTags[] = {"update", "continuous", "preliminary", "reverse"};
// The callback gets a whole zeroed block of this size, of which tell_mirror fills at most the
// first 128 bytes.
constexpr size_t kNoticeBytes = 4224;

// Failures that end a pass and the whole download.
bool ends_pass(int rc) {
  // After one of these the remaining records are not tried at all.
  return rc == XFER_SERVER_AUTH || rc == XFER_PROXY_AUTH || rc == XFER_FORBIDDEN ||
         rc == XFER_CONNECTION_LOST || rc == XFER_ABORTED;
}

// A failed connection lets the pass go on to its next record, which may name another server. It
// ends the download only when it is the pass's last result.
bool ends_all(int rc) { return ends_pass(rc) || rc == XFER_CONNECT_FAILED; }

// Scans from the start each time, so the caller has to change the flags of the returned record
// before it asks again.
int first_to_fetch(const CListBase &list) {
  for (int i = 0; i < list.Count(); ++i) {
    const u32 f = list[i].flags;
    if ((f & COMPONENT_TO_DOWNLOAD) && !(f & (COMPONENT_PRESENT | COMPONENT_SUPERSEDED))) return i;
  }
  return -1;
}

void tell_mirror(const UpdateOptions *options, const _COMPONENT_INFO &record) {
  const MirrorSettings *mirror = options ? options->mirror : nullptr;
  // The host hears of a package only if it set bit 1 of notice_bits and gave a callback.
  if (!mirror || !(mirror->notice_bits & 1) || !mirror->callback) return;
  char notice[kNoticeBytes] = {};
  snprintf(notice, 128, "%s", record.display_name);
  mirror->callback(1, notice, mirror->host_data);
}

// What one pass ended with: its last result (0 when it had nothing to do),
// which decides whether the whole download ends, and its first failure,
// which the run reports.
struct PassResult {
  int last = 0;
  int first_failure = 0;
  // A later success resets last but not first_failure: results 4114, 0 leave last 0 and
  // first_failure 4114.
  void Take(int rc) {
    last = rc;
    if (rc != 0 && first_failure == 0) first_failure = rc;
  }
};

// Takes the list's open records one by one: local name, room, transfer, check, then the flags that
// tell the installer and upd_forget_run_downloads what became of each. dir must end in "/", since
// the file name is appended directly.
PassResult download_pass(UpdateDownloadSet *set, CListBase *list, const std::string &dir,
                         const char *tag) {
  UpdateContext *context = set->context;
  PassResult result;
  for (int i; (i = first_to_fetch(*list)) >= 0;) {
    _COMPONENT_INFO &record = (*list)[i];
    set->local->Supersede(record.name, 0);
    // Set before anything can fail: first_to_fetch skips present records, so each one is tried
    // once and the loop ends. A failure is told apart by COMPONENT_DOWNLOAD_FAILED.
    record.flags |= COMPONENT_PRESENT;
    // record.file changes its meaning below from the address to the local path, so the address is
    // saved first.
    const std::string address = record.file;
    const std::string pattern = dir + "qor%04X.zup";
    char unique[kComponentPathMax + 1];
    const bool made = CreateUniqueFileFromPattern(pattern.c_str(), unique, sizeof unique);
    record.file = unique;
    if (!made) {
      // Nothing arrived: the installer must not take the record as here.
      record.flags |= COMPONENT_DOWNLOAD_FAILED;
      result.Take(kNoUniqueName);
      continue;
    }
    char key[256];
    upd_download_cache_key(tag, record, key, sizeof key);
    // Room is asked for the largest size the package may take, before the first byte is fetched.
    int rc = upd_room_for(dir.c_str(), upd_package_bound(record))
                 ? upd_download_package(set->downloader, context->options, record,
                                        address.c_str(), record.file.c_str(), context->last_ver, key)
                 : XFER_WRITE_FAILED;
    // A package is checked as it arrives: one refused takes no room from
    // the next, and never reaches the installer.
    if (rc == 0) {
      const int check = set->check(record.file.c_str());
      if (check != 0) {
        rc = check;
        // The bytes arrived whole but were refused, so the cache entry goes too; the next run then
        // starts this package from nothing.
        set->downloader->ForgetCached(key);
      }
    }
    result.Take(rc);
    if (rc != 0) {
      unlink(record.file.c_str());
      // Returned before the failure mark is set: the result code speaks for the whole download,
      // and later records keep their flags untouched.
      if (ends_pass(rc)) return result;
      record.flags |= COMPONENT_DOWNLOAD_FAILED;
      continue;
    }
    // Reached only by a package that arrived and passed the check. upd_forget_run_downloads relies
    // on this flag to know which files are the run's own.
    record.flags |= COMPONENT_FETCHED_IN_RUN;
    if (record.category == COMPONENT_CATEGORY_MODULE) ++set->modules_downloaded;
    if (record.category == COMPONENT_CATEGORY_PROGRAM) ++set->components_downloaded;
    context->run_flags |= kRunPackagesDownloaded;
    if (record.category == COMPONENT_CATEGORY_PROGRAM && (record.flags & COMPONENT_FOR_MIRROR))
      tell_mirror(context->options, record);
  }
  return result;
}

int check_package(const char *package) {
  return update_package_unpack(package, UPDATE_PACKAGE_CHECK_ONLY, nullptr, 0, 0);
}

// Neither name is followed when it is a link.
bool append_file(const char *from, const char *to) {
  // O_NONBLOCK keeps the open from hanging should the name belong to a FIFO.
  const int in = open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int out =
      open(to, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  // The loop ends at a read of 0. A read error or a short write clears ok and stops the copy.
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;)
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  if (in >= 0) close(in);
  // A delayed write error may show up only at close, so the output's close counts towards the
  // result.
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

}  // namespace

// The set holds pointers into the context, which must outlive it. A caller that wants another
// check replaces set->check after this call, as it resets every field.
void upd_download_set_init(UpdateDownloadSet *set, UpdateContext *context) {
  *set = UpdateDownloadSet{};
  set->context = context;
  set->downloader = &context->downloader;
  set->update = &context->lists.update;
  set->continuous = &context->lists.continuous;
  set->preliminary = &context->lists.preliminary;
  set->reverse = &context->lists.reverse;
  set->local = &context->lists.local;
  set->check = check_package;
}

u64 upd_download_set_size(const UpdateDownloadSet *set) {
  return set->update->DownloadSize() + set->continuous->DownloadSize() +
         set->preliminary->DownloadSize() + set->reverse->DownloadSize();
}

int upd_download_all(UpdateDownloadSet *set) {
  // The subdirectory names below are appended as they are, so update_dir has to end in "/".
  const std::string dir = set->context->update_dir;
  const struct {
    CListBase *list;
    std::string dir;
    const char *tag;
  } passes[] = {
      {set->update, dir, kPassTags[0]},
      {set->continuous, dir + "continuous/", kPassTags[1]},
      {set->preliminary, dir + "preliminary/", kPassTags[2]},
      {set->reverse, dir + "reverse/", kPassTags[3]},
  };
  // A package that did not arrive stays the run's failure, whatever the
  // later passes fetch.
  int first_failure = 0;
  for (const auto &pass : passes) {
    const PassResult result = download_pass(set, pass.list, pass.dir, pass.tag);
    // An ending code outranks an earlier failure: a missing file followed by a request for
    // credentials returns XFER_SERVER_AUTH.
    if (ends_all(result.last)) return result.last;
    if (first_failure == 0) first_failure = result.first_failure;
  }
  return first_failure;
}

bool upd_room_for(const char *dir, u64 bytes) {
  const i64 available = qor_fs_available(dir);
  if (available < 0) return false;
  const u64 free_bytes = static_cast<u64>(available);
  // The reserve is compared first because the subtraction is unsigned and would wrap on a nearly
  // full disk. With 20 MiB free and the 16 MiB reserve, up to 4 MiB fit.
  return free_bytes >= kDownloadReserveBytes && free_bytes - kDownloadReserveBytes >= bytes;
}

void upd_forget_run_downloads(UpdateContext *context, bool run_failed) {
  ComponentLists &lists = context->lists;
  for (CListBase *list : {static_cast<CListBase *>(&lists.update),
                          static_cast<CListBase *>(&lists.continuous),
                          static_cast<CListBase *>(&lists.preliminary),
                          static_cast<CListBase *>(&lists.reverse)}) {
    for (int i = 0; i < list->Count(); ++i) {
      _COMPONENT_INFO &record = (*list)[i];
      if (!(record.flags & COMPONENT_FETCHED_IN_RUN)) continue;
      // After a good run the packages chosen for installation stay; those fetched for other ends,
      // such as mirroring, go.
      if (!run_failed && (record.flags & COMPONENT_TO_INSTALL)) continue;
      upd_forget_package(context, record);
      // Cleared so that a second call, say one with run_failed set, passes over the record.
      record.flags &= ~COMPONENT_FETCHED_IN_RUN;
    }
  }
}

void upd_download_cache_key(const char *tag, const _COMPONENT_INFO &record, char *out,
                            size_t size) {
  // Type "engine" with build 100 in the first pass gives "update-engine-100". upd_forget_package
  // must build the same key to find the entry again.
  snprintf(out, size, "%s-%s-%ld", tag, record.type, static_cast<long>(record.build));
}

void upd_forget_package(UpdateContext *context, const _COMPONENT_INFO &record) {
  // The directory lister joins with a separator of its own: "a//b" is "a/b".
  const auto squeezed = [](const char *path) {
    std::string out;
    for (const char *p = path; *p; ++p)
      if (*p != '/' || out.empty() || out.back() != '/') out += *p;
    return out;
  };
  // Both paths are squeezed alike, otherwise a doubled slash in one of them would defeat the
  // prefix comparison.
  const std::string file = squeezed(record.file.c_str());
  const std::string dir = squeezed(context->update_dir);
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos || file.compare(0, dir.size(), dir) != 0 ||
      (record.flags & COMPONENT_MODULE_FILE))
    return;
  // Its directory names the pass that fetched it, and so its cache key.
  const std::string sub = file.substr(dir.size(), slash + 1 - dir.size());
  // Same order as kPassTags, since one index serves both. A file in any other subdirectory matches
  // no entry and is left alone.
  const std::string subs[] = {"", "continuous/", "preliminary/", "reverse/"};
  for (size_t i = 0; i < 4; ++i) {
    if (sub != subs[i]) continue;
    unlink(record.file.c_str());
    char key[256];
    upd_download_cache_key(kPassTags[i], record, key, sizeof key);
    context->downloader.ForgetCached(key);
  }
}

int upd_download_package(UrlDownloader *downloader, const UpdateOptions *options,
                         const _COMPONENT_INFO &record, const char *address, const char *out_path,
                         const char *data_ini, const char *cache_key) {
  // Lasts until the function returns, so the limit covers this transfer and is not left to the
  // downloader's next one.
  ScopedBodyLimit bound(downloader, upd_package_bound(record));
  int rc = downloader->DownloadFile(0, address, out_path, options, data_ini, cache_key);
  // A package the version file holds itself is what the version file says.
  const bool checked = record.size != 0 && strncasecmp(address, "data", 4) != 0;
  struct stat st;
  if (rc == 0 && checked &&
      (stat(out_path, &st) != 0 || static_cast<u64>(st.st_size) != record.size))
    rc = XFER_PACKAGE_DAMAGED;
  // Not what the catalogue lists, or past the bound: nothing of it is
  // resumed.
  if (rc == XFER_PACKAGE_DAMAGED && cache_key) downloader->ForgetCached(cache_key);
  return rc;
}

u64 upd_package_bound(const _COMPONENT_INFO &record) {
  return record.size != 0 && record.size < kUpdMaxPackageBytes ? record.size
                                                                : kUpdMaxPackageBytes;
}

int upd_fetch_nested(UpdateContext *context) {
  ComponentLists &lists = context->lists;
  std::set<std::string> fetched;
  for (int fetches = 0; fetches < kMaxNestedFetches; ++fetches) {
    // Searched anew on each turn, because the nested file just read may have changed the records.
    const int index = upd_first_redirect(lists.update);
    if (index < 0) return 0;
    std::string address = lists.update[index].file;
    for (char &c : address)
      if (c == '\\') c = '/';
    if (!fetched.insert(address).second) {
      // Served text that redirects to an address already read again:
      // nothing new can come from it.
      lists.update[index].flags &= ~COMPONENT_REDIRECTED;
      continue;
    }
    char temp[kUpdPathBytes];
    const std::string pattern = std::string(context->update_dir) + "upd%04X.ver";
    if (!CreateUniqueFileFromPattern(pattern.c_str(), temp, sizeof temp)) return kNoNestedName;
    int rc;
    {
      ScopedBodyLimit bound(&context->downloader, kUpdMaxUnpackedSize);
      rc = context->downloader.DownloadFile(0, address.c_str(), temp, context->options, nullptr,
                                            nullptr);
    }
    const bool unpacked = rc == 0 && upd_unpack_ver(temp, context->current_ver, nullptr, 1);
    unlink(temp);
    if (rc == kNestedTransferFatal) return rc;
    // Any other failed transfer, or a file that does not unpack, ends the nesting without failing
    // the run; the record stays marked as redirected.
    if (!unpacked) return 0;
    // current_ver was just rewritten under the same name, so sections cached from its former
    // content must go before the lists read it.
    IniFileCacheRemove(context->current_ver);
    // lastupd.ver gathers the nested files: it keeps to a version file's
    // bound too, and what would pass it counts as a file that did not
    // unpack.
    struct stat last, nested;
    if (stat(context->current_ver, &nested) != 0 ||
        (stat(context->last_ver, &last) == 0 &&
         static_cast<u64>(last.st_size) + static_cast<u64>(nested.st_size) > kUpdMaxUnpackedSize))
      return 0;
    // "n/update.ver" gives "n/", against which the nested records' relative files are resolved.
    // Without a slash rfind returns npos, npos + 1 is 0, and the directory is empty.
    const std::string directory = address.substr(0, address.rfind('/') + 1);
    // The search above looks at the update list, but one nested file may hold records for any of
    // the four lists, so each of them reads it.
    for (CListBase *list : {static_cast<CListBase *>(&lists.update),
                            static_cast<CListBase *>(&lists.continuous),
                            static_cast<CListBase *>(&lists.preliminary),
                            static_cast<CListBase *>(&lists.reverse)}) {
      list->ReadNested(context->current_ver, address.c_str(), context->last_ver);
      list->ResolveFiles(directory.c_str());
    }
    append_file(context->current_ver, context->last_ver);
    // lastupd.ver changed on disk, and later reads, "data" addresses among them, must see the
    // appended sections.
    IniFileCacheRemove(context->last_ver);
  }
  return 0;
}
