// The update settings snapshot: which credentials each server gets, the
// proxy choices, and the self-request of a changed server type.
#include "daemon/update/update_settings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "daemon/core/daemon_con.h"
#include "daemon/stats/status_record.h"
#include "ipc/loop_socket.h"
#include "update/client/package_testutil.h"

namespace {

// Checks the settings snapshot by building it straight from JSON text, and the change handler by
// calling it directly, with no observer attached. Table tests compare the getters row by row. The
// account's credentials come from a status record set up once for the suite and differ from those
// in the JSON, so each expectation shows which source was used. The last test puts one end of a
// socket pair in place of the daemon's connection and reads the request from the other end.
std::string settings(const std::string &url, const std::string &failsafe, int type = 0) {
  return R"({"out_virus_signature_db_alert": {"max_vdb_age_auto": 1, "max_vdb_age": 7},
             "server_type": )" + std::to_string(type) + R"(,
             "server": {"url": ")" + url + R"(", "credentials": {"username": "own", "password": "ownpass"},
                        "proxy": {"use": 2, "server": {"address": "", "port": 0}}},
             "failsafe_server": {"url": ")" + failsafe + R"(",
                                 "credentials": {"username": "fs", "password": "fspass"},
                                 "proxy": {"use": 0, "server": {"address": "", "port": 0}}}})";
}

CEUpdate *snapshot(const std::string &json) {
  json_error_t error;
  json_t *value = json_loads(json.c_str(), 0, &error);
  CEUpdate *update = new CEUpdate(value);
  // The test's own reference goes at once, so the snapshot has to stand without it. The caller
  // ends the snapshot with Unref, since its destructor is protected.
  json_decref(value);
  return update;
}

class UpdateSettings : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The explicit server rows would pass without the
  // account's credentials, but the automatic ones need them in the status record.
  static void SetUpTestSuite() {
    dir_ = new update_test::TempDir;
    status_init_at(dir_->file("status.dat").c_str(), 0, nullptr);
    status_set_update_credentials("account", "accountpass");
  }
  // Static because SetUpTestSuite runs without a fixture object.
  static update_test::TempDir *dir_;
};
update_test::TempDir *UpdateSettings::dir_ = nullptr;

TEST_F(UpdateSettings, CredentialsFollowTheServers) {
  struct Row {
    const char *name;
    const char *url, *failsafe;
    const char *user, *password;
    const char *failsafe_url, *failsafe_user, *failsafe_password;
  };
  // The first row spells the word in lower case: it must count as automatic and still come back as
  // written. "AUTOSELECT" as the fail-safe URL is kept behind an explicit main server but comes
  // back empty behind an automatic one.
  const Row rows[] = {
      {"automatic main server", "autoselect", "", "account", "accountpass", "", "", ""},
      {"explicit main, no fail-safe", "http://upd/", "", "own", "ownpass", "", "account",
       "accountpass"},
      {"explicit main, automatic fail-safe", "http://upd/", "AUTOSELECT", "own", "ownpass",
       "AUTOSELECT", "account", "accountpass"},
      {"both automatic", "AUTOSELECT", "AUTOSELECT", "account", "accountpass", "", "", ""},
      {"a fail-safe server of its own", "AUTOSELECT", "http://fs/", "account", "accountpass",
       "http://fs/", "fs", "fspass"},
      {"empty main server", "", "http://fs/", "account", "accountpass", "http://fs/", "fs",
       "fspass"},
  };
  for (const Row &row : rows) {
    // Adds the row's name to a failure message, as the expectations below are the same lines for
    // all rows.
    SCOPED_TRACE(row.name);
    CEUpdate *update = snapshot(settings(row.url, row.failsafe));
    EXPECT_EQ(update->server_url(), row.url);
    EXPECT_EQ(update->user(), row.user);
    EXPECT_EQ(update->password(), row.password);
    EXPECT_EQ(update->failsafe_url(), row.failsafe_url);
    EXPECT_EQ(update->failsafe_user(), row.failsafe_user);
    EXPECT_EQ(update->failsafe_password(), row.failsafe_password);
    EXPECT_EQ(update->max_vdb_age_auto(), 1);
    EXPECT_EQ(update->max_vdb_age(), 7);
    // The JSON gives the two proxies different modes, 2 and 0, so mixing them up would fail here.
    EXPECT_EQ(proxy_settings_use_mode(update->server_proxy()), 2);
    EXPECT_EQ(proxy_settings_use_mode(update->failsafe_proxy()), 0);
    update->Unref();
  }
  CEUpdate *empty = snapshot("{}");
  EXPECT_EQ(empty->server_type(), 0);
  // Without a server.proxy node there is no proxy object at all, rather than one filled with
  // defaults.
  EXPECT_EQ(empty->server_proxy(), nullptr);
  empty->Unref();
}

TEST_F(UpdateSettings, EachValueReadsAsItsTypeAndOtherwiseAsItsDefault) {
  struct Row {
    const char *name;
    const char *json;
    int age_auto, age, type;
    const char *url;
  };
  // The large numbers are chosen so that cutting them to 32 bits would give believable settings:
  // 4294967326 is 2^32 + 30 and would become 30, and -4294967295 is 1 - 2^32 and would become 1.
  // Getting 7 and 0 shows that they were refused. 2147483648 is one above INT32_MAX, and 1.5 is a
  // JSON real, not an integer.
  const Row rows[] = {
      {"booleans and numbers",
       R"({"out_virus_signature_db_alert": {"max_vdb_age_auto": false, "max_vdb_age": 30},
           "server_type": 2, "server": {"url": "http://upd/"}})",
       0, 30, 2, "http://upd/"},
      {"the flag as 1", R"({"out_virus_signature_db_alert": {"max_vdb_age_auto": 1}})", 1, 7, 0,
       "AUTOSELECT"},
      {"missing members", "{}", 1, 7, 0, "AUTOSELECT"},
      {"wrong types",
       R"({"out_virus_signature_db_alert": {"max_vdb_age_auto": "no", "max_vdb_age": "30"},
           "server_type": 1.5, "server": {"url": 5}})",
       1, 7, 0, "AUTOSELECT"},
      {"the flag as 0", R"({"out_virus_signature_db_alert": {"max_vdb_age_auto": 0}})", 0, 7, 0,
       "AUTOSELECT"},
      {"numbers beyond an int, never cut down",
       R"({"out_virus_signature_db_alert": {"max_vdb_age": 4294967326},
           "server_type": -4294967295})",
       1, 7, 0, "AUTOSELECT"},
      {"a negative age", R"({"out_virus_signature_db_alert": {"max_vdb_age": -1}})", 1, 7, 0,
       "AUTOSELECT"},
      {"an age its int cannot hold",
       R"({"out_virus_signature_db_alert": {"max_vdb_age": 2147483648}})", 1, 7, 0, "AUTOSELECT"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    CEUpdate *update = snapshot(row.json);
    EXPECT_EQ(update->max_vdb_age_auto(), row.age_auto);
    EXPECT_EQ(update->max_vdb_age(), row.age);
    EXPECT_EQ(update->server_type(), row.type);
    EXPECT_EQ(update->server_url(), row.url);
    update->Unref();
  }
}

TEST_F(UpdateSettings, OnlyAChangedServerTypeAsksForAnUpdate) {
  int pair[2];
  // Both ends live in this process, so the request can be read back without a running daemon.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto *sender = new SLoopSocket(pair[0], LOOP_SOCKET_CONNECTED);
  auto *receiver = new SLoopSocket(pair[1], LOOP_SOCKET_CONNECTED);
  LoopSocket *saved = daemon_self;
  daemon_self = sender;
  // From first to credentials the URL changes and the type stays 0; from credentials to prerelease
  // only the type changes, from 0 to 1.
  CEUpdate *first = snapshot(settings("AUTOSELECT", "", 0));
  CEUpdate *credentials = snapshot(settings("http://upd/", "", 0));
  CEUpdate *prerelease = snapshot(settings("http://upd/", "", 1));
  // A null before stands for the first snapshot, which must send nothing. Of the three calls only
  // the last may produce a request.
  EXPECT_EQ(update_settings_changed(nullptr, first, nullptr), 0);
  EXPECT_EQ(update_settings_changed(nullptr, credentials, first), 0);
  EXPECT_EQ(update_settings_changed(nullptr, prerelease, credentials), 0);
  sender->Flush();
  IpcMessageHeader *msg = receiver->ReceiveMessage(5000);
  ASSERT_NE(msg, nullptr);
  u32 words[10];
  // Reads the message as raw 32-bit words, which pins its layout in memory rather than its field
  // names. Ten words need a message of at least 40 bytes.
  memcpy(words, msg, sizeof words);
  EXPECT_EQ(words[1], 5u);
  EXPECT_EQ(words[3], 0x2000120u);
  EXPECT_EQ(words[6], 0u);
  EXPECT_EQ(words[7], 0u);
  EXPECT_EQ(words[8], 0u);
  // The handler ends its call with the arguments 0, nullptr, 0 and 1; this is the 1.
  EXPECT_EQ(words[9], 1u);
  free(msg);
  // Only the one request came: the next read times out.
  sender->Flush();
  IpcMessageHeader *next = receiver->ReceiveMessage(200);
  // Null means that the wait ran out. A message with another id would be tolerated; a second
  // request 5 would not. free accepts the null.
  EXPECT_TRUE(!next || next->id != 5u);
  free(next);
  // Put back before the sender is released, so the global does not point at a socket this test has
  // given up.
  daemon_self = saved;
  // Released only now because each later handler call reads the previous snapshot as its before.
  for (CEUpdate *u : {first, credentials, prerelease}) u->Unref();
  sender->Unref();
  receiver->Unref();
}

}  // namespace
