// Sharing contexts between threads. The contexts here are made by hand: a
// test function stands in for the image's main entry, so every unload is
// seen and counted.
#include "engine/host/engine_sharing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/qor_thread.h"

namespace {

// Every stop call of a fake image; each image also owns a data block that
// engine_unload frees, so a second unload is a double free and a missing
// one a leak under the sanitizers.
std::atomic<int> stop_calls{0};
std::atomic<int> next_image{0};

__attribute__((ms_abi)) u32 counting_entry(u32 reason, EngineInterface **, const void *, u64,
                                           EngineApiCallback, u64, void *) {
  if (reason == kEngineStop) stop_calls.fetch_add(1);
  return 0;
}

// A started context whose entry is the counting test function.
EngineContext *fake_context(u32 build) {
  auto *ctx = static_cast<EngineContext *>(calloc(1, sizeof(EngineContext)));
  const int id = next_image.fetch_add(1);
  ctx->code_base = reinterpret_cast<u8 *>(&counting_entry);
  ctx->data = static_cast<u8 *>(malloc(sizeof id));
  memcpy(ctx->data, &id, sizeof id);
  ctx->data_size = sizeof id;
  ctx->info.build = build;
  ctx->loaded = 1;
  ctx->initialised = 1;
  return ctx;
}

int image_of(const EngineContext *ctx) {
  int id;
  memcpy(&id, ctx->data, sizeof id);
  return id;
}

TEST(EngineSharing, AcquireReleaseAndRetireFollowTheUseCount) {
  EngineContext *ctx = fake_context(1);
  const int stops_before = stop_calls.load();
  EXPECT_EQ(engine_context_acquire(nullptr), nullptr);
  EXPECT_EQ(engine_context_acquire(ctx), ctx);
  EXPECT_EQ(ctx->use_count, 1);
  engine_context_release(ctx);
  // Not closing: the last release keeps it loaded.
  EXPECT_EQ(ctx->use_count, 0);
  EXPECT_EQ(ctx->loaded, 1);

  ctx->closing = 1;
  EXPECT_EQ(engine_context_acquire(ctx), nullptr);
  EXPECT_EQ(ctx->use_count, 0);
  ctx->closing = 0;
  engine_context_release(nullptr);
  engine_context_retire(nullptr, 0);
  // Nobody uses it: retiring unloads and frees it before returning.
  engine_context_retire(ctx, 0);
  EXPECT_EQ(stop_calls.load(), stops_before + 1);
}

TEST(EngineSharing, RetiringAHeldContextLeavesTheUnloadToItsLastUser) {
  EngineSlot slot = nullptr;
  EngineContext *record = fake_context(1);
  ASSERT_EQ(engine_context_publish(&slot, record), 1);
  free(record);  // copied into the slot
  EngineContext *held = engine_slot_acquire(&slot);
  ASSERT_EQ(held, slot);
  const int stops_before = stop_calls.load();

  EngineContext *next = fake_context(2);
  ASSERT_EQ(engine_context_publish(&slot, next), 1);
  free(next);
  EXPECT_NE(slot, held);
  EXPECT_EQ(held->closing, 1u);
  EXPECT_EQ(held->loaded, 1);
  EXPECT_EQ(engine_context_acquire(held), nullptr);

  EXPECT_EQ(stop_calls.load(), stops_before);
  engine_context_release(held);
  EXPECT_EQ(stop_calls.load(), stops_before + 1);
  EngineContext *last = slot;
  slot = nullptr;
  engine_context_retire(last, 0);
}

TEST(EngineSharing, PublishIfNewerKeepsTheHigherBuild) {
  EngineSlot slot = nullptr;
  u8 replaced = 9;
  EngineContext *first = fake_context(5);
  EXPECT_EQ(engine_context_publish_if_newer(&slot, first, &replaced), 1);
  EXPECT_EQ(replaced, 1);
  free(first);  // copied into the slot
  EngineContext *installed = slot;

  for (u32 build : {5u, 4u}) {
    EngineContext *same = fake_context(build);
    EXPECT_EQ(engine_context_publish_if_newer(&slot, same, &replaced), 1);
    EXPECT_EQ(replaced, 0);
    EXPECT_EQ(slot, installed);
    EXPECT_EQ(same->loaded, 0);  // unloaded by the call
    free(same);
  }
  EngineContext *newer = fake_context(6);
  EXPECT_EQ(engine_context_publish_if_newer(&slot, newer, &replaced), 1);
  EXPECT_EQ(replaced, 1);
  EXPECT_NE(slot, installed);
  EXPECT_EQ(slot->info.build, 6u);
  free(newer);
  EngineContext *last = slot;
  slot = nullptr;
  engine_context_retire(last, 0);
}

// Users call through the published context while publishers replace it;
// each image must be unloaded exactly once, and never while in use.
TEST(EngineSharing, ContextsSurviveConcurrentUseAndReplacement) {
  EngineSlot slot = nullptr;
  const int stops_before = stop_calls.load();
  const int first_id = next_image.load();
  EngineContext *first = fake_context(1);
  ASSERT_EQ(engine_context_publish(&slot, first), 1);
  free(first);

  std::atomic<bool> stop{false};
  std::atomic<int> uses{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      while (!stop.load()) {
        EngineContext *ctx = engine_slot_acquire(&slot);
        if (!ctx) continue;
        // Still mapped while held: its data block is alive.
        EXPECT_EQ(ctx->loaded, 1);
        EXPECT_GE(image_of(ctx), first_id);
        uses.fetch_add(1);
        engine_context_release(ctx);
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < 2; ++t) {
    publishers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        EngineContext *ctx = fake_context(1);
        ASSERT_EQ(engine_context_publish(&slot, ctx), 1);
        free(ctx);
      }
    });
  }
  for (std::thread &t : publishers) t.join();
  stop.store(true);
  for (std::thread &t : users) t.join();
  EngineContext *last = slot;
  slot = nullptr;
  engine_context_retire(last, 0);

  // Every image published was stopped exactly once.
  EXPECT_EQ(stop_calls.load() - stops_before, next_image.load() - first_id);
  EXPECT_GT(uses.load(), 0);
}

_t_zorvs_scanner_ *const kInstance = reinterpret_cast<_t_zorvs_scanner_ *>(0x5000);

void *report_instance(void *) { return engine_thread_context(); }

TEST(EngineSharing, ThreadsInheritTheirCreatorsInstance) {
  ASSERT_TRUE(engine_thread_key_init());
  ASSERT_NE(g_tsd, nullptr);
  EXPECT_EQ(engine_thread_context(), nullptr);
  engine_thread_instance_set(kInstance);
  EXPECT_EQ(engine_thread_instance_get(), kInstance);
  qor_thread *child = qor_thread_create(report_instance, nullptr);
  ASSERT_NE(child, nullptr);
  void *seen = nullptr;
  pthread_join(qor_thread_self(child), &seen);
  free(child);
  EXPECT_EQ(seen, kInstance);
  engine_thread_instance_set(nullptr);
  EXPECT_EQ(engine_thread_context(), nullptr);
}

}  // namespace
