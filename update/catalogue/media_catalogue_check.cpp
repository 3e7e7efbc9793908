// Installation-media check: the catalogue's signature first, then every
// listed file hashed in blocks, so neither an unsigned catalogue nor a large
// file can make the check read what it should not or exhaust memory.
#include "update/catalogue/media_catalogue_check.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/base64.h"
#include "platform/qor_file.h"
#include "transport/crypto/sha512.h"
#include "update/catalogue/catalogue.h"

namespace {

constexpr size_t kLineMax = 511;
constexpr size_t kPathMax = 1023;
constexpr size_t kBlock = 65536;

struct file_closer {
  void operator()(_qor_file_t_ *file) const { qor_file_close(file); }
};
using file_ptr = std::unique_ptr<_qor_file_t_, file_closer>;

file_ptr open_existing(const char *path) {
  return file_ptr(qor_file_open(path, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING));
}

// Reads exactly length bytes; false on an error or an early end.
bool read_exactly(_qor_file_t_ *file, u8 *out, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = qor_file_read(file, out + done, length - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An entry's path stays inside the medium: relative, no ".." component,
// no NUL that would cut it short.
bool is_inside(const char *name, size_t length) {
  if (length > 0 && name[0] == '/') return false;
  if (memchr(name, '\0', length)) return false;
  size_t start = 0;
  while (start <= length) {
    const char *slash = static_cast<const char *>(memchr(name + start, '/', length - start));
    const size_t end = slash ? static_cast<size_t>(slash - name) : length;
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    start = end + 1;
  }
  return true;
}

// The Base64 text of the SHA-512 digest of the file's content.
bool digest_text(const char *path, char *text, size_t text_size) {
  file_ptr file = open_existing(path);
  if (!file) return false;
  std::unique_ptr<u8[]> block(new (std::nothrow) u8[kBlock]);
  if (!block) return false;
  sha512_context ctx;
  sha512_init(&ctx);
  for (;;) {
    const ssize_t n = qor_file_read(file.get(), block.get(), kBlock);
    if (n < 0) return false;
    if (n == 0) break;
    sha512_update(&ctx, block.get(), static_cast<size_t>(n));
  }
  u8 digest[SHA512_DIGEST_SIZE];
  sha512_final(&ctx, digest, sizeof digest);
  size_t written = 0;
  return Base64Encode(digest, sizeof digest, text, text_size, &written) == 1;
}

bool entry_matches(const char *root, const char *line, size_t length) {
  const char *colon = static_cast<const char *>(memchr(line, ':', length));
  if (!colon) return false;
  const size_t name_length = static_cast<size_t>(colon - line);
  if (!is_inside(line, name_length)) return false;
  const size_t root_length = strlen(root);
  if (root_length + 1 + name_length > kPathMax) return false;
  char path[kPathMax + 1];
  memcpy(path, root, root_length);
  path[root_length] = '/';
  memcpy(path + root_length + 1, line, name_length);
  path[root_length + 1 + name_length] = '\0';

  char text[4 * ((SHA512_DIGEST_SIZE + 2) / 3) + 2];
  if (!digest_text(path, text, sizeof text)) return false;
  const char *listed = colon + 1;
  const size_t listed_length = length - name_length - 1;
  return strlen(text) == listed_length && memcmp(text, listed, listed_length) == 0;
}

}  // namespace

int media_catalogue_check_entries(const char *root, const u8 *payload, u32 payload_length) {
  if (!root) return 0;
  u32 at = 0;
  char line[kLineMax];
  for (;;) {
    size_t n = 0;
    while (at < payload_length) {
      const char c = static_cast<char>(payload[at]);
      if (c == '\r') {
        at++;
        continue;
      }
      if (c == '\n') {
        at++;
        break;
      }
      // A full line goes on in the next one; its LF, if next, still ends it.
      if (n == kLineMax) break;
      line[n++] = c;
      at++;
    }
    if (at == payload_length && n == 0) return 1;
    if (!entry_matches(root, line, n)) return 0;
  }
}

int media_catalogue_check(const char *root) {
  if (!root) return 0;
  const size_t root_length = strlen(root);
  static const char kName[] = "/media.catalogue";
  if (root_length + sizeof kName > kPathMax + 1) return 0;
  char path[kPathMax + 1];
  memcpy(path, root, root_length);
  memcpy(path + root_length, kName, sizeof kName);

  file_ptr file = open_existing(path);
  if (!file) return 0;
  const i64 size = qor_file_seek(file.get(), 0, 2);
  if (size <= 0 || size > INT_MAX || qor_file_seek(file.get(), 0, 0) != 0) return 0;
  std::unique_ptr<u8[]> data(new (std::nothrow) u8[static_cast<size_t>(size)]);
  if (!data || !read_exactly(file.get(), data.get(), static_cast<size_t>(size))) return 0;
  file.reset();

  const u8 *payload = nullptr;
  u32 payload_length = 0;
  if (catalogue_verify(data.get(), static_cast<int>(size), &payload, &payload_length, false) !=
      CATALOGUE_GOOD) {
    return 0;
  }
  return media_catalogue_check_entries(root, payload, payload_length);
}
