// Server lists of a written update.ver and data.txt: the [HOSTS] syntax,
// [LINKS] with [SERVERS], the group and language fall-back, the weighted
// draw with fixed seeds, and the default servers stored and loaded.
#include "update/client/server_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/data_store.h"
#include "platform/ini_file.h"
#include "update/client/package_testutil.h"
#include "update/client/update_servers.h"

namespace {

using update_test::TempDir;

using Rows = std::vector<std::pair<std::string, u64>>;

// Gives the weights as the list holds them: own weights after parsing, running sums after
// MakeRunningSums or LoadDefaults. Expected values must match that state.
Rows rows_of(const CDefServersArray &list) {
  Rows rows;
  for (long i = 0; i < list.GetSize(); ++i) rows.emplace_back(list[i].name, list[i].weight);
  return rows;
}

class UpdateServers : public testing::Test {
 protected:
  void SetUp() override {
    ver_ = dir_.file("upd.ver");
    options_ = std::make_unique<UpdateOptions>();
    // Zeroed options mean no callback, no mirror settings and an empty server name; a test sets
    // just what it needs.
    memset(options_.get(), 0, sizeof *options_);
    options_->size = sizeof(UpdateOptions);
    options_->language = 1033;
    strcpy(options_->data_dir, dir_.path().c_str());
  }
  void TearDown() override { IniFileCacheRemove(ver_.c_str()); }

  // The cache entry is dropped after the write, so that a test that writes the file twice reads
  // the second text and not the first.
  void write_ver(const std::string &text) {
    update_test::write_text(ver_, text);
    IniFileCacheRemove(ver_.c_str());
  }

  TempDir dir_;
  std::string ver_;
  std::unique_ptr<UpdateOptions> options_;
};

TEST_F(UpdateServers, ServerListsOfHostsAndLinks) {
  // Longer than the 256 bytes of a row's name, to show that the name is cut to 255 characters and
  // a terminator.
  const std::string long_name(300, 'h');
  // The G-1033 value mixes spaces, commas, semicolons and a tab as separators; the empty pieces
  // between them must not become rows.
  write_ver("[HOSTS]\n"
            "G-1033=  2@http://a.example/, http://b.example/ ;;\t7@http://c.example/\n"
            "G-Other=http://other.example/\n"
            "1033=http://lang.example/\n"
            "Other=x@y, 0@http://zero.example/, " + long_name + "\n"
            "[SERVERS]\nlist=3@http://s1.example,http://s2.example\n"
            "[LINKS]\nL-1033=/links/\nL2=/two/\n");
  // "H" has neither an "H-1033" nor an "H-Other" key, so its lookup passes both group forms and
  // ends at the plain "1033" key.
  const struct {
    const char *name;
    const char *group;
    Rows expected;
  } rows[] = {
      {"group and language", "G",
       {{"http://a.example/", 2}, {"http://b.example/", 1}, {"http://c.example/", 7}}},
      {"linked servers", "L",
       {{"http://s1.example/links/", 3}, {"http://s2.example/links/", 1}}},
      {"group without its language falls to the language", "H", {{"http://lang.example/", 1}}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    CDefServersArray list;
    EXPECT_TRUE(upd_servers_for_group(ver_.c_str(), 1033, row.group, nullptr, &list));
    EXPECT_EQ(rows_of(list), row.expected);
  }

  // There is no "G-1031" key, so the group's own "G-Other" is taken before any list without a
  // group.
  CDefServersArray group_other;
  EXPECT_TRUE(upd_servers_for_group(ver_.c_str(), 1031, "G", nullptr, &group_other));
  EXPECT_EQ(rows_of(group_other), (Rows{{"http://other.example/", 1}}));

  // With neither group nor data directory, and no "1031" key, the lookup ends at "Other". The "x"
  // in "x@y" is no number, so the entry stays whole with weight 1, while an explicit 0 is kept as
  // weight 0.
  CDefServersArray other;
  EXPECT_TRUE(upd_servers_for_group(ver_.c_str(), 1031, nullptr, nullptr, &other));
  EXPECT_EQ(rows_of(other),
            (Rows{{"x@y", 1}, {"http://zero.example/", 0}, {std::string(255, 'h'), 1}}));

  // [LINKS] has rows, so none come from [HOSTS]. Two servers times two paths give four rows,
  // grouped by server, each with its server's weight.
  CDefServersArray all;
  EXPECT_TRUE(all.AddAllFromVer(ver_.c_str()));
  EXPECT_EQ(rows_of(all), (Rows{{"http://s1.example/links/", 3},
                                {"http://s1.example/two/", 3},
                                {"http://s2.example/links/", 1},
                                {"http://s2.example/two/", 1}}));
  EXPECT_TRUE(all.Contains("HTTP://S2.EXAMPLE/TWO/"));

  // The group stored in data.txt is used when none is given.
  DataStore *store = DataStoreOpen(options_->data_dir);
  ASSERT_NE(store, nullptr);
  DataStorePutString(store, "UpdateServerGroup", "G");
  DataStoreClose(store);
  CDefServersArray stored_group;
  EXPECT_TRUE(stored_group.AddGroupFromVer(ver_.c_str(), 1033, options_->data_dir));
  EXPECT_EQ(stored_group.GetSize(), 3);
}

TEST_F(UpdateServers, WeightedDrawFollowsTheWeights) {
  CDefServersArray list;
  // Weights 3 and 1 become the running sums 3 and 4.
  list.Add("A", 3);
  list.Add("B", 1);
  list.MakeRunningSums();
  // x = (r * 4 - 1) / 2147483647 picks A below 3.
  const struct {
    u32 r;
    long index;
  } fixed[] = {{0, 0}, {1, 0}, {1610612735, 0}, {1610612736, 1}, {2147483647, 1}};
  // The limit lies between two neighbouring values: r = 1610612735 gives 6442450939 / 2147483647 =
  // 2, below A's sum of 3, while r = 1610612736 gives 6442450943 / 2147483647 = 3, which falls to
  // B.
  for (const auto &row : fixed) EXPECT_EQ(upd_weighted_draw(list, row.r), row.index) << row.r;

  // The fixed seed makes the count repeatable. A holds 3 of 4 parts, hence 0.75; the tolerance of
  // 0.03 is over four standard deviations for 4000 draws.
  UpdateRandom random(12345);
  int first_a = 0;
  constexpr int kRuns = 4000;
  for (int i = 0; i < kRuns; ++i) first_a += upd_weighted_draw(list, random.Next()) == 0;
  EXPECT_NEAR(static_cast<double>(first_a) / kRuns, 0.75, 0.03);

  // Sums beyond 32 bits neither wrap nor starve the last row.
  CDefServersArray heavy;
  // The running sums are 4294967295, 8589934590 and 12884901885. The largest r times this total
  // exceeds 64 bits, so the draw is also tested where a plain u64 product would wrap. The middle r
  // gives about 6442450945, between the first two sums, hence row 1.
  heavy.Add("A", 0xFFFFFFFFu);
  heavy.Add("B", 0xFFFFFFFFu);
  heavy.Add("C", 0xFFFFFFFFu);
  heavy.MakeRunningSums();
  EXPECT_EQ(heavy.Total(), 3 * u64{0xFFFFFFFFu});
  EXPECT_EQ(upd_weighted_draw(heavy, 2147483647), 2);
  EXPECT_EQ(upd_weighted_draw(heavy, 1073741824), 1);
}

TEST_F(UpdateServers, RouletteDrawsEachRowOnce) {
  UpdateRandom random(99);
  // The roulette keeps a pointer to random, so random must outlive it.
  CServerRoulette roulette(&random);
  for (const char *name : {"A", "B", "C"}) roulette.Add(name, 2);
  // A row of weight 0 adds nothing to the sum. Once A, B and C are taken out, the sum falls from 6
  // to 0 and the draw ends without giving Z.
  roulette.Add("Z", 0);
  roulette.MakeRunningSums();
  std::map<std::string, int> drawn;
  while (const _DEF_SERVER *row = roulette.Next()) ++drawn[row->name];
  EXPECT_EQ(drawn, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}}));
  EXPECT_EQ(roulette.Next(), nullptr) << "stays exhausted";

  CServerRoulette empty(&random);
  EXPECT_EQ(empty.Next(), nullptr);
}

TEST_F(UpdateServers, DefaultServersStoredLoadedAndCleared) {
  write_ver("[HOSTS]\nOther=3@http://a.example/, http://b.example/\n");
  EXPECT_TRUE(upd_store_default_servers(options_.get(), ver_.c_str(), "http://safe.example/"));
  // The rows match the stored ones, so nothing is written, and the missing failsafe does not erase
  // the stored one, as the load below shows.
  EXPECT_FALSE(upd_store_default_servers(options_.get(), ver_.c_str(), nullptr))
      << "the same list is not written again";

  CDefServersArray loaded;
  char failsafe[256];
  EXPECT_TRUE(loaded.LoadDefaults(options_.get(), failsafe, sizeof failsafe));
  EXPECT_STREQ(failsafe, "http://safe.example/");
  // LoadDefaults gives running sums, so the second row holds 3 + 1 = 4 and not its own weight of
  // 1.
  EXPECT_EQ(rows_of(loaded), (Rows{{"http://a.example/", 3}, {"http://b.example/", 4}}));

  strcpy(options_->server, "http://explicit.example/");
  EXPECT_TRUE(upd_autoselect_has_servers(options_.get()));
  // Differs from a stored default server only in case, so it does not count as an explicit server
  // of its own.
  strcpy(options_->server, "HTTP://A.EXAMPLE/");
  EXPECT_FALSE(upd_autoselect_has_servers(options_.get()));
  strcpy(options_->server, "autoselect");
  EXPECT_FALSE(upd_autoselect_has_servers(options_.get()));
  EXPECT_FALSE(upd_autoselect_has_servers(nullptr));

  // Only the weight of the second server changes, from 1 to 2, so comparing names alone would miss
  // it.
  write_ver("[HOSTS]\nOther=3@http://a.example/, 2@http://b.example/\n");
  EXPECT_TRUE(upd_store_default_servers(options_.get(), ver_.c_str(), nullptr))
      << "a changed weight is written";

  upd_clear_default_servers(options_.get());
  // loaded still holds two rows from the first load, so this also shows that a failed load leaves
  // the list empty.
  EXPECT_FALSE(loaded.LoadDefaults(options_.get(), failsafe, sizeof failsafe));
  EXPECT_EQ(loaded.GetSize(), 0);
  EXPECT_STREQ(failsafe, "http://safe.example/");
  strcpy(options_->server, "http://explicit.example/");
  // With no default servers stored, the answer depends on upd_fetch_counter, so the test compares
  // with its current value instead of assuming one.
  EXPECT_EQ(upd_autoselect_has_servers(options_.get()), upd_fetch_counter.load() != 0);
}

}  // namespace
