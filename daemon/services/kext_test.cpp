// The kernel-extension helper with recording stand-ins for the system's
// extension tools, run through the command runner.
#include "daemon/services/kext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/proc/event_capture_testutil.h"

namespace {

// Checks the extension helper against shell scripts that take the place of the three system tools.
// Each script appends its name and arguments to a shared calls file and then sources its own
// behaviour file, which decides the output and exit status. A test sets the behaviour, calls the
// helper and compares Calls(), which also empties the record, so each comparison covers just the
// runs since the previous one. Expectations for loading and unloading depend on whether the test
// runs as root.
class KextTools : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kext_tools_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The tools structure holds bare pointers, so the paths are kept in members that live as long
    // as the fixture; a temporary string would leave the pointer dangling.
    tools.kextstat = (stat_tool = Tool("kextstat")).c_str();
    tools.kextload = (load_tool = Tool("kextload")).c_str();
    tools.kextunload = (unload_tool = Tool("kextunload")).c_str();
    Behave("kextstat", 0, "");
    Behave("kextload", 0, "");
    Behave("kextunload", 0, "");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string Tool(const std::string &name) {
    const std::string path = dir + "/" + name;
    // The behaviour file is sourced, not run, so its exit line ends the script itself and becomes
    // the status the helper sees. Behave() can thus change a tool between calls without rewriting
    // the script.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo \"$(basename \"$0\") $*\" >> " << dir << "/calls\n"
                        << ". " << dir << "/" << name << ".behaviour\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // What the tool prints and its exit status.
  void Behave(const std::string &name, int status, const std::string &output) {
    std::ofstream(dir + "/" + name + ".behaviour")
        << "printf '%s' '" << output << "'\nexit " << status << "\n";
  }
  std::string Calls() {
    std::stringstream s;
    s << std::ifstream(dir + "/calls").rdbuf();
    // Truncating after the read starts a new record for the next comparison.
    std::ofstream(dir + "/calls", std::ios::trunc);
    return s.str();
  }

  std::string dir, stat_tool, load_tool, unload_tool;
  kext_tools tools;
};

TEST_F(KextTools, BundleIdFromThePluginName) {
  Kext *named = new Kext("fac", "/lib/fac.kext");
  EXPECT_STREQ(named->bundle_id, "com.zorv.kext.trov-fac");
  EXPECT_STREQ(named->path, "/lib/fac.kext");
  named->Unref();
  Kext *unnamed = new Kext(nullptr, nullptr);
  EXPECT_EQ(unnamed->bundle_id, nullptr);
  unnamed->Unref();
}

TEST_F(KextTools, QueryAndUnloadRunTheToolsByArgumentVector) {
  EventCapture events;
  // The name holds a semicolon and spaces, which a shell would split into a second command.
  Kext *kext = new Kext("fac; touch /tmp/x", "/lib/fac.kext");
  Behave("kextstat", 0, "");
  EXPECT_EQ(kext_is_loaded(kext, tools), 0);
  // The name reaches the tool as one argument, never through a shell.
  EXPECT_EQ(Calls(), "kextstat -b com.zorv.kext.trov-fac; touch /tmp/x -l\n");
  // Empty kextstat output means not loaded, so the unload succeeds after the query alone and needs
  // no root.
  EXPECT_EQ(kext_unload_bundle(kext, tools), 1);  // not loaded: nothing to run
  EXPECT_EQ(Calls(), "kextstat -b com.zorv.kext.trov-fac; touch /tmp/x -l\n");

  Behave("kextstat", 3, "");
  EXPECT_EQ(kext_is_loaded(kext, tools), 0);
  EXPECT_EQ(events.Count(0x1510002B), 1u);
  // Drops the failed query from the record so that the next comparison starts empty.
  Calls();

  Behave("kextstat", 0, "loaded");
  if (geteuid() == 0) {
    EXPECT_EQ(kext_unload_bundle(kext, tools), 1);
    EXPECT_EQ(Calls(), "kextstat -b com.zorv.kext.trov-fac; touch /tmp/x -l\n"
                       "kextunload -b com.zorv.kext.trov-fac; touch /tmp/x\n");
    EXPECT_EQ(kext_unload_path(kext, tools), 1);
    EXPECT_EQ(Calls(), "kextstat -b com.zorv.kext.trov-fac; touch /tmp/x -l\n"
                       "kextunload -q /lib/fac.kext\n");
    Behave("kextunload", 2, "");
    EXPECT_EQ(kext_unload_path(kext, tools), 0);
    // One event came from kextstat ending with 3 above, the second from kextunload ending with 2.
    EXPECT_EQ(events.Count(0x1510002B), 2u);
  } else {
    // The extension is listed as loaded, so the root check is reached and refuses before
    // kextunload runs.
    EXPECT_EQ(kext_unload_bundle(kext, tools), 0);
    EXPECT_EQ(events.Count(0x15100099), 1u);
  }
  kext->Unref();
}

TEST_F(KextTools, LoadReportsAMissingExtensionFile) {
  if (geteuid() != 0) GTEST_SKIP() << "loading needs root";
  EventCapture events;
  Kext *kext = new Kext("fac", "/nonexistent/fac.kext");
  Behave("kextload", 1, "");
  EXPECT_EQ(kext_load(kext, tools), 0);
  EXPECT_EQ(Calls(), "kextload -q /nonexistent/fac.kext\n");
  EXPECT_EQ(events.Count(0x1510002B), 1u);
  // The failed load gives two events: the tool's status, and the path that stat() cannot find.
  EXPECT_EQ(events.Count(0x1510005C), 1u);
  Behave("kextload", 0, "");
  EXPECT_EQ(kext_load(kext, tools), 1);
  kext->Unref();
  Kext *no_path = new Kext("fac", nullptr);
  EXPECT_EQ(kext_load(no_path, tools), 0);
  // This one line comes from the successful second load; the load without a path returned before
  // running a tool.
  EXPECT_EQ(Calls(), "kextload -q /nonexistent/fac.kext\n");
  no_path->Unref();
}

}  // namespace
