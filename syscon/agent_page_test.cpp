// The management agent's status page and configuration file as the
// console reads them.
#include "syscon/agent_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Items = std::vector<std::string>;

// Feeds small hand-written pages to the row readers and to the state decision, and temporary files
// to the two functions that open a path. The pages are fragments on purpose, with mixed case,
// missing end tags and absent rows, since the readers search text and do not require valid HTML.
TEST(AgentPage, ItemsOfARow) {
  const char *page =
      "<table><tr><td>Last replication</td><td>OK</td><td>2024-01-02</td></tr>"
      "<tr><TD>Replication security</TD><TD><UL><LI>TLS</LI><li>pinned</li></UL></TD></TR>"
      "<tr><td>Peer certificate</td><td></td></tr>"
      "<tr><td>Open cell<td>to the end";
  // The list row gives two items and none for the cell around them; an empty cell is found but
  // gives no item; the last row has no end tags, so its text runs to the end of the page.
  const struct {
    const char *key;
    bool found;
    Items items;
  } cases[] = {
      {"Last replication", true, {"OK", "2024-01-02"}},
      {"Replication security", true, {"TLS", "pinned"}},
      {"Peer certificate", true, {}},
      {"Open cell", true, {"to the end"}},
      {"Absent key", false, {}},
  };
  for (const auto &c : cases) {
    Items items;
    EXPECT_EQ(status_html_items(page, c.key, &items), c.found) << c.key;
    EXPECT_EQ(items, c.items) << c.key;
  }
}

TEST(AgentPage, OkOfARowAndTheStateShown) {
  const char *all_ok =
      "<tr><td>Last successful replication</td><td>OK</td></tr><tr><td>Last replication</td>"
      "<td>ok</td></tr><tr><td>Peer certificate</td><td>Ok</td></tr>"
      "<tr><td>Replication security</td><td>OK</td></tr>";
  EXPECT_EQ(status_html_has_ok(all_ok, "Peer certificate"), 1);
  EXPECT_EQ(status_html_has_ok(all_ok, "Missing"), -1);
  // The row needs no opening "<tr>": it is taken from the key onwards.
  EXPECT_EQ(status_html_has_ok("<td>Peer certificate</td><td>failed</td></tr>", "Peer certificate"),
            0);
  EXPECT_EQ(status_html_has_ok("Peer certificate", "Peer certificate"), 0) << "an empty row";
  // Each page makes one branch decide. The third lacks the last successful replication, which
  // outweighs its OK; the last has only that row, so no error can be named.
  const struct {
    const char *page;
    const char *state;
  } cases[] = {
      {nullptr, "Unknown"},
      {all_ok, "connected"},
      {"<td>Last replication</td><td>OK</td></tr>", "replication error"},
      {"<td>Last successful replication</td><td>OK</td></tr><td>Peer certificate</td><td>bad"
       "</td></tr><td>Replication security</td><td>OK</td></tr>",
       "certificate error"},
      {"<td>Last successful replication</td><td>OK</td></tr><td>Peer certificate</td><td>OK"
       "</td></tr><td>Replication security</td><td>none</td></tr>",
       "connection error"},
      {"<td>Last successful replication</td><td>OK</td></tr>", "Unknown"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(agent_state_text(c.page), c.state) << (c.page ? c.page : "(none)");
}

TEST(AgentPage, ReadsAtMostTheBufferAndTheVersionFromTheConfiguration) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char dir[] = "/tmp/agent-page-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string page = std::string(dir) + "/status.html";
  std::ofstream(page) << std::string(5000, 'x');
  char buf[4096];
  ASSERT_TRUE(agent_status_read(buf, sizeof buf, page.c_str()));
  // 5000 bytes are cut to 4095, leaving one byte of the buffer for the terminator.
  EXPECT_EQ(std::string(buf).size(), 4095u);
  EXPECT_FALSE(agent_status_read(buf, sizeof buf, (std::string(dir) + "/none").c_str()));

  const std::string config = std::string(dir) + "/config.cfg";
  std::ofstream(config) << "# agent\nHost=x\nProductVersion=\"2.1.0\"\n";
  EXPECT_EQ(agent_product_version(config.c_str()), "2.1.0");
  // Opening the stream again truncates the file, so the version line is gone.
  std::ofstream(config) << "Host=x\n";
  EXPECT_EQ(agent_product_version(config.c_str()), "");
  EXPECT_EQ(agent_product_version((std::string(dir) + "/none").c_str()), "");
  unlink(page.c_str());
  unlink(config.c_str());
  // rmdir removes only an empty directory, so both files are unlinked first.
  rmdir(dir);
}

}  // namespace
