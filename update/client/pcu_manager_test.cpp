// Program-component upgrades against a loopback nginx serving update.ver,
// updpcu.ver and the upgrade package: whether one is offered, its download
// with the size notice, a package already here, and the installer this
// system lacks.
#include "update/client/pcu_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/ini_file.h"
#include "update/client/package_testutil.h"
#include "update/client/update_context.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_server_testutil.h"

namespace {

namespace fs = std::filesystem;
using update_test::make_package;
using update_test::Server;
using update_test::Signing;
using update_test::TempDir;
using update_test::write_text;

struct Notices {
  std::vector<UpdateProgress> progress;
  std::vector<u32> phases;
  long policy = 0;          // answer to kind 34
  long accept_version = 0;  // answer to kind 35
  std::vector<int> questions;
};

// Gets the test's Notices back through host_data. The two question kinds return the answer the
// test has set, other kinds return 0. Progress and phase values are copied out, so a test can read
// them after the engine call has returned.
long record_notices(int kind, void *data, void *host_data) {
  Notices *notices = static_cast<Notices *>(host_data);
  if (kind == UPDATE_KIND_PCU_POLICY || kind == UPDATE_KIND_VERSION_QUESTION) {
    notices->questions.push_back(kind);
    if (kind == UPDATE_KIND_VERSION_QUESTION) {
      const auto *question = static_cast<UpdateVersionQuestion *>(data);
      // The version question follows the policy question, so the offer it carries has to equal the
      // policy answer just given.
      EXPECT_EQ(question->offer, notices->policy);
      EXPECT_STREQ(question->version, "1.0.0.9");
      EXPECT_EQ(question->first_number, 1u);
    }
    return kind == UPDATE_KIND_PCU_POLICY ? notices->policy : notices->accept_version;
  }
  if (kind == UPDATE_KIND_PROGRESS) notices->progress.push_back(*static_cast<UpdateProgress *>(data));
  if (kind == UPDATE_KIND_PHASE) notices->phases.push_back(static_cast<UpdatePhase *>(data)->phase);
  return 0;
}

// Serves both as the section name in updpcu.ver and as the name inside the package, so the two
// agree. It ends in 1033, the language set in the options.
constexpr char kProduct[] = "morv_UNIX64_1033";

class UpdatePcu : public ::testing::Test {
 protected:
  // The server starts first because its address goes into the options. The context holds a plain
  // pointer to options_, and the options hold one to notices_, so both are fixture members that
  // outlive the context destroyed in TearDown.
  void SetUp() override {
    fs::create_directories(dir_.file("server"));
    server_ = std::make_unique<Server>(dir_.file("server"));
    ASSERT_TRUE(server_->ready());
    const std::string data = dir_.file("data"), modules = dir_.file("modules");
    fs::create_directories(data);
    fs::create_directories(modules);
    // Installed version 1.0.0.5.
    context_ = upd_engine_create(data.c_str(), modules.c_str(), "1.0.0.5", "morv", 1);
    ASSERT_NE(context_, nullptr);
    fs::create_directories(context_->update_dir);
    options_ = std::make_unique<UpdateOptions>();
    *options_ = UpdateOptions{};
    options_->size = sizeof(UpdateOptions);
    options_->language = 1033;
    snprintf(options_->service_id, sizeof options_->service_id, "morv");
    snprintf(options_->server, sizeof options_->server, "%s", server_->url("v1/").c_str());
    options_->callback = record_notices;
    options_->host_data = &notices_;
    context_->options = options_.get();
  }
  // The cached ini files are dropped before the context goes, because their paths are stored in
  // it. context_ is still null when SetUp stopped at an earlier assertion.
  void TearDown() override {
    if (context_) {
      IniFileCacheRemove(context_->pcu_ver);
      IniFileCacheRemove(context_->current_ver);
    }
    upd_engine_destroy(context_);
  }
  // Serves updpcu.ver offering version with the package at file (none: no
  // "file" key), and names it in the context.
  void Offer(const std::string &version, const char *file = "pcu/upgrade.zup", u64 size = 321) {
    std::string text = std::string("[") + kProduct + "]\ncategory=component\nversion=" + version +
                       "\nsize=" + std::to_string(size) + "\n";
    if (file) text += std::string("file=") + file + "\n";
    server_->serve("v1/updpcu.ver", text);
    // With the address set here, a test that calls the install directly needs no update.ver with a
    // [PCUVER] section.
    snprintf(context_->pcu_file, sizeof context_->pcu_file, "%s",
             server_->url("v1/updpcu.ver").c_str());
  }
  // An upgrade package of version for the product at path.
  std::string Package(const std::string &path, const std::string &version) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(make_package(path, "upgrade", Signing::kNone,
                             {"--set", std::string("name=") + kProduct, "--set",
                              "category=component", "--set", "version=" + version}));
    return update_test::read_text(path);
  }
  // Directory order is unspecified, so callers use only the count, a lone file, or the names as a
  // set to delete.
  std::vector<std::string> UpdateDirPackages() const {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(context_->update_dir))
      if (entry.path().extension() == ".zup") out.push_back(entry.path().filename());
    return out;
  }

  // Members are destroyed in reverse order, so the server goes before the directory it serves
  // from.
  TempDir dir_;
  std::unique_ptr<Server> server_;
  UpdateContext *context_ = nullptr;
  std::unique_ptr<UpdateOptions> options_;
  Notices notices_;
  CPcuManager pcu_;
};

TEST_F(UpdatePcu, OfferedOnlyWhenUpdpcuVerNamesANewerBuild) {
  // update.ver without [PCUVER]: nothing to fetch, nothing offered.
  server_->serve("v1/update.ver", "[ENGINE0]\ncategory=module\nbuild=1\n");
  EXPECT_FALSE(upd_pcu_available(&pcu_, context_, options_.get()));
  EXPECT_EQ(upd_fetch_pcu_ver(context_), PCU_NO_FILE);

  // [PCUVER] names it: the address is resolved against the server.
  server_->serve("v1/update.ver", "[PCUVER]\nfile=updpcu.ver\n");
  Offer("1.0.0.9");
  // Offer has just filled in the address. Clearing it forces the check to find it through
  // update.ver.
  context_->pcu_file[0] = '\0';
  EXPECT_TRUE(upd_pcu_available(&pcu_, context_, options_.get()));
  EXPECT_STREQ(context_->offered_pcu_version, "1.0.0.9");

  const struct {
    const char *version;
    bool offered;
  } rows[] = {{"1.0.0.5", false}, {"1.0.0.4", false}, {"1.0.0.6", true}, {"2.0.0.0", true}};
  for (const auto &row : rows) {
    Offer(row.version);
    EXPECT_EQ(upd_pcu_available(&pcu_, context_, options_.get()), row.offered) << row.version;
  }
}

TEST_F(UpdatePcu, ANewerVersionIsDownloadedAndNotInstalled) {
  const std::string bytes = Package(server_->root() + "/v1/pcu/upgrade.zup", "1.0.0.9");
  Offer("1.0.0.9", "pcu/upgrade.zup", bytes.size());
  // Starts from a phase other than idle, so the idle check below proves that the install has reset
  // it.
  context_->phase.store(UPDATE_PHASE_DOWNLOADING);

  // The call ends in a refusal even though the download succeeds: the package is fetched and kept,
  // and only the installing does not happen.
  EXPECT_EQ(upd_pcu_install(&pcu_, context_, options_.get()), PCU_REFUSED);

  const std::vector<std::string> files = UpdateDirPackages();
  ASSERT_EQ(files.size(), 1u);
  // The local name is made up of "upd" and four upper-case hexadecimal digits. It is not the
  // server's name, upgrade.zup.
  EXPECT_TRUE(std::regex_match(files[0], std::regex("upd[0-9A-F]{4}\\.zup"))) << files[0];
  EXPECT_EQ(update_test::read_text(std::string(context_->update_dir) + files[0]), bytes);
  // One size notice for the whole download, with the full package size as its amount.
  ASSERT_EQ(notices_.progress.size(), 1u);
  EXPECT_EQ(notices_.progress[0].value, 1);
  EXPECT_EQ(notices_.progress[0].amount, static_cast<i64>(bytes.size()));
  EXPECT_EQ(notices_.progress[0].stage, 1);
  EXPECT_EQ(context_->phase.load(), u32{UPDATE_PHASE_IDLE});
  EXPECT_EQ(server_->gets("v1/pcu/upgrade.zup"), 1);

  // The package now lying in the update directory is used again.
  EXPECT_EQ(upd_pcu_install(&pcu_, context_, options_.get()), PCU_REFUSED);
  EXPECT_EQ(server_->gets("v1/pcu/upgrade.zup"), 1);
  EXPECT_EQ(UpdateDirPackages().size(), 1u);
}

// Each row must leave the update directory without a package, whatever the reason for stopping.
// The last check passes no options at all, which has its own result code.
TEST_F(UpdatePcu, NoUpgradeOrNoPackage) {
  const struct {
    const char *what;
    const char *version;
    const char *file;
    bool served;
    int result;
  } rows[] = {
      {"the installed version", "1.0.0.5", "pcu/upgrade.zup", true, PCU_NO_UPGRADE},
      {"no address", "1.0.0.9", nullptr, false, PCU_NOT_DOWNLOADED},
      {"not served", "1.0.0.9", "pcu/missing.zup", false, PCU_NOT_DOWNLOADED},
  };
  for (const auto &row : rows) {
    Offer(row.version, row.file);
    // Removes the copy fetched for the row before, so this row is judged by the updpcu.ver it
    // serves itself.
    fs::remove(context_->pcu_ver);
    // The package from the first row stays on the server for the later rows, yet they must not
    // find it: one lists no file, the other a different name.
    if (row.served) Package(server_->root() + "/v1/pcu/upgrade.zup", row.version);
    EXPECT_EQ(upd_pcu_install(&pcu_, context_, options_.get()), row.result) << row.what;
    EXPECT_TRUE(UpdateDirPackages().empty()) << row.what;
  }
  EXPECT_EQ(upd_pcu_install(&pcu_, context_, nullptr), PCU_NO_OPTIONS);
}

// Held to its listed size as every package is: a longer answer is not
// taken.
TEST_F(UpdatePcu, APackageLongerThanListedIsNotTaken) {
  const std::string bytes = Package(server_->root() + "/v1/pcu/upgrade.zup", "1.0.0.9");
  // One byte less than the real package is enough to have it turned down.
  Offer("1.0.0.9", "pcu/upgrade.zup", bytes.size() - 1);
  EXPECT_EQ(upd_pcu_install(&pcu_, context_, options_.get()), PCU_NOT_DOWNLOADED);
  // The single request shows that the package was asked for and turned down by its answer, not
  // skipped beforehand.
  EXPECT_EQ(server_->gets("v1/pcu/upgrade.zup"), 1);
  EXPECT_TRUE(UpdateDirPackages().empty());
}

TEST_F(UpdatePcu, SelectionEndsInTheUpgradeTheHostAccepts) {
  const std::string bytes = Package(server_->root() + "/v1/pcu/upgrade.zup", "1.0.0.9");
  Offer("1.0.0.9", "pcu/upgrade.zup", bytes.size());
  write_text(context_->current_ver, "[ENGINE640]\ncategory=module\ntype=engine64\nplatform=x64\n"
                                    "group=veltra\nlevel=0\nbuild=100\nfile=e.zup\n");
  // The file was written behind the cache's back, so a cached copy of this path has to go before
  // the selection reads it.
  IniFileCacheRemove(context_->current_ver);
  // Policies 1 and 2 lead to the version question, and accepting it downloads the package and ends
  // in the refusal. Declining gives 0 and no download. With policy 0 the version question is not
  // asked, so its prepared answer of 1 has no effect.
  const struct {
    long policy;
    long accept;
    int result;
    size_t downloads;
  } rows[] = {{1, 1, PCU_REFUSED, 1}, {2, 1, PCU_REFUSED, 1}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  for (const auto &row : rows) {
    notices_.policy = row.policy;
    notices_.accept_version = row.accept;
    notices_.questions.clear();
    // A package left by an earlier row would be counted again in the rows that expect no download.
    for (const std::string &name : UpdateDirPackages())
      unlink((std::string(context_->update_dir) + name).c_str());
    int mirror = 0;
    EXPECT_EQ(context_->packages.GetLists(context_, &mirror), row.result) << row.policy;
    EXPECT_EQ(UpdateDirPackages().size(), row.downloads) << row.policy;
    // Policy 0 offers the wanted program component, which this upd.ver lacks.
    const std::vector<int> asked =
        row.policy ? std::vector<int>{34, 35} : std::vector<int>{34};
    EXPECT_EQ(notices_.questions, asked) << row.policy;
  }
}

}  // namespace
