// AsAddrList: adding with the duplicate rules, matching, the reader/writer
// gate, serializing, loading and merging.
#include "daemon/protect/mail/antispam/as_addr_list.h"

#include <vector>

#include "daemon/protect/mail/antispam/as_addr_serial.h"
#include "daemon/protect/mail/antispam/as_platform.h"
#include "daemon/protect/mail/antispam/as_result.h"

// Id lists in the form AddFromMail reads: its scan stops at the 0, so a new id belongs before it.
const u8 AsAddrList::m_allSenderAddressesTable[] = {1, 4, 5, 6, 25, 0};
const u8 AsAddrList::m_allRecipientAddressesTable[] = {7, 8, 9, 31, 32, 33, 0};

namespace {

// The arrays hold pointers, so a comparator receives the address of a slot and must dereference it
// once to reach the record.
const AsAddr *Element(const void *slot) { return *static_cast<AsAddr *const *>(slot); }

// Entries that differ only in case, or in the display name beside an address, compare equal here.
// That is what makes them duplicates for Add.
int CompareEntries(const void *a, const void *b) { return CompareAddr(Element(a), Element(b), false); }

// Compared rather than subtracted, because the difference of two u32 values may not fit an int.
int CompareSequence(const void *a, const void *b) {
  u32 x = Element(a)->sequence, y = Element(b)->sequence;
  return x == y ? 0 : x < y ? -1 : 1;
}

int CompareRecordAddress(const void *a, const void *b) {
  return Element(a) == Element(b) ? 0 : Element(a) < Element(b) ? -1 : 1;
}

bool Empty(AsRange range) { return !range.start || range.end <= range.start; }

// Reads exactly n characters of both texts, so callers first check that neither is shorter.
bool EqualNoCase(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Holds the list's mutex for one operation (recursive, so operations nest).
class AsAddrList::Lock {
 public:
  // Without locking the pointer stays null and both constructor and destructor do nothing.
  explicit Lock(const AsAddrList *list) : mutex_(list->locking_ ? list->mutex_ : nullptr) {
    if (mutex_) as_mutex_lock(mutex_);
  }
  ~Lock() {
    if (mutex_) as_mutex_unlock(mutex_);
  }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  _qor_lmutex_t_ *mutex_;
};

// Each stage needs the one before: a failed mutex leaves the list without locking or gate, a
// failed event leaves it with the mutex alone. The constructor reports neither failure.
AsAddrList::AsAddrList(bool locking, bool sequence_mode, bool lenient)
    : entries_(CompareEntries),
      by_sequence_(sequence_mode ? CompareSequence : CompareRecordAddress),
      sequence_mode_(sequence_mode),
      lenient_(lenient) {
  if (!locking || as_mutex_create(&mutex_) != 0) return;
  locking_ = 1;
  if (as_event_create(&gate_event_) != 0) return;
  gate_ = 1;
  as_event_clear(gate_event_);
}

AsAddrList::~AsAddrList() {
  // Forced, because nobody holds write access here and the gate would refuse. It still locks the
  // mutex, which therefore has to be destroyed afterwards.
  Clear(true);
  as_mutex_destroy(&mutex_);
  as_event_destroy(&gate_event_);
}

// Kind 1 reads, kind 2 changes. State 0 allows neither, 1 (readers) allows reading, 2 (a writer)
// allows both. The state belongs to the list, not to a thread.
bool AsAddrList::GateAllows(int kind) const { return !gate_ || access_state_ >= kind; }

// Readers share access; a writer has it alone. False means the wait failed or timed out, and then
// EndAccess must not be called. Access does not nest for a writer: a second call while holding it
// waits for its own end.
bool AsAddrList::BeginAccess(int kind, int timeout_ms) {
  if (!gate_) return true;
  as_mutex_lock(mutex_);
  for (;;) {
    if (access_state_ == 0) {
      access_state_ = kind == 1 ? 1 : 2;
      reader_count_ = kind == 1 ? 1 : 0;
      break;
    }
    if (access_state_ == 1 && kind == 1) {
      reader_count_++;
      break;
    }
    // The mutex is released for the wait, since EndAccess needs it to open the gate. After waking,
    // the state is tested again, as another caller may have got in first.
    as_mutex_unlock(mutex_);
    if (as_event_wait(gate_event_, timeout_ms) != 0) return false;
    as_mutex_lock(mutex_);
  }
  // Later callers wait until the last one ends its access.
  as_event_clear(gate_event_);
  as_mutex_unlock(mutex_);
  return true;
}

bool AsAddrList::EndAccess() {
  if (!gate_) return true;
  Lock lock(this);
  if (access_state_ == 1) {
    // With two readers the first call takes the count from 2 to 1 and leaves the state alone; the
    // second reaches 0 and opens the gate.
    if (--reader_count_ > 0) return true;
  } else if (access_state_ != 2) {
    return false;
  }
  access_state_ = 0;
  as_event_set(gate_event_);
  return true;
}

// Without read access the answer is 0, the same as for an empty list.
u32 AsAddrList::Count() {
  Lock lock(this);
  return GateAllows(1) ? static_cast<u32>(entries_.GetSize()) : 0;
}

// The list keeps ownership. The mutex is released on return, so a caller needs its access for as
// long as it uses the record; Add may free it when replacing the entry.
AsAddr *AsAddrList::Get(long index) {
  Lock lock(this);
  if (!GateAllows(1) || index < 0 || index >= entries_.GetSize()) return nullptr;
  return entries_[index];
}

// Takes ownership of record and frees it on failure, leaving the AS_ADD_FAILED that Add set
// beforehand. The position must come from Find, or entries_ loses its order.
void AsAddrList::InsertNew(AsAddr *record, int at) {
  modified_ = 1;
  if (sequence_mode_) sequence_counter_++;
  record->sequence = sequence_counter_;
  if (!entries_.InsertAt(at, record)) {
    FreeAddr(record);
    return;
  }
  // Both arrays must hold the same records in sequence mode, so a failure here takes the first
  // insertion back.
  if (sequence_mode_ && !by_sequence_.InsertSorted(&record, nullptr, false)) {
    entries_.RemoveAt(at);
    FreeAddr(record);
    return;
  }
  last_result_ = AS_ADD_NEW;
}

// Returns 0 only without write access or for two-byte text. Otherwise it returns 1, even for a
// refused or failed entry, and last_result_ holds the real outcome. The texts are copied, and
// domain is expected with its labels already reversed.
int AsAddrList::Add(u16 flags, AsRange name, AsRange local, AsRange domain) {
  Lock lock(this);
  if (!GateAllows(2) || (flags & AS_ADDR_WIDE)) return 0;
  last_result_ = AS_ADD_FAILED;
  bool domain_entry = flags & AS_ADDR_DOMAIN_ENTRY;
  // A lenient list takes anything with some text, such as a display name alone. A strict one needs
  // a local part or a domain entry. In both, a domain entry must have a domain and no local part.
  bool acceptable = lenient_ ? !Empty(name) || !Empty(local) || !Empty(domain)
                             : domain_entry || !Empty(local);
  if ((flags & AS_ADDR_REFUSED) || (domain_entry && (Empty(domain) || !Empty(local))) ||
      !acceptable) {
    last_result_ = AS_ADD_REFUSED;
    return 1;
  }
  try {
    AsAddr *record = MakeAddr(keep_names_ ? name : AsRange{nullptr, nullptr}, local, domain, flags, 0);
    bool found = false;
    // When nothing equal is held, the returned position is where the record has to be inserted.
    int at = entries_.Find(&record, &found);
    if (!found) {
      InsertNew(record, at);
      return 1;
    }
    AsAddr *held = entries_[at];
    bool keep_held;
    // The first rule that applies decides. An identical record changes nothing; one with a syntax
    // problem never displaces one without; an authoritative one then wins; a nameless one does not
    // displace a named one. Otherwise the new record replaces the held one unless that is
    // authoritative. The comparison is exact, so a change of case alone counts as different.
    if (record->flags == held->flags && record->name_length == held->name_length &&
        CompareAddr(record, held, true) == 0)
      keep_held = true;
    else if ((record->flags & AS_ADDR_PROBLEM) && !(held->flags & AS_ADDR_PROBLEM))
      keep_held = true;
    else if (record->flags & AS_ADDR_AUTHORITATIVE)
      keep_held = false;
    else if (record->name_length <= 1 && held->name_length > 1)
      keep_held = true;
    else
      keep_held = held->flags & AS_ADDR_AUTHORITATIVE;
    if (keep_held) {
      FreeAddr(record);
      last_result_ = AS_ADD_KEPT;
      return 1;
    }
    modified_ = 1;
    if (sequence_mode_) sequence_counter_++;
    record->sequence = sequence_counter_;
    if (sequence_mode_) {
      // The new record goes in before the old one comes out, so a failure leaves the held entry
      // intact in both arrays.
      if (!by_sequence_.InsertSorted(&record, nullptr, false)) {
        FreeAddr(record);
        return 1;
      }
      bool old_found = false;
      // The search reads the held record's sequence number, so it has to come before the record is
      // freed.
      int old_at = by_sequence_.Find(&held, &old_found);
      if (old_found) by_sequence_.RemoveAt(old_at);
    }
    FreeAddr(held);
    // The new record compares equal to the old one, so the slot can be overwritten without sorting
    // again.
    entries_[at] = record;
    last_result_ = AS_ADD_REPLACED;
  } catch (const AS_result &) {
    last_result_ = AS_ADD_FAILED;
  }
  return 1;
}

// Only fields of the root part's header are read, and ids must end with 0. The result is 1
// whenever write access is held, even if no address was added.
int AsAddrList::AddFromMail(const AsMailParser *parser, const u8 *ids, u8 tag) {
  Lock lock(this);
  if (!GateAllows(2)) return 0;
  const AsHeaderSection *header = parser->root ? parser->root->header : nullptr;
  for (const AsHeaderField *field = header ? header->first_field : nullptr; field;
       field = field->next) {
    bool wanted = false;
    for (const u8 *id = ids; *id && !wanted; id++) wanted = *id == field->id;
    if (!wanted) continue;
    for (const AsFieldItem *item = field->first_item; item; item = item->next) {
      if (item->kind != AS_ITEM_ADDRESS) continue;
      auto *address = static_cast<const AsAddressItem *>(item);
      AsRange name = address->name;
      // Strips one pair of enclosing quotes. The length test keeps a lone quote from being taken
      // for both ends.
      if (name.end - name.start >= 2 && name.start[0] == '"' && name.end[-1] == '"') {
        name.start++;
        name.end--;
      }
      // The tag's low three bits land in AS_ADDR_TAG: kind word 1 with tag 3 gives 0x0001 | 0x0300
      // | 0x8000 = 0x8301.
      u16 flags = static_cast<u16>(address->kind_word | (tag & 7) << 8 | AS_ADDR_FROM_MAIL);
      char reversed[256];
      AsRange domain = ReverseLabels(address->domain, reversed, reversed + sizeof reversed);
      Add(flags, name, address->local, domain);
    }
  }
  return 1;
}

// Tries the address, then a domain entry just before its sorted position, then, in lenient lists,
// the display name. The index is that of the match, the insertion position when nothing matches,
// or -1 when access or two-byte text is refused at the start.
int AsAddrList::Match(const AsAddr *record, int *index) {
  Lock lock(this);
  if (index) *index = -1;
  if (!GateAllows(1) || (record->flags & AS_ADDR_WIDE)) return AS_MATCH_REFUSED;
  // This return also guarantees that entries_[0] exists for the display name test below.
  if (entries_.GetSize() == 0) {
    if (index) *index = 0;
    return AS_MATCH_NONE;
  }
  AsAddr *key = const_cast<AsAddr *>(record);
  bool found = false;
  int at = entries_.Find(&key, &found);
  if (index) *index = at;
  if (found) return AS_MATCH_ADDRESS;
  if (at > 0) {
    const AsAddr *before = entries_[at - 1];
    size_t n = before->domain_length - 1u, m = record->domain_length - 1u;
    // The entry's domain must be a prefix of the record's. Entry "com.example" (n = 11) covers
    // "com.example.mail" as a subdomain because character 11 is a full stop; "com.examples" has an
    // "s" there and does not match.
    if ((before->flags & AS_ADDR_DOMAIN_ENTRY) && n <= m &&
        EqualNoCase(before->domain(), record->domain(), n)) {
      int result = AS_MATCH_NONE;
      if (n == m) result = AS_MATCH_DOMAIN;
      else if ((before->flags & AS_ADDR_SUBDOMAINS) && record->domain()[n] == '.')
        result = AS_MATCH_SUBDOMAIN;
      if (result != AS_MATCH_NONE) {
        if (index) *index = at - 1;
        return result;
      }
    }
  }
  // Empty texts sort first, so entries without an address stand at the front and the first entry
  // tells whether there are any.
  if (lenient_ && record->name_length > 1 && entries_[0]->LocalAndDomainEmpty()) {
    try {
      // The key carries the name alone, because the comparison ignores names as soon as an address
      // is present.
      AsAddr *name_only = MakeAddr(record->NameRange(), {nullptr, nullptr}, {nullptr, nullptr}, 0, 0);
      int name_at = entries_.Find(&name_only, &found);
      FreeAddr(name_only);
      if (found) {
        if (index) *index = name_at;
        return AS_MATCH_NAME;
      }
    } catch (const AS_result &) {
      return AS_MATCH_REFUSED;
    }
  }
  return AS_MATCH_NONE;
}

bool AsAddrList::DomainCovers(long index, const char *text, size_t length, bool subdomains) {
  Lock lock(this);
  if (index < 0 || index >= entries_.GetSize()) return false;
  const AsAddr *entry = entries_[index];
  size_t n = entry->domain_length - 1u;
  if (n > length || !EqualNoCase(entry->domain(), text, n)) return false;
  // The full stop is looked at only when n is below length, so the read stays inside text.
  return n == length || (subdomains && text[n] == '.');
}

bool AsAddrList::IndexOfSequence(u32 sequence, int *index) {
  Lock lock(this);
  *index = -1;
  if (!GateAllows(1) || !sequence_mode_) return false;
  // A key with just the number is enough, since CompareSequence reads nothing else. The mode test
  // above matters: in the other mode the array's comparator orders by pointer.
  AsAddr key = {};
  key.sequence = sequence;
  AsAddr *key_pointer = &key;
  bool found = false;
  int at = by_sequence_.Find(&key_pointer, &found);
  if (!found) return false;
  AsAddr *record = by_sequence_[at];
  // The second search turns the record into its index in address order, the one Get takes.
  at = entries_.Find(&record, &found);
  if (!found) return false;
  *index = at;
  return true;
}

bool AsAddrList::RemoveRange(long first, long count) {
  Lock lock(this);
  if (!GateAllows(2) || first < 0 || count < 0 || first + count > entries_.GetSize()) return false;
  if (count == 0) return true;
  for (long i = first; i < first + count; i++) {
    AsAddr *record = entries_[i];
    // Looked up while the record is still alive, because the comparator reads its sequence number.
    if (sequence_mode_) {
      bool found = false;
      int at = by_sequence_.Find(&record, &found);
      if (found) by_sequence_.RemoveAt(at);
    }
    FreeAddr(record);
  }
  // Until this call the slots hold pointers to freed records, so nothing may search entries_
  // between the loop and here.
  entries_.RemoveAt(static_cast<int>(first), static_cast<int>(count));
  modified_ = 1;
  return true;
}

// Callers hold the lock and have settled access. Both arrays point to the same records, so they
// are freed through entries_ alone. The sequence counter is left as it is, so numbering goes on
// after a clear.
void AsAddrList::ClearAll() {
  for (long i = 0; i < entries_.GetSize(); i++) FreeAddr(entries_[i]);
  entries_.SetSize(0);
  by_sequence_.SetSize(0);
}

int AsAddrList::Clear(bool forced) {
  Lock lock(this);
  if (!forced && !GateAllows(2)) return 0;
  if (entries_.GetSize()) modified_ = 1;
  ClearAll();
  return 1;
}

// *last is inclusive. If the buffer is too small nothing is written, *size receives the bytes
// needed and *last the last index that fits. Records of 40, 50 and 60 bytes with *size 100 give
// 150 and index 1, and the caller can retry with that shorter range.
bool AsAddrList::Serialize(bool valued, long first, long *last, u8 *buffer, u32 *size,
                           bool scramble) {
  Lock lock(this);
  if (!GateAllows(1)) return false;
  long count = entries_.GetSize();
  if (first < 0 || first >= count || *last >= count) {
    *size = 0;
    return false;
  }
  if (*last < first) {
    *size = 0;
    return true;
  }
  // Summed in 64 bits so that a large list cannot wrap around and appear to fit.
  u64 total = 0;
  long fits = 0;
  for (long i = first; i <= *last; i++) {
    total += SerializedSize(entries_[i], valued);
    if (total <= *size) fits = i;
  }
  if (total > *size) {
    *size = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(total);
    *last = fits;
    return false;
  }
  u32 written = 0;
  for (long i = first; i <= *last; i++)
    written += WriteSerialized(entries_[i], valued, scramble, buffer + written);
  *size = written;
  return true;
}

// Reads whole records until one is incomplete. *size receives the bytes left over, which the
// caller can put in front of its next data; true means none were left.
bool AsAddrList::LoadFromBuffer(u8 *buffer, u32 *size, void *, AsAddrFilter filter) {
  Lock lock(this);
  if (!GateAllows(2)) return false;
  u32 at = 0, left = *size;
  while (left >= SerialHeaderSize(false)) {
    AsSerialRecord record;
    u32 n = ReadSerialized(buffer + at, left, false, &record);
    if (n == 0) break;
    at += n;
    left -= n;
    if (record.flags & AS_ADDR_WIDE) continue;  // lists hold one-byte characters only
    int extra = 0;
    // Call 1 comes before adding: it may change the ranges through the pointers, and false skips
    // the record. Call 2 reports an entry that was neither added nor replaced, with the outcome.
    if (filter && !filter(1, &record.name, &record.local, &record.domain, record.flags, &extra))
      continue;
    Add(record.flags, record.name, record.local, record.domain);
    int outcome = last_result_;
    if (filter && outcome != AS_ADD_NEW && outcome != AS_ADD_REPLACED)
      filter(2, &record.name, &record.local, &record.domain, record.flags, &outcome);
  }
  *size = left;
  return left == 0;
}

// Replaces the whole content. The caller must not hold access already, since this waits for write
// access of its own.
bool AsAddrList::LoadFromFile(const char *path, AsAddrFilter filter) {
  if (!as_file_exists(path) || !BeginAccess(2, -1)) return false;
  bool loaded = false;
  {
    // Locked only after access is granted: waiting with the mutex held would shut out the
    // EndAccess being waited for.
    Lock lock(this);
    // The old entries go before the file is opened, so a failed load leaves the list empty or
    // partly filled.
    ClearAll();
    modified_ = 1;
    _qor_file_t_ *file = nullptr;
    u32 remaining = 0;
    if (as_file_open(path, &file, &remaining, false) == 0) {
      u8 buffer[4096];
      u32 held = 0;
      loaded = true;
      while (remaining > 0 && loaded) {
        // Fills the space behind the carried bytes. With 5000 bytes in the file, the first read
        // takes 4096; if 30 of them are an incomplete record, the next takes the remaining 904 and
        // held becomes 934.
        u32 want = sizeof buffer - held < remaining ? sizeof buffer - held : remaining;
        u32 got = 0;
        // A full buffer that no record can be read from is malformed.
        if (want == 0 || as_file_read(file, buffer + held, want, &got) != 0 || got != want) {
          loaded = false;
          break;
        }
        remaining -= got;
        held += got;
        u32 left = held;
        LoadFromBuffer(buffer, &left, nullptr, filter);
        // Source and target may overlap, hence a move and not a copy.
        as_memmove(buffer, buffer + held - left, left);
        held = left;
      }
      // Bytes still held at the end of the file are an incomplete record, so the load counts as
      // failed.
      loaded = loaded && held == 0;
      as_file_close(file);
    }
  }
  EndAccess();
  return loaded;
}

// Add's duplicate rules decide each entry, and in sequence mode entries taken get new numbers from
// this list. True does not mean that every entry was taken.
bool AsAddrList::MergeFrom(AsAddrList *other, AsAddrFilter filter) {
  std::vector<AsAddr *> copies;
  bool merged = true;
  try {
    // Copied under the other list's lock alone, then added under this
    // one's: the two locks are never held together.
    {
      Lock other_lock(other);
      // Room is reserved first so that push_back cannot throw between cloning a record and storing
      // it, which would lose the clone.
      copies.reserve(static_cast<size_t>(other->entries_.GetSize()));
      for (long i = 0; i < other->entries_.GetSize(); i++)
        copies.push_back(CloneAddr(other->entries_[i]));
    }
    Lock lock(this);
    if (!GateAllows(2)) {
      merged = false;
    } else {
      for (AsAddr *copy : copies) {
        // The domain is already held with its labels reversed, so it goes to Add as it is.
        AsRange name = copy->NameRange(), local = copy->LocalRange(), domain = copy->DomainRange();
        int extra = 0;
        if (filter && !filter(1, &name, &local, &domain, copy->flags, &extra)) continue;
        Add(copy->flags, name, local, domain);
        int outcome = last_result_;
        if (filter && outcome != AS_ADD_NEW && outcome != AS_ADD_REPLACED)
          filter(2, &name, &local, &domain, copy->flags, &outcome);
      }
    }
  } catch (...) {
    merged = false;
  }
  // Add made its own copies, so the clones are freed whether or not the merge succeeded.
  for (AsAddr *copy : copies) FreeAddr(copy);
  return merged;
}
