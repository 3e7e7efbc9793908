// The download of the packages chosen for a run into the update directory,
// and of the nested update.ver files that records redirect to.
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "update/client/component_lists.h"

struct UpdateContext;
struct UpdateOptions;
class UrlDownloader;

// One download pass over the context's lists.
struct UpdateDownloadSet {
  UpdateContext *context;
  UrlDownloader *downloader;
  CUpdateList *update;
  CContinuousList *continuous;
  CPreliminaryList *preliminary;
  CReverseList *reverse;
  CLocalList *local;
  int modules_downloaded;     // category 1
  int components_downloaded;  // category 2
  // The check each package passes as it arrives: 0, or the code that
  // refuses it (update_package_unpack's check-only mode unless changed).
  int (*check)(const char *package);
};

void upd_download_set_init(UpdateDownloadSet *set, UpdateContext *context);
// What the update, continuous, preliminary and reverse lists still have to
// download or mirror, in bytes.
u64 upd_download_set_size(const UpdateDownloadSet *set);
// Downloads the chosen records of each list under fresh "qor%04X.zup" names
// of the update directory and its "continuous", "preliminary" and
// "reverse" subdirectories. A download starts only when its bound leaves
// kDownloadReserveBytes free in its directory (else 4119), and each
// package is checked, signature included, as soon as it arrives: one the
// check refuses is deleted at once. A record that fails is marked 0x40000
// and the pass goes on, except on authentication, refusal, lost connection or
// abort, which end everything with their code (so does a pass whose last
// download could not connect); else the first failure of any pass, 0 when
// every record arrived.
int upd_download_all(UpdateDownloadSet *set);
// What a package download leaves free at least in the folder it lands in,
// which also holds the disk logs and the module backups.
constexpr u64 kDownloadReserveBytes = u64{16} << 20;
// Whether a download of bytes into dir leaves kDownloadReserveBytes free.
bool upd_room_for(const char *dir, u64 bytes);
// Deletes the package files this run fetched (0x80000) that no
// installation wanted (no 0x800), or all of them when the run failed, so
// nothing a run did not install stays in the update directory.
void upd_forget_run_downloads(UpdateContext *context, bool run_failed);
// The download-cache key of record in the pass of tag ("update",
// "continuous", "preliminary", "reverse").
void upd_download_cache_key(const char *tag, const _COMPONENT_INFO &record, char *out,
                            size_t size);
// Deletes a package the installer refused from the update directory (or
// one of its pass subdirectories) and drops its partial download from the
// cache, so that the next run fetches it anew. Files elsewhere, installed
// module files among them, are left alone.
void upd_forget_package(UpdateContext *context, const _COMPONENT_INFO &record);

// Downloads record's package from address into out_path as
// UrlDownloader::DownloadFile does, held to upd_package_bound: a longer
// answer stops there (one that announces a longer length is refused
// unread), and a file of any size but a listed one is a failed download
// (4114) that leaves nothing in the cache to resume. A package the version
// file holds itself (a "data" address) is bounded by the version file.
int upd_download_package(UrlDownloader *downloader, const UpdateOptions *options,
                         const _COMPONENT_INFO &record, const char *address, const char *out_path,
                         const char *data_ini, const char *cache_key);
// The most bytes record's package may take: its listed size, but no more
// than the package check reads (kUpdMaxPackageBytes), which also bounds a
// record without a listed size.
u64 upd_package_bound(const _COMPONENT_INFO &record);

// Reads the records of the update list that redirect to another update.ver
// from there: 0, 4098 when no local name can be made, or 0x2107 from the
// transfer. Each address is fetched once, and at most kMaxNestedFetches.
int upd_fetch_nested(UpdateContext *context);
constexpr int kMaxNestedFetches = 16;
