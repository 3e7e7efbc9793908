// The local-volume table: blkid's list of file systems, kept when the
// device's directory under /sys/block says it is not removable, or the
// udev database when that fails.
#include "daemon/onaccess/local_volumes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/btree.h"
#include "platform/buffer.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/proc/run_cmd.h"

namespace {

// Fills a process-wide table from one of two sources, never a mix of both. local_volumes_build
// runs blkid and passes each output line to blkid_line, which finds the device in sysfs and keeps
// it only if its removable flag is 0. If blkid fails or a flag is unreadable, the partly filled
// table is dropped and a new one is read from the udev database. Both paths store rows through
// insert, which gives each row its own copies of the strings. The sources and the table are plain
// globals without a lock, so set the sources before a build and keep builds and frees apart from
// lookups.
constexpr u32 kDirOpenEvent = 0x15100043;
constexpr u32 kFileOpenEvent = 0x15100059;
constexpr u32 kNoVolumesEvent = 0x15100153;
constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr char kTableName[] = "Local volumes";
// blkid reading a hung device must not hold the scanner's start.
constexpr int kBlkidTimeout = 30;
// 256 bytes means that hex_to_bytes takes at most 512 digits.
constexpr size_t kMaxUuidBytes = 256;
// One less than the buffer in sysfs_find_device, because readlink adds no terminator and the code
// writes one itself.
constexpr size_t kLinkMax = 4095;
constexpr size_t kUdevLine = 1024;

LocalVolumeSources sources;
// Null until the first build and again after a free; volume_id_of_device answers 0 in that state.
btree *table = nullptr;

[[noreturn]] void out_of_memory() {
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
  abort();
}

// Looks only at the low 32 bits, because lookups come with just that word; two devices that differ
// only in the high word count as equal. Comparing instead of subtracting avoids a wrong sign when
// unsigned values wrap.
int by_device_low_word(const void *a, const void *b) {
  const u32 x = static_cast<u32>(static_cast<const LocalVolume *>(a)->device);
  const u32 y = static_cast<u32>(static_cast<const LocalVolume *>(b)->device);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Handed to the tree as its release function, so it must free every block that insert allocates.
// uuid_bytes is null when the UUID held no hexadecimal digit, which free() accepts.
void release_volume(void *data) {
  auto *v = static_cast<LocalVolume *>(data);
  if (!v) return;
  free(v->name);
  free(v->bus);
  free(v->type);
  free(v->fs_type);
  free(v->uuid);
  free(v->uuid_bytes);
  free(v);
}

char *copy(const std::string &text) {
  char *out = strdup(text.c_str());
  if (!out) out_of_memory();
  return out;
}

btree *new_table() {
  btree *t = BtreeNew(kTableName, by_device_low_word, release_volume);
  if (!t) out_of_memory();
  return t;
}

void insert(btree *t, u64 device, const std::string &name, const std::string &bus,
            const std::string &type, const std::string &fs_type, const std::string &uuid) {
  auto *v = static_cast<LocalVolume *>(calloc(1, sizeof(LocalVolume)));
  if (!v) out_of_memory();
  *v = {device, copy(name), copy(bus), copy(type), copy(fs_type), copy(uuid), nullptr, 0};
  // Must follow the assignment above, since it reads the copied uuid and overwrites the null and 0
  // placed there.
  v->uuid_bytes = hex_to_bytes(v->uuid, &v->uuid_size);
  if (BtreeInsert(t, v, 0) < 0) out_of_memory();
}

// The value after key in line: an opening quote skipped, up to the next
// space or the line's end, a closing quote there dropped; false for none.
bool value_of(const std::string &line, const char *key, size_t from, std::string *value,
              size_t *end) {
  // For /dev/sda1: UUID="0f2c-11aa" TYPE="ext4", searching " UUID=" from the colon at 9 matches at
  // 10, the value starts at 17 and stops at the space at 27, and dropping the closing quote leaves
  // 9 characters. *end stays on that space, so a following key that begins with a space can still
  // match there.
  const size_t at = line.find(key, from);
  if (at == std::string::npos) return false;
  size_t start = at + strlen(key);
  if (start < line.size() && (line[start] == '"' || line[start] == '\'')) ++start;
  size_t stop = line.find(' ', start);
  if (stop == std::string::npos) stop = line.size();
  *end = stop;
  size_t last = stop;
  // The check against start keeps a lone opening quote at the line's end from being dropped twice,
  // which would make the length negative.
  if (last > start && (line[last - 1] == '"' || line[last - 1] == '\'')) --last;
  *value = line.substr(start, last - start);
  return true;
}

// Resolves "." and ".." and doubled separators of an absolute path.
std::string normalised(const std::string &path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(at, next - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = next + 1;
  }
  std::string out;
  for (const std::string &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The path of the "dev" file under path naming device, or "".
std::string sysfs_find_device(u64 device, const std::string &path, std::set<std::string> *visited) {
  struct stat st;
  // lstat, not stat, so that links are seen as links and resolved below. The path returned is then
  // the real place in the device tree, which sysfs_read_removable needs to climb from a partition
  // to its disk.
  if (lstat(path.c_str(), &st) != 0) return std::string();
  if (S_ISDIR(st.st_mode)) {
    // sysfs links lead back up the tree; a directory already entered ends the walk there instead
    // of recursing forever.
    if (!visited->insert(path).second) return std::string();
    DIR *dir = opendir(path.c_str());
    if (!dir) return std::string();
    // The names are collected and the directory closed before descending, so deep trees do not
    // hold one open handle per level.
    std::vector<std::string> names;
    while (const dirent *e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string &name : names) {
      std::string found = sysfs_find_device(device, path + "/" + name, visited);
      if (!found.empty()) return found;
    }
    return std::string();
  }
  if (S_ISREG(st.st_mode)) {
    const size_t slash = path.rfind('/');
    if (path.compare(slash + 1, std::string::npos, "dev") != 0) return std::string();
    FILE *f = fopen(path.c_str(), "re");
    if (!f) return std::string();
    int major_number = 0, minor_number = 0;
    const bool read = fscanf(f, "%d:%d", &major_number, &minor_number) == 2;
    fclose(f);
    // The file holds text such as "8:1"; both numbers are joined into a device number to compare
    // with the node's st_rdev.
    if (read && makedev(major_number, minor_number) == device) return path;
    return std::string();
  }
  if (S_ISLNK(st.st_mode)) {
    char target[kLinkMax + 1];
    const ssize_t n = readlink(path.c_str(), target, kLinkMax);
    if (n <= 0) return std::string();
    target[n] = '\0';
    if (target[0] == '/') return sysfs_find_device(device, normalised(target), visited);
    // Relative targets are followed only when they start with a dot. "../devices/pci/block/sda"
    // read from /sys/block/sda gives /sys/devices/pci/block/sda.
    if (target[0] == '.') {
      const std::string base = path.substr(0, path.rfind('/') + 1);
      return sysfs_find_device(device, normalised(base + target), visited);
    }
  }
  return std::string();
}

// The removable flag of the nearest directory above path that has one; -1
// when none has, or it holds no number.
int sysfs_read_removable(const std::string &path) {
  // The first cut removes "/dev", then each round goes one directory higher. For .../sda/sda1/dev
  // it tries sda1/removable and then sda/removable, as the flag belongs to the disk rather than
  // the partition.
  for (size_t cut = path.rfind('/'); cut != std::string::npos && cut > 0;
       cut = path.rfind('/', cut - 1)) {
    const std::string file = path.substr(0, cut) + "/removable";
    // Only a missing file continues the climb; one that exists but cannot be opened or parsed ends
    // it with -1.
    if (access(file.c_str(), F_OK) != 0) continue;
    FILE *f = fopen(file.c_str(), "re");
    if (!f) return -1;
    int flag = -1;
    if (fscanf(f, "%d", &flag) != 1) flag = -1;
    fclose(f);
    return flag;
  }
  return -1;
}

// One blkid line: false when a removable flag could not be read.
bool blkid_line(btree *t, const std::string &line) {
  const size_t colon = line.find(':');
  // Lines that describe no usable volume return true: they are skipped without sending the build
  // to the udev database.
  if (colon == std::string::npos) return true;
  const std::string device_path = line.substr(0, colon);
  std::string uuid, fs_type;
  size_t end = colon;
  // The leading space in the key keeps PARTUUID= from matching. The search for TYPE starts where
  // the UUID ended, so TYPE has to come later in the line.
  if (!value_of(line, " UUID=", colon, &uuid, &end)) return true;
  if (!value_of(line, " TYPE=", end, &fs_type, &end)) return true;
  struct stat st;
  if (device_path.empty() || stat(device_path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    return true;
  }
  std::set<std::string> visited;
  const std::string found = sysfs_find_device(st.st_rdev, sources.sys_block, &visited);
  const int removable = found.empty() ? -1 : sysfs_read_removable(found);
  // 0 stores the volume, a positive flag skips it as removable, and -1 stores nothing and reports
  // failure. blkid gives no bus or type, hence the dashes.
  if (removable == 0) insert(t, st.st_rdev, device_path, "-", "-", fs_type, uuid);
  return removable != -1;
}

// false: blkid could not be used or a removable flag was unreadable.
bool from_blkid(btree *t) {
  char *argv[] = {const_cast<char *>(sources.blkid.c_str()), nullptr};
  buffer *out = nullptr;
  const int status = run_cmd(argv, nullptr, &out, nullptr, kBlkidTimeout, nullptr, nullptr);
  if (status != 0) {
    BufferFree(out);
    return false;
  }
  bool complete = true;
  if (out && out->length) {
    const std::string text(out->data + out->offset, out->length);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      // One unreadable flag marks the whole run incomplete, and local_volumes_build then discards
      // even the rows already stored.
      if (!blkid_line(t, text.substr(at, end - at))) complete = false;
      at = end + 1;
    }
  }
  BufferFree(out);
  return complete;
}

// Collects the fields of one database file; a field that never appears stays empty and
// disqualifies the record.
struct UdevRecord {
  std::string name, bus, type, fs_type, uuid;
};

// The field a udev line's text names, or none.
std::string *udev_field(const std::string &rest, UdevRecord *r) {
  static const struct {
    const char *key;
    std::string UdevRecord::*member;
  } kKeys[] = {{"ID_BUS", &UdevRecord::bus},
               {"ID_TYPE", &UdevRecord::type},
               {"ID_FS_TYPE", &UdevRecord::fs_type},
               {"ID_FS_UUID", &UdevRecord::uuid}};
  for (const auto &k : kKeys) {
    // Compares from the first character, so ID_FS_TYPE is not taken for ID_TYPE, but a longer key
    // such as ID_FS_UUID_ENC also lands in uuid.
    if (rest.compare(0, strlen(k.key), k.key) == 0) return &(r->*k.member);
  }
  return nullptr;
}

void udev_file(btree *t, const std::string &path) {
  FILE *f = fopen(path.c_str(), "re");
  if (!f) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg file("File", path.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kFileOpenEvent, &file, &reason);
    return;
  }
  UdevRecord r;
  char buf[kUdevLine];
  while (fgets(buf, sizeof buf, f)) {
    // Only a newline is cut: a last line without one keeps its last byte.
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string rest = line.substr(colon + 1);
    std::string *field = udev_field(rest, &r);
    // line[0] exists because a colon was found. "E:ID_BUS=ata" stores "ata" in bus, while "N:sda1"
    // has no equals sign and stores its whole rest as the name.
    if (!field && line[0] == 'N') field = &r.name;
    if (!field) continue;
    const size_t equals = rest.find('=');
    *field = equals == std::string::npos ? rest : rest.substr(equals + 1);
  }
  fclose(f);
  // There is no removable flag here, so the bus decides: a usb disk is left out, as are records
  // with a missing field, other device types and swap.
  const bool counts = !r.name.empty() && !r.bus.empty() && !r.type.empty() &&
                      !r.fs_type.empty() && !r.uuid.empty() && (r.bus == "ata" || r.bus == "scsi") &&
                      r.type == "disk" && r.fs_type != "swap";
  if (!counts) return;
  // Stays 0 when the node cannot be examined; the row is inserted all the same.
  u64 device = 0;
  struct stat st;
  const std::string node = sources.dev_dir + "/" + r.name;
  if (stat(node.c_str(), &st) == 0 && (st.st_mode & 0x6000) != 0) device = st.st_rdev;
  insert(t, device, r.name, r.bus, r.type, r.fs_type, r.uuid);
}

// 0, or -1 when the database cannot be opened.
int local_volumes_from_udev_db(btree *t) {
  DIR *dir = opendir(sources.udev_db.c_str());
  if (!dir) {
    EventLogArgErrno reason("Reason", errno);
    EventLogArg name("Dir", sources.udev_db.c_str());
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kDirOpenEvent, &name, &reason);
    return -1;
  }
  std::vector<std::string> files;
  while (const dirent *e = readdir(dir)) {
    const std::string path = sources.udev_db + "/" + e->d_name;
    struct stat st;
    // Keeping only regular files also drops the "." and ".." entries.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  closedir(dir);
  for (const std::string &path : files) udev_file(t, path);
  return 0;
}

}  // namespace

void local_volumes_sources_set(const LocalVolumeSources &given) { sources = given; }

u8 *hex_to_bytes(const char *text, i32 *size) {
  // Must start zeroed, because digits are merged in with OR.
  u8 out[kMaxUuidBytes] = {};
  size_t digits = 0;
  for (const char *p = text; p && *p && digits < 2 * kMaxUuidBytes; ++p) {
    int v;
    if (*p >= '0' && *p <= '9') {
      v = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      v = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      v = *p - 'A' + 10;
    } else {
      continue;
    }
    // Even-numbered digits fill the high half and odd-numbered ones the low half. "AbC" gives
    // 0xab, 0xc0; the shift after the loop turns the last byte into 0x0c, and the size is 2.
    out[digits / 2] = static_cast<u8>(out[digits / 2] | (digits % 2 ? v : v << 4));
    ++digits;
  }
  // A final odd digit sits in the low half of the last byte.
  if (digits % 2) out[digits / 2] = static_cast<u8>(out[digits / 2] >> 4);
  const size_t bytes = (digits + 1) / 2;
  *size = static_cast<i32>(bytes);
  if (bytes == 0) return nullptr;
  auto *block = static_cast<u8 *>(malloc(bytes));
  if (!block) out_of_memory();
  memcpy(block, out, bytes);
  return block;
}

void local_volumes_build() {
  local_volumes_free();
  table = new_table();
  if (from_blkid(table)) return;
  // Rows from an incomplete blkid run must not remain beside the udev rows.
  BtreeFree(table);
  table = new_table();
  // Fails only when the database directory cannot be opened. A database without a fitting record
  // gives an empty table and no event.
  if (local_volumes_from_udev_db(table) != 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kNoVolumesEvent);
  }
}

void local_volumes_free() {
  BtreeFree(table);
  // Without this, later lookups and the next build would use a freed tree.
  table = nullptr;
}

const btree *local_volumes_table() { return table; }

u64 volume_id_of_device(u32 low, u32) {
  if (!table) return 0;
  // Only the device is set, as the comparison reads nothing else.
  LocalVolume key{};
  key.device = low;
  const auto *v = static_cast<const LocalVolume *>(BtreeFind(table, &key, nullptr));
  if (!v || v->uuid_size <= 0) return 0;
  const i32 n = v->uuid_size < 8 ? v->uuid_size : 8;
  const u8 *from = v->uuid_bytes + (v->uuid_size - n);
  u64 id = 0;
  // Starts from the last byte, so the first byte used ends up lowest: 0f 2c 11 aa gives
  // 0xaa112c0f. Of a 16-byte UUID only bytes 8 to 15 count.
  for (i32 i = n - 1; i >= 0; --i) id = (id << 8) | from[i];
  return id;
}

// Replaces any table already built and leaves none behind, so lookups afterwards answer 0.
void dump_local_volumes() {
  local_volumes_build();
  for (btree_node *n = BtreeFirst(table); n; n = BtreeNext(n)) {
    const auto *v = static_cast<const LocalVolume *>(BtreeNodeData(n));
    printf("name: %s, dev_t: %u, id_bus: %s, id_type: %s, id_fs_type: %s, id_fs_uuid: %s, "
           "id_fs_uuid_raw_size: %zd\n",
           v->name, static_cast<u32>(v->device), v->bus, v->type, v->fs_type, v->uuid,
           static_cast<ssize_t>(v->uuid_size));
  }
  fflush(stdout);
  local_volumes_free();
}
