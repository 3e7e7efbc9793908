// The appliance's update checks and the product download: yum's output as
// a table, the metadata's choice, curl's proxy configuration, and the runs
// themselves with Debian's curl against a loopback nginx serving metadata
// signed with the build's repository key, and a yum stand-in script.
#include "daemon/update/appliance_updates.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "daemon/config/testing/event_records.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/core/daemon_con.h"
#include "daemon/services/config_observers.h"
#include "daemon/services/proxy_settings.h"
#include "daemon/update/appliance_settings.h"
#include "ipc/config_rpc.h"
#include "ipc/loop_socket.h"
#include "platform/freed_copies_testutil.h"
#include "platform/install_type.h"
#include "platform/sha1.h"
#include "update/client/package_testutil.h"
#include "transport/http/http_servers_testutil.h"
#include "update/client/update_server_testutil.h"

namespace {

namespace fs = std::filesystem;
using update_test::read_text;
using update_test::write_text;

TEST(ApplianceUpdates, YumOutputAsATable) {
  struct Row {
    const char *name;
    std::string output;
    std::vector<std::string> entries;
  };
  const Row rows[] = {
      {"heading, empty line, one package",
       "Updated Packages\n\nkernel.x86_64    2.6.32-754.el6    updates\n",
       {"kernel-2.6.32-754.el6.x86_64"}},
      {"CR LF and the three architectures",
       "Updated Packages\r\nbash.x86_64 4.1.2-48.el6 base\r\nfoo.noarch  1.0-1 extra\r\n"
       "lib.i686 2.0-3 base\r\n",
       {"bash-4.1.2-48.el6.x86_64", "foo-1.0-1.noarch", "lib-2.0-3.i686"}},
      {"other lines unchanged",
       "pkg.src 1.0 base\nObsoleting Packages\nname.with.dots.x86_64 3 repo\n",
       {"pkg.src 1.0 base", "Obsoleting Packages", "name.with.dots-3.x86_64"}},
      {"a heading not alone on its line stays", "Updated Packages here\n",
       {"Updated Packages here"}},
      {"no version after the name", "bash.x86_64   \n", {"bash.x86_64   "}},
      {"nothing", "", {}},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(yum_packages_parse(row.output.data(), row.output.size()), row.entries) << row.name;
  }
}

TEST(ApplianceUpdates, MetadataChoosesTheFirstHighestVersion) {
  const int installed[4] = {1, 2, 5, 20};
  struct Row {
    const char *json;
    bool parsed;
    size_t records;
    int chosen;
  };
  const Row rows[] = {
      {R"({"info": [{"Version": "1.2.5.10", "Path": "a", "Hash": "1"},
                    {"Version": "1.2.6.1", "Path": "b", "Hash": "2"},
                    {"Version": "1.2.6.1", "Path": "c", "Hash": "3"}]})",
       true, 3, 1},
      {R"({"info": [{"Version": "1.2.5.10", "Path": "a", "Hash": "1"}]})", true, 1, -1},
      {R"({"info": [{"Version": "1.2.5.20", "Path": "same", "Hash": "1"},
                    {"Version": "1.3", "Path": "short", "Hash": "2"},
                    {"Version": "2.0.0.0", "Path": 5, "Hash": "3"},
                    "text",
                    {"Version": "1.2.5.21", "Path": "next", "Hash": "4"}]})",
       true, 3, 2},
      {R"({"info": {}})", false, 0, -1},
      {R"(not json)", false, 0, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.json);
    std::vector<ProductMetadata> records;
    EXPECT_EQ(product_metadata_parse(row.json, strlen(row.json), &records), row.parsed);
    EXPECT_EQ(records.size(), row.records);
    EXPECT_EQ(product_metadata_choose(records, installed), row.chosen);
  }
}

CEProxy *proxy_of(const std::string &json) {
  json_t *value = json_loads(json.c_str(), 0, nullptr);
  CEProxy *proxy = new CEProxy(value);
  json_decref(value);
  return proxy;
}

TEST(ApplianceUpdates, CurlGetsTheProxyOnItsInputOnly) {
  struct Row {
    const char *name;
    std::string proxy;
    bool ok;
    std::string config;
  };
  const auto node = [](int use, const std::string &user, const std::string &password) {
    return R"({"use": )" + std::to_string(use) +
           R"(, "server": {"address": "10.0.0.1", "port": 3128, "credentials": {"username": ")" +
           user + R"(", "password": ")" + password + R"("}}})";
  };
  const Row rows[] = {
      {"no proxy", node(0, "u", "p"), true, ""},
      {"user and password", node(1, "u", "s3cret"), true,
       "proxy = \"10.0.0.1:3128\"\nproxy-user = \"u:s3cret\"\n"},
      {"user alone", node(1, "u", ""), true, "proxy = \"10.0.0.1:3128\"\n"
                                               "proxy-user = \"u\"\n"},
      {"no user", node(1, "", "p"), true, "proxy = \"10.0.0.1:3128\"\n"},
      {"quotes and backslashes escaped", node(1, "u", R"(a\"b\\c)"), true,
       "proxy = \"10.0.0.1:3128\"\nproxy-user = \"u:a\\\"b\\\\c\"\n"},
      {"a line break refused", node(1, "u", "a\\nproxy = \\\"evil\\\""), false, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CEProxy *proxy = proxy_of(row.proxy);
    CurlCommand command;
    EXPECT_EQ(curl_command(proxy, &command), row.ok);
    if (row.ok) {
      EXPECT_EQ(command.config, row.config);
      const bool reads_input = !row.config.empty();
      EXPECT_EQ(std::count(command.args.begin(), command.args.end(), "-K"), reads_input ? 1 : 0);
      for (const std::string &arg : command.args) {
        EXPECT_EQ(arg.find("3128"), std::string::npos) << arg;
        EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
      }
      EXPECT_EQ(command.args.front(), "--silent");
    }
    proxy->Unref();
  }
}

#ifdef FREED_COPIES_WATCHABLE
TEST(ApplianceUpdates, CurlsProxyCredentialsLeaveNoCopyBehind) {
  const std::string password = "proxy password long enough for the heap";
  CEProxy *proxy = proxy_of(
      R"({"use": 1, "server": {"address": "10.0.0.1", "port": 3128, "credentials": )"
      R"({"username": "u", "password": ")" + password + R"("}}})");
  CurlCommand command;
  {
    freed_copies::Watch watch(password);
    ASSERT_TRUE(curl_command(proxy, &command));
    EXPECT_EQ(watch.Copies(), 0);
  }
  EXPECT_NE(command.config.find(password), std::string::npos);
  proxy->Unref();
}
#endif

std::string sha1_hex(const std::string &bytes, bool upper = false) {
  u8 digest[SHA1_DIGEST_SIZE];
  sha1_digest(bytes.data(), bytes.size(), digest);
  std::string out;
  char two[3];
  for (u8 b : digest) {
    snprintf(two, sizeof two, upper ? "%02X" : "%02x", b);
    out += two;
  }
  return out;
}

// An appliance with both switches on, its repository on a loopback nginx.
class ApplianceRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(UPD_TEST_REPOSITORY_KEY).empty())
      GTEST_SKIP() << "the build holds only the repository's public key";
    dir_ = std::make_unique<update_test::TempDir>();
    fs::create_directories(dir_->file("server"));
    server_ = std::make_unique<update_test::Server>(dir_->file("server"));
    ASSERT_TRUE(server_->ready());
    fs::create_directories(dir_->file("tmp"));
    setenv("TMPDIR", dir_->file("tmp").c_str(), 1);
    saved_itype_ = zorvs_itype;
    itype_ = *itype_record_at(1);
    itype_.appliance_upg_enabled = true;
    itype_.appliance_sys_upg_enabled = true;
    itype_.localization_version = 20;
    zorvs_itype = &itype_;
    std::string url = server_->url("repo");
    fake_engine::Reset(json_loads(
        (R"({"daemon": {"settings": {"appliance": {"repo_url": ")" + url +
         R"("}, "proxy": {"use": 0, "server": {"address": "", "port": 0,
            "credentials": {"username": "", "password": ""}}}}},
           "plugins": {"syscon": {"updates_enabled": true, "system_upd_enabled": true}}})")
            .c_str(),
        0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
    ce_proxy_attach();
    ce_appliance_attach();
    ce_syscon_attach();
    saved_yum_ = appliance_yum_path;
    appliance_product_set("", "", "");
    package_upd_available = 0;
  }
  void TearDown() override {
    if (!dir_) return;
    appliance_yum_path = saved_yum_;
    ce_syscon_release();
    ce_appliance_release();
    ce_proxy_release();
    rpc_api_destroy();
    zorvs_itype = saved_itype_;
    unsetenv("TMPDIR");
  }
  void Write(const char *path, const std::string &json) {
    json_decref(rpc_api_screen_values_set(
        json_pack("{s:o}", path, json_loads(json.c_str(), JSON_DECODE_ANY, nullptr)), 0));
  }
  // Serves payload signed with the repository key (or another key) at path.
  void ServeSigned(const std::string &path, const std::string &payload,
                   const std::string &key = UPD_TEST_REPOSITORY_KEY) {
    const std::string in = dir_->file("payload"), out = dir_->file("signed");
    write_text(in, payload);
    ASSERT_EQ(update_test::run({UPD_TEST_PYTHON, "-B", UPD_TEST_SIGNER, "sign", "--signer", key,
                                "--root", key, "--name", UPD_TEST_NAME_REPOSITORY, "--in", in,
                                "--out", out}),
              0);
    server_->serve("repo/" + path, read_text(out));
  }
  std::string Metadata(const std::string &digest) {
    return R"({"info": [{"Version": "1.2.5.10", "Path": "old.rpm", "Hash": "00"},
                        {"Version": "1.2.6.1", "Path": "pkg/new.rpm", "Hash": ")" +
           digest + R"("}, {"Version": "1.2.6.1", "Path": "later.rpm", "Hash": "00"}]})";
  }
  size_t TempEntries() {
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator(dir_->file("tmp"))) n += !entry.path().empty();
    return n;
  }

  std::unique_ptr<update_test::TempDir> dir_;
  std::unique_ptr<update_test::Server> server_;
  install_type itype_{};
  install_type *saved_itype_ = nullptr;
  const char *saved_yum_ = nullptr;
};

// What the stand-in recorded of its environment, less the PWD its shell
// adds itself.
std::string Environment(const std::string &file) {
  std::istringstream lines(read_text(file));
  std::string out;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("PWD=", 0) != 0) out += line + "\n";
  return out;
}

const char kPackageDir[] = "com/zorv/apps/business/trov/linux";

TEST_F(ApplianceRuns, ProductCheckOverSignedMetadata) {
  const std::string package = "package bytes";
  ServeSigned("info.meta", R"({"com.zorv.apps.business.trov.linux": "meta/products.json"})");
  ServeSigned("meta/products.json", Metadata(sha1_hex(package)));
  appliance_product_check();
  EXPECT_EQ(package_upd_available, 1u);
  ApplianceUpdateList list = appliance_update_list();
  EXPECT_TRUE(list.has_version);
  EXPECT_EQ(list.version, "1.2.6.1");

  // A bad signature: event 0x15100186, nothing changes.
  {
    event_records::Capture events;
    ASSERT_EQ(update_test::run({UPD_TEST_PYTHON, "-B", UPD_TEST_SIGNER, "genkey", "--out",
                                dir_->file("other")}),
              0);
    ServeSigned("meta/products.json", R"({"info": []})", dir_->file("other"));
    appliance_product_check();
    EXPECT_EQ(events.Count(0x15100186), 1);
    EXPECT_EQ(events.Count(0x15100196), 1);
  }
  EXPECT_EQ(package_upd_available, 1u);
  EXPECT_EQ(appliance_update_list().version, "1.2.6.1");

  // Without a name in "info.meta", the package's own "metadata2"; nothing
  // newer there.
  ServeSigned("info.meta", R"({"other": "x"})");
  ServeSigned(std::string(kPackageDir) + "/metadata2",
              R"({"info": [{"Version": "1.2.5.20", "Path": "p", "Hash": "00"}]})");
  appliance_product_check();
  EXPECT_EQ(package_upd_available, 0u);
  EXPECT_EQ(appliance_update_list().version, "1.2.6.1");

  // Switched off: version and path cleared.
  Write("plugins.syscon.updates_enabled", "false");
  appliance_product_check();
  list = appliance_update_list();
  EXPECT_FALSE(list.has_version);
  EXPECT_EQ(list.version, "");
}

TEST_F(ApplianceRuns, DownloadChecksTheDigest) {
  const std::string package = "the product package";
  server_->serve(std::string("repo/") + kPackageDir + "/pkg/new.rpm", package);
  struct Row {
    const char *name;
    bool wanted;
    std::string digest;
    const char *path;
    bool ok;
  };
  const Row rows[] = {
      {"matching digest", true, sha1_hex(package, true), "pkg/new.rpm", true},
      {"not asked for", false, sha1_hex(package), "pkg/new.rpm", false},
      {"wrong digest", true, sha1_hex("other"), "pkg/new.rpm", false},
      {"39 characters", true, sha1_hex(package).substr(1), "pkg/new.rpm", false},
      {"not hexadecimal", true, "g" + sha1_hex(package).substr(1), "pkg/new.rpm", false},
      {"no digest stored", true, "", "pkg/new.rpm", false},
      {"not on the server", true, sha1_hex(package), "pkg/gone.rpm", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    appliance_product_set("1.2.6.1", row.path, row.digest);
    std::string dir, file;
    EXPECT_EQ(appliance_product_download(row.wanted, &dir, &file), row.ok);
    if (row.ok) {
      EXPECT_EQ(fs::path(dir).parent_path(), fs::path(dir_->file("tmp")));
      EXPECT_EQ(fs::path(dir).filename().string().rfind("trov-", 0), 0u);
      EXPECT_EQ(file, dir + "/trov-1.2.6.1.rpm");
      EXPECT_EQ(read_text(file), package);
      struct stat st {};
      ASSERT_EQ(stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      fs::remove_all(dir);
    }
    EXPECT_EQ(TempEntries(), 0u);
  }
}

TEST_F(ApplianceRuns, OperatingSystemCheckWithAYumStandIn) {
  const std::string script = dir_->file("yum");
  const std::string env_file = dir_->file("env");
  struct Row {
    const char *name;
    std::string output;
    int status;
    std::vector<std::string> entries;  // what the list holds afterwards
    int events;
  };
  const Row rows[] = {
      {"updates waiting", "Updated Packages\\n\\nkernel.x86_64 2.6.32-754.el6 updates\\n", 100,
       {"kernel-2.6.32-754.el6.x86_64"}, 0},
      {"yum fails: the list stays", "", 1, {"kernel-2.6.32-754.el6.x86_64"}, 1},
      {"nothing to update", "", 0, {}, 0},
  };
  appliance_yum_path = script.c_str();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    write_text(script, "#!/bin/sh\n/usr/bin/env > " + env_file + "\nprintf '" + row.output +
                           "'\necho 'yum trouble' >&2\nexit " + std::to_string(row.status) +
                           "\n");
    chmod(script.c_str(), 0700);
    event_records::Capture events;
    appliance_os_check();
    EXPECT_EQ(events.Count(0x15100186), row.events);
    EXPECT_EQ(appliance_update_list().packages, row.entries);
    EXPECT_EQ(appl_upd_available, row.entries.size());
    EXPECT_EQ(Environment(env_file), "");
  }

  // With a proxy in use, yum's environment holds its variable alone.
  Write("daemon.settings.proxy",
        R"({"use": 1, "server": {"address": "10.0.0.1", "port": 3128,
            "credentials": {"username": "u", "password": "p w"}}})");
  appliance_os_check();
  EXPECT_EQ(Environment(env_file), "http_proxy=http://u:p%20w@10.0.0.1:3128\n");

  // Switched off: the list dropped.
  Write("plugins.syscon.system_upd_enabled", "false");
  appliance_os_check();
  EXPECT_FALSE(appliance_update_list().has_packages);
  EXPECT_EQ(appl_upd_available, 0u);
}

TEST_F(ApplianceRuns, CurlThroughAProxyWithBasicAuthentication) {
  const std::string package = "through the proxy";
  server_->serve(std::string("repo/") + kPackageDir + "/pkg/p.rpm", package);
  appliance_product_set("1.2.6.1", "pkg/p.rpm", sha1_hex(package));
  http_test::Tinyproxy proxy(dir_->path(), "BasicAuth puser ppass\n", "authproxy");
  ASSERT_TRUE(proxy.ready());
  const auto use_proxy = [&](const std::string &password) {
    Write("daemon.settings.proxy",
          R"({"use": 1, "server": {"address": "127.0.0.1", "port": )" +
              std::to_string(proxy.port()) +
              R"(, "credentials": {"username": "puser", "password": ")" + password + R"("}}})");
  };
  struct Row {
    const char *password;
    bool ok;
  };
  for (const Row &row : {Row{"ppass", true}, Row{"wrong", false}}) {
    SCOPED_TRACE(row.password);
    use_proxy(row.password);
    const int before = server_->gets(std::string("repo/") + kPackageDir + "/pkg/p.rpm");
    std::string dir, file;
    EXPECT_EQ(appliance_product_download(true, &dir, &file), row.ok);
    EXPECT_EQ(server_->gets(std::string("repo/") + kPackageDir + "/pkg/p.rpm") - before,
              row.ok ? 1 : 0);
    if (row.ok) fs::remove_all(dir);
  }
}

TEST_F(ApplianceRuns, ASwitchChangeAsksForACheck) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto *sender = new SLoopSocket(pair[0], LOOP_SOCKET_CONNECTED);
  auto *receiver = new SLoopSocket(pair[1], LOOP_SOCKET_CONNECTED);
  LoopSocket *saved = daemon_self;
  daemon_self = sender;
  Write("plugins.syscon.system_upd_enabled", "false");
  Write("plugins.syscon.admin_password", R"("changed")");
  // Other notices may ride on the connection too; exactly one 118 comes.
  sender->Flush();
  int checks = 0;
  for (int i = 0; i < 8; ++i) {
    IpcMessageHeader *msg = receiver->ReceiveMessage(checks ? 300 : 5000);
    if (!msg) break;
    if (msg->id == 118) {
      ++checks;
      EXPECT_EQ(msg->size, 24u);
      EXPECT_EQ(msg->component_id, 0x2000600u);
    }
    free(msg);
  }
  EXPECT_EQ(checks, 1);
  daemon_self = saved;
  sender->Unref();
  receiver->Unref();
}

}  // namespace
