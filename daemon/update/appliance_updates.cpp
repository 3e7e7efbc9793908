// The appliance's operating-system and product update checks and the product
// package download: yum and curl runs, the signed repository metadata and
// the state that requests 118, 119 and 126 share.
#include "daemon/update/appliance_updates.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "daemon/services/proxy_settings.h"
#include "daemon/update/appliance_settings.h"
#include "daemon/update/repository_key.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "platform/proc/proxy_env.h"
#include "platform/proc/run_cmd.h"
#include "platform/qor_file.h"
#include "platform/sha1.h"
#include "transport/signed/verify_signed.h"
#include "transport/streams/input_stream.h"

// Finds and fetches updates around one locked State: the operating-system check fills its package
// list from yum, the product check stores the newest record of the signed metadata, and the
// download fetches the package that record names. Metadata and package both go through run_curl
// with the arguments curl_command builds, proxy credentials going in on standard input. The slow
// runs happen without the lock, which is held only to copy values in or out. A failed check
// returns before it writes the state, so earlier results stay. A download needs a stored path, so
// a product check or appliance_product_set must come first.
std::atomic<u32> appl_upd_available{0};
std::atomic<u32> package_upd_available{0};
const char *appliance_yum_path = "/usr/bin/yum";
const char *appliance_curl_path = "/usr/bin/curl";

namespace {

constexpr char kPackageId[] = "com.zorv.apps.business.trov.linux";
constexpr u32 kCurlFailedEvent = 0x15100197;
constexpr u32 kCheckFailedEvent = 0x15100186;
constexpr u32 kNotVerifiedReason = 0x14100063;
constexpr u32 kMetadataFailedEvent = 0x15100196;
constexpr u32 kTempDirFailedEvent = 0x15100041;
constexpr u32 kRemoveDirFailedEvent = 0x15100042;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kReadFailedEvent = 0x1510005A;
// yum's check-update exits with 100 when updates wait and with 0 when there are none; both count
// as success.
constexpr int kYumUpdatesWaiting = 100;
constexpr size_t kDigestText = 40;
constexpr size_t kReadBlock = 65536;
// The first three numbers of the installed version; installed_build gives the fourth, so build 300
// compares as 1.2.5.300.
constexpr int kProductMajor = 1, kProductMinor = 2, kProductPatch = 5;
// What the repository's answers may hold: its metadata files are short
// signed texts; the product package has no listed size of its own.
constexpr u64 kMetadataBytes = 16 << 10;
constexpr u64 kProductPackageBytes = u64{512} << 20;

// The lock guards every other field. Each has_ flag tells a value that was stored from one that
// was not, which an empty text or list cannot: after a yum check that finds nothing, packages is
// empty but has_packages is true.
struct State {
  std::shared_mutex lock;
  std::vector<std::string> packages;
  bool has_packages = false;
  std::string version, path, digest;
  bool has_version = false, has_path = false, has_digest = false;
};

State &state() {
  static State instance;
  return instance;
}

// Turns the dotted package id into the repository directory: "com.zorv.apps" would become
// "com/zorv/apps".
std::string path_form(const char *id) {
  std::string out = id;
  for (char &c : out)
    if (c == '.') c = '/';
  return out;
}

// One entry of yum's list.
std::string rewrite_line(const std::string &line) {
  // "kernel.x86_64  3.10.0-1160  updates" becomes "kernel-3.10.0-1160.x86_64". The search for the
  // dot runs backwards from the first space, so a name with dots of its own, as in
  // "python3.6.x86_64", still splits at the architecture.
  const size_t space = line.find(' ');
  if (space == std::string::npos) return line;
  const size_t dot = line.rfind('.', space);
  if (dot == std::string::npos) return line;
  const std::string arch = line.substr(dot, space - dot);
  if (arch != ".x86_64" && arch != ".noarch" && arch != ".i686") return line;
  const size_t start = line.find_first_not_of(" \t", space);
  if (start == std::string::npos) return line;
  const size_t end = line.find_first_of(" \t", start);
  const std::string version = line.substr(start, end == std::string::npos ? end : end - start);
  return line.substr(0, dot) + "-" + version + arch;
}

bool parse_version(const std::string &text, int out[4]) {
  return sscanf(text.c_str(), "%d.%d.%d.%d", &out[0], &out[1], &out[2], &out[3]) == 4;
}

bool above(const int a[4], const int b[4]) {
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] > b[i];
  return false;
}

// A curl configuration value in double quotes.
bool quoted(const std::string &text, std::string *out) {
  *out = "\"";
  // Room for every byte escaped: growth would leave copies of credentials
  // in the blocks outgrown.
  out->reserve(2 * text.size() + 2);
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (c == '\\' || c == '"') *out += '\\';
    *out += c;
  }
  *out += '"';
  return true;
}

// Overwrites the bytes but keeps the length, so the string then holds zeros until it is cleared or
// assigned. A plain memset before the string dies could be optimized away; explicit_bzero is not.
void wipe(std::string *secret) {
  if (!secret->empty()) explicit_bzero(secret->data(), secret->size());
}

// A synchronous curl run: its exit status, standard output into *out when
// asked (the caller frees it). An answer that announces more than max_bytes
// is refused unread; one without a length (chunked) is cut at max_bytes,
// whether gathered here or written to a file by curl.
int run_curl(const CurlCommand &command, u64 max_bytes, const std::vector<std::string> &tail,
             buffer **out) {
  std::vector<std::string> args = {"--max-filesize", std::to_string(max_bytes)};
  args.insert(args.end(), command.args.begin(), command.args.end());
  args.insert(args.end(), tail.begin(), tail.end());
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(appliance_curl_path));
  // argv points into the strings of args, so args must not grow or change from here until the run
  // has ended.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  buffer *input = nullptr;
  if (!command.config.empty()) {
    input = BufferNew(command.config.size());
    BufferAppend(input, command.config.data(), command.config.size());
  }
  RunCmdSyncC run;
  run.argv = argv.data();
  run.input = input;
  run.out = out;
  run.max_output = max_bytes;
  // Only a run that writes its answer to a file is held to a file size.
  if (!out) run.max_file_size = max_bytes;
  const int status = run.Run();
  if (input) {
    // The input holds the proxy credentials, so it is overwritten before its memory goes back.
    explicit_bzero(BufferData(input), BufferLength(input));
    BufferFree(input);
  }
  return status;
}

void curl_failed(int status) {
  EventLogArg code("Code", status);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kCurlFailedEvent, &code);
}

// The current settings object, or null while the observer is not attached. A caller that gets one
// must Unref it when done.
template <class T>
T *current(CERefCounter<T> *observer) {
  return observer ? observer->Get() : nullptr;
}

CurlCommand current_curl(bool *ok) {
  CEProxy *proxy = current(ce_proxy_settings);
  CurlCommand command;
  *ok = curl_command(proxy, &command);
  // The reference is held until curl_command has copied the proxy's texts into command.
  if (proxy) proxy->Unref();
  return command;
}

std::string repo_url() {
  CEAppliance *appliance = current(ce_appliance);
  std::string url = appliance ? appliance->repo_url() : "";
  if (appliance) appliance->Unref();
  return url;
}

// A verified repository file's payload; false (logged) otherwise.
bool repository_fetch(const std::string &name, std::string *payload) {
  // The observer must be attached before any repository file is fetched. The product check gets
  // this far on the strength of ce_syscon alone, and ce_appliance has its own attach call, so both
  // have to be made.
  if (!ce_appliance) abort();
  bool ok = false;
  const CurlCommand command = current_curl(&ok);
  if (!ok) {
    // Code -1 stands for proxy settings that could not be written as a curl configuration; curl
    // was not started.
    curl_failed(-1);
    return false;
  }
  buffer *out = nullptr;
  const int status = run_curl(command, kMetadataBytes, {repo_url() + "/" + name}, &out);
  if (status != 0) {
    curl_failed(status);
    if (out) BufferFree(out);
    return false;
  }
  u64 offset = 0, length = 0;
  // Starts as a failure, so an empty answer or a buffer the stream refuses is reported as not
  // verified.
  int verified = SIGNED_E_READ;
  if (out && BufferLength(out)) {
    MemoryInputStream source;
    if (source.SetBuffer(BufferData(out), BufferLength(out), 0) == 0) {
      BinaryInputStream reader;
      reader.SetInputStream(&source);
      // On success offset and length mark the signed payload inside the answer; only that part is
      // handed on, not the signature data around it.
      verified = verify_signed_data(&reader, 0, repository_keys(), nullptr, nullptr,
                                    repository_signer_name(), nullptr, &offset, &length, nullptr,
                                    nullptr);
    }
  }
  if (verified == SIGNED_OK && offset + length <= BufferLength(out))
    payload->assign(static_cast<const char *>(BufferData(out)) + offset, length);
  if (out) BufferFree(out);
  if (verified != SIGNED_OK) {
    EventLogArg reason("Reason", EventCode{kNotVerifiedReason});
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kCheckFailedEvent, &reason);
    return false;
  }
  return true;
}

// The metadata file: the one "info.meta" names for the package, else the
// package's own "metadata2".
bool metadata_fetch(std::string *metadata) {
  std::string info;
  // A failed fetch, text that is not JSON and a missing entry all lead to the fallback below. Once
  // a file is named, though, its result is final: if that fetch fails, "metadata2" is not tried.
  if (repository_fetch("info.meta", &info)) {
    json_t *root = json_loadb(info.data(), info.size(), 0, nullptr);
    const char *named = json_string_value(json_object_get(root, kPackageId));
    // Copied before json_decref, which frees the text named points to.
    const std::string file = named ? named : "";
    json_decref(root);
    if (!file.empty()) return repository_fetch(file, metadata);
  }
  return repository_fetch(path_form(kPackageId) + "/metadata2", metadata);
}

// Reads one switch by member pointer. It counts as off while ce_syscon is not attached, so the
// checks then clear their results.
bool syscon_switch(bool CESyscon::*member) {
  CESyscon *syscon = current(ce_syscon);
  const bool on = syscon && syscon->*member;
  if (syscon) syscon->Unref();
  return on;
}

// Without an install type the build is 0, and any 1.2.5 record with a build above 0 counts as
// newer.
int installed_build() {
  return zorvs_itype ? static_cast<int>(zorvs_itype->localization_version) : 0;
}

// rmdir removes only an empty directory, so callers unlink the downloaded file first.
bool remove_dir(const std::string &dir) {
  if (rmdir(dir.c_str()) == 0) return true;
  EventLogArgErrno reason("Reason", errno);
  EventLogArg name("Dir", dir.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kRemoveDirFailedEvent, &reason, &name);
  return false;
}

// Converts 40 hexadecimal digits of either case to 20 bytes. Any other length or character gives
// false, possibly with part of out already written, so out is valid only on true.
bool digest_bytes(const std::string &text, u8 out[SHA1_DIGEST_SIZE]) {
  if (text.size() != kDigestText) return false;
  for (size_t i = 0; i < SHA1_DIGEST_SIZE; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[2 * i + j];
      unsigned nibble;
      if (c >= '0' && c <= '9')
        nibble = c - '0';
      else if (c >= 'a' && c <= 'f')
        nibble = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        nibble = c - 'A' + 10;
      else
        return false;
      // The first digit of a pair is the high half: "a3" gives 10, then 10 * 16 + 3 = 163.
      value = value << 4 | nibble;
    }
    out[i] = static_cast<u8>(value);
  }
  return true;
}

bool file_matches(const std::string &file, const u8 expected[SHA1_DIGEST_SIZE]) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg name("File", file.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOpenFailedEvent, &reason, &name);
    return false;
  }
  sha1_context sha;
  sha1_init(&sha);
  std::vector<u8> block(kReadBlock);
  bool read_ok = true;
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    // A read interrupted by a signal has lost nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EventLogArgErrno reason("Reason", errno);
      EventLogArg name("File", file.c_str());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kReadFailedEvent, &reason, &name);
      read_ok = false;
      break;
    }
    if (n == 0) break;
    sha1_update(&sha, block.data(), static_cast<size_t>(n));
  }
  close(fd);
  // After a read error the hash covers only part of the file, so it is not compared at all.
  if (!read_ok) return false;
  sha1_final(&sha);
  return memcmp(sha1_result(&sha), expected, SHA1_DIGEST_SIZE) == 0;
}

}  // namespace

CurlCommand::~CurlCommand() { wipe(&config); }

// Fills args for each run and config only when a proxy is in use. On false, out->config is empty
// and the command must not be run, since it would go out without the proxy.
bool curl_command(const CEProxy *proxy, CurlCommand *out) {
  // With --fail an HTTP error status gives a non-zero exit, so a server's error page is not taken
  // for metadata or a package.
  out->args = {"--silent", "--fail",     "--show-error", "--connect-timeout", "10",
               "--max-time", "300", "--header", "Zorv-Spread-Control: yes; domain=production",
               "--retry",  "3"};
  // clear only resets the length, so the old credentials are overwritten first.
  wipe(&out->config);
  out->config.clear();
  if (!proxy_settings_use(proxy)) return true;
  const u16 port = proxy_settings_port(proxy);
  std::string address = proxy_settings_address(proxy);
  // Port 0 means none was set, and the address goes in as it is; otherwise host "proxy" with port
  // 3128 becomes "proxy:3128".
  if (port) address += ":" + std::to_string(port);
  std::string value;
  if (!quoted(address, &value)) return false;
  std::string config = "proxy = " + value + "\n";
  const std::string user = proxy_settings_username(proxy);
  if (!user.empty()) {
    const char *password = proxy_settings_password(proxy);
    std::string credentials;
    // Room for user, colon and password at once, so that the appends do not move the text and
    // leave an unwiped block behind.
    credentials.reserve(user.size() + 1 + strlen(password));
    credentials.append(user);
    if (*password) credentials.append(":").append(password);
    const bool fits = quoted(credentials, &value);
    wipe(&credentials);
    if (!fits) {
      wipe(&config);
      wipe(&value);
      return false;
    }
    config.append("proxy-user = ").append(value).append("\n");
    wipe(&value);
  }
  out->config = config;
  wipe(&config);
  // "-K -" makes curl read its configuration from standard input. It is added only together with a
  // non-empty config, the same condition on which run_curl supplies any input.
  out->args.push_back("-K");
  out->args.push_back("-");
  return true;
}

std::vector<std::string> yum_packages_parse(const char *text, size_t length) {
  std::string rest(text, length);
  static const char kHeading[] = "Updated Packages";
  const size_t heading = sizeof kHeading - 1;
  // The heading is skipped only at the very start and only as a whole line; a longer first line
  // that merely begins with the same words stays an entry.
  if (rest.compare(0, heading, kHeading) == 0 && rest.size() > heading &&
      (rest[heading] == '\r' || rest[heading] == '\n')) {
    const size_t next = rest.find_first_not_of("\r\n", heading);
    rest = next == std::string::npos ? "" : rest.substr(next);
  }
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < rest.size()) {
    const size_t end = rest.find_first_of("\r\n", start);
    const std::string line = rest.substr(start, end == std::string::npos ? end : end - start);
    // Splitting at either character turns "\r\n" into a line and an empty piece; the empty piece
    // is dropped here, as are blank lines.
    if (!line.empty()) entries.push_back(rewrite_line(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

bool product_metadata_parse(const char *text, size_t length, std::vector<ProductMetadata> *out) {
  out->clear();
  json_t *root = json_loadb(text, length, 0, nullptr);
  json_t *info = json_object_get(root, "info");
  // Jansson's getters accept null, so text that is not JSON passes through here as "no array" and
  // the loop below runs zero times.
  const bool parsed = json_is_array(info);
  size_t index;
  json_t *entry;
  json_array_foreach(info, index, entry) {
    const char *version = json_string_value(json_object_get(entry, "Version"));
    const char *path = json_string_value(json_object_get(entry, "Path"));
    const char *hash = json_string_value(json_object_get(entry, "Hash"));
    // An entry lacking one of the three strings is skipped without failing the whole. The strings
    // are copied, as json_decref frees the originals.
    if (version && path && hash) out->push_back({version, path, hash});
  }
  json_decref(root);
  return parsed;
}

int product_metadata_choose(const std::vector<ProductMetadata> &records, const int installed[4]) {
  int best[4] = {installed[0], installed[1], installed[2], installed[3]};
  int chosen = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    int version[4];
    if (!parse_version(records[i].version, version) || !above(version, best)) continue;
    memcpy(best, version, sizeof best);
    chosen = static_cast<int>(i);
  }
  return chosen;
}

void appliance_product_set(const std::string &version, const std::string &path,
                           const std::string &digest) {
  State &s = state();
  std::unique_lock<std::shared_mutex> hold(s.lock);
  s.version = version;
  s.path = path;
  s.digest = digest;
  s.has_version = s.has_path = s.has_digest = true;
}

// Requires both the install type's permission and the console's switch. The fetch and the choice
// run without the lock, so readers are not held up by the network.
void appliance_product_check() {
  State &s = state();
  if (!(zorvs_itype && zorvs_itype->appliance_upg_enabled) ||
      !syscon_switch(&CESyscon::updates_enabled)) {
    std::unique_lock<std::shared_mutex> hold(s.lock);
    s.version.clear();
    s.path.clear();
    s.has_version = s.has_path = false;
    return;
  }
  std::string metadata;
  std::vector<ProductMetadata> records;
  if (!metadata_fetch(&metadata) ||
      !product_metadata_parse(metadata.data(), metadata.size(), &records)) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kMetadataFailedEvent);
    return;
  }
  const int installed[4] = {kProductMajor, kProductMinor, kProductPatch, installed_build()};
  const int chosen = product_metadata_choose(records, installed);
  if (chosen < 0) {
    package_upd_available = 0;
    return;
  }
  const ProductMetadata &record = records[static_cast<size_t>(chosen)];
  // The record is stored before the flag is raised, so the flag does not announce a package whose
  // path is not there yet.
  appliance_product_set(record.version, record.path, record.digest);
  package_upd_available = 1;
}

// Like the product check it needs the install type and the switch, and it publishes only after yum
// has ended well. A yum failure with an empty error output keeps the old results without a log
// entry.
void appliance_os_check() {
  State &s = state();
  if (!(zorvs_itype && zorvs_itype->appliance_sys_upg_enabled) ||
      !syscon_switch(&CESyscon::system_upd_enabled)) {
    std::unique_lock<std::shared_mutex> hold(s.lock);
    appl_upd_available = 0;
    s.packages.clear();
    s.has_packages = false;
    return;
  }
  buffer *variable = nullptr;
  {
    CEProxy *proxy = current(ce_proxy_settings);
    if (proxy_settings_use(proxy))
      variable = proxy_env_string(proxy_settings_address(proxy), proxy_settings_username(proxy),
                                  proxy_settings_password(proxy), proxy_settings_port(proxy));
    // The proxy's texts are read by proxy_env_string, so the reference is given up only after that
    // call.
    if (proxy) proxy->Unref();
  }
  std::string variable_text;
  if (variable) {
    variable_text.assign(static_cast<const char *>(BufferData(variable)), BufferLength(variable));
    explicit_bzero(BufferData(variable), BufferLength(variable));
    BufferFree(variable);
  }
  // The environment passed for yum holds at most the proxy variable. The entry points into
  // variable_text, which therefore has to live, unwiped, until the run returns.
  char *envp[] = {variable_text.empty() ? nullptr : variable_text.data(), nullptr};
  char *argv[] = {const_cast<char *>(appliance_yum_path),
                  const_cast<char *>("-q"),
                  const_cast<char *>("-d"),
                  const_cast<char *>("0"),
                  const_cast<char *>("-e"),
                  const_cast<char *>("0"),
                  const_cast<char *>("--rpmverbosity"),
                  const_cast<char *>("error"),
                  const_cast<char *>("check-update"),
                  nullptr};
  buffer *out = nullptr, *err = nullptr;
  const int status = run_cmd_env(argv, envp, nullptr, &out, &err);
  wipe(&variable_text);
  std::vector<std::string> entries;
  if (status == kYumUpdatesWaiting && out) {
    // Parsed only on status 100. On status 0 entries stays empty, and the code below stores
    // "checked, nothing waiting".
    entries = yum_packages_parse(static_cast<const char *>(BufferData(out)), BufferLength(out));
  } else if (status != 0 && status != kYumUpdatesWaiting) {
    if (err && BufferLength(err)) {
      const std::string text(static_cast<const char *>(BufferData(err)), BufferLength(err));
      EventLogArg reason("Reason", text.c_str());
      event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kCheckFailedEvent, &reason);
    }
    if (out) BufferFree(out);
    if (err) BufferFree(err);
    return;
  }
  if (out) BufferFree(out);
  if (err) BufferFree(err);
  // The count is written under the same lock as the list it counts, in both the switched-off and
  // the successful case.
  std::unique_lock<std::shared_mutex> hold(s.lock);
  appl_upd_available = static_cast<u32>(entries.size());
  s.packages = std::move(entries);
  s.has_packages = true;
}

// Returns copies, so the caller can use the list without the lock while a check replaces the
// stored one. The shared lock lets several readers copy at once.
ApplianceUpdateList appliance_update_list() {
  State &s = state();
  std::shared_lock<std::shared_mutex> hold(s.lock);
  ApplianceUpdateList list;
  list.packages = s.packages;
  list.has_packages = s.has_packages;
  list.version = s.version;
  list.has_version = s.has_version;
  return list;
}

// Works on a private copy of the stored record. On success the directory and the file belong to
// the caller, who has to remove them; dir and file are written only then.
bool appliance_product_download(bool wanted, std::string *dir, std::string *file) {
  char tmp[4096] = "";
  qor_get_tmpdir(tmp, sizeof tmp);
  std::string made = std::string(tmp) + "/trov-XXXXXX";
  // mkdtemp replaces the X's in place, so made holds the real name afterwards, and creates the
  // directory with access for its owner only.
  if (!mkdtemp(made.data())) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg name("Dir", made.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kTempDirFailedEvent, &reason, &name);
    return false;
  }
  std::string local, remote, digest;
  bool has_digest = false, has_path = false;
  int version[4] = {0, 0, 0, 0};
  bool has_version = false;
  {
    // Version, path and digest are copied under one lock, so they belong to the same record even
    // if a check stores another during the download.
    State &s = state();
    std::shared_lock<std::shared_mutex> hold(s.lock);
    has_path = s.has_path;
    has_version = s.has_version && parse_version(s.version, version);
    remote = path_form(kPackageId) + "/" + s.path;
    digest = s.digest;
    has_digest = s.has_digest && !s.digest.empty();
  }
  if (!wanted || !has_path) {
    remove_dir(made);
    return false;
  }
  // The name comes from the parsed numbers, never from the repository's text.
  char name[64];
  // A stored version that does not parse does not stop the download; the file just gets the plain
  // name.
  if (has_version)
    snprintf(name, sizeof name, "/trov-%d.%d.%d.%d.rpm", version[0], version[1], version[2],
             version[3]);
  else
    snprintf(name, sizeof name, "/trov.rpm");
  local = made + name;
  bool ok = false;
  const CurlCommand command = current_curl(&ok);
  const int status =
      ok ? run_curl(command, kProductPackageBytes, {"-o", local, repo_url() + "/" + remote},
                    nullptr)
         : -1;
  if (status != 0) {
    // curl may have left a partial file, which would keep rmdir from removing the directory.
    unlink(local.c_str());
    curl_failed(status);
    remove_dir(made);
    return false;
  }
  u8 expected[SHA1_DIGEST_SIZE];
  // A package without a digest to check is refused like a mismatch.
  if (!has_digest || !digest_bytes(digest, expected) || !file_matches(local, expected)) {
    unlink(local.c_str());
    // Code 0 marks a digest refusal: curl itself succeeded, and its own failures carry a non-zero
    // code.
    curl_failed(0);
    remove_dir(made);
    return false;
  }
  *dir = made;
  *file = local;
  return true;
}
