// The update client's file fetcher: URLs parsed into scheme, server, path
// and file; the host asked about each server (also after every redirect);
// HTTP or HTTPS through the update HTTP client; an optional package check;
// and a download cache on disk ("index.ini") from which a failed download
// is resumed with a byte range later.
#pragma once

#include <cstddef>

#include "platform/host_callbacks.h"
#include "platform/types.h"
#include "transport/http/http_client.h"
#include "transport/http/protocol.h"

// URL scheme codes.
enum : u32 {
  URL_SCHEME_NONE = 0,
  URL_SCHEME_FTP = 1,
  URL_SCHEME_HTTP = 3,
  URL_SCHEME_HTTPS = 4,
  URL_SCHEME_FILE = 4097,
};

// The update client's functions the downloader calls, set by its owner
// before the first fetch. Unset, a verifying fetch fails with 4120, a
// "data" address with 4611 and a cache store with 4098.
struct UrlDownloaderHooks {
  // update_package_unpack: (package, payload_out, header_out, size, skip).
  int (*package_unpack)(const char *package, const char *payload_out, char *header_out,
                        size_t header_out_size, int skip_signature);
  // ini_data_section_to_file: (section, out_path, ini path).
  int (*data_section_to_file)(const char *section, const char *out_path, const char *ini);
  // CreateUniqueFileFromPattern: (pattern, out, size).
  bool (*create_unique_file)(const char *pattern, char *out, size_t size);
};

// The download cache: partial files under "qor%04X.zup" names in one
// directory, indexed by key in "index.ini" with keys "file", "date" and
// "validator" (the ETag or Last-Modified of the answer they came from).
struct dl_cache {
  char dir[4096];
  char index[4096];
  bool (*create_unique_file)(const char *pattern, char *out, size_t size);
};

// Sets the paths; the name maker starts unset.
void dl_cache_init(dl_cache *c, const char *dir);
// 0 with the cached file's path, or 4115. An entry naming anything but a
// cache file of this directory is dropped (the file it names is left).
int dl_cache_lookup(dl_cache *c, const char *key, char *file_out, size_t size);
// 0 with the validator stored beside the key's file, or 4115 when there is
// none: such a partial file cannot be resumed safely.
int dl_cache_validator(dl_cache *c, const char *key, char *out, size_t size);
// Replaces the key's entry by downloaded_file, moved (renamed) into the
// cache, with its validator (may be none), then trims the cache to its
// share of the file system (dl_cache_trim_to_share): 0 or a code. The file
// is gone either way: one that cannot be renamed there is deleted, never
// copied.
int dl_cache_store(dl_cache *c, const char *key, const char *downloaded_file,
                   const char *validator = nullptr);
int dl_cache_remove(dl_cache *c, const char *key);
// Removes entries dated more than 14 days from now either way: 0 or 12545.
int dl_cache_expire(dl_cache *c);
// What the cache's partial files may hold together; dl_cache_store keeps to
// it. Each is at most its download's bound.
constexpr u64 kDownloadCacheBytes = u64{1} << 30;
// Removes entries, the oldest stored first, until the files of those left
// hold max_bytes at most: 0 or 12545.
int dl_cache_trim(dl_cache *c, u64 max_bytes);
// What the cache's file system keeps free whatever the cache holds.
constexpr u64 kDownloadCacheReserveBytes = u64{16} << 20;
// Removes entries, the oldest stored first, until those left hold at most
// kDownloadCacheBytes and half of what the file system would have free
// without them, and the file system has kDownloadCacheReserveBytes free
// (or the cache is empty): 0 or 12545.
int dl_cache_trim_to_share(dl_cache *c);
int dl_cache_clear(dl_cache *c);
// Moves src under a new cache name (a rename: src and the cache share a
// file system): 0, 4113, 4116, 4098 or 4122.
int dl_cache_move_in(const dl_cache *c, const char *src, char *name_out, size_t size);

class UrlDownloader {
 public:
  // Progress flag: report each download's start to the host (kind 2).
  static constexpr u32 kReportStart = 0x80000000u;
  // Redirects followed per fetch.
  static constexpr int kMaxRedirects = 10;

  UrlDownloader();
  ~UrlDownloader();
  UrlDownloader(const UrlDownloader &) = delete;
  UrlDownloader &operator=(const UrlDownloader &) = delete;

  void Init(const char *cache_dir);
  void SetHooks(const UrlDownloaderHooks &hooks);
  void SetProgressFlags(u32 flags) { progress_flags_ = flags; }

  // op, body, partial_path and if_range as CHttpTransport::Download; verify
  // checks the file as an update package.
  int Fetch(int op, const char *url, const char *out_path, const UpdateOptions *opt, bool verify,
            int keep_alive, int progress_id, bool conditional, const char *body, size_t body_len,
            const char *partial_path, const char *if_range = nullptr);
  // A GET, resumed from the cache under cache_key (when given) and kept
  // there when it fails short of the body limit (one stopped at the limit
  // leaves nothing to resume); "data..." addresses come from the data_ini
  // file.
  // Only a partial file with a validator is resumed, under that validator;
  // a fetch that succeeds drops the key's partial file.
  int DownloadFile(int progress_id, const char *url, const char *out_path,
                   const UpdateOptions *opt, const char *data_ini, const char *cache_key);
  // The strong ETag, else the Last-Modified, of the last fetch's answer;
  // empty when it named neither.
  const char *answer_validator() const { return answer_validator_; }
  void Disconnect();
  // From any thread: ends the running and every later download with 8455
  // until Init.
  void Abort();
  int ClearCache() { return dl_cache_clear(&cache_); }
  int ExpireCache() { return dl_cache_expire(&cache_); }
  // The most bytes each later download may write (kNoBodyLimit: no bound);
  // a longer answer fails with 4114. Returns the bound it replaces.
  u64 SetBodyLimit(u64 bytes) {
    secure_.SetBodyLimit(bytes);
    return plain_.SetBodyLimit(bytes);
  }
  // Every download's reads end at deadline_ms (qor_clock_ms; 0: none):
  // later ones fail as reads that timed out (8453) until it is set again.
  void SetDeadline(u64 deadline_ms) {
    plain_.SetDeadline(deadline_ms);
    secure_.SetDeadline(deadline_ms);
  }
  // Drops the partial download kept under key.
  int ForgetCached(const char *key) { return dl_cache_remove(&cache_, key); }

  // 0 or 4611; the parts below describe the last parsed URL.
  int ParseUrl(const char *url);
  // 0, or 8449 when the host refuses the server of the last parsed URL.
  int CheckServer(const UpdateOptions *opt, const char *url);
  u32 scheme() const { return scheme_; }
  const char *server() const { return server_; }
  const char *path() const { return path_; }
  const char *file() const { return file_; }

 private:
  u32 progress_flags_ = 0;
  u32 scheme_ = URL_SCHEME_NONE;
  char server_[256] = {};
  char path_[4096] = {};
  char file_[256] = {};
  dl_cache cache_{};
  char answer_validator_[256] = {};
  UrlDownloaderHooks hooks_{};
  CTcpProtocol tcp_;
  CHttpTransport plain_;
  CSslProtocol ssl_;
  CHttpTransport secure_;
};

// A downloader's body limit for the downloads of one scope; the bound
// before it comes back on every way out.
class ScopedBodyLimit {
 public:
  ScopedBodyLimit(UrlDownloader *downloader, u64 bytes)
      : downloader_(downloader), before_(downloader->SetBodyLimit(bytes)) {}
  ~ScopedBodyLimit() { downloader_->SetBodyLimit(before_); }
  ScopedBodyLimit(const ScopedBodyLimit &) = delete;
  ScopedBodyLimit &operator=(const ScopedBodyLimit &) = delete;

 private:
  UrlDownloader *downloader_;
  u64 before_;
};
