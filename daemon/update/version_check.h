// Asking the product's version service whether a newer version exists: the
// request record sent as an XML document over HTTP, the reply record read
// back with its language entries and change log, and the small result
// request 42 answers with.
#pragma once

#include <cstddef>

#include "platform/types.h"

struct ProxyInfo;

struct version_check_result {
  u8 newer;  // 1 when the service knows a higher version
  char *version;
  char *download_link;
  char *size_text;
  char *changelog;  // null when the reply had none
};

// 0 with a new result in *out (when out is given), or a product error code
// and no result. The texts hold no control characters (the change log keeps
// its line feeds).
int version_check_request(version_check_result **out, const ProxyInfo *proxy);
// Null is ignored.
void version_check_result_free(version_check_result *result);

// The request record; its size word says which form it is (140, 404, 468
// or 992 bytes).
struct __attribute__((packed)) version_request {
  u32 size;
  char ProductType[32];
  char Version[32];
  u32 Language;
  char Platform[64];
  u32 Flags;  // 0x10 the change log, 0x20 the per-language versions
  char proxy_server[260];
  u32 proxy_port;
  char OsBuild[64];
  char server_host[260];
  char server_path[260];
  u32 server_port;
};
static_assert(sizeof(version_request) == 992, "the request record is 992 bytes");

// The fixed part of the reply record (1160 form; the 1156 form ends before
// Error). Language entries follow it, then the change log as 32-bit
// characters ending with a 0.
struct __attribute__((packed)) version_reply {
  u32 size;  // 1160 or 1156
  char Version[32];
  char DwnlLink[260];
  char DwnlLinkAlt[260];
  char SpecLink[260];
  u32 Size;
  u32 changelog_offset;
  u32 language_count;
  u32 Error;
};
static_assert(sizeof(version_reply) == 832, "the reply's fixed part is 832 bytes");

struct __attribute__((packed)) version_language {
  char code[32];
  char Version[32];
  char DwnlLink[260];
  u32 Size;
};
static_assert(sizeof(version_language) == 328, "a language entry is 328 bytes");

// Results besides transport codes.
enum : int {
  VERSION_CHECK_FAILED = 5000,
  VERSION_CHECK_NO_MEMORY = 7002,
  VERSION_CHECK_TOO_SMALL = 7009,
  VERSION_CHECK_BAD_ARGUMENT = 7011,
};

// The service's host and port; the build names the host, tests their own.
extern const char *version_service_host;
extern u32 version_service_port;

struct VersionProxyCredentials {
  const char *user;
  const char *password;
};

// The exchange: reply points to a record of *length bytes whose size word
// the caller set. 0 with *length the bytes used; 7009 with *length the
// bytes needed; 7011, 7002, 5000 or a transport code.
int version_service_exchange(const version_request *request,
                             const VersionProxyCredentials *credentials, void *reply,
                             u32 *length, int timeout_s);
// Reads the service's answer document into reply as the exchange does
// (flags of the request; *length as there).
int version_reply_read(const char *text, size_t text_length, u32 flags, void *reply,
                       u32 *length);

// "a.b.c.d" as a << 24 | b << 16 | c << 8 | d (d 0 for three numbers); 0 for
// fewer or none.
u32 version_to_u32(const char *text);
// The difference of the first components that differ, 0 when equal or a
// text has fewer than three numbers.
int version_compare(const char *a, const char *b);
