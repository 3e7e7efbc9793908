// Address lists: Add outcomes, Match results, the serialized forms and
// their loading, addresses from a parsed mail, and lists shared by threads.
#include "daemon/protect/mail/antispam/as_addr_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daemon/protect/mail/antispam/as_addr_serial.h"

namespace {

// Checks the address lists through small text-based helpers, then the functions they build on.
// RunSteps feeds Add a table of steps and compares each outcome, Entry and Entries turn list
// content into strings so that whole lists can be compared in order, and Fill makes predictable
// lists for the serialization, file and merge tests. The ranges passed around point into
// std::string objects, so a string has to stay alive until the call that uses its range returns.
// The thread tests share lists that need BeginAccess before other operations and EndAccess after
// them.
AsRange R(const std::string &text) { return {text.data(), text.data() + text.size()}; }

struct AddStep {
  const char *name;
  const char *local;
  const char *domain;
  u16 flags;
  int outcome;
};

// The steps run in order on one list, so an outcome depends on the entries left by the steps
// before it. Add returns 1 for a refused address too; the difference shows in LastResult.
void RunSteps(AsAddrList *list, const std::vector<AddStep> &steps) {
  for (const AddStep &s : steps) {
    SCOPED_TRACE(std::string(s.name) + "|" + s.local + "|" + s.domain);
    std::string name = s.name, local = s.local, domain = s.domain;
    EXPECT_EQ(list->Add(s.flags, R(name), R(local), R(domain)), 1);
    EXPECT_EQ(list->LastResult(), s.outcome);
  }
}

std::string Entry(AsAddrList *list, long index) {
  AsAddr *a = list->Get(index);
  // Get gives null for an index it cannot serve, which becomes a text that no real entry produces,
  // as those contain bars.
  if (!a) return "<none>";
  return std::string(a->name()) + "|" + a->local() + "|" + a->domain() + "|" +
         std::to_string(a->flags);
}

TEST(AsAddrList, AddOutcomes) {
  AsAddrList strict(false, false, false);
  // Duplicates are found regardless of case. An identical address is kept, a different spelling
  // replaces it, and an entry with a name is not replaced by one without. The authoritative flag
  // overrides that: BOB replaces Bob's entry although it has no name, and Robert, without the
  // flag, cannot replace it afterwards. Cyrus replaces Cy only once the problem flag is absent.
  RunSteps(&strict, {
                        {"", "ann", "com.example", 0, AS_ADD_NEW},
                        {"", "ann", "com.example", 0, AS_ADD_KEPT},
                        {"", "ANN", "com.example", 0, AS_ADD_REPLACED},
                        {"Bob", "bob", "com.example", 0, AS_ADD_NEW},
                        {"", "bob", "com.example", 0, AS_ADD_KEPT},
                        {"", "BOB", "com.example", AS_ADDR_AUTHORITATIVE, AS_ADD_REPLACED},
                        {"Robert", "bob", "com.example", 0, AS_ADD_KEPT},
                        {"Cy", "cy", "com.example", 0, AS_ADD_NEW},
                        {"Cyrus", "cy", "com.example", AS_ADDR_PROBLEM, AS_ADD_KEPT},
                        {"Cyrus", "cy", "com.example", 0, AS_ADD_REPLACED},
                        {"Name only", "", "", 0, AS_ADD_REFUSED},
                        {"", "", "com.example", 0, AS_ADD_REFUSED},
                        {"", "", "org.example", AS_ADDR_DOMAIN_ENTRY, AS_ADD_NEW},
                        {"", "x", "org.example", AS_ADDR_DOMAIN_ENTRY, AS_ADD_REFUSED},
                        {"", "", "", AS_ADDR_DOMAIN_ENTRY, AS_ADD_REFUSED},
                        {"", "dan", "com.example", AS_ADDR_REFUSED, AS_ADD_REFUSED},
                    });
  // The four new outcomes above are ann, bob, cy and the org.example domain entry; replacements do
  // not add to the count.
  EXPECT_EQ(strict.Count(), 4u);
  // Ordered by domain, then local part; the replacements kept their place.
  EXPECT_EQ(Entry(&strict, 0), "|ANN|com.example|0");
  // The flags come from the replacing record: 4096 is the authoritative flag given with BOB.
  EXPECT_EQ(Entry(&strict, 1), "|BOB|com.example|4096");
  EXPECT_EQ(Entry(&strict, 2), "Cyrus|cy|com.example|0");
  EXPECT_EQ(Entry(&strict, 3), "||org.example|2048");
  std::string name = "n", local = "w", domain = "d";
  // Two-byte characters make Add return 0, unlike the refused steps above, which return 1.
  EXPECT_EQ(strict.Add(AS_ADDR_WIDE, R(name), R(local), R(domain)), 0);

  AsAddrList lenient(false, false, true);
  RunSteps(&lenient, {
                         {"Name only", "", "", 0, AS_ADD_NEW},
                         {"", "", "com.example", 0, AS_ADD_NEW},
                         {"", "", "", 0, AS_ADD_REFUSED},
                     });
  // The stored length is one byte and includes the ending zero, so 300 characters are cut to 254
  // plus the zero, giving 255.
  std::string long_domain(300, 'd');
  EXPECT_EQ(lenient.Add(0, R(""), R("x"), R(long_domain)), 1);
  // Index 2, because the entry without a domain sorts first and com.example second.
  AsAddr *cut = lenient.Get(2);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->domain_length, 255);
  EXPECT_EQ(std::string(cut->domain()), long_domain.substr(0, 254));
}

TEST(AsAddrList, SequenceMode) {
  AsAddrList list(false, true, false);
  RunSteps(&list, {
                      {"", "b", "x", 0, AS_ADD_NEW},
                      {"", "a", "x", 0, AS_ADD_NEW},
                      {"", "B", "x", 0, AS_ADD_REPLACED},
                  });
  // The additions took the numbers 1 for "b", 2 for "a" and 3 for "B". The replacement got a new
  // number, so 1 no longer leads to an entry, while the list itself is ordered "a", "B".
  int index = 0;
  EXPECT_TRUE(list.IndexOfSequence(2, &index));
  EXPECT_EQ(index, 0);  // "a" was added second
  EXPECT_TRUE(list.IndexOfSequence(3, &index));
  EXPECT_EQ(index, 1);
  EXPECT_FALSE(list.IndexOfSequence(1, &index));
  EXPECT_EQ(index, -1);
  // Removing "a" must drop it from the sequence lookup as well as from the sorted entries.
  EXPECT_TRUE(list.RemoveRange(0, 1));
  EXPECT_FALSE(list.IndexOfSequence(2, &index));
  // One entry is left, so a range of two is refused as a whole. An empty range starting just past
  // the end succeeds.
  EXPECT_FALSE(list.RemoveRange(0, 2));
  EXPECT_TRUE(list.RemoveRange(1, 0));
  EXPECT_EQ(list.Count(), 1u);
}

TEST(AsAddrList, MatchResults) {
  AsAddrList list(false, false, true);
  // Sorting by domain puts Mallory, who has none, at 0, then com.example at 1, net.example at 2
  // and org.example at 3. The indexes expected below refer to this order, not to the order of
  // adding.
  RunSteps(&list, {
                      {"", "", "com.example", AS_ADDR_DOMAIN_ENTRY | AS_ADDR_SUBDOMAINS, AS_ADD_NEW},
                      {"", "", "org.example", AS_ADDR_DOMAIN_ENTRY, AS_ADD_NEW},
                      {"", "eve", "net.example", 0, AS_ADD_NEW},
                      {"Mallory", "", "", 0, AS_ADD_NEW},
                  });
  struct MatchCase {
    const char *name, *local, *domain;
    int result;
    int index;
  };
  // For a miss the index is the place where the record would be inserted. com.examplemail begins
  // with com.example but not at a label boundary, so it matches nothing and would go to 2.
  // org.example.mail misses because the org.example entry lacks the subdomain flag. A display name
  // matches when address and domain do not, as mallory shows with index 0.
  const MatchCase cases[] = {
      {"", "eve", "NET.example", AS_MATCH_ADDRESS, 2},
      {"", "x", "com.example", AS_MATCH_DOMAIN, 1},
      {"", "x", "com.example.mail", AS_MATCH_SUBDOMAIN, 1},
      {"", "x", "com.examplemail", AS_MATCH_NONE, 2},
      {"", "x", "org.example.mail", AS_MATCH_NONE, 4},
      {"", "x", "org.example", AS_MATCH_DOMAIN, 3},
      {"mallory", "x", "de.example", AS_MATCH_NAME, 0},
      {"Trent", "x", "de.example", AS_MATCH_NONE, 2},
  };
  for (const MatchCase &c : cases) {
    SCOPED_TRACE(std::string(c.local) + "@" + c.domain);
    std::string name = c.name, local = c.local, domain = c.domain;
    AsAddr *record = MakeAddr(R(name), R(local), R(domain), 0, 0);
    // -2 is neither a list index nor the -1 used for "not found", so a Match that left the index
    // alone would be noticed.
    int index = -2;
    EXPECT_EQ(list.Match(record, &index), c.result);
    EXPECT_EQ(index, c.index);
    // Match only borrows the record, so the test frees what MakeAddr gave it.
    FreeAddr(record);
  }
  std::string sub = "com.example.mail";
  EXPECT_TRUE(list.DomainCovers(1, sub.data(), sub.size(), true));
  EXPECT_FALSE(list.DomainCovers(1, sub.data(), sub.size(), false));
  // The length limits the text: the first 11 characters of com.example.mail are com.example, an
  // exact match that needs no subdomain rule.
  EXPECT_TRUE(list.DomainCovers(1, sub.data(), 11, false));
  AsAddrList empty(false, false, false);
  AsAddr *record = MakeAddr(R(""), R("a"), R("b"), AS_ADDR_WIDE, 0);
  int index = -2;
  EXPECT_EQ(empty.Match(record, &index), AS_MATCH_REFUSED);
  // The same record is accepted once the wide flag is gone; in an empty list its insertion index
  // is 0.
  record->flags = 0;
  EXPECT_EQ(empty.Match(record, &index), AS_MATCH_NONE);
  EXPECT_EQ(index, 0);
  FreeAddr(record);
}

// The local parts differ for each i, so no entry replaces another and the list grows by count.
// Every third entry has a name: 9 gives "User 9", user9, com.example.d2 and flags 9.
void Fill(AsAddrList *list, int count) {
  for (int i = 0; i < count; i++) {
    std::string name = i % 3 ? "" : "User " + std::to_string(i);
    std::string local = "user" + std::to_string(i), domain = "com.example.d" + std::to_string(i % 7);
    list->Add(static_cast<u16>(i % 16), R(name), R(local), R(domain));
  }
}

// For a list with the gate on, a read access must be begun first; otherwise Count gives 0 and the
// result is empty.
std::vector<std::string> Entries(AsAddrList *list) {
  std::vector<std::string> out;
  for (u32 i = 0; i < list->Count(); i++) out.push_back(Entry(list, i));
  return out;
}

TEST(AsAddrList, SerializeNegotiatesTheSize) {
  AsAddrList list(false, false, false);
  Fill(&list, 3);
  // Both last and size are read and written by Serialize, so they are set again before a call that
  // needs other values.
  long last = 2;
  u32 size = 0;
  // A null buffer of size 0 asks for the size. The three records take 33, 27 and 27 bytes, each
  // with 5 header bytes and three strings with their zeros, so 87 are needed.
  EXPECT_FALSE(list.Serialize(false, 0, &last, nullptr, &size, false));
  u32 needed = size;
  EXPECT_EQ(last, 0);
  std::vector<u8> buffer(needed);
  // With 86 bytes, records 0 and 1 fit in 60 and the third does not, so last becomes 1 while size
  // still reports the full 87.
  size = needed - 1;
  last = 2;
  EXPECT_FALSE(list.Serialize(false, 0, &last, buffer.data(), &size, false));
  EXPECT_EQ(size, needed);
  EXPECT_EQ(last, 1);
  size = needed;
  last = 2;
  EXPECT_TRUE(list.Serialize(false, 0, &last, buffer.data(), &size, false));
  EXPECT_EQ(size, needed);
  // A first index above the last is an empty range, which succeeds and writes 0 bytes.
  last = 0;
  EXPECT_TRUE(list.Serialize(false, 1, &last, buffer.data(), &size, false));
  EXPECT_EQ(size, 0u);
  // Index 3 is past the end of three entries. That fails with size 0, which tells it apart from a
  // buffer that is too small.
  last = 3;
  size = needed;
  EXPECT_FALSE(list.Serialize(false, 0, &last, buffer.data(), &size, false));
  EXPECT_EQ(size, 0u);
}

TEST(AsAddrList, ScrambledRoundTrip) {
  AsAddrList list(false, false, false);
  Fill(&list, 40);
  for (bool valued : {false, true}) {
    long last = 39;
    // size goes in as the capacity and comes back as the bytes written, so it is reset before the
    // second Serialize.
    u32 size = 1 << 16;
    std::vector<u8> plain(size), scrambled(size);
    ASSERT_TRUE(list.Serialize(valued, 0, &last, plain.data(), &size, false));
    plain.resize(size);
    size = static_cast<u32>(scrambled.size());
    ASSERT_TRUE(list.Serialize(valued, 0, &last, scrambled.data(), &size, true));
    scrambled.resize(size);
    EXPECT_NE(plain, scrambled);
    if (valued) {
      AsAddrArray array;
      // LoadValued fills existing slots, so the array is sized first; slots 0 to 39 then line up
      // with the list's indexes.
      array.SetSize(40);
      u32 remaining = 1;
      EXPECT_TRUE(array.LoadValued(scrambled.data(), size, 0, 39, false, &remaining));
      EXPECT_EQ(remaining, 0u);
      for (long i = 0; i < 40; i++) EXPECT_EQ(CompareAddr(array[i], list.Get(i), true), 0);
    } else {
      AsAddrList copy(false, false, false);
      EXPECT_TRUE(copy.LoadFromBuffer(scrambled.data(), &size, nullptr, nullptr));
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(Entries(&copy), Entries(&list));
    }
    // Unscrambled in place, byte for byte, bit 13 cleared.
    EXPECT_EQ(scrambled, plain);
  }
}

TEST(AsAddrList, LoadingStopsAtIncompleteRecords) {
  AsAddrList list(false, false, false);
  Fill(&list, 3);
  long last = 2;
  u32 size = 4096;
  std::vector<u8> buffer(size);
  ASSERT_TRUE(list.Serialize(false, 0, &last, buffer.data(), &size, false));
  u32 first_size = SerializedSize(list.Get(0), false);
  u32 second_end = first_size + SerializedSize(list.Get(1), false);
  std::vector<u8> broken(buffer.begin(), buffer.begin() + size);
  // The records end at bytes 33, 60 and 87. Overwriting byte 59 spoils the second, so loading
  // stops after the first and leaves 54 bytes, the intact third record included.
  broken[second_end - 1] = 'x';  // the second record's domain loses its zero
  AsAddrList copy(false, false, false);
  u32 left = size;
  EXPECT_FALSE(copy.LoadFromBuffer(broken.data(), &left, nullptr, nullptr));
  EXPECT_EQ(left, size - first_size);
  EXPECT_EQ(copy.Count(), 1u);
  // A cut record stays for the next call; so does a zero length.
  left = size - 1;
  AsAddrList cut(false, false, false);
  EXPECT_FALSE(cut.LoadFromBuffer(buffer.data(), &left, nullptr, nullptr));
  EXPECT_EQ(cut.Count(), 2u);
  // Two flag bytes, then the lengths 1, 0 and 1. An empty string still has length 1 for its zero,
  // so a length of 0 is malformed and all 8 bytes stay.
  u8 zero_length[8] = {0, 0, 1, 0, 1, 0, 0, 0};
  left = sizeof zero_length;
  EXPECT_FALSE(cut.LoadFromBuffer(zero_length, &left, nullptr, nullptr));
  EXPECT_EQ(left, sizeof zero_length);
  // Valued records: only complete ones fill slots.
  last = 2;
  size = 4096;
  ASSERT_TRUE(list.Serialize(true, 0, &last, buffer.data(), &size, false));
  AsAddrArray array;
  array.SetSize(3);
  u32 remaining = 0;
  // The third valued record takes 31 bytes. Two are cut off, so slot 2 stays null and 29 bytes
  // remain.
  EXPECT_FALSE(array.LoadValued(buffer.data(), size - 2, 0, 2, false, &remaining));
  EXPECT_NE(array[1], nullptr);
  EXPECT_EQ(array[2], nullptr);
  EXPECT_EQ(remaining, SerializedSize(list.Get(2), true) - 2);
}

// Counts the filter's calls by phase; skips local parts starting with "skip".
int filter_calls[3];
bool CountingFilter(int phase, AsRange *, AsRange *local, AsRange *, u16, int *extra) {
  // The filter type is a plain function pointer without a context argument, so the counts live in
  // a global array indexed by phase.
  filter_calls[phase]++;
  if (phase == 2) {
    EXPECT_EQ(*extra, AS_ADD_KEPT);
  }
  // The length is tested first so that memcmp does not read past a shorter local part.
  return !(local->end - local->start >= 4 && memcmp(local->start, "skip", 4) == 0);
}

TEST(AsAddrList, LoadFromFileAndMergeFrom) {
  AsAddrList list(false, false, false);
  Fill(&list, 600);
  long last = 599;
  u32 size = 1 << 16;
  std::vector<u8> buffer(size);
  ASSERT_TRUE(list.Serialize(false, 0, &last, buffer.data(), &size, true));
  ASSERT_GT(size, 3u * 4096);
  char path[] = "/tmp/antispam_list.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, buffer.data(), size), static_cast<ssize_t>(size));
  close(fd);
  // Locking turns the gate on. LoadFromFile is called here without an access begun, but reading
  // the entries afterwards needs one.
  AsAddrList loaded(true, false, false);
  EXPECT_TRUE(loaded.LoadFromFile(path, nullptr));
  ASSERT_TRUE(loaded.BeginAccess(1, -1));
  EXPECT_EQ(Entries(&loaded), Entries(&list));
  EXPECT_TRUE(loaded.EndAccess());
  // No access is open any more, so a second EndAccess reports false.
  EXPECT_FALSE(loaded.EndAccess());
  // One byte less cuts the last record, and leftover bytes make the load fail.
  ASSERT_EQ(truncate(path, size - 1), 0);
  EXPECT_FALSE(loaded.LoadFromFile(path, nullptr));
  unlink(path);
  EXPECT_FALSE(loaded.LoadFromFile(path, nullptr));

  AsAddrList target(false, false, false);
  std::string skip = "skipme", kept = "user1";
  std::string domain = "com.example.d1";
  list.Add(0, R(""), R(skip), R(domain));
  // This equals entry 1 that Fill made, flags included, so merging that entry gives the outcome
  // kept.
  target.Add(1, R(""), R(kept), R(domain));
  memset(filter_calls, 0, sizeof filter_calls);
  EXPECT_TRUE(target.MergeFrom(&list, CountingFilter));
  // Phase 1 sees the 600 filled entries and skipme. skipme is left out and user1 is already there,
  // so 599 join the one in target, making 600.
  EXPECT_EQ(filter_calls[1], 601);
  EXPECT_EQ(filter_calls[2], 1);  // user1 was there already
  EXPECT_EQ(target.Count(), 600u);
}

TEST(AsAddrList, AddFromMail) {
  struct Container : AsDataContainer {
    // The quoted comma must not split Jane's name, and the Team group must contribute its member
    // but no entry of its own.
    std::string text =
        "From: \"Doe, Jane\" <jane@Mail.Example.COM>\r\nSender: s@b.example\r\n"
        "To: a@x.example, Team: t@y.example;\r\nSubject: s\r\n\r\nbody\r\n";
    size_t at = 0;
    bool Read(void *buffer, u32 length, u32 *read) override {
      size_t n = std::min(static_cast<size_t>(length), text.size() - at);
      memcpy(buffer, text.data() + at, n);
      at += n;
      *read = static_cast<u32>(n);
      return true;
    }
  } container;
  AsMailParser parser;
  parser.SetAllLevels(4, 4);
  ASSERT_EQ(parser.Allocate(8192, 1024), 0);
  ASSERT_EQ(parser.Parse(&container, nullptr), 0);
  AsAddrList senders(false, false, false), recipients(false, false, false);
  EXPECT_EQ(senders.AddFromMail(&parser, AsAddrList::m_allSenderAddressesTable, 3), 1);
  EXPECT_EQ(recipients.AddFromMail(&parser, AsAddrList::m_allRecipientAddressesTable, 0), 1);
  // The labels are reversed with their case preserved. In the flags the tag 3 sits from bit 8 up,
  // and the low byte differs by field: 2 for From, 3 for Sender, 5 for To below.
  EXPECT_EQ(Entries(&senders), (std::vector<std::string>{
                                   "Doe, Jane|jane|COM.Example.Mail|" +
                                       std::to_string(0x8000 | 3 << 8 | 2),
                                   "|s|example.b|" + std::to_string(0x8000 | 3 << 8 | 3)}));
  EXPECT_EQ(Entries(&recipients), (std::vector<std::string>{"|a|example.x|32773",
                                                            "|t|example.y|32773"}));
  parser.ReleaseAndCheck();
}

TEST(AsAddr, ReverseLabelsAndSplit) {
  char out[12];
  std::string domain = "mail.example.com";
  AsRange reversed = ReverseLabels(R(domain), out, out + sizeof out);
  // "com.example" fits with its zero; "mail" does not.
  EXPECT_EQ(std::string(reversed.start, reversed.end), "com.example");
  EXPECT_EQ(*reversed.end, '\0');
  char big[256];
  std::string huge;
  for (int i = 0; i < 100; i++) huge += "abcdefgh.";
  huge += "end";
  // The 903 characters do not fit into 256. Whole labels are taken from the end of the domain, so
  // the result starts with "end." and leaves room for the zero.
  reversed = ReverseLabels(R(huge), big, big + sizeof big);
  EXPECT_LE(reversed.end - reversed.start, 255);
  EXPECT_EQ(std::string(reversed.start, 4), "end.");
  u16 wide[] = {'a', '.', 'b'}, wide_out[8];
  // The two-byte overload returns the end of what it wrote, here 3 characters, instead of a range.
  u16 *end = ReverseLabels(wide, wide + 3, wide_out, wide_out + 8);
  EXPECT_EQ(end - wide_out, 3);
  EXPECT_EQ(wide_out[0], 'b');
  AsRange local, dom;
  // The first @ separates the parts, so a second one stays in the domain. Without an @ the domain
  // is an empty range.
  SplitAddress("user@host@x", &local, &dom);
  EXPECT_EQ(std::string(local.start, local.end), "user");
  EXPECT_EQ(std::string(dom.start, dom.end), "host@x");
  SplitAddress("nobody", &local, &dom);
  EXPECT_EQ(dom.start, dom.end);
  const wchar_t *l, *le, *d, *de;
  SplitAddress(L"w@v", &l, &le, &d, &de);
  EXPECT_EQ(le - l, 1);
  EXPECT_EQ(de - d, 1);
}

int CompareInts(const void *a, const void *b) {
  int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
  // Comparing instead of subtracting avoids overflow for values far apart; x > y gives 1 or 0.
  return x < y ? -1 : x > y;
}

TEST(SortedArray, FindGivesElementOrInsertionPoint) {
  int values[8];
  for (int count = 0; count <= 8; count++) {
    for (int i = 0; i < count; i++) values[i] = 2 * i;
    // The values are the even numbers 0, 2, 4 and so on, so odd keys fall between elements and the
    // keys -1 and 2 * count fall outside them. Key 3 must be inserted at index 2, before 4; with
    // count 8, key 16 gives the address just past the array.
    for (int key = -1; key <= 2 * count; key++) {
      SCOPED_TRACE(std::to_string(count) + "/" + std::to_string(key));
      void *insertion = nullptr;
      void *hit = sorted_array_find(&key, values, count, sizeof(int), CompareInts, &insertion);
      if (key >= 0 && key % 2 == 0 && key < 2 * count) {
        EXPECT_EQ(hit, &values[key / 2]);
      } else {
        EXPECT_EQ(hit, nullptr);
        EXPECT_EQ(insertion, &values[key < 0 ? 0 : (key + 1) / 2]);
      }
    }
  }
}

// Writers and readers share one locking list through the gate.
TEST(AsAddrListThreads, GateSharesOneList) {
  AsAddrList list(true, true, false);
  std::vector<std::thread> threads;
  // Threads 0 and 1 write and 2 and 3 read. Each local part carries its thread and round, so the
  // writers add 2 times 200 different entries and the readers look up addresses that are not in
  // the list.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 200; i++) {
        std::string local = "t" + std::to_string(t) + "n" + std::to_string(i), domain = "x";
        if (t < 2) {
          ASSERT_TRUE(list.BeginAccess(2, -1));
          EXPECT_EQ(list.Add(0, R(""), R(local), R(domain)), 1);
          // Read before EndAccess, as the other writer's Add could change the last result
          // afterwards.
          EXPECT_EQ(list.LastResult(), AS_ADD_NEW);
          list.EndAccess();
        } else {
          ASSERT_TRUE(list.BeginAccess(1, -1));
          AsAddr *record = MakeAddr(R(""), R(local), R(domain), 0, 0);
          EXPECT_NE(list.Match(record, nullptr), AS_MATCH_REFUSED);
          FreeAddr(record);
          list.Count();
          list.EndAccess();
        }
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(list.Count(), 0u);  // refused without access
  // A time-out of 0 is enough here because the threads have ended their accesses and the gate is
  // idle.
  ASSERT_TRUE(list.BeginAccess(1, 0));
  EXPECT_EQ(list.Count(), 400u);
  // A writer waits for the reader: with a time-out it gives up.
  bool writer = true;
  // The thread is joined before writer is read, so the two do not race on it.
  std::thread([&list, &writer] { writer = list.BeginAccess(2, 50); }).join();
  EXPECT_FALSE(writer);
  list.EndAccess();
}

// Two lists merging into each other at the same time finish, each with the
// union of both.
TEST(AsAddrListThreads, MergeInBothDirectionsAtOnce) {
  // Repeated because each round may interleave the two merges differently.
  for (int round = 0; round < 20; round++) {
    AsAddrList a(true, false, false), b(true, false, false);
    ASSERT_TRUE(a.BeginAccess(2, -1));
    ASSERT_TRUE(b.BeginAccess(2, -1));
    Fill(&a, 50);
    std::string local = "only-b", domain = "y";
    b.Add(0, R(""), R(local), R(domain));
    a.EndAccess();
    b.EndAccess();
    auto merge = [](AsAddrList *into, AsAddrList *from) {
      // Each thread holds the write access of its own list while copying from the other. MergeFrom
      // must therefore not wait for the other list's access, or the two threads would block each
      // other for good.
      ASSERT_TRUE(into->BeginAccess(2, -1));
      EXPECT_TRUE(into->MergeFrom(from, nullptr));
      into->EndAccess();
    };
    std::thread one(merge, &a, &b), two(merge, &b, &a);
    one.join();
    two.join();
    for (AsAddrList *list : {&a, &b}) {
      ASSERT_TRUE(list->BeginAccess(1, -1));
      // Fill gives a 50 entries and b has one. Whichever merge copies first, entries already
      // present are not added twice, so both end with 51.
      EXPECT_EQ(list->Count(), 51u);
      list->EndAccess();
    }
  }
}

}  // namespace
