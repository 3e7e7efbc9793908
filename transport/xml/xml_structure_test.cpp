// Descriptor-driven structure mapping, with the update client's plug-in
// settings table as the main example.
#include "transport/xml/xml_structure.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qor_file_testutil.h"
#include "transport/xml/xml_test_util.h"

using namespace xml_test;

namespace {

// The update client's backup-store settings record and its table.
struct PluginSettings {
  u32 SnapshotCount;
  u32 BackupEnabled;
  u32 LastBackupTime;
  u32 ReenableUpdateTime;
};

// Rows give, in order, a kind, a nested table, an offset, a size, a default, a name or path, and
// flags. The PATH row selects the element whose nodes the DWORD rows fill, and the END row closes
// the table. The expected text below shows the effect of the # form of an ID: 02000304 is written
// as 2000304, without its leading zero.
const _XML_STRUCT_DESC kPluginSettings[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0,
     L"SECTION;ID=#02000304\\SETTINGS\\PLUGINS\\PLUGIN;ID=#${PluginID}\\SETTINGS", 0},
    {XML_DESC_DWORD, nullptr, offsetof(PluginSettings, SnapshotCount), 4, 2, "SnapshotCount", 0},
    {XML_DESC_DWORD, nullptr, offsetof(PluginSettings, BackupEnabled), 4, 1, "BackupEnabled", 0},
    {XML_DESC_DWORD, nullptr, offsetof(PluginSettings, LastBackupTime), 4, 0, "LastBackupTime", 0},
    {XML_DESC_DWORD, nullptr, offsetof(PluginSettings, ReenableUpdateTime), 4, 0,
     "ReenableUpdateTime", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

// Substitution text in name=value form. It replaces ${PluginID} in the table's path, so the
// element saved is PLUGIN ID="2000400", and a load with another ID finds nothing.
const char kPluginVariables[] = "${PluginID}=02000400";

// Compared byte for byte with the serialised document, so indentation, attribute order and the
// final newline all count. DWORD values appear in hexadecimal without prefix or padding, as
// FFFFFFFF shows. The same text also serves as input for the load from text.
const char kSavedPluginSettings[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ZORV>\n"
    " <SECTION ID=\"2000304\">\n"
    "  <SETTINGS>\n"
    "   <PLUGINS>\n"
    "    <PLUGIN ID=\"2000400\">\n"
    "     <SETTINGS>\n"
    "      <NODE NAME=\"SnapshotCount\" VALUE=\"2\" TYPE=\"DWORD\" />\n"
    "      <NODE NAME=\"BackupEnabled\" VALUE=\"1\" TYPE=\"DWORD\" />\n"
    "      <NODE NAME=\"LastBackupTime\" VALUE=\"FFFFFFFF\" TYPE=\"DWORD\" />\n"
    "      <NODE NAME=\"ReenableUpdateTime\" VALUE=\"0\" TYPE=\"DWORD\" />\n"
    "     </SETTINGS>\n"
    "    </PLUGIN>\n"
    "   </PLUGINS>\n"
    "  </SETTINGS>\n"
    " </SECTION>\n"
    "</ZORV>\n";

// A record with every member kind.
struct Inner {
  u32 level;
  char *note;
};

// The arrays live inside the record, while comment and inner.note point to heap strings that
// XML_FreeStructure releases. A test that assigns one of them therefore uses strdup and never a
// literal.
struct Everything {
  u32 flags;
  u8 key[4];
  char name[8];
  char password[16];
  char *comment;
  Inner inner;
};

// Distinct non-zero bytes, so the check on the default key cannot pass on a record that was merely
// zeroed.
const u8 kDefaultKey[4] = {9, 8, 7, 6};

// Offsets here count from the start of Inner; the NESTED row in kEverything supplies where inner
// sits in the outer record. String defaults travel through the integer default column as
// addresses, hence the casts.
const _XML_STRUCT_DESC kInner[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"APP;NAME=${App}\\INNER", 0},
    {XML_DESC_DWORD, nullptr, offsetof(Inner, level), 4, 3, "Level", 0},
    {XML_DESC_HEAP_STRING, nullptr, offsetof(Inner, note), 0, reinterpret_cast<u64>("inner note"),
     "Note", 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

// Flags is the one row marked XML_DESC_FLAG_ALL_ONLY, so it is saved only when the last argument
// of XML_SaveStructure is non-zero. The default for Name is deliberately longer than its 8-byte
// member, to exercise truncation.
const _XML_STRUCT_DESC kEverything[] = {
    {XML_DESC_PATH, nullptr, 0, 0, 0, L"APP;NAME=${App}", 0},
    {XML_DESC_DWORD, nullptr, offsetof(Everything, flags), 4, 0x10, "Flags",
     XML_DESC_FLAG_ALL_ONLY},
    {XML_DESC_BINARY, nullptr, offsetof(Everything, key), 4, reinterpret_cast<u64>(kDefaultKey),
     "Key", 0},
    {XML_DESC_STRING, nullptr, offsetof(Everything, name), 8, reinterpret_cast<u64>("a long name"),
     "Name", 0},
    {XML_DESC_PASS, nullptr, offsetof(Everything, password), 16, 0, "Password", 0},
    {XML_DESC_HEAP_STRING, nullptr, offsetof(Everything, comment), 0, reinterpret_cast<u64>(""),
     "Comment", 0},
    {XML_DESC_NESTED, kInner, offsetof(Everything, inner), 0, 0, nullptr, 0},
    {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
};

// Ties XML_InitStructure and XML_FreeStructure to scope, so heap strings are released even when an
// ASSERT leaves the test early.
struct EverythingRecord {
  Everything r{};
  EverythingRecord() { XML_InitStructure(kEverything, &r); }
  ~EverythingRecord() { XML_FreeStructure(kEverything, &r); }
};

// Saving needs an existing root: with a document that has none, XML_SaveStructure fails, as the
// last test shows.
Doc zorv() {
  Doc doc = make_doc();
  XML_CreateRootElement(doc.get(), L"ZORV");
  return doc;
}

}  // namespace

TEST(XmlStructure, PluginSettingsDefaultsSaveAndLoad) {
  PluginSettings s;
  // Fill with a pattern first, so that the two zeros expected below must have been written from
  // the table.
  memset(&s, 0xAB, sizeof s);
  XML_InitStructure(kPluginSettings, &s);
  EXPECT_EQ(s.SnapshotCount, 2u);
  EXPECT_EQ(s.BackupEnabled, 1u);
  EXPECT_EQ(s.LastBackupTime, 0u);
  EXPECT_EQ(s.ReenableUpdateTime, 0u);

  // Differs from the default 0, so the loads below cannot pass on defaults alone.
  s.LastBackupTime = 0xFFFFFFFF;
  Doc doc = zorv();
  ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr, 1));
  EXPECT_EQ(serialise(doc.get()), kSavedPluginSettings);
  // Saving again finds the same elements and nodes.
  ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr, 1));
  EXPECT_EQ(serialise(doc.get()), kSavedPluginSettings);

  PluginSettings loaded;
  XML_InitStructure(kPluginSettings, &loaded);
  ASSERT_TRUE(XML_LoadStructure(kPluginSettings, &loaded, kPluginVariables, doc.get(), nullptr));
  // A bytewise comparison is valid because the record is four u32 members with no padding between
  // them.
  EXPECT_EQ(memcmp(&loaded, &s, sizeof s), 0);

  PluginSettings from_text;
  XML_InitStructure(kPluginSettings, &from_text);
  ASSERT_TRUE(XML_LoadStructureFromText(kPluginSettings, &from_text, kPluginVariables,
                                        kSavedPluginSettings, strlen(kSavedPluginSettings)));
  EXPECT_EQ(memcmp(&from_text, &s, sizeof s), 0);
  // The text is good but its length is given as zero, which must fail rather than fall back to the
  // terminator.
  EXPECT_FALSE(XML_LoadStructureFromText(kPluginSettings, &from_text, kPluginVariables,
                                         kSavedPluginSettings, 0));
  // All 14 bytes are passed (6 for the start tag, 1 for x, 7 for the end tag), but there is no
  // SECTION for the path to match.
  EXPECT_FALSE(XML_LoadStructureFromText(kPluginSettings, &from_text, kPluginVariables,
                                         "<ZORV>x</ZORV>", 14));
  // Another plug-in's settings are not there.
  EXPECT_FALSE(
      XML_LoadStructure(kPluginSettings, &loaded, "${PluginID}=02000401", doc.get(), nullptr));
}

TEST(XmlStructure, PluginSettingsThroughTheSettingsFile) {
  file_test::TempDir dir;
  const std::string path = dir / "config.xml";
  PluginSettings s;
  XML_InitStructure(kPluginSettings, &s);
  s.ReenableUpdateTime = 1700000000;
  Doc doc = zorv();
  ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr, 1));
  // The document and file functions return 0 for success, whereas the structure functions return
  // true.
  ASSERT_EQ(XML_SaveElementToFile(doc.get(), XML_GetRootElement(doc.get()), path.c_str()), 0);

  _XML_HANDLE *read = nullptr;
  ASSERT_EQ(XML_LoadDocumentFromFile(&read, path.c_str()), 0);
  // Takes over the handle so it is destroyed at the end of the test; read stays usable as a plain
  // pointer until then.
  Doc owned(read);
  PluginSettings loaded;
  XML_InitStructure(kPluginSettings, &loaded);
  ASSERT_TRUE(XML_LoadStructure(kPluginSettings, &loaded, kPluginVariables, read, nullptr));
  EXPECT_EQ(memcmp(&loaded, &s, sizeof s), 0);
}

TEST(XmlStructure, EveryMemberKindRoundTrips) {
  // The password below holds a two-byte UTF-8 character, and the conversions of multibyte text
  // depend on this locale being set.
  ASSERT_TRUE(kUtf8Locale);
  EverythingRecord saved;
  Everything &r = saved.r;
  EXPECT_EQ(r.flags, 0x10u);
  EXPECT_EQ(memcmp(r.key, kDefaultKey, 4), 0);
  // Eight bytes hold seven characters and the terminator, so "a long name" is cut after its second
  // space.
  EXPECT_STREQ(r.name, "a long ");
  EXPECT_STREQ(r.password, "");
  EXPECT_EQ(r.comment, nullptr);
  EXPECT_EQ(r.inner.level, 3u);
  EXPECT_STREQ(r.inner.note, "inner note");

  r.flags = 0x55;
  memcpy(r.name, "12345678", 8);  // fills the array without a terminator
  strcpy(r.password, "pw \xC3\xA9");
  // The member is null at this point, so nothing is lost by overwriting it, and the record's
  // destructor frees the new string.
  r.comment = strdup("comment");
  Doc doc = zorv();
  ASSERT_TRUE(XML_SaveStructure(kEverything, &r, "${App}=demo", doc.get(), nullptr, 1));
  const std::string text = serialise(doc.get());
  // The PASS kind must not leave the password readable in the document.
  EXPECT_EQ(text.find("pw "), std::string::npos);
  // Saving stops at the member's size of 8, so the missing terminator does no harm and all eight
  // characters are written.
  EXPECT_NE(text.find("VALUE=\"12345678\""), std::string::npos);

  EverythingRecord loaded;
  ASSERT_TRUE(XML_LoadStructure(kEverything, &loaded.r, "${App}=demo", doc.get(), nullptr));
  EXPECT_EQ(loaded.r.flags, 0x55u);
  EXPECT_EQ(memcmp(loaded.r.key, kDefaultKey, 4), 0);
  // Loading reserves the last byte for a terminator, so the eighth character saved above is
  // dropped here.
  EXPECT_STREQ(loaded.r.name, "1234567");
  EXPECT_STREQ(loaded.r.password, "pw \xC3\xA9");
  EXPECT_STREQ(loaded.r.comment, "comment");
  EXPECT_EQ(loaded.r.inner.level, 3u);
  EXPECT_STREQ(loaded.r.inner.note, "inner note");
}

TEST(XmlStructure, MembersForAllOnlyAreSkippedUnlessAsked) {
  EverythingRecord saved;
  saved.r.flags = 0x77;
  Doc doc = zorv();
  ASSERT_TRUE(XML_SaveStructure(kEverything, &saved.r, "${App}=x", doc.get(), nullptr, 0));
  EverythingRecord loaded;
  ASSERT_TRUE(XML_LoadStructure(kEverything, &loaded.r, "${App}=x", doc.get(), nullptr));
  EXPECT_EQ(loaded.r.flags, 0x10u);  // not saved: the default stays
  // Saving into the same document again adds the Flags node that the first save left out; the next
  // load then replaces the default 0x10.
  ASSERT_TRUE(XML_SaveStructure(kEverything, &saved.r, "${App}=x", doc.get(), nullptr, 1));
  ASSERT_TRUE(XML_LoadStructure(kEverything, &loaded.r, "${App}=x", doc.get(), nullptr));
  EXPECT_EQ(loaded.r.flags, 0x77u);
}

TEST(XmlStructure, DeletedElementsFailUnlessThePathAsksForThem) {
  PluginSettings s;
  XML_InitStructure(kPluginSettings, &s);
  // Both marks count as deleted, so the test is not limited to the digit 1.
  for (const char *mark : {"1", "x"}) {
    Doc doc = zorv();
    ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr, 1));
    // Names without attributes are enough to find the element, since the document holds one of
    // each along this path.
    _XML_NODE *settings = XML_FindElementByPath(
        doc.get(), nullptr, L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN\\SETTINGS", XML_PATH_FIND);
    ASSERT_EQ(XML_SetAttributeString(doc.get(), settings, L"DELETE", mark), 0);
    // Saving must fail as well: it neither revives the marked element nor creates a second one
    // beside it.
    EXPECT_FALSE(XML_SaveStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr, 1));
    EXPECT_FALSE(XML_LoadStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr));
  }
  // These marks leave the element alive. As "11" is accepted here and "1" is not, looking at the
  // first character alone would be wrong.
  for (const char *mark : {"0", "", "11"}) {
    Doc doc = zorv();
    ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr, 1));
    _XML_NODE *settings = XML_FindElementByPath(
        doc.get(), nullptr, L"SECTION\\SETTINGS\\PLUGINS\\PLUGIN\\SETTINGS", XML_PATH_FIND);
    ASSERT_EQ(XML_SetAttributeString(doc.get(), settings, L"DELETE", mark), 0);
    EXPECT_TRUE(XML_LoadStructure(kPluginSettings, &s, kPluginVariables, doc.get(), nullptr))
        << mark;
  }
  // The path itself asks for DELETE=1, so the save creates a marked element and both calls accept
  // it. Offset 0 and size 4 make a plain u32 serve as the whole record.
  const _XML_STRUCT_DESC deleted[] = {
      {XML_DESC_PATH, nullptr, 0, 0, 0, L"GONE;DELETE=1", 0},
      {XML_DESC_DWORD, nullptr, 0, 4, 5, "V", 0},
      {XML_DESC_END, nullptr, 0, 0, 0, nullptr, 0},
  };
  Doc doc = zorv();
  u32 v = 5;
  EXPECT_TRUE(XML_SaveStructure(deleted, &v, nullptr, doc.get(), nullptr, 1));
  // Cleared so that the 5 expected below has to be stored by the load.
  v = 0;
  EXPECT_TRUE(XML_LoadStructure(deleted, &v, nullptr, doc.get(), nullptr));
  EXPECT_EQ(v, 5u);
}

TEST(XmlStructure, HeapStringsAreReplacedByLongerValues) {
  const std::string long_text(300, 'q');
  Doc doc = zorv();
  // Builds APP by hand with just a Comment node and no INNER element, so the outer table matches
  // and the nested one does not.
  _XML_NODE *app =
      XML_FindElementByPath(doc.get(), nullptr, L"APP;NAME=h", XML_PATH_FIND_OR_CREATE);
  ASSERT_TRUE(XML_SetNamedValue(doc.get(), app, L"Comment", XML_TYPE_STRING, long_text.c_str(), 0));
  EverythingRecord r;
  // Gives the load an existing, shorter string to replace.
  r.r.comment = strdup("old");
  // The nested table's element is missing: the load fails there, and its
  // members keep their defaults.
  EXPECT_FALSE(XML_LoadStructure(kEverything, &r.r, "${App}=h", doc.get(), nullptr));
  ASSERT_NE(r.r.comment, nullptr);
  // Rows are handled in table order, so Comment was already replaced when the nested row failed. A
  // false result does not mean the record is unchanged.
  EXPECT_EQ(std::string(r.r.comment), long_text);
  EXPECT_STREQ(r.r.inner.note, "inner note");
}

TEST(XmlStructure, VariablesThatDoNotOccurChangeNothing) {
  PluginSettings s;
  XML_InitStructure(kPluginSettings, &s);
  Doc with = zorv();
  Doc without = zorv();
  ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, "${Other}=1", with.get(), nullptr, 1));
  ASSERT_TRUE(XML_SaveStructure(kPluginSettings, &s, nullptr, without.get(), nullptr, 1));
  EXPECT_EQ(serialise(with.get()), serialise(without.get()));
  // An unresolved variable is no error: its literal text becomes the ID that is written.
  EXPECT_NE(serialise(with.get()).find("<PLUGIN ID=\"${PluginID}\">"), std::string::npos);
  // This document has no root element, so neither call has anywhere to start its path.
  Doc empty = make_doc();
  EXPECT_FALSE(XML_SaveStructure(kPluginSettings, &s, nullptr, empty.get(), nullptr, 1));
  EXPECT_FALSE(XML_LoadStructure(kPluginSettings, &s, nullptr, empty.get(), nullptr));
}
