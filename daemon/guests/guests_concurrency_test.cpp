// Guest lists, catalogue changes, readers refreshing their catalogue token
// and the status timers, all at once (meant for the ThreadSanitizer build):
// every reader sees whole versions, and everything is released at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "daemon/guests/policy_catalog.h"
#include "daemon/guests/status_timers.h"
#include "daemon/guests/sva_machines.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "daemon/update/update_settings.h"
#include "ipc/loop_testing.h"
#include "ipc/run_loop.h"

namespace {

// Threads replace the guest list, install policies, read through tokens and change the timer
// periods, while the run loop fires the timers on a thread of its own. They share the global
// catalogue and the guest registry, and these two counters, which are atomic because the callbacks
// can run on several threads. The few checks come at the end, and races in between are left to the
// sanitizer. Shutdown has an order: workers, loop, timers, registry.
std::atomic<int> documents{0};
std::atomic<int> changes{0};

int count_document(PListNode **) {
  documents.fetch_add(1);
  return 0;
}

// As the scanner's callback does: looks the guest up in the registry.
void look_up_guest(const char *machine, RefZvsVm *, RefZvsVm *) {
  changes.fetch_add(1);
  if (SvaMachines *machines = sva_machines_get()) {
    machines->Find(machine);
    machines->Unref();
  }
}

// The round is part of each UUID, so successive lists share no guest: entry 2 of round 3 is
// "564d0002-0000-0000-0000-000000000003". The tree gets a function to free its entries, so they
// and their names come from the heap.
btree *guest_list(int round) {
  btree *tree = BtreeNew(nullptr, compare_info, sva_machine_info_free);
  for (int i = 0; i < 8; ++i) {
    auto *m = static_cast<sva_machine_info_t *>(calloc(1, sizeof(sva_machine_info_t)));
    snprintf(m->id, sizeof m->id, "564d%04d-0000-0000-0000-%012d", i, round);
    m->name = strdup("inst");
    m->number = static_cast<u32>(i & 1);
    BtreeInsert(tree, m, 1);
  }
  return tree;
}

TEST(GuestsTogether, ListsCatalogueTokensAndTimers) {
  // Both callbacks are set before any thread starts, as they are plain members that the threads
  // then read.
  ug_policy_catalog.send_document = count_document;
  ug_policy_catalog.changed = look_up_guest;
  sva_machines_init();
  ERunLoop *loop = run_loop_get(1);
  std::thread loop_thread([loop] { loop->Run(); });
  while (!loop->IsRunning()) std::this_thread::yield();
  vm_policy_timers_start();
  vm_policy_timers_set_periods(1, 1, 2);

  constexpr int kRounds = 200;
  const mdm_command_t cmd{"00000000-0000-0000-0000-000000000000", "cmd", 0};
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int round = 0; round < kRounds; ++round) sva_machines_replace(guest_list(round));
  });
  threads.emplace_back([&cmd] {
    for (int round = 0; round < kRounds; ++round) {
      // Hashes repeat after 3 rounds and guests after 5, so a combination returns after 15 and the
      // catalogue meets known policies as well as changes. Round 7 gives "h1" to the guests ending
      // in 2.
      const std::string hash = "h" + std::to_string(round % 3);
      MdmPolicyList pairs;
      for (int i = 0; i < 8; ++i) {
        char machine[64];
        snprintf(machine, sizeof machine, "564d%04d-0000-0000-0000-%012d", i, round % 5);
        pairs.emplace_back(machine, hash);
      }
      policy_catalog_set_policies(&ug_policy_catalog, nullptr, &cmd,
                                  ("c" + std::to_string(round)).c_str(), pairs);
      const std::string data = R"({"jsonrpc": "2.0", "id": 1, "result": {"": {}}})";
      PListNode *holder = nullptr;
      policy_catalog_set_policy_data(&ug_policy_catalog, &holder, &cmd, hash.c_str(),
                                     data.c_str(), data.size() + 1);
      plist_ptr_free(&holder);
    }
  });
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([] {
      VmPolicySnapshot *token = nullptr;
      for (int round = 0; round < kRounds * 4; ++round) {
        // Hands in the old token and keeps the one returned, so the variable must be overwritten
        // each time.
        token = policy_catalog_current_token(&ug_policy_catalog, token);
        // This guest is listed only in rounds with round % 5 equal to 1, and the next one only
        // with 2, so the readers meet both hits and misses.
        policy_snapshot_find(token, "564d0001-0000-0000-0000-000000000001");
        if (RefZvsVm *own = policy_catalog_lookup(&ug_policy_catalog, "564d0002-0000-0000-0000-000000000002"))
          own->Unref();
        if (SvaMachines *machines = sva_machines_get()) {
          machines->CountProtected();
          machines->Unref();
        }
        // True means the token is no longer held here. Otherwise it is carried into the next
        // round, and the last one is dropped after the loop.
        if (policy_catalog_release_token(&ug_policy_catalog, token)) token = nullptr;
        status_change_mark();
      }
      if (token) token->Unref();
    });
  }
  threads.emplace_back([] {
    for (int round = 0; round < kRounds; ++round) vm_policy_timers_set_periods(1, 1 + round % 3, 2);
  });
  for (std::thread &t : threads) t.join();

  // As the scanner does: the timers go once the loop has finished.
  loop->Stop();
  loop_thread.join();
  vm_policy_timers_stop();
  // The loop's thread has ended, so this thread makes one more pass for whatever stopping the
  // timers left queued.
  loop_testing::run_one_pass(loop);
  // Only a lower bound is checked, since the number of calls depends on how the threads
  // interleave.
  EXPECT_GT(changes.load(), 0);
  EXPECT_GT(documents.load(), 0) << "the policy status timer ran";
  sva_machines_destroy();
  EXPECT_EQ(sva_machines_get(), nullptr);
}

}  // namespace
