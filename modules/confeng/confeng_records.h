// What the host and the configuration-engine module (kind 38) exchange: the
// operation codes, the packed little-endian records they pass, the change
// callback a watch calls and the codes of its answers.
#pragma once

#include <stdint.h>

#include "modules/confeng/module_string.h"

enum : uint32_t {
  CONFENG_KIND = 38,
  CONFENG_OP_OPEN = 21500,       // (const ConfengOpenRecord *)
  CONFENG_OP_REQUEST = 21504,    // (ConfengRequestRecord *)
  CONFENG_OP_WATCH = 21506,      // (const ConfengWatchRecord *, const ConfengWatchOptions *)
  CONFENG_OP_UNWATCH = 21507,    // the same two records
  CONFENG_OP_IMPORT = 21514,     // (const void *data, u32 length, u32 format)
  CONFENG_OP_NEXT_PATH = 21516,  // (void *change, ModuleString<char> *path)
  CONFENG_OP_CLOSE = 21517,      // ()
  CONFENG_OP_EXPORT = 21518,     // (u32 format, char **text, size_t *length)
  // (old handle) when a reload hands over: the settings live in the
  // library, so the one handle there is is all it checks.
  CONFENG_OP_TAKE_OVER = 60001,
};

// Import and export formats: a JSON object of path -> value, and the XML
// document the export writes, which the management server's settings
// documents also are. Exported in the refusal format, the text is why the
// calling thread's last import was refused ("" after an accepted one).
enum : uint32_t {
  CONFENG_FORMAT_MANAGEMENT = 0,
  CONFENG_FORMAT_XML = 2,
  CONFENG_FORMAT_JSON = 4,
  CONFENG_FORMAT_REFUSAL = 6,
};

// Answers besides 0.
enum : uint32_t {
  CONFENG_E_FAILED = 5000,
  CONFENG_E_CANNOT_OPEN = 6002,
  CONFENG_E_NO_MEMORY = 7002,
  CONFENG_E_ARGUMENT = 7010,
  CONFENG_E_NOT_OPEN = 7015,
  CONFENG_E_NOT_FOUND = 7016,
  CONFENG_E_NO_MORE = 7017,
};

struct __attribute__((packed)) ConfengRequestRecord {
  uint32_t kind;  // 2
  const char *request;
  uint32_t flags;
  uint32_t one;  // 1
  ModuleString<char> *reply;
  uint32_t zero;
};
static_assert(sizeof(ConfengRequestRecord) == 32, "the request record is 32 bytes");

struct __attribute__((packed)) ConfengOpenOptions {
  uint32_t one;  // 1
  uint32_t first_start;
  uint64_t zero[2];
};
static_assert(sizeof(ConfengOpenOptions) == 24, "the open options are 24 bytes");

struct __attribute__((packed)) ConfengOpenRecord {
  uint32_t one;  // 1
  uint32_t zero;
  uint64_t zero64;
  const char *product;
  uint32_t version;  // 0x10002
  uint32_t flags;    // the install type's flags | 0x50000
  uint32_t zero2;
  uint32_t one2;  // 1
  const ConfengOpenOptions *options;
};
static_assert(sizeof(ConfengOpenRecord) == 48, "the open record is 48 bytes");

// Called after a change of a watched path, on the changing thread, with the
// change (walk its paths with CONFENG_OP_NEXT_PATH) and the watch's observer.
using ConfengChangeCallback = int (*)(const void *change, void *observer);

struct __attribute__((packed)) ConfengWatchRecord {
  uint32_t one;  // 1
  const char *path;
  void *observer;
  ConfengChangeCallback callback;
};
static_assert(sizeof(ConfengWatchRecord) == 28, "the watch record is 28 bytes");

struct __attribute__((packed)) ConfengWatchOptions {
  uint32_t one;      // 1
  const char *path;  // set with a nonzero value
  uint64_t value;
};
static_assert(sizeof(ConfengWatchOptions) == 20, "the watch options are 20 bytes");
