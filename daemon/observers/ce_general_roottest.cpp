// The restricted user applied to a real install tree as root, over a tree
// an earlier installation had handed to the user: every install directory,
// the default plain-log and report folders and what they hold taken back by
// root with no write for others, only the user's own folders of the log and
// dump directories left to it (the dump directory one it can pass through),
// the user's groups, root's own HOME and TMPDIR kept, and a return to
// effective root. What the user planted that is not a folder or a file with
// one name (a hard link to a file outside, a FIFO) is left alone and named
// in an event. The settings lock file is made in root's run folder and
// handed over.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/config/runtime_flags.h"
#include "daemon/config/testing/fake_engine.h"
#include "daemon/observers/ce_general.h"
#include "ipc/config_rpc.h"
#include "platform/accounts.h"
#include "platform/crash_dump.h"
#include "platform/install_paths.h"
#include "platform/install_type.h"
#include "platform/proc/event_capture_testutil.h"

namespace {

namespace fs = std::filesystem;

struct stat status(const std::string &path) {
  struct stat st {};
  st.st_uid = static_cast<uid_t>(-2);
  lstat(path.c_str(), &st);
  return st;
}

uid_t owner(const std::string &path) { return status(path).st_uid; }

void touch(const std::string &path) { std::ofstream(path) << "x"; }

TEST(RestrictedUser, ApplyLeavesTheUserOnlyWhatItWrites) {
  // Our own /tmp: the lock file and the install root stay in the namespace.
  ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0);
  const std::string root = "/tmp/install";
  for (int slot : {INSTALL_DIR_BIN, INSTALL_DIR_SBIN, INSTALL_DIR_ELIB, INSTALL_DIR_EBASE,
                   INSTALL_DIR_ECACHE, INSTALL_DIR_EDUMP, INSTALL_DIR_ELOG, INSTALL_DIR_ELOCALE,
                   INSTALL_DIR_ESHARE, INSTALL_DIR_ERSRC})
    fs::create_directories(root + id_linux[slot]);
  fs::create_directories(root + id_linux[INSTALL_DIR_EETC] + "/info");
  touch(root + id_linux[INSTALL_DIR_SBIN] + "/trov_daemon");
  touch(root + id_linux[INSTALL_DIR_EETC] + "/info/pkgid");
  touch(root + id_linux[INSTALL_DIR_EETC] + "/confeng.json");
  touch(root + id_linux[INSTALL_DIR_ELOG] + "/trov.log");
  touch(root + id_linux[INSTALL_DIR_EBASE] + "/zm000_64.dat");
  ASSERT_NE(install_dirs_get(1, root.c_str()), nullptr);
  // A link planted where the lock file goes must not hand over its target.
  touch("/tmp/root_only");
  ASSERT_EQ(chmod("/tmp/root_only", 0666), 0);
  ASSERT_EQ(symlink("/tmp/root_only", "/tmp/trov_set.lock"), 0);

  const passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string home = nobody->pw_dir;

  // What an earlier installation left: the writable trees the user's, a
  // folder and a file anyone may write, and the user's own log file.
  const std::string logs = root + id_linux[INSTALL_DIR_ELOG];
  fs::create_directories(logs + "/agents");
  touch(logs + "/agents/scache-20260101.log");
  fs::create_directories(root + id_linux[INSTALL_DIR_ECACHE] + "/quarantine");
  for (int slot : {INSTALL_DIR_EBASE, INSTALL_DIR_ECACHE, INSTALL_DIR_EDUMP, INSTALL_DIR_ELOG,
                   INSTALL_DIR_EETC})
    chown_tree((root + id_linux[slot]).c_str(), uid, gid);
  ASSERT_EQ(chmod((root + id_linux[INSTALL_DIR_ECACHE] + "/quarantine").c_str(), 0777), 0);
  ASSERT_EQ(chmod((root + id_linux[INSTALL_DIR_EETC] + "/confeng.json").c_str(), 0666), 0);
  ASSERT_EQ(symlink("/tmp/root_only", (logs + "/planted").c_str()), 0);
  ASSERT_EQ(lchown((logs + "/planted").c_str(), uid, gid), 0);
  // The default plain-log and report folders beside the data folder.
  const std::string var = root + "/var/opt/zorv/trov";
  fs::create_directories(var + "/plainlogs");
  fs::create_directories(var + "/report/reports/example.com");
  touch(var + "/plainlogs/threatslog.txt");
  touch(var + "/report/reports/example.com/0.stats");
  for (const char *folder : {"/plainlogs", "/report"}) chown_tree((var + folder).c_str(), uid, gid);
  // Planted where the user could write: hard links to files outside (the
  // user's own, and one of root's its group may read) and a FIFO.
  struct Planted {
    std::string at, outside;  // outside: none for a FIFO
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  const Planted planted[] = {
      {logs + "/hard", "/tmp/users_own", uid, gid, 0664},
      {root + id_linux[INSTALL_DIR_EBASE] + "/group_readable", "/tmp/group_readable", 0, gid, 0640},
      {root + id_linux[INSTALL_DIR_EETC] + "/pipe", "", uid, gid, 0666},
  };
  for (const Planted &p : planted) {
    const std::string &made = p.outside.empty() ? p.at : p.outside;
    if (p.outside.empty()) {
      ASSERT_EQ(mkfifo(made.c_str(), p.mode), 0);
    } else {
      touch(made);
    }
    ASSERT_EQ(chown(made.c_str(), p.uid, p.gid), 0);
    ASSERT_EQ(chmod(made.c_str(), p.mode), 0);
    if (!p.outside.empty()) {
      ASSERT_EQ(link(p.outside.c_str(), p.at.c_str()), 0);
    }
  }

  install_type *saved = zorvs_itype;
  zorvs_itype = itype_record_by_type(ITYPE_TROV);
  fake_engine::Reset(json_loads(R"({
    "daemon": {"settings": {"general": {"sock_path": "/run/trov.sock", "num_thrd_fast": 1,
      "num_thrd_shared": 1, "num_thrd_normal": 1, "restricted_user": "nobody",
      "restart_ex_unavailable_time_delay": 10, "restart_sigerr_time_min_delta": 60,
      "restart_sigerr_max_count": 5, "lang": "", "language": "en"}}},
    "runtime": {"settings": {"features": {"onaccess": {"enabled": 0}}}}})",
                                0, nullptr));
  rpc_daemon_create("TROV", nullptr, nullptr);
  ce_runtime_attach_nowatch();
  ce_general = new CERefCounter<CEGeneral>(kGeneralSettingsPath, nullptr, nullptr, false);

  const char *const root_home = getenv("HOME");
  const std::string home_before = root_home ? root_home : "";
  // A TMPDIR of root's own that the user cannot write.
  const std::string root_tmp = "/tmp/root-tmp";
  ASSERT_EQ(mkdir(root_tmp.c_str(), 0700), 0);
  setenv("TMPDIR", root_tmp.c_str(), 1);
  EventCapture events;
  ce_general_take_back_install_dirs();
  ce_general_apply_user();
  EXPECT_EQ(events.Count(0x15100059), std::size(planted));
  for (const Planted &p : planted) {
    const struct stat st = status(p.at);
    EXPECT_EQ(st.st_uid, p.uid) << p.at;
    EXPECT_EQ(st.st_gid, p.gid) << p.at;
    EXPECT_EQ(st.st_mode & 07777, p.mode) << p.at;
  }

  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  // Root goes on with its own HOME and TMPDIR; only the user's children
  // get the user's.
  EXPECT_EQ(std::string(getenv("HOME") ? getenv("HOME") : ""), home_before);
  EXPECT_NE(home_before, home);
  EXPECT_EQ(std::string(getenv("TMPDIR") ? getenv("TMPDIR") : ""), root_tmp);
  // Everything root writes is root's, and only root may write it.
  for (const std::string &path :
       {std::string(id_linux[INSTALL_DIR_EBASE]), std::string(id_linux[INSTALL_DIR_ECACHE]),
        std::string(id_linux[INSTALL_DIR_EDUMP]), std::string(id_linux[INSTALL_DIR_ELOG]),
        std::string(id_linux[INSTALL_DIR_EETC]),
        std::string(id_linux[INSTALL_DIR_ECACHE]) + "/quarantine",
        std::string(id_linux[INSTALL_DIR_ELOG]) + "/trov.log",
        std::string(id_linux[INSTALL_DIR_EETC]) + "/confeng.json",
        std::string(id_linux[INSTALL_DIR_EETC]) + "/info/pkgid",
        std::string(id_linux[INSTALL_DIR_EBASE]) + "/zm000_64.dat",
        std::string(id_linux[INSTALL_DIR_ELOG]) + "/planted", std::string("/var/opt/zorv/trov/plainlogs"),
        std::string("/var/opt/zorv/trov/plainlogs/threatslog.txt"),
        std::string("/var/opt/zorv/trov/report"),
        std::string("/var/opt/zorv/trov/report/reports/example.com/0.stats")}) {
    const struct stat st = status(root + path);
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 022, 0u) << path;
    }
  }
  // The link was changed itself, its target not at all.
  EXPECT_EQ(status("/tmp/root_only").st_mode & 0777, 0666u);
  // The user passes through root's dump folder to its own.
  EXPECT_EQ(status(root + id_linux[INSTALL_DIR_EDUMP]).st_mode & 07777, kRootDumpDirMode);
  // The user's own folders, and what its programs wrote there.
  for (const auto &[slot, mode] :
       {std::pair{INSTALL_DIR_ELOG, 0755u}, {INSTALL_DIR_EDUMP, unsigned{kUserDumpDirMode}}}) {
    const struct stat st = status(root + id_linux[slot] + "/agents");
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << id_linux[slot];
    EXPECT_EQ(st.st_uid, uid) << id_linux[slot];
    EXPECT_EQ(st.st_gid, gid) << id_linux[slot];
    EXPECT_EQ(st.st_mode & 07777, mode) << id_linux[slot];
  }
  EXPECT_EQ(owner(logs + "/agents/scache-20260101.log"), uid);
  for (int slot : {INSTALL_DIR_BIN, INSTALL_DIR_SBIN, INSTALL_DIR_ELIB, INSTALL_DIR_ELOCALE,
                   INSTALL_DIR_ESHARE, INSTALL_DIR_ERSRC})
    EXPECT_EQ(owner(root + id_linux[slot]), 0u) << id_linux[slot];
  EXPECT_EQ(owner(root + id_linux[INSTALL_DIR_SBIN] + "/trov_daemon"), 0u);
  EXPECT_EQ(owner("/tmp/root_only"), 0u);
  // The settings lock is made in root's own run folder and handed over;
  // nothing under the old name in /tmp is looked at.
  const struct stat run = status(var + "/run");
  EXPECT_EQ(std::make_tuple(S_ISDIR(run.st_mode), run.st_uid, run.st_gid, run.st_mode & 07777),
            std::make_tuple(true, 0u, 0u, 0755u));
  const struct stat lock = status(var + "/run/trov_set.lock");
  EXPECT_EQ(std::make_tuple(S_ISREG(lock.st_mode), lock.st_uid, lock.st_gid, lock.st_nlink),
            std::make_tuple(true, uid, gid, nlink_t{1}));
  EXPECT_EQ(owner("/tmp/trov_set.lock"), 0u);
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  EXPECT_NE(std::find(groups.begin(), groups.end(), nobody->pw_gid), groups.end());

  // Again at the next start: the user's lock file stays its own.
  ce_general_apply_user();
  EXPECT_EQ(owner(var + "/run/trov_set.lock"), uid);
  EXPECT_EQ(geteuid(), 0u);

  ce_general_release();
  ce_runtime_release();
  rpc_api_destroy();
  zorvs_itype = saved;
}

}  // namespace
