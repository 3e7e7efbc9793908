// AsAddrList: a sorted set of mail addresses with fixed rules for
// duplicates, matching by address, domain, subdomain or display name, a
// compact serialized form, and an optional recursive mutex plus a
// reader/writer gate for lists shared between threads.
#pragma once

#include "daemon/protect/mail/antispam/as_addr.h"
#include "daemon/protect/mail/antispam/sorted_array.h"

struct _qor_lmutex_t_;
struct qor_event_group;

// Outcomes of Add, kept in LastResult().
enum : int {
  AS_ADD_NEW = 0,
  AS_ADD_REPLACED = 1,
  AS_ADD_FAILED = -1,
  AS_ADD_REFUSED = -2,
  AS_ADD_KEPT = -3,
};

// Results of Match.
enum : int {
  AS_MATCH_NONE = 0,
  AS_MATCH_ADDRESS = 10,
  AS_MATCH_DOMAIN = 20,
  AS_MATCH_SUBDOMAIN = 21,
  AS_MATCH_NAME = 22,
  AS_MATCH_REFUSED = -1,
};

// Sees every entry of LoadFromBuffer and MergeFrom: phase 1 before its Add
// (false skips it; the ranges may be changed), phase 2 after an Add whose
// outcome was neither new nor replaced (*extra holds the outcome).
using AsAddrFilter = bool (*)(int phase, AsRange *name, AsRange *local, AsRange *domain,
                              u16 flags, int *extra);

class AsAddrList {
 public:
  static const u8 m_allSenderAddressesTable[];
  static const u8 m_allRecipientAddressesTable[];

  AsAddrList(bool locking, bool sequence_mode, bool lenient);
  ~AsAddrList();
  AsAddrList(const AsAddrList &) = delete;
  AsAddrList &operator=(const AsAddrList &) = delete;

  // The gate: several readers (kind 1) or one writer (kind 2) between
  // BeginAccess and EndAccess; timeout_ms -1 waits without limit. With the
  // gate on, reading operations need an access begun and writing ones a
  // write access; refused ones change nothing.
  bool BeginAccess(int kind, int timeout_ms);
  bool EndAccess();

  u32 Count();
  AsAddr *Get(long index);
  int LastResult() const { return last_result_; }
  bool Modified() const { return modified_; }
  void SetKeepNames(bool keep) { keep_names_ = keep; }

  // 1 when handled (the outcome in LastResult), 0 when the gate refused it
  // or the flags say two-byte characters. The domain is label-reversed.
  int Add(u16 flags, AsRange name, AsRange local, AsRange domain);
  // Adds the addresses of the top-level message's fields whose ids are in
  // the zero-terminated list, tagged (0-7). 0 when the gate refused it.
  int AddFromMail(const AsMailParser *parser, const u8 *ids, u8 tag);
  // *index (may be null) receives the entry involved, for no match the
  // insertion index.
  int Match(const AsAddr *record, int *index);
  bool DomainCovers(long index, const char *text, size_t length, bool subdomains);
  bool IndexOfSequence(u32 sequence, int *index);
  bool RemoveRange(long first, long count);
  int Clear(bool forced);

  // Writes records first..*last. Too small a buffer: false, *size the bytes
  // needed and *last the last index that fits (0 when none).
  bool Serialize(bool valued, long first, long *last, u8 *buffer, u32 *size, bool scramble);
  // Adds the plain-form records of buffer; incomplete or malformed ones stay
  // (*size receives the bytes left). True when nothing is left.
  bool LoadFromBuffer(u8 *buffer, u32 *size, void *reserved, AsAddrFilter filter);
  // Replaces the content with the plain-form records of a file.
  bool LoadFromFile(const char *path, AsAddrFilter filter);
  // Adds copies of other's entries. The other list is copied under its own
  // lock first, so two lists merging into each other cannot deadlock.
  bool MergeFrom(AsAddrList *other, AsAddrFilter filter);

 private:
  class Lock;
  bool GateAllows(int kind) const;
  void InsertNew(AsAddr *record, int at);
  void ClearAll();

  u8 keep_names_ = 1;
  u8 modified_ = 0;
  int last_result_ = 0;
  u8 locking_ = 0;
  _qor_lmutex_t_ *mutex_ = nullptr;
  u8 gate_ = 0;
  qor_event_group *gate_event_ = nullptr;
  int access_state_ = 0;  // 0 idle, 1 readers, 2 writer
  int reader_count_ = 0;
  u32 sequence_counter_ = 0;
  CSortedArray<AsAddr *, AsAddr *const &> entries_;
  CSortedArray<AsAddr *, AsAddr *const &> by_sequence_;
  u8 sequence_mode_ = 0;
  u8 lenient_ = 0;
};
