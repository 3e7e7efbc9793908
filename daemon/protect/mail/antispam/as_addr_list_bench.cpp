// Address collection and matching per mail: the senders and recipients of
// every mail of the parser's corpus (Python's sample mails and generated
// multiparts) go into fresh lists and are matched against a list of 10000
// known addresses and domains.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/protect/mail/antispam/as_addr_list.h"

namespace {

// Measures what collecting and matching addresses costs on top of parsing a mail's headers. Both
// benchmarks run Collect, which builds the list of known entries and one parser up front, then
// sends the corpus messages one by one through a MemoryContainer into that parser. With matching
// on, each parsed mail fills two lists that live for that one message, and their entries are
// looked up in the known list, which is not changed after its setup.
class MemoryContainer : public AsDataContainer {
 public:
  explicit MemoryContainer(const std::string &data) : data_(data) {}
  bool Read(void *buffer, u32 length, u32 *read) override {
    // Once the message is used up this copies 0 bytes and still returns true, so the end shows in
    // *read: 10 bytes read 4 at a time give 4, 4, 2, 0.
    size_t n = std::min(static_cast<size_t>(length), data_.size() - pos_);
    memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    *read = static_cast<u32>(n);
    return true;
  }

 private:
  // Held by reference, so the message must outlive the container; the corpus strings do.
  const std::string &data_;
  size_t pos_ = 0;
};

std::string Generated(int n) {
  std::string m = "From: \"Sender " + std::to_string(n) + "\" <a" + std::to_string(n) +
                  "@mail.example.com>\r\nTo: b@example.org, Team: c" + std::to_string(n % 50) +
                  "@sub.example.net, d@example.net;\r\nCc: e" + std::to_string(n) +
                  "@example.com\r\nSubject: generated\r\n\r\n";
  for (int i = 0; i < 40; i++) m += "body line " + std::to_string(i) + "\r\n";
  return m;
}

const std::vector<std::string> &Corpus() {
  static std::vector<std::string> corpus = [] {
    std::vector<std::string> all;
    const char *dir_path = "/usr/lib/python3.11/test/test_email/data";
    // Without this directory the corpus is just the 200 generated mails.
    if (DIR *dir = opendir(dir_path)) {
      while (dirent *entry = readdir(dir)) {
        if (strncmp(entry->d_name, "msg_", 4) != 0) continue;
        std::ifstream in(std::string(dir_path) + "/" + entry->d_name, std::ios::binary);
        all.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      closedir(dir);
    }
    for (int n = 0; n < 200; n++) all.push_back(Generated(n));
    return all;
  }();
  return corpus;
}

AsRange R(const std::string &text) { return {text.data(), text.data() + text.size()}; }

void Known(AsAddrList *list) {
  for (int i = 0; i < 10000; i++) {
    // Every tenth entry is a whole domain, the others are addresses in one domain: 20 gives
    // com.example.d20 with no local part, 21 gives a21 in com.example.
    std::string local = i % 10 ? "a" + std::to_string(i) : "", domain = "com.example";
    if (i % 10 == 0) domain += ".d" + std::to_string(i);
    list->Add(static_cast<u16>(i % 10 ? 0 : AS_ADDR_DOMAIN_ENTRY | AS_ADDR_SUBDOMAINS), R(""),
              R(local), R(domain));
  }
}

void Collect(benchmark::State &state, bool match) {
  AsAddrList known(false, false, false);
  Known(&known);
  AsMailParser parser;
  // Fields outside the two tables stay at level 0; those AddFromMail asks for are raised to 4
  // below.
  parser.SetAllLevels(0, 0);
  for (const u8 *ids : {AsAddrList::m_allSenderAddressesTable, AsAddrList::m_allRecipientAddressesTable})
    for (; *ids; ids++) parser.SetLevel(*ids, 4, 4);
  if (parser.Allocate(65536, 8192) != 0) return state.SkipWithError("no buffers");
  size_t mails = 0;
  for (auto _ : state)
    for (const std::string &message : Corpus()) {
      MemoryContainer container(message);
      parser.Parse(&container, [](AsMailEvent *event) { return event->code == 2 ? 1 : 0; });
      if (!match) continue;
      AsAddrList senders(false, false, false), recipients(false, false, false);
      senders.AddFromMail(&parser, AsAddrList::m_allSenderAddressesTable, 1);
      recipients.AddFromMail(&parser, AsAddrList::m_allRecipientAddressesTable, 2);
      // DoNotOptimize keeps the compiler from dropping lookups whose result is not used.
      for (AsAddrList *list : {&senders, &recipients})
        for (u32 i = 0; i < list->Count(); i++) benchmark::DoNotOptimize(known.Match(list->Get(i), nullptr));
      mails++;
    }
  state.counters["mails"] = benchmark::Counter(static_cast<double>(mails), benchmark::Counter::kIsRate);
  // Counts parsed messages in both benchmarks, while the mails counter grows only when matching is
  // on.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * Corpus().size()));
}

// The header parse alone, for the share the lists add.
void BM_HeaderParseOnly(benchmark::State &state) { Collect(state, false); }
void BM_AddFromMailAndMatch(benchmark::State &state) { Collect(state, true); }

}  // namespace

BENCHMARK(BM_HeaderParseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddFromMailAndMatch)->Unit(benchmark::kMicrosecond);
