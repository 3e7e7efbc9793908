// Backslash paths with attribute conditions.
#include <gtest/gtest.h>

#include <string>

#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {

// Runs paths against a small fixed tree and against trees that the paths build themselves. The two
// PLUGIN elements differ in ID and NAME, so the NAME of the result tells which one a condition
// list picked; the second NAME holds a ';' and a '\' to show that quotes keep both from splitting
// the path. Later tests change the start element, fill a component to its limit and count children
// to see what was created.
const char kTree[] =
    "<ZORV><SECTION ID=\"2000304\"><SETTINGS><PLUGINS>"
    "<PLUGIN ID=\"5\" NAME=\"first\" />"
    "<PLUGIN ID=\"2000400\" NAME=\"a;b\\c\"><SETTINGS K=\"v\" /></PLUGIN>"
    "</PLUGINS></SETTINGS></SECTION><other /></ZORV>";

// A failed lookup gets a text of its own, so hits and misses fit in one table.
std::wstring name_attr(_XML_HANDLE *doc, _XML_NODE *node) {
  return node ? attr(doc, node, L"NAME") : L"<not found>";
}

}  // namespace

// A null start means the root, so the paths begin below ZORV. Names and values match in either
// case.
TEST(XmlPath, FindsElementsByPathAndConditions) {
  Doc doc = parse(kTree);
  ASSERT_TRUE(doc);
  struct Case {
    const wchar_t *path;
    const wchar_t *name;  // NAME of the PLUGIN found
  };
  // "PLUGIN;" lacks a condition, ";ID" lacks its '=' and ";ID=5;" ends in a separator, so each
  // list matches nothing. In the third row both ID conditions lose their zeros before the
  // comparison.
  const Case cases[] = {
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN", L"first"},
      {L"section\\settings\\plugins\\plugin;id=#2000400", L"a;b\\c"},
      {L"SECTION;ID=#02000304\\SETTINGS\\PLUGINS\\PLUGIN;ID=#0002000400", L"a;b\\c"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;NAME=FIRST", L"first"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;NAME=\"a;b\\c\"", L"a;b\\c"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=5;NAME=first", L"first"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=5;NAME=other", L"<not found>"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=0005", L"<not found>"},  // bare: zeros count
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;MISSING=1", L"<not found>"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;", L"<not found>"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID", L"<not found>"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;ID=5;", L"<not found>"},
      {L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN\\", L"<not found>"},
      {L"SECTION\\\\PLUGINS", L"<not found>"},
      {L"", L"<not found>"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(
        name_attr(doc.get(), XML_FindElementByPath(doc.get(), nullptr, c.path, XML_PATH_FIND)),
        c.name)
        << c.path;
  }
  // A quoted value not followed by ';' or the end is bare, quotes included.
  EXPECT_EQ(
      XML_FindElementByPath(doc.get(), nullptr,
                            L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN;NAME=\"first\"x", XML_PATH_FIND),
      nullptr);
}

TEST(XmlPath, ResolvesBelowTheStartElement) {
  Doc doc = parse(kTree);
  ASSERT_TRUE(doc);
  _XML_NODE *plugins =
      XML_FindElementByPath(doc.get(), nullptr, L"SECTION\\SETTINGS\\PLUGINS", XML_PATH_FIND);
  ASSERT_NE(plugins, nullptr);
  // Only the second PLUGIN has a SETTINGS child, so the condition must pick that one before the
  // path goes on.
  _XML_NODE *settings =
      XML_FindElementByPath(doc.get(), plugins, L"PLUGIN;ID=#2000400\\SETTINGS", XML_PATH_FIND);
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(attr(doc.get(), settings, L"K"), L"v");
  // The start element's own name is not part of the path.
  EXPECT_EQ(XML_FindElementByPath(doc.get(), plugins, L"PLUGINS\\PLUGIN", XML_PATH_FIND), nullptr);
  // Without a root there is no parent to create below, so even a creating mode gives null.
  Doc empty = make_doc();
  EXPECT_EQ(XML_FindElementByPath(empty.get(), nullptr, L"a", XML_PATH_FIND_OR_CREATE), nullptr);
}

// "P;V=" takes 4 characters, so 507 more make exactly 511, and 508 make a component that is
// refused before any search or creation.
TEST(XmlPath, ComponentsHoldAtMost511Characters) {
  Doc doc = make_doc();
  XML_CreateRootElement(doc.get(), L"r");
  const std::wstring ok = L"P;V=" + std::wstring(507, L'x');
  const std::wstring too_long = L"P;V=" + std::wstring(508, L'x');
  EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, too_long.c_str(), XML_PATH_FIND_OR_CREATE),
            nullptr);
  _XML_NODE *p = XML_FindElementByPath(doc.get(), nullptr, ok.c_str(), XML_PATH_FIND_OR_CREATE);
  ASSERT_NE(p, nullptr);
  // Finding p again needs the long value to fit both the condition and the buffer for the stored
  // text.
  EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, ok.c_str(), XML_PATH_FIND), p);
}

// The new element gets its attributes from the parsed conditions, so #0010 is stored as 10.
TEST(XmlPath, CreatesByModeWithConditionAttributes) {
  Doc doc = make_doc();
  _XML_NODE *root = XML_CreateRootElement(doc.get(), L"ZORV");
  _XML_NODE *plugin = XML_FindElementByPath(doc.get(), nullptr, L"A\\PLUGIN;ID=#0010;N=\"x\\y;z\"",
                                            XML_PATH_FIND_OR_CREATE);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(attr(doc.get(), plugin, L"ID"), L"10");
  EXPECT_EQ(attr(doc.get(), plugin, L"N"), L"x\\y;z");
  // Each variant must lead back to the same element despite other zeros, other case or only one of
  // the two attributes given.
  for (const wchar_t *path : {L"A\\PLUGIN;ID=#10", L"A\\PLUGIN;id=#010", L"a\\plugin;N=\"X\\Y;Z\""})
    EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, path, XML_PATH_FIND), plugin) << path;
  // An existing match is returned and no second PLUGIN is added, which the counts below rely on.
  EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, L"A\\PLUGIN;ID=#10", XML_PATH_FIND_OR_CREATE),
            plugin);

  _XML_NODE *a = XML_FindChildElement(root, L"A", nullptr);
  // Creating modes create every component anew.
  XML_FindElementByPath(doc.get(), a, L"PLUGIN", XML_PATH_CREATE);
  XML_FindElementByPath(doc.get(), nullptr, L"A\\PLUGIN", XML_PATH_CREATE_ALWAYS);
  // The first call added a second PLUGIN below a. The other made a new A under the root and put
  // its PLUGIN there, so a still has 2.
  EXPECT_EQ(XML_CountChildElements(a, L"PLUGIN"), 2u);
  EXPECT_EQ(XML_CountChildElements(root, L"A"), 2u);

  // Nothing is created for a lookup, a bad condition list or an unknown mode.
  for (const wchar_t *path : {L"A\\NEW", L"A\\NEW;", L"A\\NEW;X"})
    EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, path, XML_PATH_FIND), nullptr);
  // A is found, but each list for NEW is turned down before XML_AddChildElement runs.
  for (const wchar_t *path : {L"A\\NEW;", L"A\\NEW;X", L"A\\NEW;X=1;"})
    EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, path, XML_PATH_FIND_OR_CREATE), nullptr);
  // The unknown mode already fails at the component A.
  EXPECT_EQ(XML_FindElementByPath(doc.get(), nullptr, L"A\\NEW", 5), nullptr);
  EXPECT_EQ(XML_CountChildElements(a, L"NEW"), 0u);
}
