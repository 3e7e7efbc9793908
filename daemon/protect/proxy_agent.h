// The proxy agent's plug-in object as the rest of the daemon reaches it: the
// manager asks whether the agent program is to run; the URL check gets the
// agent of this process and applies the administrator's URL lists.
#pragma once

#include <cstddef>

#include "daemon/protect/web/plugin_manager.h"
#include "platform/types.h"

class ProxyAgent : public PluginManager {
 public:
  // One URL list of "plugins.proxy": {"enable", "notify", "url": [...]},
  // its entries compiled into an engine URL list. The black list's entries
  // block; those of every other list allow, and so match no URL whose host
  // a browser would refuse.
  class CEUrlList : public CEJsonPathObserver {
   public:
    explicit CEUrlList(const char *path);
    const bool enable;  // the list takes part in decisions
    const bool notify;  // a hit is announced to the GUI clients
    // The engine's list, or none: no "url" member, or the engine made none.
    void *EngineList() const { return engine_list_; }

   protected:
    ~CEUrlList() override;

   private:
    void *engine_list_ = nullptr;
  };

  // The proxy program's settings object at "plugins.proxy", every member
  // required (a missing or mistyped one ends the process). The texts point
  // into the snapshot's value.
  class CEProxyAgent : public CEJsonPathObserver {
   public:
    explicit CEProxyAgent(const char *path);
    struct Protocol {
      bool enable;
      bool ssl_enable;
      const char *ports;
      const char *ssl_ports;
    };
    bool enabled = false;
    int listen_port = 0;
    bool web_protection_enabled = false;
    bool email_protection_enabled = false;
    Protocol http{}, ftp{}, pop3{}, imap{};
  };

  ProxyAgent() = default;

  // Starts (again) outside the first wave.
  bool Start() override;
  // Creates the enable switch on "plugins.proxy.enabled" and the agent's
  // observers, replacing any it had: false when the installation offers no
  // protocol scanning or, outside the first wave, the engine has no
  // web-content modules loaded.
  bool Start(bool first_wave);

  CERefCounter<CEBoolean> *Phishing() const { return phishing_; }
  CERefCounter<CEBoolean> *WebProtection() const { return web_protection_; }
  CERefCounter<CEBoolean> *Http() const { return http_; }
  CERefCounter<CEBoolean> *Email() const { return email_; }
  CERefCounter<CEUrlList> *Excluded() const { return exclude_; }
  CERefCounter<CEUrlList> *White() const { return white_; }
  CERefCounter<CEUrlList> *Black() const { return black_; }
  CERefCounter<CEBoolean> *WhiteOnly() const { return white_only_; }
  CERefCounter<CEUint32> *Verbose() const { return verbose_; }
  CERefCounter<CEProxyAgent> *Settings() const { return settings_; }

 protected:
  ~ProxyAgent() override;

 private:
  void ReleaseObservers();

  CERefCounter<CEBoolean> *phishing_ = nullptr;
  CERefCounter<CEBoolean> *web_protection_ = nullptr;
  CERefCounter<CEBoolean> *http_ = nullptr;
  CERefCounter<CEBoolean> *email_ = nullptr;
  CERefCounter<CEUrlList> *exclude_ = nullptr;
  CERefCounter<CEUrlList> *white_ = nullptr;
  CERefCounter<CEUrlList> *black_ = nullptr;
  CERefCounter<CEBoolean> *white_only_ = nullptr;
  CERefCounter<CEUint32> *verbose_ = nullptr;
  CERefCounter<CEProxyAgent> *settings_ = nullptr;
};

// Kinds of the URL-list hit message (daemon message 68).
enum ProxyUrlListKind : u32 {
  PROXY_LIST_EXCLUDED = 0,
  PROXY_LIST_WHITE = 1,
  PROXY_LIST_BLACK = 2,
};
constexpr u32 kProxyUrlListHitMessage = 68;
constexpr size_t kProxyHitAddressBytes = 30;

// The requester's address record as the request carries it: its bytes that
// lie inside the request (length may be below 30; none without a record).
struct ProxyClientAddress {
  const void *bytes;
  size_t length;
};

// False when this process has no proxy agent; else whether it is enabled.
// The predicate of the manager's "proxy" agent row and the URL check's gate.
bool proxy_agent_is_enabled();
// The process's proxy agent without a new reference, or none.
ProxyAgent *proxy_agent_get();

bool proxy_web_protection_enabled(ProxyAgent *agent);
// False without an agent.
bool proxy_phishing_enabled();
// The verbose value AND mask (0: 0xFFFF80FF).
u32 proxy_verbose_mask(ProxyAgent *agent, u32 mask);
// Whether the URL check logs its steps.
bool proxy_verbose_logging(ProxyAgent *agent);

// True when the list is enabled, has an engine list and the engine finds
// the URL in it.
bool url_list_match(const ProxyAgent::CEUrlList *list, const char *url);

// The decisions over the administrator's lists; each false for a null URL.
// A hit on a list with "notify" set sends the hit message with address.
bool proxy_url_white_listed(ProxyAgent *agent, const char *url, const ProxyClientAddress *address);
bool proxy_url_user_blocked(ProxyAgent *agent, const char *url, const ProxyClientAddress *address);
bool proxy_url_excluded(ProxyAgent *agent, const char *url, const ProxyClientAddress *address);

// Sends message 68 to every GUI client: {u32 kind, URL with its NUL (empty
// without one), 30 bytes of the address record, zero-filled past its end}.
void proxy_notify_url_list_hit(ProxyAgent *agent, u32 kind, const char *url,
                               const ProxyClientAddress *address);

// The phishing flag's change callback: the engine's phishing switch.
int proxy_phishing_changed(void *agent, PluginManager::CEBoolean *now,
                           PluginManager::CEBoolean *before);
