// PAM authentication through the real libpam in the root sandbox, whose
// /etc is an in-memory overlay: the test module's conversations and
// results, the matrix module's user list, the library binding's failures,
// and the service the settings choose or generate, checked with pam_unix
// against an account made inside the sandbox.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/auth/config_observers.h"
#include "daemon/auth/pam_authenticate.h"
#include "daemon/auth/pam_service.h"
#include "daemon/config/testing/event_records.h"
#include "daemon/config/testing/fake_engine.h"
#include "ipc/config_rpc.h"

namespace {

// Drives the daemon's PAM checks with service files the tests write themselves. The first tests
// call the check with a chosen library and service, so that results, recorded conversations and
// refusal events can be compared exactly. The later ones go through the settings: they load a fake
// configuration, attach the PAM observer, read back the service in force and authenticate with it.
// Tear-down releases the observer before the configuration interface goes and removes the
// generated service file.
constexpr char kSettingsPath[] = "daemon.settings.security.pam";
constexpr u32 kRefused = 0x15100011;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Runs argv with input on its standard input -> its exit status.
int run(std::vector<const char *> argv, const std::string &input) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    // A write end left open in the child would keep it from ever seeing the end of its own input.
    close(fds[1]);
    // execv needs a null at the end of the list; argv is the function's own copy, so the caller's
    // list stays as it was.
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char *const *>(argv.data()));
    // Reached only when execv fails. _exit leaves out the exit handlers and buffered output that
    // the child inherited from the test process.
    _exit(127);
  }
  close(fds[0]);
  if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
  // This gives the child its end of input; without it a program that reads to the end, as chpasswd
  // does, would not finish and the wait below would hang.
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and counts as -1, so it cannot pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Pam : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/pam_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  static void service(const char *name, const std::string &text) {
    write_file(std::string("/etc/pam.d/") + name, text);
  }

  // Settings with generate as given and module; the default module is
  // default_module.
  void settings(const char *module, bool generate, const char *default_module) {
    // One shape serves both the settings and the defaults. The second %s stands without quotes, so
    // that "true" and "false" become JSON booleans.
    const char *shape = R"({"daemon": {"settings": {"security": {"pam":
        {"module": "%s", "generate_module": %s}}}}})";
    char text[512];
    snprintf(text, sizeof text, shape, module, generate ? "true" : "false");
    char defaults[512];
    snprintf(defaults, sizeof defaults, shape, default_module, "false");
    fake_engine::Reset(json_loads(text, 0, nullptr));
    fake_engine::SetDefaults(json_loads(defaults, 0, nullptr));
    rpc_daemon_create("TROV", nullptr, nullptr);
  }
  // Runs also after tests that never called settings, and once more after the last test, whose
  // rows call it themselves, so each step here has to bear being repeated.
  void TearDown() override {
    ce_pam_release();
    rpc_api_destroy();
    unlink("/etc/pam.d/trov");
  }

  // Keeps two cases apart: "(no object)" when no service object is held at all, and "(none)" when
  // there is one without a service name. The name is copied before the reference is given back.
  static std::string service_in_force() {
    RefPam *pam = pam_service_get();
    if (!pam) return "(no object)";
    const std::string name = pam->Service() ? pam->Service() : "(none)";
    pam->Unref();
    return name;
  }

  static inline std::string dir;
};

// The rows show which step refuses. A wrong password gives 7, while 33 prompts or the unknown
// style 5 give 19, the conversation's own error. The last two force a result: 10 in the auth step,
// and 13 in the account step after the password was accepted.
TEST_F(Pam, TestModuleConversationsAndResults) {
  const std::string record = dir + "/record";
  const struct {
    // The two steps get separate module arguments, so a result can be forced in either one.
    const char *auth_args;
    const char *account_args;
    const char *user;
    const char *password;
    int result;
    // The line the module is expected to leave in the record file about its conversation.
    const char *line;
  } rows[] = {
      {"styles=2,1 user=ann password=pw", "", "ann", "pw", 0,
       "conv=0 answers=2 names= ann password=right"},
      {"styles=2,1 user=ann password=pw", "", "ann", "bad", 7,
       "conv=0 answers=2 names= ann password=wrong"},
      {"styles=4,1,3 password=pw", "", "ann", "pw", 0, "conv=0 answers=1 names= password=right"},
      {"styles=1 repeat=32 password=pw", "", "ann", "pw", 0,
       "conv=0 answers=32 names= password=right"},
      {"styles=1 repeat=33 password=pw", "", "ann", "pw", 19, "conv=19 answers=0 names= password=none"},
      {"styles=1,5 password=pw", "", "ann", "pw", 19, "conv=19 answers=0 names= password=none"},
      // Without a name an echo-on prompt has no answer.
      {"styles=2", "", nullptr, "pw", 19, "conv=19 answers=0 names= password=none"},
      {"styles=1 password=pw result=10", "", "ann", "pw", 10,
       "conv=0 answers=1 names= password=right"},
      {"styles=1 password=pw", "result=13", "ann", "pw", 13,
       "conv=0 answers=1 names= password=right"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.auth_args);
    // With the old record gone, the line read below can only come from this row's run.
    unlink(record.c_str());
    service("trovtest", std::string("auth required ") + TEST_PAM_MODULE + " " + row.auth_args +
                            " record=" + record + "\naccount required " + TEST_PAM_MODULE +
                            " " + row.account_args + "\n");
    event_records::Capture events;
    EXPECT_EQ(pam_check(pam_library(), "trovtest", row.user, row.password), row.result);
    EXPECT_EQ(read_file(record), std::string(row.line) + "\n");
    EXPECT_EQ(events.Count(kRefused), row.result ? 1 : 0);
  }
}

TEST_F(Pam, MatrixModuleChecksUserPasswordAndService) {
  const std::string passdb = dir + "/passdb";
  // Each line holds user, password and service. Bob's password is right in the check below, but
  // his line names another service, so he is refused.
  write_file(passdb, "ann:secret:trovmatrix\nbob:other:elsewhere\n");
  const std::string line = std::string(PAM_MATRIX_MODULE) + " passdb=" + passdb + "\n";
  service("trovmatrix", "auth required " + line + "account required " + line);
  EXPECT_EQ(pam_check(pam_library(), "trovmatrix", "ann", "secret"), 0);
  EXPECT_NE(pam_check(pam_library(), "trovmatrix", "ann", "wrong"), 0);
  EXPECT_NE(pam_check(pam_library(), "trovmatrix", "bob", "other"), 0);
  EXPECT_NE(pam_check(pam_library(), "trovmatrix", "carl", "secret"), 0);
  EXPECT_NE(pam_check(pam_library(), "trovmatrix", "ann", ""), 0);
}

TEST_F(Pam, LibraryThatDoesNotLoadOrLacksAFunction) {
  event_records::Capture events;
  PamLibrary missing({"libtrov-no-such-library"});
  PamFunctions functions{};
  EXPECT_FALSE(missing.Bind(&functions));
  EXPECT_EQ(events.Count(0x15100046, "libtrov-no-such-library"), 1);
  EXPECT_EQ(pam_check(missing, "login", "ann", "pw"), 1);
  EXPECT_EQ(events.Count(0x15100046), 2);  // tried again at the next check
  // A library that loads but has no PAM functions, so binding stops at the first symbol it looks
  // up, pam_start.
  PamLibrary lacking({"libz.so.1"});
  EXPECT_FALSE(lacking.Bind(&functions));
  EXPECT_EQ(events.Count(0x1510012A, "pam_start"), 1);
  // When the library cannot be used, the check returns 1 before any PAM step, and only the
  // binding's own event is logged.
  EXPECT_EQ(events.Count(kRefused), 0);
}

// With generation on, the template is the default module's file and not the configured one: "trov"
// comes out as an exact copy of "trovtmpl" although the settings name "trovnone".
TEST_F(Pam, GeneratedServiceAuthenticatesWithPamUnix) {
  const std::string tmpl = "# the template\nauth    required   pam_unix.so\naccount required pam_unix.so\n";
  service("trovtmpl", tmpl);
  ASSERT_EQ(run({"/usr/sbin/useradd", "-M", "trovann"}, ""), 0);
  // pam_unix needs a real password entry to check against; chpasswd reads the name and password
  // from its standard input.
  ASSERT_EQ(run({"/usr/sbin/chpasswd"}, "trovann:s3cret-pw\n"), 0);
  settings("trovnone", true, "trovtmpl");
  ce_pam_attach();
  EXPECT_EQ(service_in_force(), "trov");
  EXPECT_EQ(read_file("/etc/pam.d/trov"), tmpl);
  struct stat st;
  ASSERT_EQ(stat("/etc/pam.d/trov", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(pam_authenticate_user("trovann", "s3cret-pw"), 0);
  // 7 is PAM_AUTH_ERR; the other refusals only have to differ from 0.
  EXPECT_EQ(pam_authenticate_user("trovann", "wrong"), 7);
  EXPECT_NE(pam_authenticate_user("trovann", ""), 0);
  EXPECT_NE(pam_authenticate_user("nosuchuser", "s3cret-pw"), 0);

  // A template that no longer qualifies leaves the generated service alone.
  service("trovtmpl", "auth\trequired\tpam_unix.so\n");
  event_records::Capture events;
  // The change reaches the attached observer, which tries to generate again. The template's words
  // are now separated by tabs, so it is reported and the earlier file and service stay in force.
  fake_engine::Set(kSettingsPath, R"({"module": "other", "generate_module": 1})");
  EXPECT_EQ(events.Count(0x15100012, "/etc/pam.d/trovtmpl"), 1);
  EXPECT_EQ(service_in_force(), "trov");
  EXPECT_EQ(read_file("/etc/pam.d/trov"), tmpl);

  pam_module_remove();
  EXPECT_NE(access("/etc/pam.d/trov", F_OK), 0);
  // Removing a file that is already gone is not a failure, so event 0x15100056 must not appear.
  pam_module_remove();
  EXPECT_EQ(events.Count(0x15100056), 0);
}

// Without generation the configured module is used if its file is there, else the default one with
// event 0x1510000F; with neither, an object without a service remains. With generation the default
// module's file has to qualify as a template, and a failure leaves no object.
TEST_F(Pam, ServiceChoiceAndFailedGeneration) {
  // The service files of this test live in a folder of its own.
  const std::string folder = dir + "/pam.d";
  std::filesystem::create_directory(folder);
  // The directory is state of the whole process, so the end of the test sets it back to /etc/pam.d
  // for other tests.
  pam_service_directory_set(folder.c_str());
  write_file(folder + "/trovtmpl", "auth required pam_unix.so\n");
  write_file(folder + "/trovtab", "auth\trequired\tpam_unix.so\n");
  write_file(folder + "/login", "auth required pam_deny.so\n");
  // The rows keep only pointers into these strings, which therefore have to outlive the loop.
  const std::string trovtab = folder + "/trovtab";
  const std::string trovnone = folder + "/trovnone";
  const struct {
    const char *module;
    bool generate;
    const char *default_module;
    const char *in_force;
    u32 event;  // 0: none
    const char *event_text;
    // Whether a generated "trov" file must exist once the observer is attached.
    bool file;
  } rows[] = {
      {"trovtmpl", false, "login", "trovtmpl", 0, nullptr, false},
      {"trovnone", false, "trovtmpl", "trovtmpl", 0x1510000F, "trovnone", false},
      {"../passwd", false, "trovtmpl", "trovtmpl", 0x1510000F, "../passwd", false},
      {"trovnone", false, "trovnone2", "(none)", 0x15100010, nullptr, false},
      {"trovnone", true, "trovtmpl", "trov", 0, nullptr, true},
      // A failed first generation leaves no service at all.
      {"trovtmpl", true, "trovtab", "(no object)", 0x15100012, trovtab.c_str(), false},
      {"trovtmpl", true, "trovnone", "(no object)", 0x15100059, trovnone.c_str(), false},
      {"trovtmpl", true, "..", "(no object)", 0x15100059, nullptr, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(testing::Message() << row.module << " " << row.generate << " "
                                    << row.default_module);
    settings(row.module, row.generate, row.default_module);
    event_records::Capture events;
    ce_pam_attach();
    EXPECT_EQ(service_in_force(), row.in_force);
    if (row.event) {
      EXPECT_EQ(events.Count(row.event, row.event_text), 1);
    }
    EXPECT_EQ(access((folder + "/trov").c_str(), F_OK) == 0, row.file);
    // In these rows no service name is available, so the check returns 1 with a single refusal
    // event and never starts a PAM transaction.
    if (strcmp(row.in_force, "trov") != 0 && strcmp(row.in_force, "trovtmpl") != 0) {
      EXPECT_EQ(pam_authenticate_user("root", "pw"), 1);
      EXPECT_EQ(events.Count(kRefused), 1);
    }
    // TearDown unlinks only the file under /etc/pam.d, so the one generated in this folder is
    // removed here; otherwise the next row would find it.
    pam_module_remove();
    // Releasing the observer after each row makes the next attach a first one, which the rows with
    // a failed first generation depend on.
    TearDown();
  }
  pam_service_directory_set("/etc/pam.d");
}

}  // namespace
