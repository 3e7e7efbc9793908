// AsAddr: one mail address in one heap block (display name, local part and
// a domain held with its labels in reverse order, so that sorting groups
// addresses by domain), and AsAddrArray, a plain owning array of them.
#pragma once

#include <cstddef>

#include "daemon/protect/mail/antispam/mail_parser.h"
#include "platform/carray.h"
#include "platform/types.h"

enum : u16 {
  AS_ADDR_KIND = 0x000F,          // address kind of the mail field
  AS_ADDR_PROBLEM = 0x0010,       // syntax problem in the mail field
  AS_ADDR_SUBDOMAINS = 0x0020,    // a domain entry also matches subdomains
  AS_ADDR_REFUSED = 0x0080,       // Add does not take it
  AS_ADDR_TAG = 0x0700,           // tag of the AddFromMail caller
  AS_ADDR_DOMAIN_ENTRY = 0x0800,  // only a domain, no local part
  AS_ADDR_AUTHORITATIVE = 0x1000,
  AS_ADDR_SCRAMBLED = 0x2000,     // serialized form only
  AS_ADDR_WIDE = 0x4000,          // two-byte characters
  AS_ADDR_FROM_MAIL = 0x8000,
};

// Texts are at most this long; longer ones are cut.
constexpr size_t kAsAddrMaxText = 254;

struct AsAddr {
  u16 flags;
  u8 name_length;  // character counts with the terminating zero: 1 = empty
  u8 local_length;
  u8 domain_length;
  u32 sequence;

  const char *name() const { return reinterpret_cast<const char *>(this + 1); }
  const char *local() const { return name() + name_length; }
  const char *domain() const { return local() + local_length; }
  AsRange NameRange() const { return {name(), name() + name_length - 1}; }
  AsRange LocalRange() const { return {local(), local() + local_length - 1}; }
  AsRange DomainRange() const { return {domain(), domain() + domain_length - 1}; }
  bool LocalAndDomainEmpty() const { return local_length <= 1 && domain_length <= 1; }
};

// A new record (one-byte characters); each text cut to 254 characters.
// Throws AS_result 93 when memory runs out. Free with FreeAddr.
AsAddr *MakeAddr(AsRange name, AsRange local, AsRange domain, u16 flags, u32 sequence);
AsAddr *CloneAddr(const AsAddr *record);
void FreeAddr(AsAddr *record);

// Address order: domain, local part, then (in exact mode, or when both are
// empty) the display name. Case-insensitive mode folds ASCII letters.
int CompareAddr(const AsAddr *a, const AsAddr *b, bool exact);

// Writes the labels of domain in reverse order into [out, out_end), full
// stops between, zero-terminated; a label that does not fit before the last
// byte is left out. Returns the written range without its zero.
AsRange ReverseLabels(AsRange domain, char *out, char *out_end);
u16 *ReverseLabels(const u16 *domain, const u16 *domain_end, u16 *out, u16 *out_end);

// At the first "@": local part before it, domain after it; without "@" the
// whole text is the local part and the domain is empty.
void SplitAddress(const char *text, AsRange *local, AsRange *domain);
void SplitAddress(const wchar_t *text, const wchar_t **local, const wchar_t **local_end,
                  const wchar_t **domain, const wchar_t **domain_end);

class AsAddrArray : public CArray<AsAddr *, AsAddr *const &> {
 public:
  AsAddrArray() = default;
  ~AsAddrArray() override;

  // Fills slots first..last (which must exist) from the valued-form records
  // of buffer: an empty slot is filled, an occupied one replaced only with
  // replace. Reads complete records only; *remaining receives the bytes
  // left. True when the whole buffer was consumed.
  bool LoadValued(u8 *buffer, u32 size, long first, long last, bool replace, u32 *remaining);
};
