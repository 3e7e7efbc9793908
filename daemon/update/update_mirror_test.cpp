// Update runs that also fill a mirror directory, served by a second
// loopback nginx: what the mirror holds and lists, that it is a working
// update source, what a later run changes in it, what it leaves out, and
// the program components that wait there for agreement.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "daemon/update/update_run_testutil.h"
#include "update/client/mirror.h"
#include "update/client/package_testutil.h"

namespace {

using namespace run_test;

// This differs from the DEADBEEF value expected from the mirror's host, so a test can tell which
// of the two sources supplied the mirror's hash.
constexpr char kServedHash[] = "00112233445566778899AABBCCDDEEFF00112233";

// The entries of a mirror section in the order they may appear.
const std::vector<std::string> kEntryOrder = {
    "platform", "versionid", "language",     "type", "version", "buildMS", "buildLS",
    "MaxVersionForPCU", "group", "date", "display_name", "file", "setup", "buildregname",
    "agreed", "build", "level", "base", "size", "category"};

// The position in the table only moves forward, so entries may be left out but not swapped,
// repeated or unknown. For platform, type, file it goes to 1, 4 and 12 and the section passes. For
// type, platform it goes to 4, the search for platform then runs to the end at 20, and the section
// fails.
bool in_table_order(const Section &s) {
  size_t at = 0;
  for (const auto &entry : s.entries) {
    while (at < kEntryOrder.size() && kEntryOrder[at] != entry.first) ++at;
    if (at == kEntryOrder.size()) return false;
    // Stepping past the match is what makes a second entry of the same name fail.
    ++at;
  }
  return true;
}

// Adds mirror settings to the options of RunTest. The second server's root is the mirror directory
// itself, so whatever a run writes there is served at once and can be used as an update source.
class UpdateMirror : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    // A skip in the base only returns from the base's own SetUp, so without this check the rest
    // would go on with a fixture that was not set up.
    if (IsSkipped()) return;
    fs::create_directories(root_->file("mirror_server"));
    mirror_server_ = std::make_unique<update_test::Server>(root_->file("mirror_server"));
    ASSERT_TRUE(mirror_server_->ready());
    // The trailing slash belongs to the value: the helpers and tests append bare file names to it.
    mirror_dir_ = mirror_server_->root() + "/";
    mirror_ = std::make_unique<MirrorSettings>();
    *mirror_ = MirrorSettings{};
    mirror_->enabled = 1;
    mirror_->callback = MirrorHost::Callback;
    // The settings and options hold plain pointers to mirror_host_ and mirror_, so both are
    // members that stay in place for every run of a test.
    mirror_->host_data = &mirror_host_;
    snprintf(mirror_->directory, sizeof mirror_->directory, "%s", mirror_dir_.c_str());
    options_->mirror = mirror_.get();
  }
  // Parsed from disk on each call, so it shows the state after the latest run. Keep a copy when
  // two states are to be compared.
  std::vector<Section> MirrorVer() const { return parse_ver(read_text(mirror_dir_ + "update.ver")); }
  // The mirror's packages by the served package each equals.
  std::map<std::string, std::string> MirrorPackages() const {
    // Mirror names are generated, so packages are matched by their whole content: this map goes
    // from bytes to served name. It reads only the test tree, so a package made by OwnPackage
    // comes out as "?".
    std::map<std::string, std::string> served;
    for (const auto &entry : fs::directory_iterator(tree("/server")))
      if (entry.path().extension() == ".zup")
        served[read_text(entry.path())] = entry.path().filename();
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::directory_iterator(mirror_dir_))
      if (entry.path().extension() == ".zup") {
        const auto found = served.find(read_text(entry.path()));
        out[entry.path().filename()] = found == served.end() ? "?" : found->second;
      }
    return out;
  }
  int PackageGets() const {
    // Sums over the package names of the tree alone. Requests for update.ver and for packages made
    // by OwnPackage are not counted.
    int total = 0;
    for (const auto &entry : fs::directory_iterator(tree("/server")))
      if (entry.path().extension() == ".zup") total += server_->gets(entry.path().filename());
    return total;
  }
  // A signed package of our own in the served directory -> its section.
  Section OwnPackage(const std::string &file, const std::vector<std::pair<std::string, std::string>> &fields) {
    // The same fields go into the package and into its catalogue section, so the two agree. The
    // first field's value becomes the section name, which is why callers put "name" first:
    // {"name", "PCUX"} gives [PCUX]. The list must not be empty.
    std::vector<std::string> args;
    Section section{fields.front().second, {}};
    for (const auto &f : fields) {
      args.insert(args.end(), {"--set", f.first + "=" + f.second});
      section.entries.push_back(f);
    }
    const std::string path = server_->root() + "/" + file;
    EXPECT_TRUE(update_test::make_package(path, "payload of " + file, update_test::Signing::kUpdate, args));
    section.entries.emplace_back("file", file);
    // The size can only be read once the package has been written, so the section gets it last.
    section.entries.emplace_back("size", std::to_string(fs::file_size(path)));
    return section;
  }

  std::unique_ptr<update_test::Server> mirror_server_;
  std::string mirror_dir_;
  std::unique_ptr<MirrorSettings> mirror_;
  MirrorHost mirror_host_;
};

// Follows one mirror through three stages: the directory is compared with the served packages,
// then update.ver with the directory and the tree's catalogue, and finally a second client updates
// from the mirror.
TEST_F(UpdateMirror, ARunFillsAMirrorThatServesAFreshClient) {
  std::vector<Section> served = TreeVer();
  served.push_back({"UP_HASH", {{"hash", kServedHash}}});
  Serve(served);
  int flags = 0;
  ASSERT_EQ(upd_engine_run(Context(), options_.get(), &flags), 0);
  // Only the lowest bit is checked here: this run has to install as well, because its modules are
  // the reference for the fresh client below.
  EXPECT_EQ(flags & 1, 1);

  // Every served package once, under a fresh name, byte for byte.
  const std::map<std::string, std::string> packages = MirrorPackages();
  std::set<std::string> origins;
  // The mirror does not reuse the served names: it writes "qor", four upper-case hex digits and
  // the extension.
  const std::regex fresh("qor[0-9A-F]{4}\\.zup");
  for (const auto &[name, origin] : packages) {
    EXPECT_TRUE(std::regex_match(name, fresh)) << name;
    EXPECT_EQ(Mode(mirror_dir_ + name), 0644u) << name;
    EXPECT_NE(origin, "?") << name << " is none of the served packages";
    origins.insert(origin);
  }
  // Two mirror files with the same content share one origin and collapse in the set, so equal
  // sizes mean that no package was stored twice.
  EXPECT_EQ(origins.size(), packages.size()) << "a package twice";
  // The wanted set comes from the catalogue and not from the served directory, so a package file
  // that no section names is not expected in the mirror.
  std::set<std::string> expected;
  for (const Section &s : TreeVer())
    if (!s.Get("file").empty()) expected.insert(s.Get("file"));
  EXPECT_EQ(origins, expected);

  // update.ver lists exactly those, in the table's order, chains by level.
  const std::vector<Section> ver = MirrorVer();
  EXPECT_EQ(Mode(mirror_dir_ + "update.ver"), 0644u);
  const std::vector<Section> tree_ver = TreeVer();
  std::set<std::string> listed;
  // Starting at -1 makes the first ENGINE64 section need level 0, and each later one exactly one
  // more than the one before. A gap or a swapped pair in the listed chain fails.
  int last_engine_level = -1;
  for (const Section &s : ver) {
    // These two sections describe no package and have no counterpart to compare with, so they are
    // checked on their own after the loop.
    if (s.name == "UP_HASH" || s.name == "PCUVER") continue;
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(in_table_order(s));
    EXPECT_EQ(s.Get("category"), "engine");
    const auto origin = find_section(tree_ver, s.name);
    // This has to be an ASSERT because origin is dereferenced in the lines that follow.
    ASSERT_TRUE(origin);
    // The name in "file" is the mirror's own, so it is translated back to the served name first. A
    // listed file that is not in the directory makes at() throw, which also fails the test.
    EXPECT_EQ(packages.at(s.Get("file")), origin->Get("file"));
    for (const char *key : {"type", "version", "build", "level", "base", "group", "buildregname"})
      EXPECT_EQ(s.Get(key), origin->Get(key)) << key;
    EXPECT_EQ(s.Get("platform"), "x64");
    EXPECT_EQ(s.Get("size"), std::to_string(fs::file_size(mirror_dir_ + s.Get("file"))));
    listed.insert(s.Get("file"));
    if (s.name.rfind("ENGINE64", 0) == 0) {
      EXPECT_EQ(std::stoi(s.Get("level")), last_engine_level + 1);
      last_engine_level = std::stoi(s.Get("level"));
    }
  }
  // Each listed name was found among the packages above, so equal counts mean that no package lies
  // in the mirror unlisted.
  EXPECT_EQ(listed.size(), packages.size());
  ASSERT_TRUE(find_section(ver, "UP_HASH"));
  EXPECT_EQ(find_section(ver, "UP_HASH")->Get("hash"), kServedHash);
  EXPECT_EQ(ver.back().name, "UP_HASH");
  ASSERT_TRUE(find_section(ver, "PCUVER"));
  EXPECT_EQ(find_section(ver, "PCUVER")->Get("file"), "update.ver");
  // The host may hear nothing or a single MIRROR_EMPTY; any other code would be a failure reported
  // during a run that succeeded.
  EXPECT_TRUE(mirror_host_.codes.empty() || mirror_host_.codes == std::vector<u32>{MIRROR_EMPTY});

  // A fresh client updates from the mirror alone.
  const std::string modules = root_->file("fresh_modules") + "/";
  fs::create_directories(modules);
  // The fresh client starts with the loader image alone, so every other module it ends up with
  // must have come through the mirror.
  fs::copy_file(tree("/modules/zm000_64.dat"), modules + "zm000_64.dat");
  UpdateOptions fresh_options = *options_;
  // The options are a copy that still points at the mirror settings. Without clearing the pointer
  // this run would fill the mirror it is reading from.
  fresh_options.mirror = nullptr;
  snprintf(fresh_options.server, sizeof fresh_options.server, "%s", mirror_server_->url("").c_str());
  snprintf(fresh_options.data_dir, sizeof fresh_options.data_dir, "%s", root_->file("fresh_data").c_str());
  fs::create_directories(fresh_options.data_dir);
  EXPECT_EQ(upd_engine_run(Context(fresh_options.data_dir, modules), &fresh_options, &flags), 0);
  // The first run updated modules_ from the original server. Equal names here and equal bytes
  // below show that both sources lead to the same installation.
  EXPECT_EQ(Files(modules), Files(modules_));
  for (const std::string &name : Files(modules_))
    EXPECT_TRUE(read_text(modules + name) == read_text(modules_ + name)) << name;
}

TEST_F(UpdateMirror, LaterRunsFetchOnlyWhatChangedAndDropWhatWasReplaced) {
  options_->option_bits = 0x68;  // this machine keeps its modules; the mirror works alone
  Serve(TreeVer());
  // A run that finds nothing to install returns 20483 too, so the result says little about the
  // mirror; its directory has to be examined.
  ASSERT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 20483);
  const std::map<std::string, std::string> first = MirrorPackages();
  ASSERT_EQ(first.size(), 16u);

  // Nothing new: nothing fetched, nothing changed.
  const int gets = PackageGets();
  EXPECT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 20483);
  EXPECT_EQ(PackageGets(), gets);
  // Both the names and the origins must match. A package stored again under a new name would show
  // up here even if its content were the same.
  EXPECT_EQ(MirrorPackages(), first);

  // A newer full archives package; a duplicate and a preliminary entry
  // written into the mirror's update.ver by hand.
  std::string old_archives;
  // The package's name in the mirror is generated, so it is looked up by origin, to check later
  // that this very file is gone.
  for (const auto &[name, origin] : first)
    if (origin == "archives640.zup") old_archives = name;
  std::vector<Section> served = TreeVer();
  // The section is replaced as a whole by one for a package of build 61. Level 0 and base 0 are
  // kept in it, so it stands alone and needs no earlier package.
  for (Section &s : served)
    if (s.name == "ARCHIVES640")
      s = OwnPackage("archives640b.zup", {{"name", "ARCHIVES640"}, {"category", "module"},
                                          {"type", "archives64"}, {"version", "1.0.0.61"},
                                          {"build", "61"}, {"level", "0"}, {"base", "0"},
                                          {"platform", "x64"}, {"filename", "zm002_64.dat"},
                                          {"group", "veltra"}});
  served.push_back({"COMPATLIST", {{"file", "compat.txt"}}});
  write_text(server_->root() + "/compat.txt", "3 1 0 4294967295\n");
  ServeVer(server_->root() + "/update.ver", served);
  // Shows that the compatibility list is absent before the next run, so finding it afterwards
  // proves that the run brought it.
  EXPECT_FALSE(find_section(MirrorVer(), "COMPATLIST"));
  EXPECT_FALSE(fs::exists(mirror_dir_ + "mod_compat.mod"));
  std::vector<Section> by_hand = MirrorVer();
  // Plain text is enough for both files, as this test checks only whether they stay or go and
  // which section names them.
  write_text(mirror_dir_ + "qorFFFF.zup", "older engine");
  write_text(mirror_dir_ + "qorEEEE.zup", "preliminary");
  // Shares the name ENGINE640 with a section already present under another heading. The run has to
  // settle on one of them and remove the loser's section together with its file.
  by_hand.push_back({"ENGINE640_OLD", {{"name", "ENGINE640"}, {"category", "engine"}, {"type", "engine64"},
                                        {"build", "99"}, {"level", "0"}, {"file", "qorFFFF.zup"}}});
  // This one is expected to survive under the heading without its prefix, as [EXTRA64], still
  // naming the same file.
  by_hand.push_back({"PRELIMINARY_EXTRA64", {{"category", "engine"}, {"type", "extra64"},
                                              {"build", "5"}, {"file", "qorEEEE.zup"},
                                              {"display_name", "Extra"}}});
  write_text(mirror_dir_ + "update.ver", format_ver(by_hand));

  EXPECT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 20483);
  const std::vector<Section> ver = MirrorVer();
  const auto archives = find_section(ver, "ARCHIVES640");
  ASSERT_TRUE(archives);
  EXPECT_EQ(archives->Get("build"), "61");
  // Comparing bytes rules out a section that was updated to build 61 while its file still held the
  // earlier package.
  EXPECT_EQ(read_text(mirror_dir_ + archives->Get("file")), read_text(server_->root() + "/archives640b.zup"));
  EXPECT_FALSE(fs::exists(mirror_dir_ + old_archives)) << "the replaced package stays";
  EXPECT_FALSE(fs::exists(mirror_dir_ + "qorFFFF.zup")) << "the lower duplicate stays";
  EXPECT_FALSE(find_section(ver, "ENGINE640_OLD"));
  EXPECT_FALSE(find_section(ver, "PRELIMINARY_EXTRA64"));
  ASSERT_TRUE(find_section(ver, "EXTRA64"));
  EXPECT_EQ(find_section(ver, "EXTRA64")->Get("file"), "qorEEEE.zup");
  // Guards against deleting too much: whatever was replaced, each file that the new update.ver
  // names must still be there.
  for (const Section &s : ver) {
    if (!s.Get("file").empty()) {
      EXPECT_TRUE(fs::exists(mirror_dir_ + s.Get("file"))) << s.name;
    }
  }
  EXPECT_FALSE(fs::exists(mirror_dir_ + "update.ver.new"));
  // The compatibility list goes along so that the mirror's clients find it.
  ASSERT_TRUE(find_section(ver, "COMPATLIST"));
  // The whole entry list is compared: the section names the mirror's own copy, mod_compat.mod, and
  // not the served compat.txt, and it carries nothing else.
  EXPECT_EQ(find_section(ver, "COMPATLIST")->entries,
            (std::vector<std::pair<std::string, std::string>>{{"file", "mod_compat.mod"}}));
  EXPECT_EQ(read_text(mirror_dir_ + "mod_compat.mod"), "3 1 0 4294967295\n");
  EXPECT_EQ(Mode(mirror_dir_ + "mod_compat.mod"), 0644u);
}

// The hash section: copied from the catalogue of an explicit server,
// else asked of the mirror's host; without a value there is none.
TEST_F(UpdateMirror, TheHashSectionComesFromTheCatalogueOrTheHost) {
  options_->option_bits = 0x68;
  std::vector<Section> served = TreeVer();
  served.push_back({"UP_HASH", {{"hash", kServedHash}}});
  Serve(served);
  struct Row {
    const char *name;
    // Puts AUTOSELECT in server and the loopback address in failsafe_server, so the run reaches
    // the same catalogue without naming it explicitly.
    bool autoselect;
    bool refuse;
    const char *hash;  // none: no section
  };
  // The catalogue carries [UP_HASH] in every round. The second row therefore shows that its value
  // is not used under autoselect, and the third that it is no fallback when the host refuses.
  const Row rows[] = {
      {"explicit server", false, false, kServedHash},
      {"autoselect", true, false, "DEADBEEF0102030405060708090A0B0C0D0E0F10"},
      {"autoselect refused", true, true, nullptr},
  };
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    UpdateOptions options = *options_;
    if (row.autoselect) {
      // The address has to be copied before the next line overwrites it; after that only
      // failsafe_server names the loopback server.
      snprintf(options.failsafe_server, sizeof options.failsafe_server, "%s", options.server);
      snprintf(options.server, sizeof options.server, "AUTOSELECT");
    }
    mirror_host_.refuse_hash = row.refuse;
    // Starting from an empty mirror keeps a hash section of the round before from being mistaken
    // for this round's. The data directory below is new for each round as well.
    fs::remove_all(mirror_dir_);
    fs::create_directories(mirror_dir_);
    ASSERT_EQ(upd_engine_run(Context(root_->file("h" + std::to_string(round++)), modules_),
                             &options, nullptr),
              20483);
    const auto hash = find_section(MirrorVer(), "UP_HASH");
    EXPECT_EQ(hash.has_value(), row.hash != nullptr);
    // EXPECT_EQ does not stop the test, so an unexpected or absent section must not be
    // dereferenced here.
    if (hash && row.hash) {
      EXPECT_EQ(hash->Get("hash"), row.hash);
    }
    // A refused hash costs only its own section; the packages are published all the same.
    EXPECT_TRUE(find_section(MirrorVer(), "ENGINE640"));
  }
}

// Packages the mirror could not fetch: without a core module it publishes
// nothing; another is reported and left out.
TEST_F(UpdateMirror, AFailedFetchOfACoreModuleAbandonsTheMirrorStep) {
  options_->option_bits = 0x68;
  struct Row {
    const char *section;
    int result;
    bool published;
  };
  // ENGINE643 stands for the core modules, whose loss ends the run with 13317. ADVHEUR640 stands
  // for the others, whose loss leaves the result as it was.
  const Row rows[] = {{"ENGINE643", 13317, false}, {"ADVHEUR640", 20483, true}};
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.section);
    const std::string dir = "f" + std::to_string(round++);
    std::vector<Section> served = TreeVer();
    // Only the catalogue is changed: the section names a file that is not served, while the other
    // packages stay available.
    for (Section &s : served)
      if (s.name == row.section) s.Set("file", "missing.zup");
    Serve(served, dir);
    fs::remove_all(mirror_dir_);
    fs::create_directories(mirror_dir_);
    mirror_host_.codes.clear();
    UpdateOptions options = *options_;
    snprintf(options.server, sizeof options.server, "%s", server_->url(dir + "/").c_str());
    EXPECT_EQ(upd_engine_run(Context(root_->file("d" + dir), modules_), &options, nullptr),
              row.result);
    const bool core = row.result == 13317;
    // The host hears 13317 once when the mirror step is abandoned, and not at all when only a
    // package is left out.
    EXPECT_EQ(std::count(mirror_host_.codes.begin(), mirror_host_.codes.end(), 13317u), core ? 1 : 0);
    EXPECT_EQ(fs::exists(mirror_dir_ + "update.ver"), row.published);
    if (row.published) {
      EXPECT_FALSE(find_section(MirrorVer(), row.section));
      EXPECT_TRUE(find_section(MirrorVer(), "ENGINE649"));
      // MIRROR_EMPTY may or may not be among the codes, so it is taken out of the count: with
      // MIRROR_EMPTY and one failure, 2 - 1 = 1. The failure's own code is left open.
      EXPECT_EQ(mirror_host_.codes.size() -
                    std::count(mirror_host_.codes.begin(), mirror_host_.codes.end(), MIRROR_EMPTY),
                1u)
          << "one report of the failed download";
    }
  }
}

// One component goes through every stage on the same data directory and mirror: waiting, listed by
// the two query calls, agreed to, published, and then replaced or held back according to the
// agreement that a newer version asks for.
TEST_F(UpdateMirror, ProgramComponentsWaitForAgreementAcrossRuns) {
  options_->option_bits = 0x68;
  // Selects the component by the name that its section carries.
  snprintf(mirror_->pcu_names, sizeof mirror_->pcu_names, "PCUX");
  // The three versions differ only in file, version and EULAMinVer, so a different outcome further
  // down can only come from these.
  auto component = [this](const std::string &file, const std::string &version,
                          const std::string &eula) {
    return OwnPackage(file, {{"name", "PCUX"}, {"category", "component"}, {"version", version},
                             {"platform", "WINNT64"}, {"display_name", "Product X"},
                             {"EULAMinVer", eula}});
  };
  std::vector<Section> served = TreeVer();
  served.push_back(component("pcux5.zup", "1.0.0.5", "1.0.0.0"));
  Serve(served);
  const std::string waiting = data_ + "/updfiles/tempMirrorPCU/";

  // Not yet in the mirror: it waits.
  ASSERT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 20483);
  EXPECT_FALSE(find_section(MirrorVer(), "PCUX"));
  // Waiting is seen by the host in two ways, a notice of the agreement kind and the code 13316,
  // once each.
  EXPECT_EQ(std::count(mirror_host_.kinds.begin(), mirror_host_.kinds.end(), MIRROR_KIND_AGREEMENT), 1);
  EXPECT_EQ(std::count(mirror_host_.codes.begin(), mirror_host_.codes.end(), 13316u), 1);

  u64 size = 0;
  // Without a place for the size the call fails with 8961. With one but no buffer it returns 8962
  // and the size needed: 10, the nine characters of "Product X" and their terminator.
  EXPECT_EQ(upd_mirror_pcu_names(data_.c_str(), nullptr, nullptr), 8961);
  EXPECT_EQ(upd_mirror_pcu_names(data_.c_str(), nullptr, &size), 8962);
  EXPECT_EQ(size, 10u);
  char names[16] = {};
  size = sizeof names;
  EXPECT_EQ(upd_mirror_pcu_names(data_.c_str(), names, &size), 0);
  // The explicit length 10 brings the terminating zero into the comparison; a plain string
  // comparison would stop before it.
  EXPECT_EQ(std::string(names, 10), std::string("Product X\0", 10));

  size = 0;
  // Unlike the names call, this one answers a size query with 0. The size is a 12-byte header plus
  // one entry of 4232 bytes, 4244 in all.
  EXPECT_EQ(upd_mirror_pcu_list(data_.c_str(), nullptr, &size), 0);
  EXPECT_EQ(size, 12u + 4232u);
  std::vector<char> record(size);
  // One byte too few, 4243, gives result 2, and the size needed is written back over it.
  u64 small = size - 1;
  EXPECT_EQ(upd_mirror_pcu_list(data_.c_str(), record.data(), &small), 2);
  EXPECT_EQ(small, size);
  EXPECT_EQ(upd_mirror_pcu_list(nullptr, record.data(), &size), 4865);
  ASSERT_EQ(upd_mirror_pcu_list(data_.c_str(), record.data(), &size), 0);
  // Both pointers look into record, with the entry right behind the 12-byte header. They stay
  // valid as long as record is not resized, so the later call that fills it again shows through
  // them.
  auto *header = reinterpret_cast<MirrorPcuListHeader *>(record.data());
  auto *entry = reinterpret_cast<MirrorPcuEntry *>(record.data() + 12);
  EXPECT_EQ(header->count, 1u);
  EXPECT_STREQ(entry->display_name, "Product X");
  EXPECT_EQ(entry->agreed, 0);
  // Agreement is recorded by passing the path of the .inf that goes with the waiting file, not the
  // path of the package.
  const std::string marker = std::string(entry->file) + ".inf";

  // The user agrees; the next run publishes it.
  EXPECT_EQ(upd_record_agreement(""), 4865);
  // An empty path and a file without any key are told apart: 4865 for the first, 4119 for the
  // second.
  write_text(root_->file("garbage.inf"), "no equals sign");
  EXPECT_EQ(upd_record_agreement(root_->file("garbage.inf").c_str()), 4119);
  EXPECT_EQ(upd_record_agreement(marker.c_str()), 0);
  ASSERT_EQ(upd_mirror_pcu_list(data_.c_str(), record.data(), &size), 0);
  EXPECT_EQ(entry->agreed, 1);
  // Clearing the codes makes the count of 13316 further down speak for the next run alone.
  mirror_host_.codes.clear();
  ASSERT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 20483);
  const auto pcux = find_section(MirrorVer(), "PCUX");
  ASSERT_TRUE(pcux);
  EXPECT_TRUE(in_table_order(*pcux));
  EXPECT_EQ(pcux->Get("version"), "1.0.0.5");
  EXPECT_EQ(pcux->Get("agreed"), "1");
  EXPECT_EQ(pcux->Get("category"), "component");
  EXPECT_EQ(pcux->Get("platform"), "WINNT64");
  // Publishing empties the waiting directory, which is also the starting point for the counts in
  // the rows below.
  EXPECT_EQ(Files(waiting).size(), 0u);
  EXPECT_EQ(std::count(mirror_host_.codes.begin(), mirror_host_.codes.end(), 13316u), 0);

  // A newer version whose agreement the mirror's one covers goes straight
  // in; one that asks for a new agreement waits.
  struct Row {
    // The listed value is the version that the mirror should show after the run, which is not
    // always the version served.
    const char *file, *version, *eula, *listed;
    size_t waiting;
  };
  const Row rows[] = {{"pcux6.zup", "1.0.0.6", "1.0.0.5", "1.0.0.6", 0},
                      {"pcux7.zup", "1.0.0.7", "2.0.0.0", "1.0.0.6", 2}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.version);
    std::vector<Section> next = TreeVer();
    next.push_back(component(row.file, row.version, row.eula));
    ServeVer(server_->root() + "/update.ver", next);
    ASSERT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 20483);
    EXPECT_EQ(find_section(MirrorVer(), "PCUX")->Get("version"), row.listed);
    EXPECT_EQ(Files(waiting).size(), row.waiting);
  }
  size_t components = 0;
  for (const auto &[name, origin] : MirrorPackages()) components += origin == "?";
  EXPECT_EQ(components, 1u) << "the replaced component stays in the mirror";
}

}  // namespace
