// Whole update runs through the real engine against a loopback nginx
// serving the test update tree: what a run installs and reports, how it
// ends early, a package that is not served or is refused failing the run
// and arriving with the next, the backup it takes first, and the
// compatibility file the engine is loaded with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "daemon/update/update_run_testutil.h"
#include "platform/ini_file.h"
#include "transport/http/http_servers_testutil.h"
#include "update/client/update_context_internal.h"
#include "update/client/update_pause.h"

namespace {

using namespace run_test;

// The bits add up to 0x4F. The first test's failure message names them in this order: installed,
// reload, downloaded, fetched, new loader.
constexpr int kAll = 1 | 2 | 4 | 8 | 0x40;

class UpdateRun : public RunTest {
 protected:
  // A fresh data directory, and the module directory as the installation
  // left it: the loader image alone.
  void Fresh() {
    // Removing the whole data directory also drops the recorded state and any packages kept from
    // an earlier row, which could otherwise spare the run a download.
    fs::remove_all(data_);
    fs::create_directories(data_);
    for (const std::string &name : Files(modules_)) fs::remove(modules_ + name);
    fs::copy_file(tree("/modules/zm000_64.dat"), modules_ + "zm000_64.dat");
  }
  // The tree's update.ver with the file of section served from address.
  static std::vector<Section> Moved(const std::string &section, const std::string &address) {
    // The address may be relative to the catalogue or a full one. A section name that does not
    // occur leaves the catalogue unchanged.
    std::vector<Section> ver = TreeVer();
    for (Section &s : ver)
      if (s.name == section) s.Set("file", address);
    return ver;
  }
  // Whether a file below dir holds bytes.
  static bool Holds(const std::string &dir, const std::string &bytes) {
    // Compares whole contents and ignores names, so a package stored under another name is found
    // too.
    for (const auto &entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && read_text(entry.path()) == bytes) return true;
    return false;
  }
  void ExpectNothingInstalled() {
    EXPECT_EQ(Files(modules_), std::set<std::string>{"zm000_64.dat"});
    EXPECT_EQ(read_text(modules_ + "zm000_64.dat"), read_text(tree("/modules/zm000_64.dat")));
    // The equals sign matters: "LastUpdateAttempt=" does not contain "LastUpdate=", so a recorded
    // attempt is not mistaken for a recorded update.
    EXPECT_EQ(State().find("LastUpdate="), std::string::npos) << State();
  }
};

// The same context and data directory serve both runs; what the first one leaves there is what
// lets the second find nothing to do.
TEST_F(UpdateRun, AFirstRunInstallsTheServedChainAndASecondHasNothingToInstall) {
  Serve(TreeVer());
  UpdateContext *context = Context();
  // Starting from -1 shows whether the run writes the flags at all, since -1 matches none of the
  // expected values.
  int flags = -1;
  ASSERT_EQ(upd_engine_run(context, options_.get(), &flags), 0);
  EXPECT_EQ(flags, kAll) << "installed, reload, downloaded, fetched, new loader";
  EXPECT_EQ(Files(modules_), (std::set<std::string>{"zm000_64.dat", "zm001_64.dat", "zm002_64.dat"}));
  EXPECT_EQ(read_text(modules_ + "zm000_64.dat"), Payload("loader640"));
  // The engine module must equal the payload of engine649, the end of the served chain, and not
  // that of the full package the chain starts from.
  EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), Payload("engine649"));
  EXPECT_EQ(read_text(modules_ + "zm002_64.dat"), Payload("archives640"));
  for (const std::string &name : Files(modules_)) EXPECT_EQ(Mode(modules_ + name), 0644u) << name;
  EXPECT_NE(State().find("LastUpdateAttempt="), std::string::npos) << State();
  EXPECT_NE(State().find("LastUpdate="), std::string::npos) << State();
  EXPECT_EQ(host_.Of(UPDATE_KIND_PHASE), (std::vector<long>{1, 2, 3, 7, 0}));
  EXPECT_TRUE(host_.Of(UPDATE_KIND_ERROR).empty());
  EXPECT_EQ(host_.Of(UPDATE_KIND_MODULES_FETCHED).size(), 1u);

  // The notices pile up across runs, so they are cleared to let the second run's phases be
  // compared alone.
  host_.Clear();
  const int fetches = server_->gets("engine640.zup");
  EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 20483);
  // Only the bit for a fetched update.ver remains: the catalogue was read, but no package was
  // downloaded.
  EXPECT_EQ(flags, 8);
  EXPECT_EQ(server_->gets("engine640.zup"), fetches);
  EXPECT_EQ(host_.Of(UPDATE_KIND_PHASE), (std::vector<long>{1, 2, 3, 7, 0}));
}

// The package's check refuses it as it arrives: the run fails with the
// refusal, and nothing is installed or kept.
TEST_F(UpdateRun, ARefusedSignatureFailsTheRunAndInstallsNothing) {
  Serve(TreeVer({}));  // with the package signed by a key no root certifies
  int flags = -1;
  UpdateContext *context = Context();
  EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 4353);
  // Bit 1 must be clear while bits 4 and 8 are set: packages had been downloaded when the refusal
  // ended the run. The other bits are left open.
  EXPECT_EQ(flags & (1 | 4 | 8), 4 | 8);
  // Searches everything below the update directory by content, so the refused package would be
  // found even if it was renamed.
  EXPECT_FALSE(Holds(context->update_dir, read_text(tree("/server/cleaner0.zup"))));
  EXPECT_EQ(Files(modules_), std::set<std::string>{"zm000_64.dat"});
  EXPECT_EQ(read_text(modules_ + "zm000_64.dat"), read_text(tree("/modules/zm000_64.dat")));
  EXPECT_EQ(State().find("LastUpdate="), std::string::npos) << State();
}

// Runs that end before installing anything.
TEST_F(UpdateRun, RunsThatEndEarly) {
  std::vector<Section> gated = TreeVer();
  gated.push_back({"SETUP", {{"UpdateProb", "2147483647"}, {"UpdateMaxDelay", "4000000000"}}});
  // update.ver open to all, its packages behind authentication.
  std::vector<Section> locked = TreeVer();
  // Full addresses are needed here because the catalogue under auth/ is open while its packages
  // lie under locked/. The run therefore reads update.ver and fails only at the first package.
  for (Section &s : locked)
    if (!s.Get("file").empty()) s.Set("file", server_->url("locked/" + s.Get("file")));
  Serve(TreeVer());
  Serve(gated, "gated");
  Serve(TreeVer(), "locked");
  Serve(locked, "auth");
  const std::string plain = options_->server;

  struct Row {
    const char *name;
    std::string server;
    // Called after the options are filled and the context exists, and before the run; it may be
    // empty.
    std::function<void(UpdateContext *, UpdateOptions *)> before;
    int result;
    int flags;
    bool attempt_written;
  };
  // The first two rows end before anything is fetched, so their flags are 0 and no attempt is
  // recorded. The last three meet the same refused packages: an explicit server gives 8196, while
  // a stored default or an autoselected one gives 8193.
  const std::vector<Row> rows = {
      {"busy", plain,
       [](UpdateContext *c, UpdateOptions *) { c->phase.store(UPDATE_PHASE_DOWNLOADING); }, 4097,
       0, false},
      {"paused", plain,
       [](UpdateContext *c, UpdateOptions *) { c->backup.SetReenableTime(4000000000u); }, 0x7000,
       0, false},
      {"gate closed", plain + "gated/",
       [](UpdateContext *, UpdateOptions *o) { o->option_bits = 0x28; }, 0, 8, true},
      {"size refused", plain,
       [this](UpdateContext *, UpdateOptions *o) {
         // The limit is 1 KiB and the host answers 0, so the question about the size is asked and
         // declined.
         o->size_question = 1;
         o->size_limit_kib = 1;
         host_.size_answer = 0;
       },
       8455, 8, true},
      {"explicit server outside the defaults", plain + "auth/", nullptr, 8196, 8, true},
      {"a stored default server", plain + "auth/",
       [](UpdateContext *, UpdateOptions *o) {
         // Lists the very server that this row uses as a default. It relies on o->server already
         // holding the row's address when the function is called.
         write_text(std::string(o->data_dir) + "/data.txt",
                    std::string("DefaultServerCount=1\nDefaultServer0=") + o->server + "\n");
       },
       8193, 8, true},
      {"autoselect", "AUTOSELECT",
       [plain](UpdateContext *, UpdateOptions *o) {
         snprintf(o->failsafe_server, sizeof o->failsafe_server, "%sauth/", plain.c_str());
       },
       8193, 8, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs an empty data directory; otherwise the default server stored by one row would
    // change the result of the next.
    fs::remove_all(data_);
    fs::create_directories(data_);
    host_.Clear();
    host_.size_answer = 1;
    UpdateOptions options = *options_;
    snprintf(options.server, sizeof options.server, "%s", row.server.c_str());
    UpdateContext *context = Context();
    if (row.before) row.before(context, &options);
    // The counts of all three catalogue addresses are added, so the check below holds whichever of
    // them a row uses.
    const int fetched_before = server_->gets("update.ver") + server_->gets("gated/update.ver") +
                               server_->gets("auth/update.ver");
    int flags = -1;
    EXPECT_EQ(upd_engine_run(context, &options, &flags), row.result);
    EXPECT_EQ(flags, row.flags);
    EXPECT_EQ(State().find("LastUpdateAttempt=") != std::string::npos, row.attempt_written)
        << State();
    EXPECT_EQ(State().find("LastUpdate="), std::string::npos) << State();
    EXPECT_EQ(Files(modules_), std::set<std::string>{"zm000_64.dat"});
    if (!row.attempt_written) {
      const int fetched_after = server_->gets("update.ver") + server_->gets("gated/update.ver") +
                                server_->gets("auth/update.ver");
      EXPECT_EQ(fetched_after, fetched_before) << "update.ver was fetched";
    }
    // The busy row set the phase by hand and no run resets it, so the context is returned to idle
    // here.
    context->phase.store(UPDATE_PHASE_IDLE);
  }
}

// A package answering 404 or 500 fails the run with that code though the
// other packages arrived; nothing is installed or recorded as an update,
// and the next run, with the server whole, installs the chain.
TEST_F(UpdateRun, APackageNotServedFailsTheRunAndTheNextRunInstallsIt) {
  Serve(TreeVer());
  const struct {
    const char *what;
    const char *address;
    int result;
  } rows[] = {
      {"404", "gone/engine645.zup", 8451},
      {"500", "broken/engine645.zup", 8452},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    host_.Clear();
    // Only this section's address changes, so the other packages of the chain can still be fetched
    // and the result must come from the one that fails.
    ServeVer(server_->root() + "/update.ver", Moved("ENGINE645", row.address));
    UpdateContext *context = Context();
    int flags = -1;
    EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), row.result);
    EXPECT_EQ(flags & 1, 0);
    ExpectNothingInstalled();

    ServeVer(server_->root() + "/update.ver", TreeVer());
    // Requests below gone/ or broken/ have another path, so the plain name must be fetched exactly
    // once more by the run that succeeds.
    const int fetched = server_->gets("engine645.zup");
    EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 0);
    EXPECT_EQ(server_->gets("engine645.zup"), fetched + 1);
    EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), Payload("engine649"));
    EXPECT_NE(State().find("LastUpdate="), std::string::npos) << State();
  }
}

// A package that arrives but fails its check is deleted: the next run does
// not take it for the authentic package of the same name, build and size,
// and fetches that.
TEST_F(UpdateRun, ARefusedPackageIsDeletedAndTheAuthenticOneInstalledNextRun) {
  Serve(TreeVer());
  const std::string served = server_->root() + "/engine643.zup";
  const std::string authentic = read_text(tree("/server/engine643.zup"));
  // Adding 8 to this position skips "ENGINE64" and lands on the B of "Build". Flipping 0x20 turns
  // it into a lower-case b, which changes the header but not its length.
  const size_t header = authentic.find("ENGINE64Build");
  // The marker is 16 bytes long: 13 for the bracketed name, two for the line end and one for 0x1a.
  // An offset of 17 therefore hits the second byte after it.
  const size_t payload = authentic.find("[update_data]\r\n\x1a", 0) + 17;
  ASSERT_NE(header, std::string::npos);
  const struct {
    const char *what;
    size_t at;
    int result;
  } rows[] = {
      {"a header byte: the signature fails", header + 8, 4353},
      // The chain stops before the damaged level and misses the newest build.
      {"a payload byte: the check fails", payload, 4114},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    host_.Clear();
    std::string damaged = authentic;
    // Changing a byte in place keeps the file size, so a leftover could not be told from the
    // authentic package by its size.
    damaged[row.at] ^= 0x20;
    write_text(served, damaged);
    ServeVer(server_->root() + "/update.ver", TreeVer());
    UpdateContext *context = Context();
    int flags = -1;
    EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), row.result);
    ExpectNothingInstalled();
    // The refused bytes must be gone from the update directory, or the next run might take them up
    // again.
    EXPECT_FALSE(Holds(context->update_dir, damaged));

    write_text(served, authentic);
    ServeVer(server_->root() + "/update.ver", TreeVer());
    EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 0);
    EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), Payload("engine649"));
  }
}

// A download cut part-way is resumed under the validator of the answer it
// came from: a package the publisher replaced since comes whole, and the
// replacement is installed.
TEST_F(UpdateRun, ACutDownloadOfAReplacedPackageComesWholeNextRun) {
  Serve(TreeVer());
  Serve(TreeVer(), "cut");
  const std::string first = read_text(tree("/server/engine649.zup"));
  // Only the last package of the chain comes from the address that cuts its answer; the others
  // arrive whole before it.
  ServeVer(server_->root() + "/update.ver", Moved("ENGINE649", "cut/engine649.zup"));
  UpdateContext *context = Context();
  // Cancelled once the cut answer's first part (some 900 bytes of body) is
  // in; update.ver and the whole packages before it are larger.
  host_.on_notice = [&](int kind, void *data) {
    if (kind != UPDATE_KIND_INSTALL_PROGRESS) return;
    const i64 got = static_cast<UpdateProgress *>(data)->amount;
    if (got >= 900 && got < 1100) upd_engine_cancel(context);
  };
  int flags = -1;
  // 0x2107 is 8455, the same value that a run returns when the host declines the download size.
  EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 0x2107);
  // The callback has to go before the next run, which would otherwise be cancelled as well if its
  // progress passed through the same window of 900 to 1100 bytes.
  host_.on_notice = nullptr;
  ExpectNothingInstalled();

  // Replaced: the same name, build and size, other bytes from the header's
  // CRC on, and a later date.
  const std::string replaced = tree("/republished/engine649.zup");
  // With equal sizes the part already on disk would fit the new package by length, so only the
  // validator can show that the file has changed.
  ASSERT_EQ(fs::file_size(replaced), first.size());
  const std::string now_served = server_->root() + "/engine649.zup";
  fs::copy_file(replaced, now_served, fs::copy_options::overwrite_existing);
  // nginx derives its validators from the modification time and the size. As the size is the same,
  // the time has to move, here by 100 seconds, for the replacement to be noticed.
  const timespec later[2] = {{served_at_ + 100, 0}, {served_at_ + 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, now_served.c_str(), later, 0), 0);
  ServeVer(server_->root() + "/update.ver", TreeVer());
  EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 0);
  // A file pieced together from the old beginning and the new rest could not yield this payload,
  // so equality means that the package came whole.
  EXPECT_EQ(read_text(modules_ + "zm001_64.dat"),
            payload_of(replaced, root_->file("scratch")));
}

TEST_F(UpdateRun, ACancelFromAnotherThreadEndsAThrottledDownload) {
  Serve(TreeVer(), "slow");
  snprintf(options_->server, sizeof options_->server, "%s", server_->url("slow/").c_str());
  UpdateContext *context = Context();
  std::thread canceller;
  // The thread is started from the phase notice so that the cancel falls within the download, and
  // the 300 ms give the transfer time to get going.
  host_.on_phase = [&](u32 phase) {
    if (phase != UPDATE_PHASE_DOWNLOADING) return;
    canceller = std::thread([context] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      upd_engine_cancel(context);
    });
  };
  int flags = -1;
  EXPECT_EQ(upd_engine_run(context, options_.get(), &flags), 0x2107);
  // The join must come before the thread object goes out of scope, since destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  EXPECT_EQ(flags & 1, 0);
  EXPECT_NE(State().find("LastUpdateAttempt="), std::string::npos) << State();
  EXPECT_EQ(State().find("LastUpdate="), std::string::npos) << State();
  EXPECT_EQ(Files(modules_), std::set<std::string>{"zm000_64.dat"});
  // Compared with the 1, 2, 3, 7, 0 of a complete run, phases 3 and 7 are missing: the run goes
  // from the download straight back to idle.
  EXPECT_EQ(host_.Of(UPDATE_KIND_PHASE), (std::vector<long>{1, 2, 0}));
}

TEST_F(UpdateRun, ABackupDueIsTakenFirstAndRollsBackByteForByte) {
  // Starts from the tree's full module set and not from the loader alone, so there are earlier
  // modules to back up and to compare after the rollback.
  for (const auto &entry : fs::directory_iterator(tree("/modules")))
    fs::copy_file(entry.path(), modules_ + entry.path().filename().string(),
                  fs::copy_options::overwrite_existing);
  std::map<std::string, std::string> before;
  for (const std::string &name : Files(modules_)) before[name] = read_text(modules_ + name);
  Serve(TreeVer());
  UpdateContext *context = Context();
  int flags = 0;
  ASSERT_EQ(upd_engine_run(context, options_.get(), &flags), 0);
  // Shows that the run really changed the engine module; without that, a rollback that did nothing
  // would pass as well.
  EXPECT_NE(read_text(modules_ + "zm001_64.dat"), before["zm001_64.dat"]);
  EXPECT_EQ(upd_snapshot_count(context), 1);
  ASSERT_EQ(upd_rollback(context, 4000000000u), 0);
  std::map<std::string, std::string> after;
  for (const std::string &name : Files(modules_)) after[name] = read_text(modules_ + name);
  // Equal counts together with the comparison by name rule out both missing and additional files.
  // A missing file reads as empty here and is reported with 0 bytes.
  EXPECT_EQ(after.size(), before.size());
  for (const auto &[name, bytes] : before)
    EXPECT_TRUE(after[name] == bytes) << name << " not restored (" << after[name].size() << " of "
                                      << bytes.size() << " bytes)";
}

// [COMPATLIST] as an address and as a data section of update.ver: the file
// the engine is loaded with when the run installs.
TEST_F(UpdateRun, TheCompatibilityListIsTheFileTheEngineLoadsWith) {
  const std::string allow_all = "1 1 0 4294967295\n3 1 0 4294967295\n4 1 0 4294967295\n";
  const std::string allow_none = "# nothing\n";
  // Turns each three bytes into four digits and pads the end with "=". The ten bytes of allow_none
  // become 16 digits, the last two of them padding.
  auto base64 = [](const std::string &in) {
    static const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      // The cast to u8 keeps a byte of 0x80 or more from being extended with its sign and spoiling
      // the upper bits of n.
      u32 n = static_cast<u8>(in[i]) << 16;
      if (i + 1 < in.size()) n |= static_cast<u8>(in[i + 1]) << 8;
      if (i + 2 < in.size()) n |= static_cast<u8>(in[i + 2]);
      out += digits[n >> 18 & 63];
      out += digits[n >> 12 & 63];
      out += i + 1 < in.size() ? digits[n >> 6 & 63] : '=';
      out += i + 2 < in.size() ? digits[n & 63] : '=';
    }
    return out;
  };
  struct Row {
    const char *name;
    std::string file;  // [COMPATLIST] "file"
    std::string served;
    bool as_data;
    int result;
    // True when mod_comp.dat must hold the served list after the run, false when the earlier file
    // must still be there.
    bool compat_kept;
  };
  // A list that allows nothing is still written, but the run then fails with 4357. A list that
  // cannot be fetched does not fail the run, which goes on with the earlier file.
  const Row rows[] = {
      {"address allowing", "compat.txt", allow_all, false, 0, true},
      {"data section allowing", "dataCOMPAT", allow_all, true, 0, true},
      {"data section allowing nothing", "dataCOMPAT", allow_none, true, 4357, true},
      {"address not served", "missing.txt", "", false, 0, false},
  };
  int round = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = "c" + std::to_string(round++);
    std::vector<Section> ver = TreeVer();
    ver.push_back({"COMPATLIST", {{"file", row.file}}});
    // The section carries the same name that [COMPATLIST] gives as its file; that is how the list
    // is found inside update.ver.
    if (row.as_data) ver.push_back({"dataCOMPAT", {{"data0000", base64(row.served)}}});
    Serve(ver, dir);
    if (!row.as_data && !row.served.empty())
      write_text(server_->root() + "/" + dir + "/" + row.file, row.served);
    const std::string modules = root_->file("m" + dir) + "/";
    fs::create_directories(modules);
    fs::copy_file(tree("/modules/zm000_64.dat"), modules + "zm000_64.dat");
    // The added first line makes the earlier file differ from every served list, so keeping and
    // replacing can be told apart. It still allows everything, so the row without a served list
    // can install.
    write_text(modules + "mod_comp.dat", "# kept from before\n" + allow_all);
    const std::string kept = read_text(modules + "mod_comp.dat");
    UpdateOptions options = *options_;
    snprintf(options.server, sizeof options.server, "%s", server_->url(dir + "/").c_str());
    host_.Clear();
    EXPECT_EQ(upd_engine_run(Context(root_->file("d" + dir), modules), &options, nullptr),
              row.result);
    if (row.compat_kept) {
      EXPECT_EQ(read_text(modules + "mod_comp.dat"), row.served);
      EXPECT_EQ(Mode(modules + "mod_comp.dat"), 0644u);
    } else {
      EXPECT_EQ(read_text(modules + "mod_comp.dat"), kept) << "a failed download keeps the file";
    }
    EXPECT_EQ(Files(modules).count("zm001_64.dat"), row.result == 0 ? 1u : 0u);
    EXPECT_EQ(Files(modules), (row.result == 0 ? std::set<std::string>{"mod_comp.dat",
                                                                       "zm000_64.dat",
                                                                       "zm001_64.dat",
                                                                       "zm002_64.dat"}
                                               : std::set<std::string>{"mod_comp.dat",
                                                                       "zm000_64.dat"}));
  }
}

// HTTPS with the test CA trusted: the run installs; a certificate that does
// not name the host ends it before anything is installed.
TEST_F(UpdateRun, OverHttpsOnlyAProvenServerIsUsed) {
  tls_test::TestPki pki;
  const std::string dir = root_->file("https");
  fs::create_directories(dir);
  http_test::Nginx nginx(pki, dir);
  ASSERT_TRUE(nginx.ready());
  // OpenSSL takes its default CA file from this variable. It applies to the whole process, so it
  // is removed again at the end of the test.
  setenv("SSL_CERT_FILE", pki.path("ca.pem").c_str(), 1);
  for (const auto &entry : fs::directory_iterator(tree("/server")))
    if (entry.path().extension() == ".zup")
      fs::copy_file(entry.path(), dir + "/www/" + entry.path().filename().string());
  write_text(dir + "/www/update.ver", format_ver(TreeVer()));
  const std::string port = std::to_string(nginx.tls_port());

  // The same server and CA are used as below, but under a host that the certificate does not name,
  // so 4098 comes from the name check and not from missing trust.
  snprintf(options_->server, sizeof options_->server, "https://127.0.0.2:%s/", port.c_str());
  EXPECT_EQ(upd_engine_run(Context(), options_.get(), nullptr), 4098);
  EXPECT_EQ(Files(modules_), std::set<std::string>{"zm000_64.dat"});

  snprintf(options_->server, sizeof options_->server, "https://localhost:%s/", port.c_str());
  int flags = 0;
  EXPECT_EQ(upd_engine_run(Context(), options_.get(), &flags), 0);
  // The failed attempt before this one leaves nothing behind that would keep a full first
  // installation from happening.
  EXPECT_EQ(flags, kAll);
  EXPECT_EQ(read_text(modules_ + "zm001_64.dat"), Payload("engine649"));
  unsetenv("SSL_CERT_FILE");
}

// Calls the step directly, without a run, so the test has to put the catalogue where a run would
// have stored it.
TEST_F(UpdateRun, CompatFromDataSection) {
  std::vector<Section> ver = TreeVer();
  ver.push_back({"COMPATLIST", {{"file", "dataCOMPAT"}}});
  ver.push_back({"dataCOMPAT", {{"data0000", "MyAxIDAgMTAK"}}});  // "3 1 0 10\n"
  UpdateContext *context = Context();
  // No run has created this directory yet, so it must exist before the catalogue is written into
  // it.
  fs::create_directories(context->update_dir);
  write_text(context->current_ver, format_ver(ver));
  EXPECT_EQ(upd_compat_from_data_section(context), 0);
  EXPECT_EQ(read_text(modules_ + "mod_comp.dat"), "3 1 0 10\n");
  EXPECT_EQ(std::string(context->compat_path), modules_ + "mod_comp.dat");
  write_text(context->current_ver, format_ver(TreeVer()));
  // The catalogue was rewritten under the same path. Dropping the cached INI files makes the next
  // call read the new content and not the one parsed before.
  IniFileCacheFreeAll();
  EXPECT_EQ(upd_compat_from_data_section(context), 0);
  // Having no [COMPATLIST] is not an error: the call returns 0 and empties the path that the
  // earlier call had set.
  EXPECT_STREQ(context->compat_path, "");
}

}  // namespace
