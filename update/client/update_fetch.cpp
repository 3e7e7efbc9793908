// The update.ver fetch of a run.
#include "update/client/update_fetch.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/ini_file.h"
#include "update/client/server_list.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_files.h"
#include "update/client/update_servers.h"
#include "update/rar/unpack_ver.h"

namespace {

// Result codes of the functions below. kNotModified stays inside this code: upd_fetch_from_server
// turns it into kOk once upd.ver has been refilled from the cache copy.
enum : int {
  kOk = 0,
  kNoServer = 4098,
  kNotVersionFile = 4100,
  kNoRedirectServer = 4612,
  kStopAsked = 4614,
  kNotModified = 8456,
};

// Bounds the loop in upd_fetch_update_ver, as servers whose lists name only each other would
// otherwise keep it going round.
constexpr int kMaxFetches = 3;

bool automatic(const char *server) {
  return strcasecmp(server, "AUTOSELECT") == 0 || strcasecmp(server, "auto") == 0;
}

// A directory name taken from a served address: no separators, no "." or
// "..", so the cache copy stays inside the update directory.
bool plain_name(const std::string &name) {
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name != "." && name != "..";
}

// Gives addresses one form, so that a file name can be appended and two of them compared as text:
// "\\server\share" becomes "//server/share/", which upd_server_cache_file accepts.
std::string with_slash(std::string address) {
  for (char &c : address)
    if (c == '\\') c = '/';
  if (address.empty() || address.back() != '/') address += '/';
  return address;
}

// Copies a version file that keeps to its bound; one past it is refused.
bool copy_ver(const char *from, const char *to) {
  return upd_ver_size_fits(from) && upd_copy_file(from, to, 1);
}

// Downloads address + "update.ver" into temp, no more than a version file
// may hold; 0, 8456 (the cache copy was put in place of upd.ver) or the
// transfer's failure.
int download_from(UpdateContext *context, const std::string &address, const char *temp,
                  int use_cache) {
  char cache[kUpdPathBytes];
  const bool has_cache =
      upd_server_cache_file(context->update_dir, address.c_str(), cache, sizeof cache);
  // A cache copy past the bound (left by an earlier version) is not kept.
  const bool cached = has_cache && upd_ver_size_fits(cache);
  if (has_cache && !cached) unlink(cache);
  // A conditional request needs a copy to fall back on; without one, a "not modified" answer would
  // leave nothing to put into upd.ver.
  const bool conditional = use_cache && cached;
  const std::string url = address + "update.ver";
  ScopedBodyLimit bound(&context->downloader, kUpdMaxUnpackedSize);
  const int rc = context->downloader.Fetch(XFER_OP_GET, url.c_str(), temp, context->options, false,
                                           1, 0, conditional, nullptr, 0, nullptr);
  // Here the cache copy is the content. If it cannot be copied, the server counts as failed.
  if (rc == kNotModified && conditional)
    return copy_ver(cache, context->current_ver) ? kNotModified : kNoServer;
  return rc;
}

}  // namespace

// Works on the text alone and touches no file; out is written only on success.
bool upd_server_cache_file(const char *update_dir, const char *address, char *out, size_t size) {
  if (!update_dir || !address || !out || size == 0) return false;
  std::string rest, prefix;
  // Tested before the colon search, so a "//" address with a colon further on still gets the
  // "file_" prefix.
  if (strncmp(address, "//", 2) == 0) {
    prefix = "file_";
    rest = address + 2;
  } else if (const char *colon = strchr(address, ':')) {
    const std::string scheme(address, static_cast<size_t>(colon - address));
    for (char c : scheme)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    prefix = scheme + "_";
    rest = strncmp(colon, "://", 3) == 0 ? colon + 3 : colon + 1;
  } else {
    return false;
  }
  const std::string host = prefix + rest.substr(0, rest.find('/'));
  if (!plain_name(host)) return false;
  std::string path = std::string(update_dir);
  if (path.empty() || path.back() != '/') path += '/';
  path += host + "/update.ver";
  // Starting at 2 spares a colon in the second character, as in a drive prefix.
  for (size_t i = 2; i < path.size(); ++i)
    if (path[i] == ':') path[i] = '_';
  // An equal size fails too, since the closing null needs a byte.
  if (path.size() >= size) return false;
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

// Downloads to a unique temporary file and unpacks that into upd.ver, so a failed transfer leaves
// the previous upd.ver alone. On success server_base holds the address that answered, ending in a
// slash.
int upd_fetch_from_server(UpdateContext *context, const char *server, int use_cache) {
  const UpdateOptions *options = context->options;
  if (!options) return kNoServer;
  char temp[kUpdPathBytes];
  const std::string pattern = std::string(context->update_dir) + "upd%04X.ver";
  if (!CreateUniqueFileFromPattern(pattern.c_str(), temp, sizeof temp)) return kNoServer;
  context->downloader.Init(context->cache_dir);
  if (!server) server = options->server;

  int result = kNoServer;
  std::string used;
  if (!automatic(server)) {
    used = with_slash(server);
    result = download_from(context, used, temp, use_cache);
    if (result != kOk && result != kNotModified) result = kNoServer;
  } else {
    char failsafe[256];
    CDefServersArray servers;
    servers.LoadDefaults(options, failsafe, sizeof failsafe);
    if (options->failsafe_server[0])
      snprintf(failsafe, sizeof failsafe, "%s", options->failsafe_server);
    // Each pass tries one server. A failed one leaves the draw, so two default servers mean at
    // most three fetches, the last from the fail-safe server, which is used when nothing can be
    // drawn.
    for (;;) {
      long drawn = -1;
      if (servers.GetSize() > 0 && servers.Total() != 0)
        drawn = upd_weighted_draw(servers, context->random.Next());
      used = with_slash(drawn >= 0 ? servers[drawn].name : failsafe);
      result = download_from(context, used, temp, use_cache);
      if (result == kOk || (use_cache && result == kNotModified)) break;
      // The cancel flag is read only after a failure, so a download that completed still counts.
      if (drawn < 0 || context->cancel.load()) {
        result = kNoServer;
        break;
      }
      servers.RemoveFromDraw(drawn);
    }
  }

  // Skipped after kNotModified: the cache copy is kept unpacked and is already in place as
  // upd.ver.
  if (result == kOk && !upd_unpack_ver(temp, context->current_ver, nullptr, 1))
    result = kNotVersionFile;
  unlink(temp);
  // Drops what the INI reader holds for this path, so that the next read sees the new file.
  IniFileCacheRemove(context->current_ver);
  if (result != kOk && result != kNotModified) return result;
  char cache[kUpdPathBytes];
  if (result == kOk &&
      upd_server_cache_file(context->update_dir, used.c_str(), cache, sizeof cache))
    copy_ver(context->current_ver, cache);
  snprintf(context->server_base, sizeof context->server_base, "%s", used.c_str());
  return kOk;
}

// Follows a single redirect; the [VER] of the file it brings is not read. "auto" returns to the
// default servers and passes their result on, while another value only says to try the group's
// servers listed in upd.ver.
int upd_fetch_redirected(UpdateContext *context) {
  char value[256] = "";
  IniGetString("VER", "ver", "", value, sizeof value, context->current_ver);
  if (!value[0]) return kOk;
  context->downloader.Disconnect();
  if (strcasecmp(value, "auto") == 0) return upd_fetch_from_server(context, value, 0);
  const UpdateOptions *options = context->options;
  CServerRoulette roulette(&context->random);
  roulette.AddGroupFromVer(context->current_ver, static_cast<int>(options->language),
                           options->data_dir);
  roulette.MakeRunningSums();
  while (const _DEF_SERVER *row = roulette.Next()) {
    const std::string name = row->name;
    // A server whose file cannot be unpacked is passed over like one that does not answer.
    if (upd_fetch_from_server(context, name.c_str(), 0) == kOk) return kOk;
    if (context->cancel.load()) break;
  }
  return kNoRedirectServer;
}

int upd_fetch_update_ver(UpdateContext *context, int allow_switch) {
  const UpdateOptions *options = context->options;
  context->fetched = false;
  // A cancel ends the operation it met; this one starts afresh.
  context->cancel.store(0);
  int result = kOk;
  for (int fetches = 1;; ++fetches) {
    result = upd_fetch_from_server(context, nullptr, 1);
    if (result != kOk) break;
    // Only "AUTOSELECT" may fetch again; "auto" and explicit servers settle for the first file.
    if (strcasecmp(options->server, "AUTOSELECT") != 0 || fetches >= kMaxFetches || !allow_switch)
      break;
    CDefServersArray group;
    if (!group.AddGroupFromVer(context->current_ver, static_cast<int>(options->language),
                               options->data_dir))
      break;
    bool listed = false;
    // server_base ends in a slash, so the listed names need the same form before they are
    // compared.
    for (long i = 0; i < group.GetSize() && !listed; ++i)
      listed = strcasecmp(with_slash(group[i].name).c_str(), context->server_base) == 0;
    if (listed) break;
    // The next pass draws from this new list.
    upd_store_default_servers(options, context->current_ver, nullptr);
  }
  // Asked before the redirect and the bookkeeping below: after a stop upd.ver is already replaced,
  // but fetched stays false and last_ver keeps the earlier file.
  if (result == kOk && options->callback &&
      options->callback(UPDATE_KIND_STOP_QUESTION, nullptr, options->host_data) != 0 &&
      upd_autoselect_has_servers(options))
    result = kStopAsked;
  if (result == kOk) result = upd_fetch_redirected(context);
  if (result == kOk) {
    context->fetched = true;
    ++upd_fetch_counter;
    context->pcu_file[0] = '\0';
    char file[kUpdPathBytes] = "";
    if (IniGetString("PCUVER", "file", "", file, sizeof file, context->current_ver) > 0) {
      char base[kUpdPathBytes], root[kUpdPathBytes];
      // server_base now names the redirect's server if one was followed, so a relative file name
      // resolves against the server that gave this upd.ver.
      snprintf(base, sizeof base, "%s", context->server_base);
      upd_address_root(base, sizeof base, root, sizeof root);
      if (upd_resolve_file(file, sizeof file, base, root))
        snprintf(context->pcu_file, sizeof context->pcu_file, "%s", file);
    }
    // Comes after the redirect, so the list is taken from the final upd.ver.
    upd_store_default_servers(options, context->current_ver, nullptr);
    copy_ver(context->current_ver, context->last_ver);
  }
  // Failures are recorded too; upd_test_fetch reports this value while a run is going on.
  context->last_fetch_result = static_cast<u32>(result);
  return result;
}
