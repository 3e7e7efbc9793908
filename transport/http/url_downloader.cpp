// Fetching a URL: parsing it, asking the host about the server with the
// addresses it resolves to, following redirects (each target asked about
// again, at most ten, never from HTTPS down to HTTP), sending the update
// credentials only to the URL's own origin, the package check, and the
// cached resumption of DownloadFile.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "transport/http/url_downloader.h"

namespace {

constexpr size_t kMaxUrl = 4111;

// The update client's check-only mode of its package check.
const char *const kPackageCheckOnly = reinterpret_cast<const char *>(-1);

struct SchemeRow {
  const char *prefix;
  u32 code;
};
const SchemeRow kSchemes[] = {
    {"FTP://", URL_SCHEME_FTP},
    {"HTTP://", URL_SCHEME_HTTP},
    {"HTTPS://", URL_SCHEME_HTTPS},
    {"FILE:", URL_SCHEME_FILE},
};

// The name part of a server text: brackets and a port removed.
std::string server_name(const char *server) {
  std::string text(server);
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    return text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  size_t colon = text.find(':');
  if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos)
    return text.substr(0, colon);
  return text;
}

// scheme + lower-case name + port, for comparing origins.
// What a resumed request may name in If-Range: a strong ETag, else the
// Last-Modified date (a weak ETag never matches a range).
void keep_validator(const char *etag, const char *last_modified, char *out, size_t size) {
  const char *value = etag && etag[0] && strncmp(etag, "W/", 2) != 0 ? etag : last_modified;
  snprintf(out, size, "%s", value ? value : "");
}

std::string origin_of(u32 scheme, const char *server) {
  std::string name = server_name(server);
  for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string text(server);
  std::string port = scheme == URL_SCHEME_HTTPS ? "443" : "80";
  size_t close = text.rfind(']');
  size_t colon = text.rfind(':');
  bool bracketed = !text.empty() && text[0] == '[';
  if (colon != std::string::npos && (bracketed ? close != std::string::npos && colon > close
                                               : text.find(':') == colon))
    port = text.substr(colon + 1);
  return std::to_string(scheme) + "|" + name + "|" + port;
}

// Options for a server of another origin: the update credentials stay out.
struct StrippedOptions {
  std::unique_ptr<UpdateOptions> opt;
  explicit StrippedOptions(const UpdateOptions *from) : opt(new UpdateOptions(*from)) {
    explicit_bzero(opt->user, sizeof opt->user);
    explicit_bzero(opt->password, sizeof opt->password);
  }
  ~StrippedOptions() { explicit_bzero(opt.get(), sizeof *opt); }
};

}  // namespace

UrlDownloader::UrlDownloader() : plain_(&tcp_, false), secure_(&ssl_, true) {}

UrlDownloader::~UrlDownloader() { Disconnect(); }

void UrlDownloader::Init(const char *cache_dir) {
  dl_cache_init(&cache_, cache_dir);
  cache_.create_unique_file = hooks_.create_unique_file;
  progress_flags_ = 0;
  plain_.SetAbort(false);
  secure_.SetAbort(false);
}

void UrlDownloader::SetHooks(const UrlDownloaderHooks &hooks) {
  hooks_ = hooks;
  cache_.create_unique_file = hooks.create_unique_file;
}

void UrlDownloader::Disconnect() {
  plain_.Disconnect();
  secure_.Disconnect();
}

// Closing a socket under another thread's receive neither wakes it nor is
// safe against the descriptor's reuse: the sockets are shut down, and the
// downloading thread closes them when it sees the flag.
void UrlDownloader::Abort() {
  plain_.SetAbort(true);
  secure_.SetAbort(true);
  tcp_.Shutdown();
  ssl_.Shutdown();
}

int UrlDownloader::ParseUrl(const char *url) {
  scheme_ = URL_SCHEME_NONE;
  server_[0] = path_[0] = file_[0] = '\0';
  if (!url) return XFER_BAD_REQUEST;
  std::string text(url);
  auto slash = [](char c) { return c == '/' || c == '\\'; };
  if ((text.size() >= 2 && slash(text[0]) && text[1] == text[0]) ||
      (text.size() >= 2 && slash(text[0]) && text[1] == ':') ||
      (text.size() >= 2 && text[1] == ':'))
    text = "FILE:" + text;
  if (text.size() > kMaxUrl) return XFER_BAD_REQUEST;
  for (char &c : text)
    if (c == '\\') c = '/';
  u32 scheme = URL_SCHEME_NONE;
  for (const SchemeRow &row : kSchemes) {
    size_t len = strlen(row.prefix);
    if (strncasecmp(text.c_str(), row.prefix, len) == 0) {
      scheme = row.code;
      text = text.substr(len);
      break;
    }
  }
  if (scheme == URL_SCHEME_NONE) return XFER_BAD_REQUEST;
  size_t last = text.rfind('/');
  std::string file = last == std::string::npos ? "" : text.substr(last + 1);
  std::string rest = last == std::string::npos ? text : text.substr(0, last + 1);
  std::string server, path;
  if (scheme == URL_SCHEME_FILE) {
    path = rest;
    for (char &c : path)
      if (c == '/') c = '\\';
  } else {
    size_t first = rest.find('/');
    server = rest.substr(0, first);
    path = first == std::string::npos ? "" : rest.substr(first);
    // A bare server asks for its root.
    if (path.empty()) path = "/";
  }
  // Nothing is cut: a part that does not fit refuses the URL.
  if (server.size() >= sizeof server_ || path.size() >= sizeof path_ ||
      file.size() >= sizeof file_)
    return XFER_BAD_REQUEST;
  scheme_ = scheme;
  snprintf(server_, sizeof server_, "%s", server.c_str());
  snprintf(path_, sizeof path_, "%s", path.c_str());
  snprintf(file_, sizeof file_, "%s", file.c_str());
  return XFER_OK;
}

int UrlDownloader::CheckServer(const UpdateOptions *opt, const char *url) {
  if (!opt || !opt->callback) return XFER_OK;
  std::string name = server_name(server_);
  if (name.size() > 254) name.resize(254);
  std::vector<u8> block;
  _qor_sockaddr_t_ *list = name.empty() ? nullptr : qor_sockaddr_resolve(name.c_str(), 0, 0x100);
  if (list) {
    std::vector<UpdateAddress> entries;
    for (_qor_sockaddr_t_ *entry = list; entry; entry = qor_sockaddr_next(entry)) {
      UpdateAddress address{};
      int port = 0;
      if (const void *v4 = qor_sockaddr_in_addr(entry, &port)) {
        address.family = 2;
        address.length = 4;
        memcpy(address.bytes, v4, 4);
      } else if (const void *v6 = qor_sockaddr_in6_addr(entry, &port)) {
        address.family = 10;
        address.length = 16;
        memcpy(address.bytes, v6, 16);
      } else {
        continue;
      }
      entries.push_back(address);
    }
    qor_sockaddr_destroy(list);
    block.resize(sizeof(UpdateAddressBlock) + entries.size() * sizeof(UpdateAddress));
    UpdateAddressBlock head{entries.size()};
    memcpy(block.data(), &head, sizeof head);
    if (!entries.empty())
      memcpy(block.data() + sizeof head, entries.data(), entries.size() * sizeof(UpdateAddress));
  }
  std::unique_ptr<UpdateServerCheck> record(new UpdateServerCheck());
  record->addresses =
      block.empty() ? nullptr : reinterpret_cast<const UpdateAddressBlock *>(block.data());
  snprintf(record->url, sizeof record->url, "%s", url ? url : "");
  long answer = opt->callback(UPDATE_KIND_SERVER_CHECK, record.get(), opt->host_data);
  return answer != 0 ? XFER_CONNECT_FAILED : XFER_OK;
}

int UrlDownloader::Fetch(int op, const char *url, const char *out_path, const UpdateOptions *opt,
                         bool verify, int keep_alive, int progress_id, bool conditional,
                         const char *body, size_t body_len, const char *partial_path,
                         const char *if_range) {
  static const UpdateOptions kNoOptions{};
  answer_validator_[0] = '\0';
  if (!opt) opt = &kNoOptions;
  int result = ParseUrl(url);
  if (result == XFER_OK) result = CheckServer(opt, url);
  if (result != XFER_OK) return result;
  const std::string origin = origin_of(scheme_, server_);
  std::unique_ptr<StrippedOptions> stripped;
  http_answer_info info{};
  const int progress_flags = static_cast<int>(progress_flags_);
  for (int redirects = 0;; ++redirects) {
    CHttpTransport *transport = scheme_ == URL_SCHEME_HTTP    ? &plain_
                                : scheme_ == URL_SCHEME_HTTPS ? &secure_
                                                              : nullptr;
    if (!transport) return XFER_BAD_REQUEST;
    const UpdateOptions *hop_opt = opt;
    if (origin_of(scheme_, server_) != origin) {
      if (!stripped) stripped.reset(new StrippedOptions(opt));
      hop_opt = stripped->opt.get();
    }
    result = transport->Download(op, server_, path_, file_, out_path, conditional, hop_opt, &info,
                                 keep_alive, progress_flags, progress_id, body, body_len,
                                 partial_path, if_range);
    if (result != XFER_REDIRECT || redirects >= kMaxRedirects) {
      keep_validator(transport->answer_etag(), info.last_modified, answer_validator_,
                     sizeof answer_validator_);
      break;
    }
    const u32 from = scheme_;
    char location[sizeof info.location];
    snprintf(location, sizeof location, "%s", info.location);
    result = ParseUrl(location);
    if (result != XFER_OK) return result;
    if (from == URL_SCHEME_HTTPS && scheme_ != URL_SCHEME_HTTPS) return XFER_CONNECT_FAILED;
    result = CheckServer(opt, location);
    if (result != XFER_OK) return result;
  }
  if (result != XFER_OK || !verify) return result;

  if (!hooks_.package_unpack) return XFER_PACKAGE_CHECK_FAILED;
  char header[4096] = "";
  int check = hooks_.package_unpack(out_path, kPackageCheckOnly, header, sizeof header, 0);
  if (header[0]) {
    IniFileCacheLock();
    IniFileCacheRemove(header);
    IniFileCacheUnlock();
    unlink(header);
  }
  // An unaccepted signature stays a failure: nothing turns it into success.
  if (check == XFER_OK || check == XFER_PACKAGE_DAMAGED || check == XFER_SIGNATURE_NOT_ACCEPTED)
    return check;
  return XFER_PACKAGE_CHECK_FAILED;
}

int UrlDownloader::DownloadFile(int progress_id, const char *url, const char *out_path,
                                const UpdateOptions *opt, const char *data_ini,
                                const char *cache_key) {
  if (data_ini && url && strncasecmp(url, "data", 4) == 0) {
    if (!hooks_.data_section_to_file) return XFER_BAD_REQUEST;
    return hooks_.data_section_to_file(url, out_path, data_ini);
  }
  // The cache serves this URL's own scheme.
  const bool cached = cache_key && ParseUrl(url) == XFER_OK &&
                      (scheme_ == URL_SCHEME_HTTP || scheme_ == URL_SCHEME_HTTPS);
  if (!cached)
    return Fetch(XFER_OP_GET, url, out_path, opt, false, 1, progress_id, false, nullptr, 0,
                 nullptr);
  // A partial file without a validator could be the start of another file:
  // it is not resumed, and the whole file is fetched.
  char partial[4096] = "";
  char validator[256] = "";
  const bool had_entry = dl_cache_lookup(&cache_, cache_key, partial, sizeof partial) == XFER_OK;
  if (!had_entry || dl_cache_validator(&cache_, cache_key, validator, sizeof validator) != XFER_OK)
    partial[0] = validator[0] = '\0';
  int result = Fetch(XFER_OP_GET, url, out_path, opt, false, 1, progress_id, false, nullptr, 0,
                     partial[0] ? partial : nullptr, validator);
  if (result == XFER_OK) {
    // Used up, or stale: the server's file changed and came whole.
    if (had_entry) dl_cache_remove(&cache_, cache_key);
    return result;
  }
  // A failure that left nothing keeps what the cache had; one whose answer
  // named no validator, or that the body limit stopped, leaves nothing that
  // could be resumed.
  struct stat st;
  if (out_path && stat(out_path, &st) == 0 && st.st_size > 0) {
    if (answer_validator_[0] && result != XFER_PACKAGE_DAMAGED)
      dl_cache_store(&cache_, cache_key, out_path, answer_validator_);
    else
      dl_cache_remove(&cache_, cache_key);
  }
  return result;
}
