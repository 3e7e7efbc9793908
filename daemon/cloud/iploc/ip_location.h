// The appliance's country code, asked of the IP-location service: one XML
// request by HTTP POST, directly or through an HTTP proxy, and the code read
// from the XML reply. No state is kept between calls.
#pragma once

#include "platform/types.h"

// The caller's description of the service; zero-filled before use. host,
// port and path are used only when host holds 1 to 255 characters,
// otherwise the build's default endpoint is.
struct ip_location_server {
  char host[256];
  u32 port;
  char path[256];
  char proxy_host[256];  // empty: direct connection
  u32 proxy_port;
  char proxy_user[256];      // empty: none
  char proxy_password[256];  // empty: none; handed only to the HTTP exchange
};

enum : int {
  IPLOC_OK = 0,
  IPLOC_SERVICE_ERROR = -1,  // the reply's ERROR is not 0
  IPLOC_TRANSPORT = -2,      // the exchange failed or the body was empty
  IPLOC_NO_MEMORY = -3,
  IPLOC_XML = -4,  // request not built, reply not read, or a code that is not printable
  IPLOC_TOO_SMALL = -5,  // code_out is untouched
};

// Writes the terminated country code to code_out (code_size bytes).
int locate_ip_country(const ip_location_server *server, char *code_out, u32 code_size);

// The reply step: reads the reply text (length bytes) as the service
// writes it and stores the code as locate_ip_country does.
int ip_location_read_reply(const char *reply, u32 length, char *code_out, u32 code_size);
