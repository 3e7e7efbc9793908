// Structure mapping over document files and texts, and variable expansion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/qor_file_testutil.h"
#include "transport/xml/xml_structure.h"
#include "transport/xml/xml_test_util.h"

using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

namespace {

// Sends a small login record through files and texts, reads it back and compares, then checks that
// failures leave the file, text or record as it was. The kLogin table puts the members into the
// LOGIN element whose ID comes from the variable ${Id}, so one table can address several elements.
// Loads go into a record holding other values, so that a match must come from the document.
struct Login {
  u32 port;
  char user[16];
  char password[16];
};

// The path entry stands first because it applies to the entries after it. Port's default is the
// value itself, User's is the address of a string, and the sizes repeat the array capacities in
// Login.
const _XML_STRUCT_DESC kLogin[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"LOGIN;ID=${Id}", 0},
    {XML_DESC_DWORD, nullptr, offsetof(Login, port), 4, 8080, "Port", 0},
    {XML_DESC_STRING, nullptr, offsetof(Login, user), 16, reinterpret_cast<u64>("admin"), "User",
     0},
    {XML_DESC_PASS, nullptr, offsetof(Login, password), 16, 0, "Password", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// The table's defaults supply the user "admin". The password may have at most 15 characters, as
// strcpy does not check the array.
Login login(u32 port, const char *password) {
  Login l;
  XML_InitStructure(kLogin, &l);
  l.port = port;
  strcpy(l.password, password);
  return l;
}

// A failed stat gives 0, which matches neither mode the tests expect.
mode_t file_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(XmlStructureIo, FilesRoundTripAndKeepOtherContent) {
  struct Case {
    const char *label;
    const char *before;  // none: no file
    bool kept;           // the root's attribute "keep" survives
  } cases[] = {
      {"missing file", nullptr, false},
      {"empty file", "", false},
      {"unparsable file", "not xml", false},
      {"document", "<ZORV keep=\"yes\"><LOGIN ID=\"2\" /></ZORV>", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir / "login.xml";
    if (c.before) write_file(path, c.before, 0644);
    // A fixed umask makes the mode check repeatable. Under 022 a file created as 0666 would end up
    // 0644, which the check for 0600 would catch.
    const mode_t old_mask = umask(022);
    const Login saved = login(443, "s3cret");
    const bool ok = XML_SaveStructureToFile(kLogin, &saved, "${Id}=1", path.c_str());
    umask(old_mask);
    ASSERT_TRUE(ok);
    const std::string text = read_file(path);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(std::string(kDeclaration) + "<ZORV", 0), 0u) << text;
    // The password must not stand in the file as plain text, yet the load below has to restore it.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("keep=\"yes\"") != std::string::npos, c.kept) << text;
    EXPECT_EQ(file_mode(path), c.before ? 0644u : 0600u);

    Login loaded = login(0, "");
    ASSERT_TRUE(XML_LoadStructureFromFile(kLogin, &loaded, "${Id}=1", path.c_str()));
    EXPECT_EQ(loaded.port, 443u);
    EXPECT_STREQ(loaded.user, "admin");
    EXPECT_STREQ(loaded.password, "s3cret");
    // No case has an element with ID 3, and loading does not create one.
    EXPECT_FALSE(XML_LoadStructureFromFile(kLogin, &loaded, "${Id}=3", path.c_str()));
  }
}

TEST(XmlStructureIo, FailuresLeaveFilesAsTheyWere) {
  TempDir dir;
  const std::string deleted = dir / "deleted.xml";
  // The path finds this element but does not ask for a deleted one, so saving and loading both
  // refuse it.
  const std::string marked = "<ZORV><LOGIN ID=\"1\" DELETE=\"1\" /></ZORV>";
  write_file(deleted, marked);
  const Login l = login(1, "pw");
  EXPECT_FALSE(XML_SaveStructureToFile(kLogin, &l, "${Id}=1", deleted.c_str()));
  EXPECT_EQ(read_file(deleted), marked);

  // Port 7 is neither the default 8080 nor the 1 in the other record; finding it at the end shows
  // that the failed loads left it alone.
  Login loaded = login(7, "");
  EXPECT_FALSE(XML_LoadStructureFromFile(kLogin, &loaded, "${Id}=1", deleted.c_str()));
  const std::string missing = dir / "missing.xml";
  EXPECT_FALSE(XML_LoadStructureFromFile(kLogin, &loaded, "${Id}=1", missing.c_str()));
  EXPECT_NE(access(missing.c_str(), F_OK), 0);  // reading creates nothing
  write_file(missing, "<ZORV");
  EXPECT_FALSE(XML_LoadStructureFromFile(kLogin, &loaded, "${Id}=1", missing.c_str()));
  EXPECT_EQ(loaded.port, 7u);
  EXPECT_FALSE(XML_SaveStructureToFile(kLogin, &l, "${Id}=1", (dir / "no/such.xml").c_str()));
}

TEST(XmlStructureIo, TextsAreReparsedAndSerialisedInPlace) {
  // The port 0x50 appears as 50, since a DWORD is written in hex. The text stops before the
  // password, whose stored form is not compared.
  const std::string fresh = std::string(kDeclaration) +
                            "<ZORV>\n"
                            " <LOGIN ID=\"5\">\n"
                            "  <NODE NAME=\"Port\" VALUE=\"50\" TYPE=\"DWORD\" />\n"
                            "  <NODE NAME=\"User\" VALUE=\"admin\" TYPE=\"STRING\" />\n";
  struct Case {
    const char *label;
    const char *text;
    std::string starts;
  } cases[] = {
      {"empty text", "", fresh},
      {"not xml", "plain", fresh},
      {"document", "<A keep=\"1\"><LOGIN ID=\"5\" /></A>",
       std::string(kDeclaration) + "<A keep=\"1\">\n <LOGIN ID=\"5\">\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    char text[1024];
    strcpy(text, c.text);
    u64 size = sizeof text;
    const Login l = login(0x50, "pw");
    ASSERT_TRUE(XML_SaveStructureToText(kLogin, &l, "${Id}=5", text, &size));
    EXPECT_EQ(size, strlen(text) + 1);
    EXPECT_EQ(std::string(text).rfind(c.starts, 0), 0u) << text;
    Login loaded = login(0, "");
    ASSERT_TRUE(XML_LoadStructureFromText(kLogin, &loaded, "${Id}=5", text, strlen(text)));
    EXPECT_EQ(loaded.port, 0x50u);
    EXPECT_STREQ(loaded.password, "pw");

    // One byte short: nothing is written.
    char small[1024];
    strcpy(small, c.text);
    // size counts the terminator, so this capacity lacks room for that byte alone.
    u64 small_size = size - 1;
    EXPECT_FALSE(XML_SaveStructureToText(kLogin, &l, "${Id}=5", small, &small_size));
    EXPECT_EQ(small_size, 0u);
    EXPECT_STREQ(small, c.text);
  }
}

TEST(XmlStructureIo, VariableExpansion) {
  // changed compares the result with the input; the last field also needs something left, so
  // replacing ${A} by nothing gives true and then false.
  struct Case {
    const char *text;
    const char *variables;
    const char *expanded;
    bool changed;
    bool changes_to_non_empty;
  } cases[] = {
      {"PLUGIN;ID=#${PluginID}", "${PluginID}=02000400", "PLUGIN;ID=#02000400", true, true},
      {"${A}${B}", "${A}=1|${B}=2", "12", true, true},
      {"SETTINGS", "${PluginID}=1", "SETTINGS", false, false},
      {"${A}", "${A}=", "", true, false},
      {"${A}", nullptr, "${A}", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char out[64];
    EXPECT_EQ(XML_ExpandVariables(c.text, c.variables, out, sizeof out), c.changed);
    EXPECT_STREQ(out, c.expanded);
    EXPECT_EQ(XML_VariablesChangeText(c.text, c.variables), c.changes_to_non_empty);
  }
  // Room for four characters and the terminator: "longer" is cut to "long" and still counts as a
  // change.
  char out[5];
  EXPECT_TRUE(XML_ExpandVariables("${A}", "${A}=longer", out, sizeof out));  // cut to fit
  EXPECT_STREQ(out, "long");
}
