// The appliance-update requests over the checks and the download.
#include "daemon/update/requests/appliance_requests.h"

#include <cstring>
#include <string>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/stats/security_status.h"
#include "daemon/update/appliance_settings.h"
#include "daemon/update/appliance_updates.h"
#include "ipc/ipc_catalogue.h"
#include "platform/buffer.h"
#include "platform/components.h"
#include "platform/install_type.h"

namespace {

constexpr u32 kStatusFlags = 0x17;
constexpr u32 kDownloadFailedEvent = 0x14100001;
constexpr u32 kListWords = 11;
constexpr u32 kDownloadWords = 8;
constexpr u32 kDownloadMinimum = 28;

bool is_appliance() { return zorvs_itype && zorvs_itype->is_appliance; }

u32 word(const IpcMessageHeader *msg, size_t index) {
  u32 value;
  memcpy(&value, reinterpret_cast<const u8 *>(msg) + index * sizeof value, sizeof value);
  return value;
}

u32 append_text(buffer *body, u32 header_bytes, const std::string &text) {
  const u32 offset = header_bytes + static_cast<u32>(BufferLength(body));
  BufferAppend(body, text.c_str(), text.size() + 1);
  return offset;
}

}  // namespace

void appliance_updates_check(DaemonCon *, const IpcMessageHeader *) {
  if (!ce_syscon || !is_appliance()) return;
  appliance_product_check();
  appliance_os_check();
  security_status_update(kStatusFlags, nullptr);
}

void appliance_updates_list(DaemonCon *con, const IpcMessageHeader *msg) {
  if (!is_appliance()) return;
  const ApplianceUpdateList list = appliance_update_list();
  constexpr u32 kHeaderBytes = kListWords * 4;
  u32 header[kListWords] = {kHeaderBytes, IPC_MSG_APPLIANCE_UPDATE_LIST, word(msg, 2),
                            CLIENT_ID_CTL};
  buffer *body = BufferNew(256);
  if (zorvs_itype->appliance_sys_upg_enabled && list.has_packages && !list.packages.empty()) {
    header[7] = static_cast<u32>(kHeaderBytes + BufferLength(body));
    for (const std::string &package : list.packages)
      BufferAppend(body, package.c_str(), package.size() + 1);
    header[8] = static_cast<u32>(list.packages.size());
  }
  if (zorvs_itype->appliance_upg_enabled && list.has_version)
    header[9] = append_text(body, kHeaderBytes, list.version);
  daemon_send_buffer(con, IPC_MSG_APPLIANCE_UPDATE_LIST, header[2], header, body);
  BufferFree(body);
}

void appliance_product_update(DaemonCon *con, const IpcMessageHeader *msg) {
  if (!is_appliance() || !itype_is_appliance(1) || word(msg, 0) < kDownloadMinimum) return;
  std::string dir, file;
  if (!appliance_product_download(word(msg, 6) & 1, &dir, &file)) {
    daemon_reply_error(con, msg, kDownloadFailedEvent, nullptr, nullptr);
    return;
  }
  constexpr u32 kHeaderBytes = kDownloadWords * 4;
  u32 header[kDownloadWords] = {kHeaderBytes, IPC_MSG_PRODUCT_UPDATE, word(msg, 2), CLIENT_ID_CTL};
  buffer *body = BufferNew(dir.size() + file.size() + 2);
  header[6] = append_text(body, kHeaderBytes, dir);
  header[7] = append_text(body, kHeaderBytes, file);
  daemon_send_buffer(con, IPC_MSG_PRODUCT_UPDATE, header[2], header, body);
  BufferFree(body);
}

void appliance_update_notify() {
  u32 header[6] = {24, IPC_MSG_CONSOLE_REFRESH, 0, CLIENT_ID_CTL, 0, 0};
  daemon_send_string(DaemonDest::Syscon, IPC_MSG_CONSOLE_REFRESH, 0, header, nullptr);
}
