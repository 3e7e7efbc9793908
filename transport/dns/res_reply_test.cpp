// Reply records: pruning, the first/next walk, and release with dispose.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transport/dns/res_reply.h"

namespace {

// A reply holding one entry in each list.
res_reply *FullReply(u16 type) {
  // The two text entries get heap copies from strdup, and the tests free only the reply, so its
  // release has to free the nested text as well as the entries.
  res_reply *r = res_reply_new();
  r->type = type;
  r->mx.append(res_rr_new<res_rr_mx>());
  auto *txt = res_rr_new<res_rr_txt>();
  txt->text = strdup("text");
  r->txt.append(txt);
  auto *txt2 = res_rr_new<res_rr_txt>();
  txt2->text = strdup("second");
  r->txt2.append(txt2);
  r->a.append(res_rr_new<res_rr_a>());
  r->aaaa.append(res_rr_new<res_rr_aaaa>());
  r->ptr.append(res_rr_new<res_rr_ptr>());
  r->cname.append(res_rr_new<res_rr_ptr>());
  r->ns.push_front(res_rr_new<res_rr_ns>());
  r->soa.append(res_rr_new<res_rr_soa>());
  r->glue.append(res_rr_new<res_rr_host>());
  return r;
}

// Reads the count fields and does not follow the links. The order here must match the columns of
// the prune table, because the vectors are compared position by position.
std::vector<int> Counts(const res_reply *r) {
  return {r->mx.count,  r->txt.count,   r->txt2.count, r->a.count,   r->aaaa.count,
          r->ptr.count, r->cname.count, r->ns.count,   r->soa.count, r->glue.count};
}

// Type 16 keeps txt but drops txt2, so the two text lists are told apart. Type 99 has no list and
// leaves all ten counts at 0.
TEST(ResReply, PruneKeepsOnlyTheListOfTheType) {
  //                 mx txt txt2 a aaaa ptr cname ns soa glue
  struct Case {
    u16 type;
    std::vector<int> kept;
  } cases[] = {
      {15, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {16, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},  {28, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
      {12, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}}, {5, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {2, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},  {6, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {99, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    // Each case needs a new reply, since pruning takes entries out for good.
    res_reply *r = FullReply(c.type);
    res_reply_prune(r);
    EXPECT_EQ(Counts(r), c.kept) << c.type;
    res_reply_free(r);
  }
  res_reply_prune(nullptr);
}

TEST(ResReply, ClearZeroesEverything) {
  res_reply *r = FullReply(1);
  // Non-zero values first, so that the zeros checked below can only come from the clear. A count
  // of 3 holders does not hold the clear back.
  r->refs = 3;
  r->dispose = 1;
  r->expires = 9;
  res_reply_clear(r);
  EXPECT_EQ(Counts(r), std::vector<int>(10, 0));
  EXPECT_EQ(r->refs.load(), 0);
  EXPECT_EQ(r->dispose.load(), 0u);
  EXPECT_EQ(r->expires, 0u);
  EXPECT_EQ(r->a.first, nullptr);
  // Clearing empties the reply but leaves the object itself allocated, so it still has to be
  // freed.
  res_reply_free(r);
  res_reply_clear(nullptr);
  res_reply_free(nullptr);
}

TEST(ResReply, FirstAndNextWalkTheListOfTheType) {
  res_reply *r = res_reply_new();
  r->type = 1;
  EXPECT_EQ(res_reply_first(nullptr, r), nullptr) << "empty list";
  r->mx.append(res_rr_new<res_rr_mx>());
  EXPECT_EQ(res_reply_first(nullptr, r), nullptr) << "other lists do not count";
  // Appending 1, 2, 3 and reading back 1, 2, 3 shows that the walk runs in the order of insertion.
  for (u32 address : {1u, 2u, 3u}) {
    auto *e = res_rr_new<res_rr_a>();
    e->address = address;
    r->a.append(e);
  }
  std::vector<u32> seen;
  for (res_rr *e = res_reply_first(nullptr, r); e; e = res_reply_next(nullptr, e)) {
    // The next step gets only the entry and not the reply, so the entry's own tag has to tell
    // which kind it is.
    EXPECT_EQ(e->tag, 1);
    seen.push_back(static_cast<res_rr_a *>(e)->address);
  }
  EXPECT_EQ(seen, (std::vector<u32>{1, 2, 3}));
  // The three address entries are still in the reply, so the null results show that they are not
  // handed out for another type.
  r->type = 6;
  EXPECT_EQ(res_reply_first(nullptr, r), nullptr) << "SOA is not walked";
  r->type = 29;
  EXPECT_EQ(res_reply_first(nullptr, r), nullptr);
  EXPECT_EQ(res_reply_first(nullptr, nullptr), nullptr);
  EXPECT_EQ(res_reply_next(nullptr, nullptr), nullptr);
  res_rr bad{99};
  EXPECT_EQ(res_reply_next(nullptr, &bad), nullptr);
  res_reply_free(r);
}

TEST(ResReply, ListRemovalKeepsLinksAndCount) {
  res_list<res_rr_a> list{};
  // The entries live on the stack: the list only links them and must not free them on removal.
  res_rr_a items[3]{};
  for (auto &e : items) list.append(&e);
  // Removal from the middle must join both neighbours: items 0 and 2 then point at each other. The
  // later removals cover the head and the sole remaining entry.
  list.remove(&items[1]);
  EXPECT_EQ(list.count, 2);
  EXPECT_EQ(list.first->next, &items[2]);
  EXPECT_EQ(list.last->prev, &items[0]);
  list.remove(&items[0]);
  list.remove(&items[2]);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  list.count = 0;
  list.append(&items[0]);
  // Forces the count to 0 while one entry is still linked, so a plain decrement in the removal
  // would give -1.
  list.count = 0;
  list.remove(&items[0]);
  EXPECT_EQ(list.count, 0) << "never below zero";
}

TEST(ResReply, ReleaseWithoutDisposeOnlyCounts) {
  res_reply *r = res_reply_new();
  r->refs = 1;
  res_reply_release(r);
  res_reply_release(r);
  // The count went 1, 0, -1 and the reply can still be read: reaching zero alone frees nothing, so
  // the test frees it itself.
  EXPECT_EQ(r->refs.load(), -1);
  res_reply_free(r);
  res_reply_release(nullptr);
}

// Two holders release concurrently a reply marked dispose: exactly one
// frees it (ASan reports a double free or a leak otherwise).
TEST(ResReply, LastOfConcurrentReleasesFrees) {
  for (int round = 0; round < 200; ++round) {
    res_reply *r = FullReply(1);
    // One count for each of the two releases below.
    r->refs = 2;
    std::thread other([r] { res_reply_release(r); });
    // The other release may run before or after this store. The reply is alive here either way,
    // because this thread's own count is not given back until the next line.
    r->dispose = 1;
    res_reply_release(r);
    // After both releases the reply is gone, so nothing may read it from here on.
    other.join();
  }
}

}  // namespace
