// The appliance's own updates: the operating-system packages yum offers, the
// newest product package the signed repository metadata names, and the
// download of that package checked against its digest. The console shows
// and installs them; the daemon only finds and downloads.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/buffer.h"
#include "platform/types.h"

class CEProxy;

// Number of operating-system packages with an update.
extern std::atomic<u32> appl_upd_available;
// 1 when a newer product package was found, else 0.
extern std::atomic<u32> package_upd_available;

// The programs run ("/usr/bin/yum", "/usr/bin/curl"); tests put stand-ins
// here.
extern const char *appliance_yum_path;
extern const char *appliance_curl_path;

// yum's "check-update" output as package entries: the heading skipped,
// one entry per non-empty line, "name.arch version repo" lines of the
// three architectures rewritten "name-version.arch", other lines kept.
std::vector<std::string> yum_packages_parse(const char *text, size_t length);

struct ProductMetadata {
  std::string version, path, digest;
};
// The records of the metadata's "info" array (objects with the strings
// "Version", "Path" and "Hash"), in order; false when the text is not JSON
// or has no "info" array.
bool product_metadata_parse(const char *text, size_t length, std::vector<ProductMetadata> *out);
// The first record with the highest four-number version above installed;
// -1 when none is higher.
int product_metadata_choose(const std::vector<ProductMetadata> &records, const int installed[4]);

// The curl run over the proxy: its arguments before the URL or output
// options, and the configuration it reads on standard input ("-K -") with
// the proxy, its user and password, which never go on the command line.
// false when a proxy text holds a control character.
struct CurlCommand {
  std::vector<std::string> args;
  std::string config;
  ~CurlCommand();
};
bool curl_command(const CEProxy *proxy, CurlCommand *out);

// The checks: each reads its switch from "plugins.syscon" and the install
// type, clears its results when switched off, logs a failure and keeps the
// previous results.
void appliance_product_check();
void appliance_os_check();

// What request 119 reports, copied under the state lock.
struct ApplianceUpdateList {
  std::vector<std::string> packages;
  bool has_packages = false;
  std::string version;
  bool has_version = false;
};
ApplianceUpdateList appliance_update_list();

// Downloads the stored product package into a new private directory below
// the temporary directory ("trov-XXXXXX"): true with both paths once the
// digest matches. Not wanted, no stored package, a failed download or a
// digest missing or not matching: logged, false and no directory left.
bool appliance_product_download(bool wanted, std::string *dir, std::string *file);

// The stored product values (tests and the console's refresh).
void appliance_product_set(const std::string &version, const std::string &path,
                           const std::string &digest);
