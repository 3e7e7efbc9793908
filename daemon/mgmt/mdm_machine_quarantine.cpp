// Both machines' quarantine operations: the report of the quarantine
// content to the management agents and the upload of one object, the
// appliance's from the engine's own store, a guest's from its per-user
// directories under the quarantine directory.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon/core/client_kinds.h"
#include "daemon/mgmt/guest_dir_walk.h"
#include "daemon/mgmt/mdm_machines.h"
#include "daemon/mgmt/mdm_send.h"
#include "daemon/mgmt/quarantine_commands.h"
#include "daemon/quarantine/quarantine_dir.h"
#include "daemon/quarantine/quarantine_owner.h"
#include "daemon/quarantine/quarantine_upload.h"

namespace {

constexpr size_t kDirSize = 1024;

void add_guest_quarantine(void *holder, const char *, const char *name) {
  QuarantineOwnerScope owner(1, nullptr, name);
  mdm_add_quarantine_changed(static_cast<PListNode **>(holder));
}

// The subdirectories of dir that are no symbolic links, as "dir/name".
std::vector<std::string> subdirectories(const std::string &dir) {
  std::vector<std::string> found;
  DIR *d = opendir(dir.c_str());
  if (!d) return found;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(path);
  }
  closedir(d);
  return found;
}

}  // namespace

void MachineLocal::ReportQuarantine() {
  QuarantineOwnerScope owner(1, nullptr, kMdmLocalAgentUuid);
  mdm_send_quarantine();
}

int MachineLocal::Upload(const char *, const char *object_hash, const char *upload_path,
                         const char *upload_user, const char *upload_password,
                         const char *archive_password, char *out_path, size_t out_size) {
  return static_cast<int>(quarantine_upload(nullptr, nullptr, object_hash, upload_path,
                                            upload_user, upload_password, archive_password,
                                            out_path, out_size));
}

void MachineVMWare::ReportQuarantine() {
  char dir[kDirSize];
  get_quarantine_dir(dir, sizeof dir);
  PListNode *document = nullptr;
  guest_dir_walk(this, dir, add_guest_quarantine, &document);
  mdm_broadcast_plist(&document, CLIENT_ID_MDM, 0, 1);
  plist_ptr_free(&document);
}

int MachineVMWare::Upload(const char *agent_uuid, const char *object_hash,
                          const char *upload_path, const char *upload_user,
                          const char *upload_password, const char *archive_password,
                          char *out_path, size_t out_size) {
  // The agent's UUID names a directory: only as a guest's machine UUID.
  if (!agent_uuid || !guest_dir_name_valid(agent_uuid)) return QUAR_UPLOAD_E_BAD_ARGUMENT;
  char dir[kDirSize];
  get_quarantine_dir(dir, sizeof dir);
  const std::vector<std::string> dirs = subdirectories(std::string(dir) + agent_uuid);
  return static_cast<int>(quarantine_upload(agent_uuid, &dirs, object_hash, upload_path,
                                            upload_user, upload_password, archive_password,
                                            out_path, out_size));
}
