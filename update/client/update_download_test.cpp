// The downloads of a run's chosen packages from a loopback nginx: fresh
// local names with the served bytes, a missing file marked while the rest
// arrive and its failure kept as the result, a server asking for
// credentials ending the download, "data"
// addresses from lastupd.ver; each package checked as it arrives, a download
// started only with room for it, and what a run fetched but did not install
// removed when it ends; and nested update.ver files merged into the lists,
// each fetched once.
#include "update/client/update_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "transport/http/http_client.h"
#include "transport/http/http_servers_testutil.h"
#include "update/client/package_testutil.h"
#include "update/client/update_server_testutil.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_package.h"
#include "update/rar/unpack_ver.h"

namespace {

using update_test::read_text;
using update_test::TempDir;
using update_test::write_text;

using update_test::Server;

// Builds a record with no listed size and an empty display_name. The platform follows the name:
// "ENGINE640" contains "64" and gets 1, "ENGINE0" gets 0.
_COMPONENT_INFO record(const char *name, const char *type, u64 build, const std::string &file,
                       u32 flags = COMPONENT_TO_DOWNLOAD, int category = COMPONENT_CATEGORY_MODULE) {
  _COMPONENT_INFO r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.type, sizeof r.type, "%s", type);
  r.file = file;
  r.build = build;
  r.flags = flags;
  r.category = category;
  r.platform = strstr(name, "64") ? 1 : 0;
  return r;
}

void append(CListBase *list, const _COMPONENT_INFO &r) {
  const long at = list->GetSize();
  list->SetSize(at + 1);
  (*list)[at] = r;
}

// The transfer is what these tests look at: any bytes pass as a package.
int any_bytes(const char *) { return 0; }

// Global because the callback is a plain function; SetUp empties it so that no test sees another's
// notices.
std::vector<std::string> mirror_notices;
long mirror_callback(int kind, void *data, void *) {
  if (kind == 1) mirror_notices.emplace_back(static_cast<const char *>(data));
  return 0;
}

// Gives each test its own server, directories and context. The lists start without the test's
// records: a test appends them by hand and calls the download functions directly, without a whole
// run around them.
class UpdateDownload : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(dir_.path());
    ASSERT_TRUE(server_->ready());
    const std::string data = dir_.file("data");
    mkdir(data.c_str(), 0755);
    context_ = upd_engine_create(data.c_str(), dir_.file("modules").c_str(), "1.2.5", "morv", 1);
    ASSERT_NE(context_, nullptr);
    options_ = std::make_unique<UpdateOptions>();
    memset(options_.get(), 0, sizeof *options_);
    options_->size = sizeof(UpdateOptions);
    options_->language = 1033;
    // The context keeps the pointer to the options and these keep one to mirror_, so both are
    // members that live as long as the test.
    options_->mirror = &mirror_;
    // The bit tell_mirror asks for before it calls back.
    mirror_.notice_bits = 1;
    mirror_.callback = mirror_callback;
    mirror_notices.clear();
    // The download functions take the options from the context; a run would have set them there.
    context_->options = options_.get();
    // The packages and the nested files land here, and the room check needs a directory that
    // exists.
    mkdir(context_->update_dir, 0755);
  }
  void TearDown() override {
    if (context_) {
      // The cache is keyed by path and not tied to the context, so both files are dropped while
      // their paths can still be read from it.
      IniFileCacheRemove(context_->current_ver);
      IniFileCacheRemove(context_->last_ver);
    }
    upd_engine_destroy(context_);
  }
  // The record's file is a fresh package name in dir holding bytes.
  void expect_arrived(const _COMPONENT_INFO &r, const std::string &dir, const std::string &bytes) {
    const std::string file = r.file;
    // rfind from position 0 can match only at the start, so this asks whether file begins with
    // dir.
    EXPECT_EQ(file.rfind(dir, 0), 0u) << file;
    // The whole remainder has to match, so a package in "continuous/" fails when the update
    // directory itself is expected.
    EXPECT_TRUE(std::regex_match(file.substr(dir.size()), std::regex("qor[0-9A-F]{4}\\.zup")))
        << file;
    EXPECT_EQ(read_text(file), bytes) << r.name;
    // Both bits are masked and one is expected: present, and not marked as failed.
    EXPECT_EQ(r.flags & (COMPONENT_PRESENT | COMPONENT_DOWNLOAD_FAILED), COMPONENT_PRESENT)
        << r.name;
  }

  TempDir dir_;
  std::unique_ptr<Server> server_;
  UpdateContext *context_ = nullptr;
  std::unique_ptr<UpdateOptions> options_;
  MirrorSettings mirror_{};
};

// One record for each way through download_pass: arriving, missing, for the mirror, superseded,
// already present and not chosen, then the other passes with a broken address and a "data"
// address.
TEST_F(UpdateDownload, ChosenPackagesArriveUnderFreshNames) {
  ComponentLists &lists = context_->lists;
  const std::string engine(70000, 'e');
  append(&lists.update, record("ENGINE0", "engine", 100, server_->serve("e0.zup", engine)));
  // url names a file without serving it, so the request is answered with an error status.
  append(&lists.update, record("MISSING0", "missing", 1, server_->url("nothing.zup")));
  // The one program record, and marked for the mirror: it alone counts in components_downloaded
  // and causes a notice.
  append(&lists.update, record("PCU", "", 5, server_->serve("pcu.zup", "pcu bytes"),
                               COMPONENT_TO_DOWNLOAD | COMPONENT_FOR_MIRROR,
                               COMPONENT_CATEGORY_PROGRAM));
  append(&lists.update, record("OLD0", "old", 1, server_->serve("old.zup", "old"),
                               COMPONENT_TO_DOWNLOAD | COMPONENT_SUPERSEDED));
  // A present record keeps its path; were it fetched, file would be replaced by a fresh name.
  append(&lists.update, record("HAVE0", "have", 1, "/local/have.zup",
                               COMPONENT_TO_DOWNLOAD | COMPONENT_PRESENT));
  append(&lists.update, record("SKIP0", "skip", 1, server_->serve("skip.zup", "skip"), 0));
  append(&lists.continuous, record("CONTINUOUS_ENGINE1", "engine", 110,
                                   server_->serve("c1.zup", "continuous")));
  append(&lists.continuous, record("CONTINUOUS_BROKEN1", "broken", 1,
                                   server_->url("broken/c.zup")));
  // The address names a section of lastupd.ver, written below, so the bytes come from there and
  // not from the server.
  append(&lists.reverse, record("REVERSE_ENGINE1", "engine", 90, "dataREV1"));
  write_text(context_->last_ver, "[dataREV1]\ndata0000=cmV2ZXJzZQ==\n");
  append(&lists.local, record("ENGINE0", "engine", 90, "/local/e.zup", 0));
  // A name that merely starts like ENGINE0's: fetching ENGINE0 must supersede the local record of
  // exactly that name and leave this one.
  append(&lists.local, record("ENGINE640", "engine64", 90, "/local/e64.zup", 0));
  UpdateDownloadSet set;
  upd_download_set_init(&set, context_);
  set.check = any_bytes;
  // The sizes are also what the arriving files are held to: 70000 bytes of engine and the 9 of
  // "pcu bytes". The other records list none and add nothing, hence 70000 + 9.
  lists.update[0].size = 70000;
  lists.update[2].size = 9;
  EXPECT_EQ(upd_download_set_size(&set), 70009u);

  // The first failure stands, though later ones (500) and arrivals follow.
  EXPECT_EQ(upd_download_all(&set), XFER_UNEXPECTED_STATUS);

  const std::string dir = context_->update_dir;
  expect_arrived(lists.update[0], dir, engine);
  EXPECT_EQ(lists.update[1].flags & COMPONENT_DOWNLOAD_FAILED, COMPONENT_DOWNLOAD_FAILED);
  struct stat st;
  // A failed transfer leaves no file behind, not even the empty one that reserved its name.
  EXPECT_NE(stat(lists.update[1].file.c_str(), &st), 0);
  expect_arrived(lists.update[2], dir, "pcu bytes");
  EXPECT_EQ(lists.update[3].flags & COMPONENT_PRESENT, 0u);
  EXPECT_STREQ(lists.update[4].file.c_str(), "/local/have.zup");
  EXPECT_EQ(lists.update[5].flags, 0u);
  expect_arrived(lists.continuous[0], dir + "continuous/", "continuous");
  EXPECT_EQ(lists.continuous[1].flags & COMPONENT_DOWNLOAD_FAILED, COMPONENT_DOWNLOAD_FAILED);
  expect_arrived(lists.reverse[0], dir + "reverse/", "reverse");
  // Superseded and unchosen records are not even requested.
  EXPECT_EQ(server_->gets("old.zup") + server_->gets("skip.zup"), 0);
  EXPECT_NE(lists.update[0].file, lists.update[2].file);
  // ENGINE0, CONTINUOUS_ENGINE1 and REVERSE_ENGINE1, one from each of three passes; the failed
  // records do not count.
  EXPECT_EQ(set.modules_downloaded, 3);
  EXPECT_EQ(set.components_downloaded, 1);
  EXPECT_EQ(context_->run_flags & 4, 4u);
  // Exactly one notice, with empty text because record() leaves display_name unset.
  EXPECT_EQ(mirror_notices, std::vector<std::string>{""});
  EXPECT_EQ(lists.local[0].flags & COMPONENT_SUPERSEDED, COMPONENT_SUPERSEDED);
  EXPECT_EQ(lists.local[1].flags & COMPONENT_SUPERSEDED, 0u);
}

// The missing file fails first and the pass goes on; the locked one then ends everything, and its
// code is returned in place of the earlier failure.
TEST_F(UpdateDownload, CredentialsAskedEndTheDownload) {
  ComponentLists &lists = context_->lists;
  append(&lists.update, record("MISSING0", "missing", 1, server_->url("nothing.zup")));
  append(&lists.update, record("LOCKED0", "locked", 1, server_->serve("locked/l.zup", "l")));
  append(&lists.update, record("AFTER0", "after", 1, server_->serve("after.zup", "a")));
  append(&lists.continuous, record("CONTINUOUS_X1", "x", 1, server_->serve("x.zup", "x")));
  UpdateDownloadSet set;
  upd_download_set_init(&set, context_);
  set.check = any_bytes;
  EXPECT_EQ(upd_download_all(&set), XFER_SERVER_AUTH);
  EXPECT_EQ(lists.update[0].flags & COMPONENT_DOWNLOAD_FAILED, COMPONENT_DOWNLOAD_FAILED);
  // The record that ended the download is not marked as failed, since download_pass returns before
  // it sets the flag.
  EXPECT_EQ(lists.update[1].flags & COMPONENT_DOWNLOAD_FAILED, 0u);
  struct stat st;
  EXPECT_NE(stat(lists.update[1].file.c_str(), &st), 0);
  // Not being marked present shows that the pass never took up this record; the next line shows
  // the same for the following pass.
  EXPECT_EQ(lists.update[2].flags & COMPONENT_PRESENT, 0u);
  EXPECT_EQ(lists.continuous[0].flags & COMPONENT_PRESENT, 0u);
  EXPECT_EQ(server_->gets("after.zup") + server_->gets("x.zup"), 0);
  EXPECT_EQ(set.modules_downloaded, 0);
  EXPECT_EQ(context_->run_flags & 4, 0u);
}

TEST_F(UpdateDownload, NoLocalNameSkipsTheRecord) {
  ComponentLists &lists = context_->lists;
  // With a file where the directory should be, no name can be made under "continuous/", while the
  // other passes are not affected.
  write_text(std::string(context_->update_dir) + "continuous", "a file, not a directory");
  append(&lists.continuous, record("CONTINUOUS_X1", "x", 1, server_->serve("x.zup", "x")));
  append(&lists.continuous, record("CONTINUOUS_Y1", "y", 1, server_->serve("y.zup", "y")));
  append(&lists.reverse, record("REVERSE_X1", "x", 1, server_->serve("r.zup", "r")));
  UpdateDownloadSet set;
  upd_download_set_init(&set, context_);
  set.check = any_bytes;
  // The code of the first continuous record, kept although the reverse pass after it succeeds.
  EXPECT_EQ(upd_download_all(&set), 4118);
  for (int i = 0; i < 2; ++i) {
    // Present so that the pass does not pick the record again, failed so that the installer does
    // not take it as here.
    EXPECT_EQ(lists.continuous[i].flags & (COMPONENT_PRESENT | COMPONENT_DOWNLOAD_FAILED),
              COMPONENT_PRESENT | COMPONENT_DOWNLOAD_FAILED);
    EXPECT_STREQ(lists.continuous[i].file.c_str(), "");
  }
  // The name is made before the transfer, so without one nothing is requested.
  EXPECT_EQ(server_->gets("x.zup") + server_->gets("y.zup"), 0);
  expect_arrived(lists.reverse[0], std::string(context_->update_dir) + "reverse/", "r");
  EXPECT_EQ(set.modules_downloaded, 1);
}

TEST_F(UpdateDownload, NestedUpdateVerIsMerged) {
  ComponentLists &lists = context_->lists;
  // The two files test both ways of resolving: "e0.zup" against the nested file's own directory,
  // "/c1.zup" against the server's root.
  const std::string nested = server_->serve(
      "n/update.ver",
      "[ENGINE0]\ncategory=engine\ntype=engine\nbuild=300\nlevel=0\nfile=e0.zup\n"
      "[CONTINUOUS_ENGINE1]\ncategory=engine\ntype=engine\nbuild=310\nlevel=1\nbase=300\n"
      "file=/c1.zup\n");
  // Redirects to itself, and to an address that never matches a record.
  const std::string loop = server_->serve("loop/update.ver", "[LOOP0]\nver=loop/update.ver\n");
  // ENGINE0 has a section here that merely redirects and must give way to the nested one, while
  // KEEP stands for content the merge may not touch.
  write_text(context_->last_ver, "[ENGINE0]\nver=" + nested + "\n[KEEP]\nx=1\n");
  const struct {
    CListBase *list;
    const char *name;
    std::string address;
  } redirects[] = {
      {&lists.update, "ENGINE0", nested},
      {&lists.continuous, "CONTINUOUS_ENGINE1", nested},
      {&lists.update, "LOOP0", loop},
      {&lists.update, "GONE0", server_->url("gone/update.ver")},
  };
  for (const auto &r : redirects) {
    _COMPONENT_INFO redirect = record(r.name, "", 0, r.address, COMPONENT_REDIRECTED, 0);
    append(r.list, redirect);
  }
  // The missing file does not make the call fail: a transfer error other than 0x2107 ends the
  // nesting with 0.
  EXPECT_EQ(upd_fetch_nested(context_), 0);
  EXPECT_EQ(lists.update[0].build, 300u);
  EXPECT_EQ(lists.update[0].file, server_->url("n/e0.zup"));
  EXPECT_EQ(lists.continuous[0].build, 310u);
  EXPECT_EQ(lists.continuous[0].file, server_->url("c1.zup"));
  EXPECT_EQ(lists.update[0].flags & COMPONENT_REDIRECTED, 0u);
  // Two records point at this address, but one request fills both lists.
  EXPECT_EQ(server_->gets("n/update.ver"), 1);
  EXPECT_EQ(server_->gets("loop/update.ver"), 1);
  const std::string merged = read_text(context_->last_ver);
  // The old redirect must be gone from the merged file, or reading it again would send ENGINE0
  // back to the nested file.
  EXPECT_EQ(merged.find("ver=" + nested), std::string::npos);
  EXPECT_NE(merged.find("[KEEP]"), std::string::npos);
  EXPECT_NE(merged.find("build=300"), std::string::npos);
  // The missing nested file ended the loop with its record left as it was.
  EXPECT_EQ(lists.update[2].flags & COMPONENT_REDIRECTED, COMPONENT_REDIRECTED);
}

TEST_F(UpdateDownload, NestedFetchesAreBounded) {
  ComponentLists &lists = context_->lists;
  // Four more than the limit, each with an address of its own, so that the repeated-address rule
  // cannot shorten the loop and the count alone stops it.
  const int records = kMaxNestedFetches + 4;
  for (int i = 0; i < records; ++i) {
    const std::string name = "M" + std::to_string(i);
    const std::string address = server_->serve(name + "/update.ver", "[" + name + "]\nbuild=1\n");
    append(&lists.update, record(name.c_str(), "", 0, address, COMPONENT_REDIRECTED, 0));
  }
  // Reaching the limit is no error; the call returns 0 with redirects left over.
  EXPECT_EQ(upd_fetch_nested(context_), 0);
  int fetched = 0, left = 0;
  for (int i = 0; i < records; ++i) {
    fetched += server_->gets("M" + std::to_string(i) + "/update.ver");
    left += (lists.update[i].flags & COMPONENT_REDIRECTED) != 0;
  }
  EXPECT_EQ(fetched, kMaxNestedFetches);
  // 20 records less 16 fetches leave 4 still marked.
  EXPECT_EQ(left, records - kMaxNestedFetches);
}

// Each record is served the same 10 bytes and lists another size. A listed 4 makes the transfer
// pass its bound, a listed 20 leaves the file short, and 0 lists nothing, so there is no size to
// compare.
TEST_F(UpdateDownload, PackagesAreHeldToTheSizeTheirEntryLists) {
  ComponentLists &lists = context_->lists;
  const std::string bytes = "0123456789";
  const struct {
    const char *name;
    u64 size;
    bool arrives;
  } cases[] = {
      {"EXACT0", 10, true},
      {"LONGER0", 4, false},
      {"SHORTER0", 20, false},
      {"UNLISTED0", 0, true},
  };
  for (const auto &c : cases) {
    _COMPONENT_INFO r = record(c.name, c.name, 1, server_->serve(std::string(c.name) + ".zup", bytes));
    // Set after record(), which leaves the size at 0.
    r.size = c.size;
    append(&lists.update, r);
  }
  UpdateDownloadSet set;
  upd_download_set_init(&set, context_);
  set.check = any_bytes;
  EXPECT_EQ(upd_download_all(&set), XFER_PACKAGE_DAMAGED);
  for (int i = 0; i < lists.update.Count(); ++i) {
    const _COMPONENT_INFO &r = lists.update[i];
    SCOPED_TRACE(r.name);
    // The list was filled in the order of cases, so one index serves both.
    if (cases[i].arrives) {
      expect_arrived(r, context_->update_dir, bytes);
      continue;
    }
    EXPECT_EQ(r.flags & COMPONENT_DOWNLOAD_FAILED, COMPONENT_DOWNLOAD_FAILED);
    struct stat st;
    EXPECT_NE(stat(r.file.c_str(), &st), 0) << "a package of another size was kept";
  }
  // EXACT0 and UNLISTED0; a refused package does not count as downloaded.
  EXPECT_EQ(set.modules_downloaded, 2);
}

// Whatever a catalogue lists, no package is taken past what the package
// check reads.
TEST(PackageBound, TheListedSizeButNeverPastThePackageCheck) {
  // The values on either side of the limit show where it begins to hold. The last row is the
  // largest signed 64-bit number, which must not slip through as a negative size.
  const struct {
    u64 listed;
    u64 bound;
  } rows[] = {
      {10, 10},
      {kUpdMaxPackageBytes, kUpdMaxPackageBytes},
      {kUpdMaxPackageBytes + 1, kUpdMaxPackageBytes},
      {2147483647, kUpdMaxPackageBytes},
      {0, kUpdMaxPackageBytes},  // none listed
      {9223372036854775807u, kUpdMaxPackageBytes},
  };
  for (const auto &row : rows) {
    _COMPONENT_INFO record{};
    record.size = row.listed;
    EXPECT_EQ(upd_package_bound(record), row.bound) << row.listed;
  }
}

TEST_F(UpdateDownload, MergedNestedFilesKeepToTheVersionFileBound) {
  ComponentLists &lists = context_->lists;
  const std::string nested =
      server_->serve("n/update.ver", "[ENGINE0]\ncategory=engine\ntype=engine\nbuild=300\n");
  write_text(context_->last_ver, "[ENGINE0]\nver=" + nested + "\n");
  // Extends the file to 8 bytes below the limit. The nested text is longer than 8 bytes, so the
  // sum of both sizes passes the limit.
  ASSERT_EQ(truncate(context_->last_ver, static_cast<off_t>(kUpdMaxUnpackedSize) - 8), 0);
  append(&lists.update, record("ENGINE0", "", 0, nested, COMPONENT_REDIRECTED, 0));
  EXPECT_EQ(upd_fetch_nested(context_), 0);
  // The file is fetched and unpacked first, because its unpacked size is not known before.
  EXPECT_EQ(server_->gets("n/update.ver"), 1);
  struct stat st;
  ASSERT_EQ(stat(context_->last_ver, &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), kUpdMaxUnpackedSize - 8);
  // The return comes before ReadNested, so the record is still a redirect and none of the nested
  // text has reached the lists.
  EXPECT_EQ(lists.update[0].flags & COMPONENT_REDIRECTED, COMPONENT_REDIRECTED);
}

TEST_F(UpdateDownload, TheTestTreeArrivesAsServed) {
  if (std::string(UPD_TEST_TREE).empty()) GTEST_SKIP() << "no test update tree in this build";
  const std::string tree = std::string(UPD_TEST_TREE) + "/server/";
  // Copied under the server's root, so that the addresses resolved below against "v1/" find the
  // packages.
  std::filesystem::copy(tree, server_->root() + "/v1");
  const std::string ver = tree + "update.ver";
  ComponentLists &lists = context_->lists;
  // These records are chosen by name from the catalogue, so their sizes and types are the listed
  // ones and not those of record().
  lists.update.AddFromNames("ENGINE640,ENGINE641,ENGINE642,LOADER640,CLEANER0", ver.c_str(),
                            COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL);
  lists.continuous.LoadContinuous(ver.c_str());
  const int smaller = lists.continuous.FindByName("CONTINUOUS_ARCHIVES642", 0, 0);
  ASSERT_GE(smaller, 0);
  // One continuous record of those loaded is chosen; the others must stay on the server, as the
  // request count for another archive shows at the end.
  lists.continuous[smaller].flags |= COMPONENT_TO_DOWNLOAD;
  lists.update.ResolveFiles(server_->url("v1/").c_str());
  lists.continuous.ResolveFiles(server_->url("v1/").c_str());
  ASSERT_EQ(lists.update.Count(), 5);
  UpdateDownloadSet set;
  upd_download_set_init(&set, context_);
  set.check = any_bytes;
  // The left side adds up the sizes the catalogue lists, the right side those on disk. They must
  // agree, or upd_download_package would refuse the files.
  EXPECT_EQ(upd_download_set_size(&set),
            std::filesystem::file_size(tree + "engine640.zup") +
                std::filesystem::file_size(tree + "engine641.zup") +
                std::filesystem::file_size(tree + "engine642.zup") +
                std::filesystem::file_size(tree + "loader640.zup") +
                std::filesystem::file_size(tree + "cleaner0.zup") +
                std::filesystem::file_size(tree + "continuous_archives642.zup"));

  EXPECT_EQ(upd_download_all(&set), 0);

  const std::string dir = context_->update_dir;
  for (const char *file : {"engine640", "engine641", "engine642", "loader640", "cleaner0"}) {
    // The lower-case name serves both to find the record and to name the file in the tree.
    const int at = lists.update.FindByName(file, 0, 0);
    ASSERT_GE(at, 0) << file;
    expect_arrived(lists.update[at], dir, read_text(tree + file + ".zup"));
  }
  expect_arrived(lists.continuous[smaller], dir + "continuous/",
                 read_text(tree + "continuous_archives642.zup"));
  EXPECT_EQ(server_->gets("v1/continuous_archives641.zup"), 0);
  // Five records of the update list and one continuous, all modules.
  EXPECT_EQ(set.modules_downloaded, 6);
}

// The one test here that leaves the check of upd_download_set_init in place, so the packages have
// to be real ones, signed or not. It then follows the files through both ways a run can end.
TEST_F(UpdateDownload, APackageIsCheckedAsItArrivesAndARunKeepsOnlyWhatItInstalls) {
  if (!update_test::unsigned_reason().empty()) GTEST_SKIP() << update_test::unsigned_reason();
  const std::string work = dir_.file("made");
  std::filesystem::create_directories(work);
  const struct {
    const char *name;
    update_test::Signing signing;
    u32 flags;
    bool arrives;
  } rows[] = {
      {"UNSIGNED0", update_test::Signing::kNone, COMPONENT_TO_INSTALL, false},
      {"SIGNED0", update_test::Signing::kUpdate, COMPONENT_TO_INSTALL, true},
      {"MIRRORED0", update_test::Signing::kUpdate, COMPONENT_FOR_MIRROR, true},
  };
  ComponentLists &lists = context_->lists;
  for (const auto &row : rows) {
    const std::string made = work + "/" + row.name + ".zup";
    ASSERT_TRUE(update_test::make_package(made, std::string("payload of ") + row.name, row.signing));
    const std::string address = server_->serve(std::string(row.name) + ".zup", read_text(made));
    append(&lists.update,
           record(row.name, row.name, 1, address, COMPONENT_TO_DOWNLOAD | row.flags));
  }
  UpdateDownloadSet set;
  upd_download_set_init(&set, context_);
  // UNSIGNED0 comes first and is refused, yet the two after it are still fetched; its code is kept
  // as the result.
  EXPECT_EQ(upd_download_all(&set), XFER_SIGNATURE_NOT_ACCEPTED);
  for (int i = 0; i < lists.update.Count(); ++i) {
    const _COMPONENT_INFO &r = lists.update[i];
    SCOPED_TRACE(r.name);
    struct stat st;
    EXPECT_EQ(stat(r.file.c_str(), &st) == 0, rows[i].arrives);
    // The flag has to agree with the file, as the cleanup below goes by it.
    EXPECT_EQ((r.flags & COMPONENT_FETCHED_IN_RUN) != 0, rows[i].arrives);
  }
  // A run that installed keeps what it installed, and nothing else.
  const std::string signed_file = lists.update[1].file, mirrored = lists.update[2].file;
  // SIGNED0 is kept for its COMPONENT_TO_INSTALL and retains its fetched mark, which is why the
  // second call can still remove it.
  upd_forget_run_downloads(context_, false);
  struct stat st;
  EXPECT_EQ(stat(signed_file.c_str(), &st), 0);
  EXPECT_NE(stat(mirrored.c_str(), &st), 0);
  // A run that failed keeps none.
  upd_forget_run_downloads(context_, true);
  EXPECT_NE(stat(signed_file.c_str(), &st), 0);
}

TEST_F(UpdateDownload, RoomIsTheBoundAndTheReserveFree) {
  const char *dir = context_->update_dir;
  // Even for 0 bytes the reserve must be free, so this needs 16 MiB available where the tests keep
  // their directories.
  EXPECT_TRUE(upd_room_for(dir, 0));
  EXPECT_FALSE(upd_room_for(dir, u64{1} << 62));
  // The free space of a missing folder cannot be told, and that counts as no room.
  EXPECT_FALSE(upd_room_for(dir_.file("no such folder").c_str(), 0));
}

}  // namespace
