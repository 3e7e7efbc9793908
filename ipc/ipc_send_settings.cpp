// Senders of settings archives and of the support form.
#include "ipc/ipc_builder.h"
#include "ipc/ipc_catalogue.h"

// Sends settings archives and the support form, with a descriptor where one is needed. Export and
// import drop the request silently when the descriptor is -1, so callers must check it before they
// wait for a reply. The form's kind selects one of three message layouts.
void ipc_send_export_settings(LoopSocket *s, u32 sender, const char *name,
                              const char *archive_name, const void *data, size_t length, int fd) {
  if (fd == -1) return;
  IpcBuilder b(IPC_MSG_EXPORT_SETTINGS, 36);
  b.String(6, archive_name).BlockAndLength(7, data, length).Send(s, sender, name, fd);
}

void ipc_send_import_settings(LoopSocket *s, u32 sender, const char *name, u32 cookie,
                              const char *archive_name, int fd) {
  if (fd == -1) return;
  IpcBuilder b(IPC_MSG_IMPORT_SETTINGS, 28);
  b.Word(2, cookie).String(6, archive_name).Send(s, sender, name, fd);
}

void ipc_send_suppform(LoopSocket *s, u32 sender, const char *name, u32 kind,
                       const ipc_suppform_record *form, int fd) {
  switch (kind) {
    case 0:
    // These kinds never read the form, which may be null, and ignore the descriptor.
    case 1: {
      IpcBuilder b(IPC_MSG_SUPPFORM, 28);
      b.Word(6, kind).Send(s, sender, name);
      return;
    }
    case 2: {
      IpcBuilder b(IPC_MSG_SUPPFORM, 84);
      b.Word(6, kind);
      // Texts 0 to 8 fill words 7 to 15, so text10 follows at 16.
      for (unsigned i = 0; i < 9; ++i) b.String(7 + i, form->text[i]);
      b.String(16, form->text10).Word(17, form->value1).Word(18, form->value2);
      b.String(19, form->last_text).Word(20, form->last_value).Send(s, sender, name, fd);
      return;
    }
    case 3:
    case 4: {
      // Only the first and the last text travel here, the last one in word 8 rather than 19, and
      // the descriptor is not passed on.
      IpcBuilder b(IPC_MSG_SUPPFORM, 36);
      b.Word(6, kind).String(7, form->text[0]).String(8, form->last_text).Send(s, sender, name);
      return;
    }
    default:
      return;
  }
}
