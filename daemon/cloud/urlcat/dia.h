// The client of the URL-categorisation service: its key and zone from an
// IConfig, DNS questions through an IDNSDispatcher, the access token derived
// from key and the service's serial, the one-hour suspension after the
// service turned it away, and the lookup that turns answer texts into
// category records. Not thread-safe: one caller at a time.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "transport/dns/res_reply.h"
#include "platform/types.h"

// A byte buffer that keeps up to 20 bytes inside itself.
struct inline_buffer {
  u8 *data;
  u32 capacity;
  u32 length;
  u8 inline_bytes[20];

  inline_buffer() : data(inline_bytes), capacity(sizeof inline_bytes), length(0) {}
  inline_buffer(const inline_buffer &) = delete;
  inline_buffer &operator=(const inline_buffer &) = delete;
  ~inline_buffer() { release(); }

  // Grows to at least n bytes (in steps of 20); false, unchanged, when
  // memory runs out. The length becomes n.
  bool resize(u32 n);
  // Wipes the bytes, then frees a grown block.
  void release();
  // The first 10 bytes of the word-swapped SHA-1 of the key and serial.
  int key_digest(u32 serial, u8 out[10]) const;
  // The 16-character access token of the key and serial; out is replaced
  // only on success.
  int derive_token(u32 serial, std::string &out) const;
};

// Source of the client key and the service zone.
class IConfig {
 public:
  virtual ~IConfig() = default;
  // Fills the emptied key buffer: 0 or a code passed on to the caller.
  virtual int fill_key(inline_buffer &key) = 0;
  virtual const char *zone() = 0;
};

// Asks DNS questions; answers come as a chain of res_answer views.
class IDNSDispatcher {
 public:
  virtual ~IDNSDispatcher() = default;
  // 0 with *answers set (possibly NULL), or a code (21208: no data).
  virtual int query(const char *name, int type, int qclass, res_answer **answers) = 0;
  virtual void release(res_answer *answers) = 0;
};

// One record per answer line.
struct category_result {
  std::string url;
  std::string subject;  // URL, domain, or the whole failure text
  std::string detail;
  u32 status = 0;       // 0 categorised, 1 failure answer
  i32 categories[5] = {0, 0, 0, 0, 0};
  bool exact = false;
};

enum : int {
  DIA_NO_OUTPUT = 5000,      // also an exception during a lookup
  DIA_NO_MEMORY = 7002,
  DIA_TOKEN_FAILED = 7013,
  DIA_NO_DATA = 21208,       // the dispatcher found no record
  DIA_SUSPENDED = 21301,
};

// Refresh flags.
enum : int {
  DIA_REFRESH_SERIAL = 1,
  DIA_REFRESH_KEY = 2,
  DIA_REFRESH_ALL = -1,
};

// The milliseconds clock the suspension is measured on; tests replace it.
extern u64 (*dia_clock_ms)();

struct dia_private {
  u32 serial = 0;
  std::string token;
  inline_buffer key;
  u32 queries_sent = 0;
  u32 failure_replies = 0;
  std::set<std::string> in_flight;
  std::vector<category_result> results;
  bool suspended = false;
  u64 suspended_at;
  IConfig *config;
  IDNSDispatcher *dispatcher;

  dia_private(IConfig &c, IDNSDispatcher &d);
  int reload_key(bool &changed);
  int query_serial(bool &changed);
  int refresh_token(bool &changed);
  int refresh(int flags, bool &changed);
  int refresh_all();
  int check_suspended(bool &suspended_now);
  void suspend();
};

// Asks "a.z." + zone for the serial: the dispatcher's code, 5000 without
// an output.
int fetch_serial(const char *zone, IDNSDispatcher &dispatcher, u32 *serial);

class dia {
 public:
  dia(IConfig &config, IDNSDispatcher &dispatcher);
  ~dia();
  dia(const dia &) = delete;
  dia &operator=(const dia &) = delete;

  std::string token() const;
  std::set<std::string> &in_flight() { return d_->in_flight; }
  u32 queries_sent() const { return d_->queries_sent; }
  u32 failure_replies() const { return d_->failure_replies; }

  // Asks the service for the URL's categories (host then path): 0, or a
  // code; the answer's records join results().
  int lookup(const std::string &url);
  // Appends the records of one answer text.
  void parse_reply(const std::string &url, const std::string &text);
  std::vector<category_result> &results() { return d_->results; }
  void clear_results() { d_->results.clear(); }
  void clear_in_flight() { d_->in_flight.clear(); }
  void submit(int, const std::string &) { ++d_->queries_sent; }

 private:
  std::unique_ptr<dia_private> d_;
};
