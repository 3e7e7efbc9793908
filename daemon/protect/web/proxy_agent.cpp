// The proxy agent plug-in: its observers over "plugins.proxy", the URL
// lists compiled in the engine, the list decisions with their hit message,
// and the process-wide slot that holds the agent.
#include "daemon/protect/proxy_agent.h"

#include <atomic>
#include <cstring>
#include <string>

#include "daemon/core/daemon_reply.h"
#include "daemon/protect/config_observers.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/settings/json_path.h"
#include "engine/host/engine_url_calls.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "schema/settings_bounds.h"

namespace {

constexpr u32 kWebContentModules = 0x100;
// Clears bits 8 to 14 and keeps the rest. The steps flag, bit 13, is among the cleared ones, so it
// can't pass for a high verbosity number.
constexpr u32 kDefaultVerboseMask = 0xFFFF80FF;
constexpr u32 kVerboseStepsMask = 0x2000;
constexpr u32 kVerboseStepsLevel = 6;

constexpr char kBlackListPath[] = "plugins.proxy.url_black";
constexpr u32 kSkippedEntryEvent = 0x1510007F;

std::atomic<ProxyAgent *> g_agent{nullptr};
std::atomic<u32> g_hit_sequence{0};

bool member_bool(json_t *object, const char *path) {
  bool out = false;
  return json_get_bool_checked(json_path_get(object, path), &out);
}

const char *member_text(json_t *object, const char *path) {
  const char *out = nullptr;
  return json_get_string_checked(json_path_get(object, path), &out);
}

// Builds paths relative to the object: for "http" it reads "protoscan.http.enable", then
// ssl_enable, ports and ssl_ports beside it.
ProxyAgent::CEProxyAgent::Protocol protocol(json_t *object, const char *name) {
  const std::string at = std::string("protoscan.") + name + ".";
  return {member_bool(object, (at + "enable").c_str()),
          member_bool(object, (at + "ssl_enable").c_str()),
          member_text(object, (at + "ports").c_str()),
          member_text(object, (at + "ssl_ports").c_str())};
}

// Deleting null does nothing and the slot is cleared, so releasing twice, or before the first
// Start, has no effect.
template <class T>
void release(CERefCounter<T> **observer) {
  delete *observer;
  *observer = nullptr;
}

template <class T>
CERefCounter<T> *watch(const char *path, typename CERefCounter<T>::Callback callback = nullptr,
                       void *user = nullptr) {
  return new CERefCounter<T>(path, callback, user, true);
}

// Looks the URL up in the observer's current list; a hit on a notifying
// list is announced.
bool list_hit(ProxyAgent *agent, CERefCounter<ProxyAgent::CEUrlList> *observer, u32 kind,
              const char *url, const ProxyClientAddress *address) {
  // The reference keeps this list and its engine object alive during the match, even if a settings
  // change replaces the current list meanwhile. The notify flag is copied before Unref for the
  // same reason, and the message goes out with no list held.
  ProxyAgent::CEUrlList *list = observer ? observer->Get() : nullptr;
  if (!list) return false;
  const bool matched = url_list_match(list, url);
  const bool notify = matched && list->notify;
  list->Unref();
  if (notify) proxy_notify_url_list_hit(agent, kind, url, address);
  return matched;
}

// The entry at index of the URL list at path was not taken.
void skipped_entry_event(const char *path, size_t index) {
  // The index counts from zero in the settings array: the third white-list entry is named
  // "plugins.proxy.url_white.url[2]".
  const std::string entry = std::string(path) + ".url[" + std::to_string(index) + "]";
  EventLogArg param("Param", entry.c_str());
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kSkippedEntryEvent, &param);
}

}  // namespace

ProxyAgent::CEUrlList::CEUrlList(const char *path)
    : CEJsonPathObserver(path),
      enable(member_bool(Value(), "enable")),
      notify(member_bool(Value(), "notify")) {
  json_t *urls = json_object_get(Value(), "url");
  if (!urls) return;
  void *list = nullptr;
  // The kind follows from the path: the black list is created as a blocking list, any other path
  // as an allowing one. A new list that should block has to be added to this test, or the engine
  // will treat it as allowing.
  const engine_url_list_options options = {
      sizeof options,
      strcmp(path, kBlackListPath) == 0 ? ENGINE_URL_LIST_BLOCKS : ENGINE_URL_LIST_ALLOWS};
  // Without an engine list the snapshot still exists, but engine_list_ stays null and
  // url_list_match answers false for every URL.
  if (engine_url_list_create(ug_zorvs_scanner, &options, &list) != 0 || !list) return;
  // Stored before the entries are added, so the destructor frees the list however the filling
  // goes.
  engine_list_ = list;
  size_t index;
  json_t *entry;
  json_array_foreach(urls, index, entry) {
    // An entry the engine would refuse leaves its list unfinished, so that
    // none of it would match: it is passed over, named in an event, and the
    // rest of the list still holds.
    if (!json_is_string(entry) ||
        !settings_url_entry_valid(json_string_value(entry), json_string_length(entry))) {
      skipped_entry_event(path, index);
      continue;
    }
    if (engine_url_list_add(ug_zorvs_scanner, list, json_string_value(entry), nullptr) != 0)
      skipped_entry_event(path, index);
  }
  // Has to follow the last add, since an unfinished list matches nothing. An empty array is
  // finished as well.
  engine_url_list_finish(ug_zorvs_scanner, list);
}

ProxyAgent::CEUrlList::~CEUrlList() {
  // Needs the engine that created the list, so the agent and its snapshots have to be released
  // before the engine closes.
  if (engine_list_) engine_url_list_free(ug_zorvs_scanner, engine_list_);
}

// Reads all fields from one snapshot value, so they belong to the same state of the settings. A
// change produces a new object instead of altering this one.
ProxyAgent::CEProxyAgent::CEProxyAgent(const char *path) : CEJsonPathObserver(path) {
  json_t *object = Value();
  enabled = member_bool(object, "enabled");
  listen_port = json_path_get_int_checked(object, "listen_port");
  web_protection_enabled = member_bool(object, "protoscan.common.web_protection_enabled");
  email_protection_enabled = member_bool(object, "protoscan.common.email_protection_enabled");
  http = protocol(object, "http");
  ftp = protocol(object, "ftp");
  pop3 = protocol(object, "pop3");
  imap = protocol(object, "imap");
}

bool ProxyAgent::Start() { return Start(false); }

bool ProxyAgent::Start(bool first_wave) {
  if (!itype_has_protoscan(1)) return false;
  // The first wave starts without asking for the web-content modules; a later start requires them.
  // Both refusals return before any observer is touched.
  if (!first_wave && !engine_has_module_flag(ug_zorvs_scanner, kWebContentModules)) return false;
  // Lets a second Start replace the observers without leaking them. The enable switch is not among
  // them: WatchEnabled replaces its own.
  ReleaseObservers();
  WatchEnabled("plugins.proxy.enabled");
  verbose_ = watch<CEUint32>("plugins.proxy.verbose");
  // The callback also runs for the first value, so starting the agent passes the current phishing
  // setting to the engine.
  phishing_ = watch<CEBoolean>("plugins.proxy.protoscan.common.phishing_protection_enabled",
                               proxy_phishing_changed, this);
  web_protection_ = watch<CEBoolean>("plugins.proxy.protoscan.common.web_protection_enabled");
  http_ = watch<CEBoolean>("plugins.proxy.protoscan.http.enable");
  email_ = watch<CEBoolean>("plugins.proxy.protoscan.common.email_protection_enabled");
  exclude_ = watch<CEUrlList>("plugins.proxy.url_exclude");
  white_ = watch<CEUrlList>("plugins.proxy.url_white");
  black_ = watch<CEUrlList>(kBlackListPath);
  white_only_ = watch<CEBoolean>("plugins.proxy.url_allow_only_white_list");
  settings_ = watch<CEProxyAgent>("plugins.proxy");
  return true;
}

ProxyAgent::~ProxyAgent() { ReleaseObservers(); }

void ProxyAgent::ReleaseObservers() {
  release(&verbose_);
  release(&phishing_);
  release(&web_protection_);
  release(&http_);
  release(&email_);
  release(&exclude_);
  release(&white_);
  release(&black_);
  release(&white_only_);
  release(&settings_);
}

// Replaces any running agent. The new one is in the slot while it starts, and a failed start
// empties the slot again, so the previous agent does not come back: init(1) followed by an init(0)
// that lacks the modules leaves no agent.
void proxy_agent_init(u8 first_wave) {
  if (!itype_has_protoscan(1)) return;
  auto *agent = new ProxyAgent;
  proxy_agent_release();
  g_agent.store(agent);
  if (!agent->Start(first_wave != 0)) proxy_agent_release();
}

void proxy_agent_release() {
  // The exchange gives the pointer to a single caller, so two releases at once still drop the
  // slot's reference only once.
  if (ProxyAgent *agent = g_agent.exchange(nullptr)) agent->Unref();
}

// Lends the pointer without adding a reference: the caller must not Unref it, nor use it after
// proxy_agent_release or the next proxy_agent_init.
ProxyAgent *proxy_agent_get() { return g_agent.load(); }

bool proxy_agent_is_enabled() {
  ProxyAgent *agent = g_agent.load();
  return agent && agent->IsEnabled();
}

bool proxy_web_protection_enabled(ProxyAgent *agent) {
  // An observer that is absent counts as off here, unlike the enable switch, where a missing one
  // counts as on.
  return agent && plugin_flag(agent->WebProtection());
}

bool proxy_phishing_enabled() {
  ProxyAgent *agent = g_agent.load();
  return agent && plugin_flag(agent->Phishing());
}

// A zero mask selects the default one. A verbosity of 0x5F00 then gives 0, because its bits all
// lie in the cleared range.
u32 proxy_verbose_mask(ProxyAgent *agent, u32 mask) {
  if (!agent) return 0;
  return plugin_number(agent->Verbose()) & (mask ? mask : kDefaultVerboseMask);
}

// Two ways to turn it on: the flag 0x2000, or a masked value above 6. So 6 is silent, 7 logs, and
// 0x2000 logs through the flag although the default mask removes it.
bool proxy_verbose_logging(ProxyAgent *agent) {
  return proxy_verbose_mask(agent, kVerboseStepsMask) != 0 ||
         proxy_verbose_mask(agent, 0) > kVerboseStepsLevel;
}

bool url_list_match(const ProxyAgent::CEUrlList *list, const char *url) {
  if (!list || !url || !list->enable || !list->EngineList()) return false;
  i32 index = -1;
  // A zero return means only that the call worked; the hit shows in the index, which starts at -1
  // so that an untouched one counts as no match.
  return engine_url_list_match(ug_zorvs_scanner, list->EngineList(), url, &index) == 0 &&
         index >= 0;
}

bool proxy_url_white_listed(ProxyAgent *agent, const char *url,
                            const ProxyClientAddress *address) {
  if (!agent || !url) return false;
  return list_hit(agent, agent->White(), PROXY_LIST_WHITE, url, address);
}

// The white list comes first and wins: both.test, on both lists, is not blocked. With white-only
// on, a URL that missed the white list is blocked without a look at the black list.
bool proxy_url_user_blocked(ProxyAgent *agent, const char *url,
                            const ProxyClientAddress *address) {
  if (!agent || !url) return false;
  if (list_hit(agent, agent->White(), PROXY_LIST_WHITE, url, address)) return false;
  if (plugin_flag(agent->WhiteOnly())) return true;
  return list_hit(agent, agent->Black(), PROXY_LIST_BLACK, url, address);
}

// The user's own lists outrank an exclusion. An excluded URL that is also on the black list is not
// excluded, unless the white list holds it too; with white-only on it has to be on the white list.
// A notifying exclusion list announces its hit before this is settled, so the message doesn't
// prove that the answer was true.
bool proxy_url_excluded(ProxyAgent *agent, const char *url, const ProxyClientAddress *address) {
  if (!agent || !url) return false;
  if (!list_hit(agent, agent->Excluded(), PROXY_LIST_EXCLUDED, url, address)) return false;
  if (list_hit(agent, agent->White(), PROXY_LIST_WHITE, url, address)) return true;
  if (plugin_flag(agent->WhiteOnly())) return false;
  return !list_hit(agent, agent->Black(), PROXY_LIST_BLACK, url, address);
}

void proxy_notify_url_list_hit(ProxyAgent *, u32 kind, const char *url,
                               const ProxyClientAddress *address) {
  const char *text = url ? url : "";
  const size_t text_size = strlen(text) + 1;
  std::string body(sizeof kind + text_size + kProxyHitAddressBytes, '\0');
  memcpy(&body[0], &kind, sizeof kind);
  memcpy(&body[sizeof kind], text, text_size);
  if (address && address->bytes) {
    // Cuts a longer address to the area's size, so the copy can't run past the body.
    const size_t n = address->length < kProxyHitAddressBytes ? address->length
                                                              : kProxyHitAddressBytes;
    memcpy(&body[sizeof kind + text_size], address->bytes, n);
  }
  // 24 is the size of these six words in bytes. fetch_add returns the number before the increment,
  // so the first hit carries 0 and simultaneous hits get different numbers.
  u32 header[6] = {24, kProxyUrlListHitMessage, g_hit_sequence.fetch_add(1), 0, 0, 0};
  daemon_send(DaemonDest::Gui, kProxyUrlListHitMessage, header[2], header, body.data(),
              static_cast<u32>(body.size()), 0);
}

int proxy_phishing_changed(void *, PluginManager::CEBoolean *now, PluginManager::CEBoolean *) {
  engine_phishing_switch(ug_zorvs_scanner, now->value);
  return 0;
}
