// Senders of scan requests: files, data blocks and files of guest machines,
// and URLs handed to the scanning engine.
#include <cstdlib>

#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"
#include "platform/param_list.h"

namespace {
// Header bytes of the scan message: 92 / 4 = 23 words, 0 to 22, the last being the machine's name.
constexpr u32 kScanHeader = 92;
constexpr int kErrGeneric = 7000;
}  // namespace

void ipc_send_scan(LoopSocket *s, u32 sender, const char *name, u32 cookie, u32 request_class,
                   const char *file_name, const char *target, const char *arg, u32 w10,
                   u64 w11, u64 w13, const void *block1, size_t block1_len, u32 w16,
                   const void *block2, u64 block2_len, const sva_machine_info_t *machine, int fd) {
  // The 64-bit values take two words each, 11 to 12 and 13 to 14, so the first block lands at word
  // 15. Word 16 is w16, not that block's length; only the second block travels with a length.
  // Descriptor 0 counts as passed and drops the file name.
  IpcBuilder b(IPC_MSG_SCAN, kScanHeader);
  b.Word(2, cookie).Word(6, request_class);
  // A passed descriptor names the file by itself.
  b.String(7, fd < 0 ? file_name : nullptr).String(8, target).String(9, arg);
  b.Word(10, w10).U64(11, w11).U64(13, w13);
  b.Block(15, block1, block1_len).Word(16, w16);
  b.BlockAndLength(17, block2, block2_len);
  if (machine) b.String(21, machine->id).String(22, machine->name);
  b.Send(s, sender, name, fd);
}

// Takes request_class before cookie, while ipc_send_scan takes them the other way round; both are
// u32, so a swap would compile. The machine and ctx are read unconditionally and must not be null.
void ipc_send_guest_scan(LoopSocket *s, u32 sender, u32 request_class, const char *file_name,
                         const char *arg, u32 cookie, u64 w11, u32 w16,
                         const sva_machine_info_t *machine, const ipc_guest_scan_context *ctx) {
  u64 first = 0, second = 0;
  sva_machine_info_hash(reinterpret_cast<const u8 *>(machine->id), ctx->a, ctx->b, &first,
                        &second);
  // The two hash values made from the machine's id go into a parameter list that travels as the
  // first block.
  param_list *params = ParamListNewWithIds(nullptr, first, second, ctx->opt1, ctx->opt2, ctx->opt3);
  ipc_send_scan(s, sender, nullptr, cookie, request_class, file_name, nullptr, arg, 0, w11, 0,
                params, ParamListSize(params), w16, nullptr, 0, machine, -1);
  // Must stay after ipc_send_scan, which reads the list's bytes.
  free(params);
}

// A null url gives 7000 and sends nothing; 0 means the request was passed to Send, not that the
// peer has answered.
int ipc_send_msg_62(LoopSocket *s, u32 sender, const char *name, const char *url, u32 w7) {
  if (!url) return kErrGeneric;
  IpcBuilder b(IPC_MSG_62, 32);
  b.String(6, url).Word(7, w7).Send(s, sender, name);
  return 0;
}
