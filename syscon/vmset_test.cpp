// The VM settings script's command lines: option order, the "trov"
// account for registration runs, and passwords only in the child's
// environment.
#include "syscon/vmset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/freed_copies_testutil.h"

namespace {

using Words = std::vector<std::string>;
// Checks the script's command lines as pure data, without starting the script. A table pairs each
// kind of run with the words expected behind a common head, the environment entries and the
// account flag. A second test, built only where freed memory can be watched, looks for passwords
// left behind in released blocks. The death tests cover calls that must abort instead of producing
// a command.
const char kLib[] = "/opt/zorv/trov/lib";

TEST(Vmset, CommandLines) {
  // The passwords contain digits so that they are no part of any user name or host: "adm1n" does
  // not occur in "--vshield-uname=admin", which the search for leaked passwords would otherwise
  // report.
  const vshield_args admin{"vsm.example", "admin", "adm1n", nullptr, nullptr};
  const vshield_args with_auditor{"vsm.example", "admin", "adm1n", "aud", "aud1t"};
  // Status runs on the auditor's account alone, so the administrator's fields stay null and their
  // options must be absent.
  const vshield_args status{"vsm.example", nullptr, nullptr, "aud", "aud1t"};
  const agent_args agent{"era.example", "2222", "Administrator", "w3b"};
  const agent_args agent_no_server{nullptr, nullptr, "Administrator", "w3b"};
  // Every case starts with these three words, so the table lists only what follows them.
  const Words head = {"/usr/bin/python2", "/opt/zorv/trov/lib/trov_vmset.pyc",
                      "--ce-product=trov_linux"};
  const struct {
    const char *what;
    bool force, zal_only, scache;
    vmset_op op;
    const vshield_args *vs;
    const agent_args *agent;
    // Compared word by word in order, so moving an option in the builder breaks the case even if
    // the script would accept it.
    Words tail;
    Words secrets;
    bool as_trov;
  } cases[] = {
      {"start-up", false, false, true, VMSET_APPLY, nullptr, nullptr, {"--scache"}, {}, false},
      {"register", false, false, false, VMSET_REGISTER, &admin, nullptr,
       {"--register-vm", "--vshield-addr=vsm.example", "--vshield-uname=admin",
        "--vshield-psw='env:TROV_VSHIELD_PSW'"},
       {"TROV_VSHIELD_PSW=adm1n"}, true},
      {"unregister deleting the auditor", false, false, false, VMSET_UNREGISTER_DELETE_AUDITOR,
       &with_auditor, nullptr,
       {"--del_auditor", "--unregister-vm", "--vshield-addr=vsm.example",
        "--vshield-uname=admin", "--vshield-psw='env:TROV_VSHIELD_PSW'", "--auditor-uname=aud",
        "--auditor-psw='env:TROV_AUDITOR_PSW'"},
       {"TROV_VSHIELD_PSW=adm1n", "TROV_AUDITOR_PSW=aud1t"}, true},
      {"status", false, false, false, VMSET_STATUS, &status, nullptr,
       {"--vshield-status", "--vshield-addr=vsm.example", "--auditor-uname=aud",
        "--auditor-psw='env:TROV_AUDITOR_PSW'"},
       {"TROV_AUDITOR_PSW=aud1t"}, false},
      {"agent with server", true, true, false, VMSET_APPLY, nullptr, &agent,
       {"--force", "--zal-only", "--zal-host=era.example", "--zal-port=2222",
        "--zal-web-uname=Administrator", "--zal-web-psw='env:TROV_ZAL_WEB_PSW'"},
       {"TROV_ZAL_WEB_PSW=w3b"}, false},
      {"agent without server", true, true, false, VMSET_APPLY, nullptr, &agent_no_server,
       {"--force", "--zal-only", "--zal-web-uname=Administrator",
        "--zal-web-psw='env:TROV_ZAL_WEB_PSW'"},
       {"TROV_ZAL_WEB_PSW=w3b"}, false},
  };
  for (const auto &c : cases) {
    vmset_command command = vmset_command_for(kLib, "trov_linux", c.force, c.zal_only, c.scache,
                                              c.op, c.vs, c.agent);
    Words want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // The whole vectors are compared, so an extra or missing option fails as well as a wrong one.
    EXPECT_EQ(command.argv, want) << c.what;
    EXPECT_EQ(command.secrets, c.secrets) << c.what;
    EXPECT_EQ(command.as_trov, c.as_trov) << c.what;
    // Takes the part of each secret behind its equals sign, "adm1n" from "TROV_VSHIELD_PSW=adm1n",
    // and requires that no argument contains it anywhere.
    for (const std::string &word : command.argv)
      for (const std::string &secret : c.secrets)
        EXPECT_EQ(word.find(secret.substr(secret.find('=') + 1)), std::string::npos)
            << c.what << ": a password on the command line";
  }
}

#ifdef FREED_COPIES_WATCHABLE
TEST(Vmset, BuildingTheEnvironmentLeavesNoCopyOfAPassword) {
  // A short string would be stored inside the std::string object itself and never reach the heap,
  // so the test could not see a copy of it being freed.
  const std::string password = "vshield password long enough for the heap";
  // Both passwords are the same text, so one watch covers both secrets.
  const vshield_args vs{"vsm.example", "admin", password.c_str(), "aud", password.c_str()};
  // Watching starts before the command is built, so that temporaries freed while the strings are
  // joined or the vector grows are counted too.
  freed_copies::Watch watch(password);
  {
    vmset_command command = vmset_command_for(kLib, "trov_linux", false, false, false,
                                              VMSET_UNREGISTER_DELETE_AUDITOR, &vs, nullptr);
    ASSERT_EQ(command.secrets.size(), 2u);
    // What the run does with them once the script has ended.
    for (std::string &secret : command.secrets) explicit_bzero(secret.data(), secret.size());
  }
  // Counted after the inner block, when the command's own strings have been freed as well; they
  // were zeroed before that and must not show up.
  EXPECT_EQ(watch.Copies(), 0);
}
#endif

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test program;
// the empty pattern accepts whatever the child printed.
TEST(VmsetDeathTest, MissingRequiredValuesAreAProgrammingError) {
  const vshield_args no_password{"vsm.example", "admin", nullptr, nullptr, nullptr};
  EXPECT_DEATH(vmset_command_for(kLib, "p", false, false, false, VMSET_REGISTER, &no_password,
                                 nullptr),
               "");
  // 9 is no listed operation but a legal value of an enum based on int, so it reaches the default
  // branch of the switch.
  EXPECT_DEATH(vmset_command_for(kLib, "p", false, false, false, static_cast<vmset_op>(9),
                                 nullptr, nullptr),
               "");
}

}  // namespace
