// The multipart tree the parser builds, compared with Python's email
// package on the sample messages of Python's own test suite.
#include <dirent.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "daemon/protect/antispam/data_container.h"
#include "daemon/protect/antispam/mail_parser.h"

namespace {

// Compares the tree a mail parser builds with the one Python builds by printing both in the same
// line format. The test writes the script to a temporary file, runs it once over the sample
// messages and cuts the combined output into one block per path. For each message the C++ side
// parses the file and walks its nodes, so both walks have to agree on depth, type names and the
// dash for no boundary. Messages listed as known differences must not match.
const char kSampleDir[] = "/usr/lib/python3.11/test/test_email/data";

// One line per entity: depth, major/sub (names outside the parser's tables
// and a missing Content-Type read "unknown"), and the boundary of multiparts.
const char kPythonTree[] = R"PY(
import email, sys
from email import policy
MAJOR = ["text","image","audio","video","application","message","multipart"]
SUB = ["plain","html","jpeg","gif","basic","mpeg","octet-stream","postscript","ms-tnef",
       "rfc822","partial","external-body","mixed","alternative","parallel","digest","related"]
def name(n, table):
    return n if n in table else "unknown"
def walk(m, depth):
    if m.get("Content-Type") is None:
        major, sub = "unknown", "unknown"
    else:
        major, sub = name(m.get_content_maintype(), MAJOR), name(m.get_content_subtype(), SUB)
    b = m.get_boundary() if major == "multipart" else None
    print(depth, major + "/" + sub, b or "-")
    if m.is_multipart():
        for p in m.get_payload():
            walk(p, depth + 1)
for path in sys.argv[1:]:
    print("==", path)
    with open(path, "rb") as f:
        walk(email.message_from_binary_file(f, policy=policy.compat32), 0)
)PY";

// Reads standard output until end of file. When popen fails the result is empty, which the test
// notices because it cannot find the marker line of the first message.
std::string RunCommand(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

// Appends the entity's own line, then descends. The type number keeps the major type in its low 3
// bits and the subtype above them, so 15 gives major 7 and subtype 1; without a header both are 0.
// The line is written before node is checked, so an entity without a body still takes part in the
// comparison.
void Walk(const AsMailNode *node, const AsHeaderSection *header, int depth, std::string *out) {
  unsigned major = header ? header->content_type & 7 : 0;
  unsigned sub = header ? header->content_type >> 3 : 0;
  std::string boundary = "-";
  if (major == 7 && header->boundary.start)
    boundary.assign(header->boundary.start, header->boundary.end);
  *out += std::to_string(depth) + " " + MajorTypeName(major) + "/" + SubtypeName(sub) + " " +
          boundary + "\n";
  if (!node) return;
  // The enclosed message is printed one level deeper, just as Python reports message/rfc822 as a
  // payload list with one element.
  if (node->type == AS_NODE_MESSAGE) {
    auto *message = static_cast<const AsMessage *>(node);
    Walk(message->body, message->header, depth + 1, out);
  } else if (node->type == AS_NODE_MULTIPART) {
    for (const AsPart *part = static_cast<const AsMultipart *>(node)->first_part; part;
         part = part->next)
      if (part->kind == 1) Walk(part->body, part->header, depth + 1, out);
  }
}

std::string ParserTree(const std::string &path) {
  // Declared before the parser and so destroyed after it, because the parser is handed its
  // address. The walk copies boundary texts into the result while both are still alive.
  AsDataContainer_File file;
  if (!file.Open(path.c_str(), false)) return "unreadable";
  AsMailParser parser;
  parser.SetAllLevels(5, 5);
  if (parser.Allocate(16384, 4096) != 0) return "no buffers";
  if (parser.Parse(&file, nullptr) != 0) return "parse failed";
  std::string out;
  const AsMessage *root = parser.root;
  Walk(root->body, root->header, 0, &out);
  return out;
}

// Where the parser's rules knowingly differ from the email package.
const std::map<std::string, const char *> kDifferences = {
    {"msg_02.txt", "parts of a digest without Content-Type are leaf bodies, not message/rfc822"},
    {"msg_14.txt", "a Content-Type without a subtype is unknown, not text/plain"},
    {"msg_15.txt", "a nested multipart with its parent's boundary takes the delimiters itself"},
    {"msg_16.txt", "message/delivery-status is a leaf body"},
    {"msg_30.txt", "parts of a digest without Content-Type are leaf bodies"},
    {"msg_33.txt", "a boundary* parameter (RFC 2231) is not a boundary"},
    {"msg_34.txt", "parts of a digest without Content-Type are leaf bodies"},
    {"msg_36.txt", "message/external-body is a leaf body"},
    {"msg_37.txt", "a delimiter matches as a prefix: --ABCDEFG is a delimiter of ABCDE"},
    {"msg_39.txt", "a nested multipart with its parent's boundary takes the delimiters itself"},
    {"msg_43.txt", "message/delivery-status is a leaf body"},
};

TEST(MailStructure, SameTreeAsPythonEmail) {
  DIR *dir = opendir(kSampleDir);
  if (!dir) GTEST_SKIP() << kSampleDir << " is absent (package libpython3.11-testsuite)";
  std::vector<std::string> names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind("msg_", 0) == 0) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  // Guards against a nearly empty sample directory, with which the loop below would pass after
  // comparing almost nothing.
  EXPECT_GE(names.size(), 40u);
  char script[] = "/tmp/antispam_tree.XXXXXX";
  int fd = mkstemp(script);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kPythonTree, sizeof kPythonTree - 1), static_cast<ssize_t>(sizeof kPythonTree - 1));
  close(fd);
  std::string command = "python3 " + std::string(script);
  for (const std::string &name : names) command += " " + std::string(kSampleDir) + "/" + name;
  std::string all = RunCommand(command);
  for (const std::string &name : names) {
    std::string path = std::string(kSampleDir) + "/" + name;
    size_t at = all.find("== " + path + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    // Skips the three characters of the marker, the path and the newline: a path of 50 characters
    // moves at by 54. After the last message no further marker is found, and substr cuts the
    // oversized count at the end of the text.
    at += path.size() + 4;
    std::string expected = all.substr(at, all.find("== ", at) - at);
    // A listed message is still parsed and compared. Once both trees agree the check fails, so the
    // list cannot keep outdated entries.
    if (kDifferences.count(name)) {
      EXPECT_NE(ParserTree(path), expected) << name << " now agrees: " << kDifferences.at(name);
      continue;
    }
    EXPECT_EQ(ParserTree(path), expected) << name;
  }
  unlink(script);
}

}  // namespace
