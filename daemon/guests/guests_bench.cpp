// The guest list and the policy catalogue at 10 000 guests: a request 102
// unpacked, its stamp compared and the registry swapped; a "SetPolicies"
// whose policies are all known installed at once. Beside each, the floor of
// building the same ordered set of 10 000 texts with std::set<std::string>.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/guests/policy_catalog.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/settings/cecfg_catalogue.h"

namespace {

// Inputs are built once, before the timed loops. An iteration changes only the stamp or the
// version text, so the same guests arrive as a new list each time and the whole update is
// measured. The set benchmark orders the same UUID texts, which makes its time comparable with the
// other two.
constexpr int kGuests = 10000;

std::string guest_uuid(int i) {
  char text[40];
  // The last group is i itself and keeps the texts distinct: 255 gives
  // "564d00ff-0000-0000-0000-000000000255". That is 36 characters and the terminator, within the
  // 40 bytes.
  snprintf(text, sizeof text, "564d%04x-0000-0000-0000-%012d", i % 0xFFFF, i);
  return text;
}

// Request 102 with kGuests entries of a UUID, an instance and seven texts.
std::vector<u8> machine_list() {
  std::vector<u32> header(13, 0);
  std::string payload;
  // Offsets count from the start of the message, and the header takes 13 words of 4 bytes, so the
  // first text lies at 52.
  auto append = [&](const std::string &bytes) {
    const u32 offset = static_cast<u32>(52 + payload.size());
    payload += bytes;
    return offset;
  };
  std::string entries;
  for (int i = 0; i < kGuests; ++i) {
    // An entry is ten words, 40 bytes: the offsets of the UUID and the instance, a number
    // alternating between 0 and 1, and seven text offsets.
    u32 w[10] = {};
    w[0] = append(guest_uuid(i) + '\0');
    w[1] = append("instance-" + std::to_string(i) + '\0');
    w[2] = static_cast<u32>(i & 1);
    for (int t = 3; t < 10; ++t) w[t] = append(std::string("detail") + '\0');
    entries.append(reinterpret_cast<const char *>(w), sizeof w);
  }
  // The entries follow the texts, since they can be completed only when the text offsets are
  // known.
  header[9] = append(entries);
  header[1] = 102;
  header[3] = CLIENT_ID_SVA;
  header[10] = kGuests;
  // Computed last, because the total includes the entries just appended.
  header[0] = static_cast<u32>(52 + payload.size());
  std::vector<u8> bytes(header[0]);
  memcpy(bytes.data(), header.data(), 52);
  memcpy(bytes.data() + 52, payload.data(), payload.size());
  return bytes;
}

void BM_MachineListUnpackStampSwap(benchmark::State &state) {
  std::vector<u8> message = machine_list();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  DaemonCon *con = DaemonCon::Create(fds[0]);
  sva_machines_init();
  u64 stamp = 0;
  for (auto _ : state) {
    ++stamp;
    // Bytes 44 to 51 are header words 11 and 12, which machine_list leaves at zero. Counting from
    // 1 gives each iteration a stamp not used before.
    memcpy(message.data() + 44, &stamp, sizeof stamp);
    sva_machines_list_request(con, reinterpret_cast<const IpcMessageHeader *>(message.data()),
                              nullptr);
  }
  sva_machines_destroy();
  con->CloseFd();
  con->Unref();
  close(fds[1]);
}
BENCHMARK(BM_MachineListUnpackStampSwap)->Unit(benchmark::kMillisecond);

void BM_StdSetOfGuestTexts(benchmark::State &state) {
  std::vector<std::string> texts;
  for (int i = 0; i < kGuests; ++i) texts.push_back(guest_uuid(i));
  for (auto _ : state) {
    std::set<std::string> ordered;
    for (const std::string &text : texts) ordered.insert(text);
    // Keeps the compiler from dropping a set that nothing reads. Freeing the set falls within the
    // timed iteration as well.
    benchmark::DoNotOptimize(ordered);
  }
}
BENCHMARK(BM_StdSetOfGuestTexts)->Unit(benchmark::kMillisecond);

// Replaces the sending of documents, so the timing covers the catalogue's own work.
int no_document(PListNode **) { return 0; }

void BM_SetPoliciesAllKnown(benchmark::State &state) {
  PolicyCatalog catalog(nullptr);
  catalog.send_document = no_document;
  const mdm_command_t cmd{"00000000-0000-0000-0000-000000000000", "cmd", 0};
  MdmPolicyList pairs;
  // The guests share 100 policies, 100 guests to each: guests 7, 107 and 207 all have "hash-7".
  for (int i = 0; i < kGuests; ++i)
    pairs.emplace_back(guest_uuid(i), "hash-" + std::to_string(i % 100));
  // Version 0 receives every policy; later versions find them all known.
  policy_catalog_set_policies(&catalog, nullptr, &cmd, "c0", pairs);
  const std::string data = R"({"jsonrpc": "2.0", "id": 1, "result": {"": {}}})";
  for (int h = 0; h < 100; ++h) {
    PListNode *holder = nullptr;
    // The size passed includes the terminating zero.
    policy_catalog_set_policy_data(&catalog, &holder, &cmd, ("hash-" + std::to_string(h)).c_str(),
                                   data.c_str(), data.size() + 1);
    plist_ptr_free(&holder);
  }
  int clock = 0;
  // The versions "1", "2" and so on differ from "c0" and from each other, so no iteration repeats
  // an earlier one.
  for (auto _ : state)
    policy_catalog_set_policies(&catalog, nullptr, &cmd, std::to_string(++clock).c_str(), pairs);
  if (VmPolicySnapshot *current = catalog.current.load()) current->Unref();
}
BENCHMARK(BM_SetPoliciesAllKnown)->Unit(benchmark::kMillisecond);

}  // namespace
