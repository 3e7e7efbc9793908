// Readers of the management agent's status page and configuration file.
#include "syscon/agent_page.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "syscon/sysconfig.h"

namespace {

// Extracts cell texts and OK marks from an HTML status page by plain text search, without building
// a document tree, and reads a version from a configuration file. A key's row is first narrowed to
// a pair of pointers into the caller's page, and the tag searches then stay between them. The
// state text is decided from four such rows. The page must be terminated and must outlive the
// pointers, but the items returned are copies.
struct Row {
  const char *begin;
  const char *end;
};

// Case-insensitive search within [begin, end).
const char *find_nocase(const char *begin, const char *end, const char *needle) {
  const size_t n = strlen(needle);
  // The bound keeps each comparison inside the range, and a needle longer than the range is never
  // compared.
  for (const char *at = begin; at + n <= end; ++at)
    if (strncasecmp(at, needle, n) == 0) return at;
  return nullptr;
}

// Takes the first place where key occurs, matching case. The row starts after the key and its
// closing cell tag, and runs to the next "</tr>" or, without one, to the end of the page.
bool find_row(const char *page, const char *key, Row *row) {
  const char *at = strstr(page, key);
  if (!at) return false;
  const char *page_end = page + strlen(page);
  const char *begin = at + strlen(key);
  if (strncasecmp(begin, "</td>", 5) == 0) begin += 5;
  const char *end = find_nocase(begin, page_end, "</tr>");
  *row = {begin, end ? end : page_end};
  return true;
}

// The next tag within [from, end) whose name is one of names, followed by
// ">" or a blank; its start, or NULL.
const char *next_tag(const char *from, const char *end, const char *const *names) {
  for (const char *at = from; at < end; ++at) {
    if (*at != '<') continue;
    for (const char *const *name = names; *name; ++name) {
      const size_t n = strlen(*name);
      // The strict bound leaves room for the character after the name, which must be ">" or a
      // blank so that "li" does not match "<link>".
      if (at + 1 + n < end && strncasecmp(at + 1, *name, n) == 0 &&
          (at[1 + n] == '>' || at[1 + n] == ' '))
        return at;
    }
  }
  return nullptr;
}

const char *tag_end(const char *tag, const char *end) {
  const char *close = static_cast<const char *>(memchr(tag, '>', static_cast<size_t>(end - tag)));
  return close ? close + 1 : end;
}

}  // namespace

bool agent_status_read(char *buf, size_t size, const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One read is enough for the caller's limit; it is repeated only when a signal interrupts it.
  // size must be at least 1, for the terminator.
  ssize_t n;
  do n = read(fd, buf, size - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) return false;
  buf[n] = '\0';
  return true;
}

bool status_html_items(const char *page, const char *key, std::vector<std::string> *items) {
  static const char *const kOpen[] = {"td", "ul", "li", nullptr};
  // Opening list tags also end a text. In "<td><ul><li>TLS</li>" the cell ends at once at "<ul>"
  // and its empty text is dropped; the search goes on behind that tag and finds "TLS".
  static const char *const kClose[] = {"/td", "/li", "ul", "li", nullptr};
  items->clear();
  Row row;
  if (!find_row(page, key, &row)) return false;
  const char *at = row.begin;
  while (at < row.end) {
    const char *open = next_tag(at, row.end, kOpen);
    if (!open) break;
    const char *text = tag_end(open, row.end);
    const char *close = next_tag(text, row.end, kClose);
    const char *text_end = close ? close : row.end;
    if (text_end > text) items->emplace_back(text, text_end);
    // Without a closing tag the text has already taken the rest of the row.
    if (!close) break;
    at = tag_end(close, row.end);
  }
  return true;
}

int status_html_has_ok(const char *page, const char *key) {
  Row row;
  if (!find_row(page, key, &row)) return -1;
  return find_nocase(row.begin, row.end, "OK") ? 1 : 0;
}

const char *agent_state_text(const char *page) {
  if (!page) return "Unknown";
  const int last = status_html_has_ok(page, "Last replication");
  const int successful = status_html_has_ok(page, "Last successful replication");
  const int certificate = status_html_has_ok(page, "Peer certificate");
  const int security = status_html_has_ok(page, "Replication security");
  // Absent and not OK count alike here, and this test outranks the others. Below, only a row
  // present without OK (0) names an error; an absent one (-1) ends as "Unknown".
  if (successful <= 0) return "replication error";
  if (last > 0 && certificate > 0 && security > 0) return "connected";
  if (certificate == 0) return "certificate error";
  if (security == 0) return "connection error";
  return "Unknown";
}

std::string agent_product_version(const char *path) {
  FILE *file = fopen(path, "re");
  if (!file) return "";
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  // Must be asked before fclose, after which the stream is gone. Text read before an error is
  // discarded.
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) return "";
  sysconfig_list *list = sysconfig_parse(text);
  const sysconfig_entry *entry = sysconfig_get(list, "ProductVersion");
  // Copied before the list is freed.
  std::string version = entry ? entry->value : "";
  sysconfig_free(list);
  return version;
}
