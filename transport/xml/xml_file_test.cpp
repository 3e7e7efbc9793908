// Documents bound to files: opening, writing back through a replacing file,
// scrambling, locks, loading and saving.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/qor_file.h"
#include "platform/qor_file_testutil.h"
#include "transport/streams/scramble.h"
#include "transport/xml/xml_test_util.h"

using namespace xml_test;
using file_test::read_file;
using file_test::TempDir;
using file_test::write_file;

namespace {

// Takes documents bound to files through their cycle: open under a lock, parse the source, change
// the tree, and close, which serialises it and replaces the file. The cases work in temporary
// directories and check what is left on disk: the bytes, the mode and the number of entries. The
// helper update runs the whole cycle in one call; cases about a single step call the functions
// themselves. XML_CloseDocument returns true when the write-back failed, so a good close is
// expected to be false.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// Permission bits only, without the file type. A file that cannot be examined gives 0, which
// matches none of the modes expected here.
mode_t file_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A leftover temporary file would raise this count above the 1 that the cases expect. A directory
// that cannot be opened counts as 0.
size_t entries(const std::string &dir) {
  size_t n = 0;
  if (qor_dir *d = qor_dir_open(dir.c_str())) {
    char *name;
    while (qor_dir_read(d, &name, nullptr) == 0) ++n;
    qor_dir_close(d);
  }
  return n;
}

// Opens path for writing, parses it (a new root "ZORV" when it does not
// parse) and sets one attribute of the root.
bool update(const std::string &path, const wchar_t *name, const wchar_t *value, int scrambled = 0) {
  // Waits up to 5000 ms for another writer's lock, which the case with two writers relies on.
  _XML_HANDLE *doc = XML_OpenDocument(path.c_str(), 1, 0, 5000, scrambled, nullptr);
  if (!doc) return false;
  // A file just created by the open is empty and does not parse, so this also covers the first
  // write.
  if (XML_ParseSource(doc) != 0) XML_CreateRootElement(doc, L"ZORV");
  XML_SetAttribute(doc, XML_GetRootElement(doc), name, value);
  return !XML_CloseDocument(doc);
}

}  // namespace

TEST(XmlFile, ANewDocumentIsWrittenOnClose) {
  TempDir dir;
  const std::string path = dir / "settings.xml";
  // Under this mask a file asked for with 0666 would become 0644, so the 0600 expected below must
  // come from the open itself.
  const mode_t old_mask = umask(022);
  u64 mtime = 1;
  _XML_HANDLE *doc = XML_OpenDocument(path.c_str(), 1, 0, 0, 0, &mtime);
  // Put back before the first assertion, since a failing ASSERT leaves the test at once and the
  // mask holds for the whole process.
  umask(old_mask);
  ASSERT_NE(doc, nullptr);
  // The open reports 0 when the file's time cannot be read.
  EXPECT_NE(mtime, 0u);
  EXPECT_EQ(XML_ParseSource(doc), 1);  // an empty file
  _XML_NODE *root = XML_CreateRootElement(doc, L"ZORV");
  ASSERT_TRUE(XML_SetNamedValue(doc, root, L"pw", XML_TYPE_PASS, "secret", 0));
  EXPECT_FALSE(XML_CloseDocument(doc));
  const std::string text = read_file(path);
  EXPECT_EQ(text.rfind(kDeclaration, 0), 0u) << text;
  // A value of type XML_TYPE_PASS must not appear in the file as it was given.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left
}

TEST(XmlFile, WriteBackKeepsTheMode) {
  TempDir dir;
  const std::string path = dir / "s.xml";
  write_file(path, "<ZORV a=\"1\" />", 0644);
  ASSERT_TRUE(update(path, L"b", L"2"));
  // The write-back puts another file in place of the old one, so the mode has to be carried over.
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_EQ(read_file(path), std::string(kDeclaration) + "<ZORV a=\"1\" b=\"2\" />\n");
}

TEST(XmlFile, AFailedWriteBackLeavesTheFileWhole) {
  TempDir dir;
  const std::string path = dir / "s.xml";
  const std::string original = "<ZORV><bad v=\"&bogus;\" /></ZORV>";
  write_file(path, original);
  _XML_HANDLE *doc = XML_OpenDocument(path.c_str(), 2, 0, 0, 0, nullptr);
  ASSERT_NE(doc, nullptr);
  // The unknown reference passes the parser and only stops the serialiser on close. That comes
  // before the replacement, so the file is not touched.
  ASSERT_EQ(XML_ParseSource(doc), 0);
  EXPECT_TRUE(XML_CloseDocument(doc));
  EXPECT_EQ(read_file(path), original);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(XmlFile, SerialisingBeforeCloseSkipsTheWriteBack) {
  TempDir dir;
  const std::string path = dir / "s.xml";
  write_file(path, "<ZORV />");
  _XML_HANDLE *doc = XML_OpenDocument(path.c_str(), 1, 0, 0, 0, nullptr);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(XML_ParseSource(doc), 0);
  XML_SetAttribute(doc, XML_GetRootElement(doc), L"x", L"1");
  size_t len = 0;
  // Even a measuring call leaves output.used above 0, and the close writes back only while it is
  // 0. The attribute x therefore never reaches the file.
  XML_SerializeElement(doc, XML_GetRootElement(doc), nullptr, &len);
  EXPECT_FALSE(XML_CloseDocument(doc));
  EXPECT_EQ(read_file(path), "<ZORV />");
}

TEST(XmlFile, ScrambledDocumentsRoundTrip) {
  TempDir dir;
  const std::string path = dir / "s.dat";
  ASSERT_TRUE(update(path, L"key", L"plain value", 1));
  std::string raw = read_file(path);
  EXPECT_EQ(raw.find("plain value"), std::string::npos);
  // XOR with the same stream undoes itself, so the call that scrambles also restores, provided it
  // starts at the same offset, 0.
  XorScrambleBuffer(&raw[0], 0, raw.size());
  EXPECT_EQ(raw, std::string(kDeclaration) + "<ZORV key=\"plain value\" />\n");

  // The second update has to unscramble the file before parsing; otherwise it would start a new
  // root and lose key.
  ASSERT_TRUE(update(path, L"more", L"x", 1));
  // The caller has to say that the content is scrambled; the open does not detect it.
  _XML_HANDLE *doc = XML_OpenDocument(path.c_str(), 0, 0, 0, 1, nullptr);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(XML_ParseSource(doc), 0);
  EXPECT_EQ(attr(doc, XML_GetRootElement(doc), L"key"), L"plain value");
  EXPECT_EQ(attr(doc, XML_GetRootElement(doc), L"more"), L"x");
  XML_CloseDocument(doc);
}

TEST(XmlFile, DocumentsOpenedForReadingAreReadOnly) {
  TempDir dir;
  const std::string path = dir / "s.xml";
  // Opening for reading does not create a missing file, as opening for writing does.
  EXPECT_EQ(XML_OpenDocument(path.c_str(), 0, 0, 0, 0, nullptr), nullptr);
  write_file(path, "<ZORV a=\"1\" />");
  _XML_HANDLE *doc = XML_OpenDocument(path.c_str(), 0, 0, 0, 0, nullptr);
  ASSERT_NE(doc, nullptr);
  ASSERT_EQ(XML_ParseSource(doc), 0);
  _XML_NODE *root = XML_GetRootElement(doc);
  EXPECT_EQ(attr(doc, root, L"a"), L"1");
  // Opening for reading frees the value buffer, so there is nowhere to store a new value.
  EXPECT_EQ(XML_SetAttribute(doc, root, L"a", L"2"), 1);
  EXPECT_EQ(XML_FindElementByPath(doc, nullptr, L"NEW", XML_PATH_FIND_OR_CREATE), nullptr);
  // No file is bound to the document, so there is no write-back that could fail.
  EXPECT_FALSE(XML_CloseDocument(doc));
  EXPECT_EQ(read_file(path), "<ZORV a=\"1\" />");
}

TEST(XmlFile, WritersTakeTurnsWithoutLosingUpdates) {
  TempDir dir;
  const std::string path = dir / "s.xml";
  ASSERT_TRUE(update(path, L"first", L"1"));
  _XML_HANDLE *held = XML_OpenDocument(path.c_str(), 1, 0, 0, 0, nullptr);
  ASSERT_NE(held, nullptr);
  // With a wait of 0 the open gives up at once while the lock is held.
  EXPECT_EQ(XML_OpenDocument(path.c_str(), 1, 0, 0, 0, nullptr), nullptr);
  // A second writer waits for the lock; the first replaces the file
  // meanwhile, and the second must build on the replacement.
  bool second = false;
  std::thread waiter([&] { second = update(path, L"second", L"2"); });
  // Gives the thread time to open the old file and queue for its lock before that file is
  // replaced.
  usleep(200 * 1000);
  ASSERT_EQ(XML_ParseSource(held), 0);
  XML_SetAttribute(held, XML_GetRootElement(held), L"held", L"3");
  EXPECT_FALSE(XML_CloseDocument(held));
  waiter.join();
  EXPECT_TRUE(second);
  // When the waiter gets the lock, the path already names another file. It sees the different
  // inode, opens again and parses the text with held="3"; an update built on the old file would
  // drop that attribute.
  EXPECT_EQ(read_file(path),
            std::string(kDeclaration) + "<ZORV first=\"1\" held=\"3\" second=\"2\" />\n");
}

TEST(XmlFile, LoadDocumentFromFileCopiesTheText) {
  TempDir dir;
  const std::string path = dir / "s.xml";
  _XML_HANDLE *doc = nullptr;
  EXPECT_EQ(XML_LoadDocumentFromFile(&doc, path.c_str()), 1);
  write_file(path, "");
  // An empty file is refused here, although XML_OpenDocument accepts one, and no document is
  // handed out.
  EXPECT_EQ(XML_LoadDocumentFromFile(&doc, path.c_str()), 1);
  EXPECT_EQ(doc, nullptr);
  write_file(path, "<ZORV>text</ZORV>");
  EXPECT_EQ(XML_LoadDocumentFromFile(&doc, path.c_str()), 1);
  // When only the parsing fails, the document is still handed out and the caller has to destroy
  // it.
  EXPECT_NE(doc, nullptr);
  XML_DestroyDocument(doc);
  write_file(path, "<ZORV a=\"&lt;\"><b c=\"d\" /></ZORV>");
  ASSERT_EQ(XML_LoadDocumentFromFile(&doc, path.c_str()), 0);
  Doc owned(doc);
  _XML_NODE *root = XML_GetRootElement(doc);
  // The loader frees the text it read before returning, so the value comes from the document's own
  // copy.
  EXPECT_EQ(attr(doc, root, L"a"), L"<");
  // Loaded documents can be changed.
  EXPECT_EQ(XML_SetAttribute(doc, root, L"a", L"new"), 0);
}

TEST(XmlFile, SaveElementToFileReplacesTheContent) {
  TempDir dir;
  const std::string path = dir / "config.xml";
  Doc doc = make_doc();
  _XML_NODE *root = XML_CreateRootElement(doc.get(), L"ZORV");
  _XML_NODE *child = XML_AddChildElement(doc.get(), root, L"C");
  XML_SetAttribute(doc.get(), child, L"v", L"1");
  const mode_t old_mask = umask(022);
  ASSERT_EQ(XML_SaveElementToFile(doc.get(), root, path.c_str()), 0);
  umask(old_mask);
  EXPECT_EQ(read_file(path), std::string(kDeclaration) + "<ZORV>\n <C v=\"1\" />\n</ZORV>\n");
  EXPECT_EQ(file_mode(path), 0600u);
  ASSERT_EQ(XML_SaveElementToFile(doc.get(), child, path.c_str()), 0);
  // Any element can be saved as a document of its own: the child gets the declaration, loses its
  // indentation, and nothing of the longer old text remains.
  EXPECT_EQ(read_file(path), std::string(kDeclaration) + "<C v=\"1\" />\n");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A file another writer holds is not touched.
  file_test::ChildHolding holder([&] {
    // The file is only tested for null and not closed, so its lock outlasts this function.
    return qor_file_open_wait(path.c_str(), nullptr, QOR_ACCESS_READ_WRITE | QOR_ACCESS_LOCK,
                              QOR_OPEN_EXISTING, 0) != nullptr;
  });
  ASSERT_TRUE(holder.ok());
  // Saving does not wait for the lock, so it fails at once.
  EXPECT_EQ(XML_SaveElementToFile(doc.get(), root, path.c_str()), 1);
  EXPECT_EQ(read_file(path), std::string(kDeclaration) + "<C v=\"1\" />\n");
}

// A planted link must not make a writer create or change the file it points
// to: both writers refuse it and leave the link and its target as they were.
TEST(XmlFile, WritersRefuseALinkAtThePath) {
  TempDir dir;
  const std::string path = dir / "config.xml";
  const std::string missing = dir / "created-through-the-link";
  const std::string existing = dir / "kept";
  write_file(existing, "untouched");
  Doc doc = make_doc();
  _XML_NODE *root = XML_CreateRootElement(doc.get(), L"ZORV");
  for (const std::string &target : {missing, existing}) {
    SCOPED_TRACE(target);
    // Clears the link of the previous round, since symlink fails on an existing name; in the first
    // round there is nothing to remove.
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(XML_SaveElementToFile(doc.get(), root, path.c_str()), 1);
    EXPECT_EQ(XML_OpenDocument(path.c_str(), 1, 0, 0, 0, nullptr), nullptr);
    struct stat st;
    // lstat examines the link itself, where stat would follow it to the target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  // Both writers open with QOR_OPEN_ALWAYS, so following the link would have created this file.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);
  EXPECT_EQ(read_file(existing), "untouched");
}
