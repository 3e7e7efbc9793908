// The package selection of a run as one table of scenarios: an upd.ver, the
// packages lying in the update directory, the module files (described by
// an engine reading small key=value files) and the host's answers, with
// every list and the installed list that result.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/module_engine.h"
#include "update/client/package_manager.h"
#include "update/client/package_testutil.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"

namespace {

namespace fs = std::filesystem;
using update_test::make_package;
using update_test::read_text;
using update_test::Signing;
using update_test::TempDir;
using update_test::write_text;

// Module files: "type", "version", "build" and "64" lines.
std::map<std::string, std::string> fields(const std::string &path) {
  // Splits each line at its first equals sign; a line without one is ignored and a repeated key
  // keeps its last value.
  std::map<std::string, std::string> out;
  std::string text = read_text(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// Files the engine has open, by handle. TearDown expects this to be empty, which is how a handle
// that the selection fails to close shows up.
std::map<u64, std::string> open_files;
// Only its address is used, as a non-null engine pointer; the callbacks below ignore the argument.
int engine_token;

// Stands in for the module engine: it reads the text files that the scenarios write. The entries
// are positional, so their order has to follow UpdateEngineOps; the three at the end are left
// null.
const UpdateEngineOps kTextEngine = {
    [](const char *dir, const char *) -> UpdateEngine * {
      return fs::is_directory(dir) ? reinterpret_cast<UpdateEngine *>(&engine_token) : nullptr;
    },
    [](UpdateEngine *) {},
    [](UpdateEngine *, const char *path, u64 *handle) {
      // A file without a build line is refused with a non-zero code and gets no handle, so it does
      // not have to be closed.
      if (!fields(path).count("build")) return 2;
      *handle = open_files.size() + 1;
      open_files[*handle] = path;
      return 0;
    },
    [](UpdateEngine *, u64 handle) { open_files.erase(handle); },
    [](UpdateEngine *, u64 handle, char *type, size_t size, int *is64) {
      auto f = fields(open_files.at(handle));
      snprintf(type, size, "%s", f["type"].c_str());
      *is64 = f["64"] == "1";
      return 0;
    },
    [](UpdateEngine *, u64 handle, char *version, size_t size, u64 *build) {
      auto f = fields(open_files.at(handle));
      snprintf(version, size, "%s", f["version"].c_str());
      *build = strtoull(f["build"].c_str(), nullptr, 10);
      return 0;
    },
    nullptr,
    nullptr,
    nullptr,
};

// The host's side of a scenario.
struct Host {
  std::string groups = "veltra";
  long policy = 0;
  // 0 declines the offered program version, so scenarios that want it installed set 1.
  long version_answer = 0;
  bool cancel_on_groups = false;
  UpdateContext *context = nullptr;
  std::vector<int> kinds;
};

long host_callback(int kind, void *data, void *host_data) {
  Host *host = static_cast<Host *>(host_data);
  // Recorded before the switch, so kinds that fall to the default, such as the notice Run counts,
  // are kept too.
  host->kinds.push_back(kind);
  switch (kind) {
    case UPDATE_KIND_GROUPS:
      snprintf(static_cast<UpdateGroups *>(data)->names, 512, "%s", host->groups.c_str());
      // Cancels from inside the groups question, so BuildInstalled and the local scan still run
      // and the first check in Select then ends the selection.
      if (host->cancel_on_groups) upd_engine_cancel(host->context);
      return 0;
    case UPDATE_KIND_PCU_POLICY:
      return host->policy;
    case UPDATE_KIND_VERSION_QUESTION:
      return host->version_answer;
    default:
      return 0;
  }
}

// A package in the update directory (or a subdirectory): its relative path
// and header lines.
struct LocalPackage {
  std::string path;
  std::vector<std::string> header;
  // A package signed this way passes the installer's check; kNone makes keep_verified refuse and
  // delete it.
  Signing signing = Signing::kUpdate;
};

// "NAME=flags" per record with the flags that selection sets, lists apart.
std::string describe(const ComponentLists &lists) {
  // Limits the output to bits 8 to 14. In the expected strings 100 is download, 200 present, 800
  // to install and 4000 a module file, so 900 reads as fetch and install and a00 as install from
  // disk. Lower bits, such as the redirect flag 0x2, do not show.
  const u32 mask = 0x7F00;
  std::string out;
  const std::pair<const char *, const CListBase *> named[] = {
      {"update", &lists.update},       {"continuous", &lists.continuous},
      {"preliminary", &lists.preliminary}, {"reverse", &lists.reverse},
      {"local", &lists.local}};
  for (const auto &[name, list] : named) {
    if (list->Count() == 0) continue;
    out += std::string(out.empty() ? "" : " | ") + name + ":";
    for (int i = 0; i < list->Count(); ++i) {
      char item[128];
      // The name shows where a record came from: one looked up from type and level reads
      // engine640, one taken from a local package has the spelling of its header, such as
      // ENGINE640.
      snprintf(item, sizeof item, " %s=%x", (*list)[i].name, (*list)[i].flags & mask);
      out += item;
    }
  }
  return out;
}

// Writes name:version:flags:kind, so engine64:90:2:1 is a module at build 90 with nothing to do,
// and a last field of 2 is the program.
std::string describe(const CInstalledList &installed) {
  std::string out;
  for (int i = 0; i < installed.Count(); ++i) {
    char item[160];
    snprintf(item, sizeof item, "%s%s:%llu:%x:%d", i ? " " : "", installed[i].name,
             static_cast<unsigned long long>(installed[i].version), installed[i].flags,
             installed[i].kind);
    out += item;
  }
  return out;
}

// The product's entry: its name and the build of version 1.0.0.5.
const std::string own64 = "morv_UNIX64_1033:281474976710661";
const std::string own32 = "morv_UNIX_1033:281474976710661";

// Build 90 lies below the default chain's first build of 100, so a scenario with this module needs
// the update, and the one that starts its chain at 90 does not.
constexpr char kEngineModule[] = "type=engine\nversion=5.0.0.90\nbuild=90\n64=1\n";

// The size of 100 equals the size in the local package headers; a difference would make
// MergeWithLocal leave the type to the download. extra goes last, so its keys still belong to this
// section unless it opens another.
std::string section(const std::string &name, const std::string &type, int level, u64 build,
                    i64 base, const std::string &extra = "") {
  return "[" + name + "]\ncategory=module\ntype=" + type + "\nplatform=x64\ngroup=veltra\nlevel=" +
         std::to_string(level) + "\nbuild=" + std::to_string(build) + "\nbase=" +
         std::to_string(base) + "\nfile=" + name + ".zup\nsize=100\n" + extra;
}

// Each level is 10 builds higher and based on the level below: engine_chain(2) gives build 100 on
// base 0 and 110 on base 100. With one level, first is also the build the chain ends at.
std::string engine_chain(int levels, u64 first = 100) {
  std::string text;
  for (int level = 0; level < levels; ++level)
    text += section("ENGINE64" + std::to_string(level), "engine64", level, first + 10 * level,
                    level ? static_cast<i64>(first + 10 * (level - 1)) : 0);
  return text;
}

const char kProgram[] =
    "[morv_UNIX64_1033]\ncategory=component\nplatform=WINNT64\ngroup=veltra\nversion=1.0.0.9\n"
    "file=pcu.zup\nsize=50\n";

// One row: what the machine and the catalogue look like, then what GetLists must return. lists,
// installed and result_flags are compared only when result is 0.
struct Scenario {
  const char *what = "";
  std::string ver;
  std::map<std::string, std::string> modules;
  std::vector<LocalPackage> packages;
  std::map<std::string, std::string> files;  // other files of the update directory
  Host host;
  int context_flags = 1;
  u32 option_bits = 0;
  int result = 0;
  std::string lists;
  std::string installed;
  u32 result_flags = 0;
  bool pcu_notice = false;  // the program-component notice (kind 36) was sent
};

class UpdateSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    upd_set_engine_ops(&kTextEngine);
    open_files.clear();
  }
  void TearDown() override {
    upd_set_engine_ops(nullptr);
    EXPECT_TRUE(open_files.empty());
  }

  // Builds the whole setting in a fresh temporary directory, runs GetLists once and checks the
  // lists, the surviving package files and the notice. The row is changed on the way, as its host
  // gets the context.
  void Run(Scenario &row) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    const std::string data = dir.file("data"), modules = dir.file("modules");
    fs::create_directories(data);
    fs::create_directories(modules);
    for (const auto &[name, text] : row.modules) write_text(modules + "/" + name, text);
    UpdateContext *context =
        upd_engine_create(data.c_str(), modules.c_str(), "1.0.0.5", "morv", row.context_flags);
    ASSERT_NE(context, nullptr);
    std::unique_ptr<UpdateContext, void (*)(UpdateContext *)> hold(context, upd_engine_destroy);
    // The fixed clock keeps the rollout gates from giving answers that depend on when the test
    // runs.
    upd_context_set_seams(context, 7, [] { return i64{1700000000}; });
    context->last_attempt_time = -1;
    fs::create_directories(context->update_dir);
    for (const LocalPackage &p : row.packages) {
      // Rows with signed packages cannot run where signing is unavailable; they are reported as
      // skipped and return before the selection, without failing the test.
      if (p.signing != Signing::kNone && !update_test::unsigned_reason().empty()) {
        std::cout << "[ SKIPPED  ] " << row.what << ": " << update_test::unsigned_reason()
                  << "\n";
        return;
      }
      const std::string path = std::string(context->update_dir) + p.path;
      fs::create_directories(fs::path(path).parent_path());
      std::vector<std::string> extra;
      for (const std::string &line : p.header) extra.insert(extra.end(), {"--set", line});
      ASSERT_TRUE(make_package(path, "payload of " + p.path, p.signing, extra));
    }
    for (const auto &[name, text] : row.files) {
      const std::string path = std::string(context->update_dir) + name;
      fs::create_directories(fs::path(path).parent_path());
      write_text(path, text);
    }
    write_text(context->current_ver, row.ver);
    IniFileCacheRemove(context->current_ver);
    // The trailing slash is required, since the selection appends file names directly.
    snprintf(context->server_base, sizeof context->server_base, "http://127.0.0.1:9/v1/");
    UpdateOptions options{};
    options.size = sizeof options;
    options.option_bits = row.option_bits;
    snprintf(options.service_id, sizeof options.service_id, "morv");
    options.language = 1033;
    options.callback = host_callback;
    row.host.context = context;
    options.host_data = &row.host;
    context->options = &options;

    // With the flag at 0 the mirror branches stay off in all these scenarios.
    int mirror = 0;
    EXPECT_EQ(context->packages.GetLists(context, &mirror), row.result);
    // A cancelled run may leave half-filled lists, and a failed one empties them, so there is
    // nothing to compare.
    if (row.result == 0) {
      EXPECT_EQ(describe(context->lists), row.lists);
      EXPECT_EQ(describe(context->packages.installed), row.installed);
      EXPECT_EQ(context->packages.result_flags(), row.result_flags);
    }
    // Only packages that pass the installer's check stay to stand in for a
    // download.
    for (const LocalPackage &p : row.packages)
      EXPECT_EQ(fs::exists(std::string(context->update_dir) + p.path),
                p.signing == Signing::kUpdate)
          << p.path;
    const bool notice = std::count(row.host.kinds.begin(), row.host.kinds.end(),
                                   int{UPDATE_KIND_PCU_NOTICE}) > 0;
    EXPECT_EQ(notice, row.pcu_notice);
    IniFileCacheRemove(context->current_ver);
  }
};

TEST_F(UpdateSelection, GetLists) {
  // The program entry has flag 2 because no section offers a new program version; the engine's
  // flag of 0 says it still has work to do.
  const std::string installed_engine = "engine64:90:0:1 " + own64 + ":2:2";
  std::vector<Scenario> rows;
  {
    Scenario s;
    s.what = "levels 0 to 3 are selected and wanted";
    s.ver = engine_chain(4);
    s.modules = {{"zm001_64.dat", kEngineModule}};
    s.lists = "update: engine640=900 engine641=900 engine642=900 engine643=900";
    s.installed = installed_engine;
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a missing level ends the list";
    // Level 3 is there with base 120, but the lookup of engine642 fails first and ends the chain
    // at 110.
    s.ver = engine_chain(2) + section("ENGINE643", "engine64", 3, 130, 120);
    s.modules = {{"zm001_64.dat", kEngineModule}};
    s.lists = "update: engine640=900 engine641=900";
    s.installed = installed_engine;
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a section without type names its type without the digits";
    // The section has no type key, so BuildInstalled strips the digit from its name. A 64-bit
    // program also accepts its x86 platform.
    s.ver = "[CLEANER0]\ncategory=module\nplatform=x86\ngroup=veltra\nlevel=0\nbuild=8\n"
            "file=c.zup\n";
    s.lists = "update: CLEANER0=900";
    s.installed = "CLEANER:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "module types this product does not know are never selected";
    s.ver = engine_chain(2) + section("WIDGET640", "widget64", 0, 100, 0) +
            section("WIDGET641", "widget64", 1, 110, 100);
    s.modules = {{"zm001_64.dat", kEngineModule}};
    s.lists = "update: engine640=900 engine641=900";
    s.installed = installed_engine;
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a list past its bound fails the selection";
    s.ver = engine_chain(1);
    // The <= yields 513 sections, one more than the bound; the last append throws and GetLists
    // returns kSelectionTooLarge.
    for (int i = 0; i <= kMaxSelectedRecords; ++i)
      s.ver += section("CONTINUOUS_" + std::to_string(i), "engine64", 0, 100, 0);
    s.result = kSelectionTooLarge;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a 32-bit program ignores x64 sections";
    s.ver = engine_chain(2) +
            "[CLEANER0]\ncategory=module\ntype=cleaner\nplatform=x86\ngroup=veltra\nlevel=0\n"
            "build=8\nfile=c.zup\n";
    s.context_flags = 0;
    s.lists = "update: cleaner0=900";
    s.installed = "cleaner:0:0:1 " + own32 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a group the host lacks is not installed here";
    s.ver = engine_chain(2);
    // Neither name is veltra, so no module entry is made and all lists stay empty; only the
    // program remains.
    s.host.groups = "beta,other";
    s.installed = own64 + ":2:2";
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "an installed module at the newest build selects nothing";
    // The single level has build 90, the same as the installed module, so DecideAgainstInstalled
    // clears both flags and marks the entry with 2. The record itself stays in the list.
    s.ver = engine_chain(1, 90);
    s.modules = {{"zm001_64.dat", kEngineModule}};
    s.lists = "update: engine640=0";
    s.installed = "engine64:90:2:1 " + own64 + ":2:2";
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "modules kept as they are";
    s.ver = engine_chain(2);
    s.option_bits = 0x40;
    s.installed = "engine64:0:2:1 " + own64 + ":2:2";
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a local package of the newest chain is used instead of a download";
    s.ver = engine_chain(2);
    s.modules = {{"zm001_64.dat", kEngineModule}};
    // Both chains end at 110, so each update record takes the local package of its name: the
    // install mark stays, download gives way to present.
    s.packages = {{"qor0001.zup",
                   {"name=ENGINE640", "category=module", "type=engine64", "platform=x64",
                    "level=0", "build=100", "base=0", "size=100"}},
                  {"qor0002.zup",
                   {"name=ENGINE641", "category=module", "type=engine64", "platform=x64",
                    "level=1", "build=110", "base=100", "size=100"}}};
    s.lists = "update: ENGINE640=a00 ENGINE641=a00 | local: ENGINE640=200 ENGINE641=200";
    s.installed = installed_engine;
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "preliminary packages pass the gate when none lies here";
    s.ver = engine_chain(1) + section("PRELIMINARY_ENGINE640", "engine64", 0, 105, 0);
    // Selected for download but not for installation, because upd_select_preliminary sets just
    // that flag.
    s.lists = "update: engine640=900 | preliminary: PRELIMINARY_ENGINE640=100";
    s.installed = "engine64:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a closed preliminary gate reads none";
    // The section without the underscore holds the gate's settings. It is no preliminary record,
    // and having no category it is no module either.
    s.ver = engine_chain(1) + section("PRELIMINARY_ENGINE640", "engine64", 0, 105, 0) +
            "[PRELIMINARY]\nUpdateProb=1000000\nUpdateMaxDelay=4000000000\n";
    s.lists = "update: engine640=900";
    s.installed = "engine64:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "continuous and reverse sections";
    s.ver = engine_chain(1) + section("CONTINUOUS_ENGINE641", "engine64", 1, 110, 100) +
            section("REVERSE_ENGINE640", "engine64", 0, 80, 90);
    // The reverse record keeps no selection flags because GetLists only loads it; SelectReverse,
    // which Select does not call, does the marking.
    s.lists = "update: engine640=900 | continuous: CONTINUOUS_ENGINE641=0 | reverse: "
              "REVERSE_ENGINE640=0";
    s.installed = "engine64:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "the program's newer version is wanted when the host accepts it";
    s.ver = engine_chain(1) + kProgram;
    s.host.version_answer = 1;
    // The program comes first because BuildUpdateList adds it before the modules.
    s.lists = "update: morv_UNIX64_1033=900 engine640=900";
    s.installed = "engine64:0:0:1 " + own64 + ":0:2";
    s.result_flags = SELECTION_MODULE_UPDATE | SELECTION_PROGRAM_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "a declined program version is deselected";
    s.ver = engine_chain(1) + kProgram;
    s.lists = "update: morv_UNIX64_1033=0 engine640=900";
    s.installed = "engine64:0:0:1 " + own64 + ":0:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "MaxVersionForPCU below the installed version offers nothing";
    s.ver = engine_chain(1) + kProgram + "MaxVersionForPCU=1.0.0.4\n";
    s.host.version_answer = 1;
    s.lists = "update: morv_UNIX64_1033=0 engine640=900";
    s.installed = "engine64:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "an upgrade policy without updpcu.ver deselects the program and tells the host";
    s.ver = engine_chain(1) + kProgram;
    // Policy 1 clears the program's flags at once; with no newer version to install, ProgramPolicy
    // sends the notice and the module selection goes on.
    s.host.policy = 1;
    s.host.version_answer = 1;
    s.pcu_notice = true;
    s.lists = "update: morv_UNIX64_1033=0 engine640=900";
    s.installed = "engine64:0:0:1 " + own64 + ":0:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "cancelled";
    s.ver = engine_chain(2);
    s.host.cancel_on_groups = true;
    s.result = SELECTION_CANCELLED;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "an unsigned local package is deleted and the catalogue's is fetched";
    s.ver = engine_chain(2);
    s.modules = {{"zm001_64.dat", kEngineModule}};
    s.packages = {{"qor0001.zup",
                   {"name=ENGINE640", "category=module", "type=engine64", "platform=x64",
                    "level=0", "build=100", "base=0", "size=100"},
                   Signing::kNone},
                  {"qor0002.zup",
                   {"name=ENGINE641", "category=module", "type=engine64", "platform=x64",
                    "level=1", "build=110", "base=100", "size=100"},
                   Signing::kNone}};
    s.lists = "update: engine640=900 engine641=900";
    s.installed = installed_engine;
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "local packages of a newer chain take over and what they lack is dropped";
    s.ver = engine_chain(2);
    // The local builds are 100, 120 and 110 in file order and chain up to 120, past the update's
    // 110. Both update levels therefore take their local package, while engine642 has no update
    // record and shows up in the local list alone.
    s.packages = {{"qor0001.zup",
                   {"name=ENGINE640", "category=module", "type=engine64", "platform=x64",
                    "level=0", "build=100", "base=0", "size=100"}},
                  {"qor0002.zup",
                   {"name=engine642", "category=module", "type=engine64", "platform=x64",
                    "level=2", "build=120", "base=110", "size=100"}},
                  {"qor0003.zup",
                   {"name=engine641", "category=module", "type=engine64", "platform=x64",
                    "level=1", "build=110", "base=100", "size=100"}}};
    s.lists = "update: ENGINE640=a00 engine641=a00 | local: ENGINE640=200 engine642=200 "
              "engine641=200";
    s.installed = "engine64:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "base files of reverse packages are installed modules";
    s.ver = engine_chain(1);
    // The base file is a bare module, listed as local with 4000. Its build of 90 does not reach
    // the installed entry, because BuildInstalled has already run.
    s.files = {{"base_nonzups/1_3_0_qor0001.zup", kEngineModule}};
    s.lists = "update: engine640=900 | local: engine640=4000";
    s.installed = "engine64:0:0:1 " + own64 + ":2:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  {
    Scenario s;
    s.what = "an upgrade policy deselects wanted program components";
    s.ver = engine_chain(1) + kProgram;
    s.host.policy = 2;
    s.pcu_notice = true;
    s.lists = "update: morv_UNIX64_1033=0 engine640=900";
    s.installed = "engine64:0:0:1 " + own64 + ":0:2";
    s.result_flags = SELECTION_MODULE_UPDATE;
    rows.push_back(s);
  }
  for (Scenario &row : rows) Run(row);
}

_COMPONENT_INFO module_record(const char *name, const char *type, int level, u64 build, i32 base,
                              u32 flags = 0) {
  _COMPONENT_INFO r{};
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.type, sizeof r.type, "%s", type);
  r.level = level;
  r.build = build;
  r.base = base;
  r.flags = flags;
  r.category = COMPONENT_CATEGORY_MODULE;
  return r;
}

void append(CListBase *list, const _COMPONENT_INFO &r) {
  const long at = list->GetSize();
  list->SetSize(at + 1);
  (*list)[at] = r;
}

TEST_F(UpdateSelection, SelectReverse) {
  CPackageManager manager;
  manager.installed.AddModule("engine64");
  manager.installed.AddModule("archives64");
  manager.installed.AddModule("cleaner");
  append(&manager.installed_modules,
         module_record("engine640", "engine64", 0, 90, 0, COMPONENT_MODULE_FILE));
  append(&manager.installed_modules,
         module_record("archives640", "archives64", 0, 50, 0, COMPONENT_MODULE_FILE));
  append(&manager.installed_modules,
         module_record("cleaner0", "cleaner", 0, 7, 0, COMPONENT_MODULE_FILE));
  CUpdateList update;
  CReverseList reverse;
  CLocalList local;
  // cleaner0 is selected for download, which keeps its reverse package below from being chosen.
  append(&update, module_record("cleaner0", "cleaner", 0, 8, 0, COMPONENT_TO_DOWNLOAD));
  append(&reverse, module_record("REVERSE_engine640", "engine64", 0, 80, 90));
  append(&reverse, module_record("REVERSE_engine641", "engine64", 1, 85, 95));   // not installed
  // Base 50 fits the installed archives module. The local package of build 40 loses to 45 and is
  // superseded; then the exact reverse package is found on disk, so present replaces download.
  append(&reverse, module_record("REVERSE_archives640", "archives64", 0, 45, 50));
  append(&reverse, module_record("REVERSE_cleaner0", "cleaner", 0, 6, 7));  // update selected
  append(&local, module_record("archives640", "archives64", 0, 40, 0, COMPONENT_PRESENT));
  _COMPONENT_INFO have = module_record("REVERSE_archives640", "archives64", 0, 45, 50,
                                       COMPONENT_PRESENT);
  have.file = "/updfiles/reverse/qor0001.zup";
  append(&local, have);

  manager.SelectReverse(&update, &reverse, &local);

  EXPECT_EQ(reverse[0].flags, u32{COMPONENT_TO_DOWNLOAD | COMPONENT_TO_INSTALL});
  EXPECT_EQ(reverse[1].flags, 0u);
  // The lower local build is superseded; the exact package lying here is used.
  EXPECT_EQ(local[0].flags & COMPONENT_SUPERSEDED, u32{COMPONENT_SUPERSEDED});
  EXPECT_EQ(reverse[2].flags, u32{COMPONENT_PRESENT | COMPONENT_TO_INSTALL});
  EXPECT_STREQ(reverse[2].file.c_str(), "/updfiles/reverse/qor0001.zup");
  EXPECT_EQ(reverse[3].flags, 0u);
}

TEST_F(UpdateSelection, GetDownloadLists) {
  TempDir dir;
  const std::string data = dir.file("data"), modules = dir.file("modules");
  fs::create_directories(data);
  fs::create_directories(modules);
  UpdateContext *context = upd_engine_create(data.c_str(), modules.c_str(), "1.0.0.5", "morv", 1);
  ASSERT_NE(context, nullptr);
  std::unique_ptr<UpdateContext, void (*)(UpdateContext *)> hold(context, upd_engine_destroy);
  fs::create_directories(context->update_dir);
  // NOFILE0 has no file, BADCATEGORY no usable category and the CONTINUOUS_ section is not
  // regular, so of six sections three remain.
  write_text(context->current_ver,
             engine_chain(2) + kProgram + "[NOFILE0]\ncategory=module\ntype=x\nbuild=1\n" +
                 "[BADCATEGORY]\ncategory=other\nfile=b.zup\nbuild=1\n" +
                 section("CONTINUOUS_ENGINE641", "engine64", 1, 110, 100));
  IniFileCacheRemove(context->current_ver);
  snprintf(context->server_base, sizeof context->server_base, "http://127.0.0.1:9/v1/");
  int mirror = 0;
  // The context has no options yet, and the call ends before it touches a list.
  EXPECT_EQ(context->packages.GetDownloadLists(context, &mirror, 0), SELECTION_NO_OPTIONS);
  UpdateOptions options{};
  options.size = sizeof options;
  context->options = &options;
  const struct {
    int without_programs;
    std::string lists;
  } rows[] = {
      {0, "update: ENGINE640=100 ENGINE641=100 morv_UNIX64_1033=100"},
      {1, "update: ENGINE640=100 ENGINE641=100"},
  };
  // The second call reuses the context, so it also shows that the update list is emptied first.
  for (const auto &row : rows) {
    EXPECT_EQ(context->packages.GetDownloadLists(context, &mirror, row.without_programs), 0);
    EXPECT_EQ(describe(context->lists), row.lists);
    EXPECT_STREQ(context->lists.update[0].file.c_str(), "http://127.0.0.1:9/v1/ENGINE640.zup");
  }
  IniFileCacheRemove(context->current_ver);
}

}  // namespace
