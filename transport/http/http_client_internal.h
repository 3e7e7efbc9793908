// Shared pieces of the update HTTP client's source files: where a request
// goes, its heads in wiped buffers, and small text checks.
#pragma once

#include <cstring>

#include "transport/http/http_client.h"

struct CHttpTransport::Target {
  char connect_host[260];  // the server's name or the proxy's
  u32 connect_port;
  char server[260];        // the server as given, port included
  char server_name[260];   // the server's name alone, for the TLS check
  u32 server_port;
  bool proxied;
  const char *user;
  const char *password;
  const char *proxy_user;
  const char *proxy_password;
};

// Request heads hold credentials once answered: wiped when they go.
struct CHttpTransport::Heads {
  char probe[kXferHeadSize];
  char main[kXferHeadSize];
  Heads() { probe[0] = main[0] = '\0'; }
  ~Heads() {
    explicit_bzero(probe, sizeof probe);
    explicit_bzero(main, sizeof main);
  }
  Heads(const Heads &) = delete;
  Heads &operator=(const Heads &) = delete;
};

// True when text holds a space or a control character.
inline bool xfer_has_blank_or_control(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p <= ' ' || *p == 0x7f) return true;
  return false;
}

// True when text holds a control character.
inline bool xfer_has_control(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < ' ' || *p == 0x7f) return true;
  return false;
}

// True when text holds a control character or a double quote.
inline bool xfer_has_control_or_quote(const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < ' ' || *p == 0x7f || *p == '"') return true;
  return false;
}

// Appends text to head within kXferHeadSize: false (head unchanged) when it
// would not fit.
inline bool xfer_append(char *head, const char *text) {
  size_t have = strlen(head), add = strlen(text);
  if (have + add >= kXferHeadSize) return false;
  memcpy(head + have, text, add + 1);
  return true;
}
