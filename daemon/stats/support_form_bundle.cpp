// Mode 2 of the support form: the filled form becomes the sheet "sheet.xml"
// gzipped into _s<N>.gz and, when asked for, the archive _a<N>.tgz of the
// configuration text, the system information and the user's file. The
// files get their final names at once, or wait under the underscore for
// the user's confirmation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/core/daemon_con.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/system_info.h"
#include "daemon/stats/status_record.h"
#include "daemon/stats/support_form_internal.h"
#include "engine/upload/upload.h"
#include "platform/event_log_args.h"
#include "platform/install_dirs.h"
#include "platform/install_paths.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/proc/run_cmd.h"
#include "platform/qor_path.h"
#include "platform/qor_time.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_document.h"

namespace {

constexpr u32 kType = 41;
constexpr u32 kReplyStored = 2;
constexpr u32 kReplyConfirm = 3;
constexpr u32 kOpenFailedEvent = 0x15100059;
constexpr u32 kReadFailedEvent = 0x1510005A;
constexpr u32 kWriteFailedEvent = 0x1510005E;
constexpr int kNameTries = 32;
constexpr size_t kDirMax = 4094;
constexpr size_t kCredentialSize = 128;
constexpr size_t kBlock = 4096;
constexpr char kProductShortName[] = "trov";
constexpr char kDefaultAttachment[] = "attachment";

// The form as the request carries it (texts none when absent).
struct Form {
  const char *first_name, *last_name, *mail, *company, *distributor, *country;
  const char *case_type, *case_issue, *subject, *description, *attachment_name;
  u32 config, system_info, confirm;
};

Form read_form(const IpcMessageHeader *msg) {
  // A text takes two steps: word n holds an offset, and the string is looked up there. If the word
  // cannot be read, the offset stays 0.
  const auto text = [msg](unsigned n) {
    u32 offset = 0;
    daemon_msg_word(msg, n, &offset);
    return daemon_msg_string(msg, offset);
  };
  const auto flag = [msg](unsigned n) {
    u32 value = 0;
    daemon_msg_word(msg, n, &value);
    return value;
  };
  // The values follow the order of the struct's members, not that of the words: the attachment
  // name is word 19 and comes before the flags in words 17, 18 and 20. The members share two
  // types, so a swapped pair would still compile.
  return {text(7),  text(8),  text(9),  text(10), text(11), text(12),
          text(13), text(14), text(15), text(16), text(19), flag(17),
          flag(18), flag(20)};
}

// The queue's two names of one number; "_s<N>.gz" is made here, exclusively,
// so that concurrent requests never share one.
struct QueueNames {
  std::string form, archive;
  // -1 whenever no form file is open. write_form_file closes the descriptor and resets it, and
  // suppform_build closes it if that was never reached.
  int form_fd = -1;
};

// Looks for all four names a number can have, unfinished and final, since a new bundle that reused
// a queued number would meet the old files when it gets its final names.
bool any_exists(const std::string &dir, u32 n) {
  for (const char *name : {"_s%u.gz", "_a%u.tgz", "s%u.gz", "a%u.tgz"}) {
    char base[32];
    snprintf(base, sizeof base, name, n);
    if (suppform_file_exists((dir + "/" + base).c_str())) return true;
  }
  return false;
}

// 0 with the names and the open form file, else -1 after the error reply.
int choose_names(QueueNames *names, DaemonCon *con, const IpcMessageHeader *msg) {
  const std::string dir = suppform_queue_dir();
  if (dir.size() > kDirMax) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_BUFFER_TOO_SMALL);
    suppform_reply_lasterr(con, msg);
    return -1;
  }
  // The parent of the queue directory: everything before the last slash. It must exist before
  // mkdir can make the last component.
  std::string cache = dir.substr(0, dir.rfind('/'));
  qor_dir_create(cache.data());
  // The result is not checked because the directory normally exists already; if it could not be
  // made, the open below fails and reports it.
  mkdir(dir.c_str(), 0700);

  const u64 now = qor_time_now_filetime();
  // Both halves of the time are folded together, so the quickly changing low bits and the slow
  // high bits both shape the starting number.
  u32 n = static_cast<u32>(now) ^ static_cast<u32>(now >> 32);
  const u32 pid = static_cast<u32>(getpid());
  // The four bytes of the process id are folded into one signed byte, so processes that start from
  // the same number tend to part ways. Process id 0x12B4 gives 0x12 ^ 0xB4 = 0xA6, which is -90,
  // and n then goes down by 90 per try, wrapping as unsigned arithmetic does. Id 0x0101 folds to 0
  // and takes step 1, because a step of 0 would try the same number 32 times.
  const auto step_byte = static_cast<i8>(pid ^ (pid >> 8) ^ (pid >> 16) ^ (pid >> 24));
  const u32 step = step_byte ? static_cast<u32>(static_cast<i32>(step_byte)) : 1;
  for (int i = 0; i < kNameTries; ++i, n += step) {
    if (any_exists(dir, n)) continue;
    names->form = dir + "/_s" + std::to_string(n) + ".gz";
    names->archive = dir + "/_a" + std::to_string(n) + ".tgz";
    // O_EXCL is what really claims the number; the check above only avoids numbers already in use.
    names->form_fd =
        open(names->form.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (names->form_fd >= 0) return 0;
    // Another request took the name between the check and the open, so the next number is tried.
    // Any other error would likely repeat and ends the search.
    if (errno == EEXIST) continue;
    const EventLogArgErrno reason("Reason", errno);
    const EventLogArg file("File", names->form.c_str());
    daemon_reply_error(con, msg, kOpenFailedEvent, &reason, &file);
    return -1;
  }
  // Reached only when all 32 numbers were taken.
  qor_lasterr_set(QOR_KIND_OWN, QOR_E_EXISTS);
  suppform_reply_lasterr(con, msg);
  return -1;
}

// A missing text is written as an empty value, so the element is there either way. Callers that
// want it left out test the pointer first.
void set_string(_XML_HANDLE *doc, _XML_NODE *node, const wchar_t *name, const char *value) {
  XML_SetNamedValue(doc, node, name, XML_TYPE_STRING, value ? value : "", 0);
}

void set_dword(_XML_HANDLE *doc, _XML_NODE *node, const wchar_t *name, u32 value) {
  XML_SetNamedValue(doc, node, name, XML_TYPE_DWORD, &value, sizeof value);
}

// The sheet; the update password stays out of it: it would travel in the
// confirmation text and wait in the queue.
int write_sheet(const Form &form, const std::string &path) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return -1;
  _XML_NODE *root = XML_CreateRootElement(doc, L"ZORV");
  // A failed root gives a null child too, so the one check below covers both steps.
  _XML_NODE *support = root ? XML_AddChildElement(doc, root, L"SUPPORT") : nullptr;
  if (!support) {
    XML_CloseDocument(doc);
    return -1;
  }
  set_dword(doc, support, L"CONFIRMED", form.confirm);
  set_string(doc, support, L"FIRSTNAME", form.first_name);
  set_string(doc, support, L"LASTNAME", form.last_name);
  set_string(doc, support, L"MAIL", form.mail);
  if (form.company) set_string(doc, support, L"COMPANY", form.company);
  // The sheet carries either the distributor or the country, never both; the country is used only
  // when no distributor was given.
  if (form.distributor)
    set_string(doc, support, L"DISTRIBUTOR", form.distributor);
  else
    set_string(doc, support, L"COUNTRY", form.country);
  set_string(doc, support, L"CASETYPE", form.case_type);
  set_string(doc, support, L"CASEISSUE", form.case_issue);
  if (form.subject) set_string(doc, support, L"SUBJECT", form.subject);
  set_string(doc, support, L"DESCRIPTION", form.description);
  set_dword(doc, support, L"CONFIG_INFO", form.config);
  set_dword(doc, support, L"SYSTEM_INFO", form.system_info);
  set_string(doc, support, L"ATTACHMENT", "attachment.tgz");
  char user[kCredentialSize] = {}, password[kCredentialSize] = {};
  status_get_update_credentials(user, sizeof user, password, sizeof password);
  // The getter fills both buffers, but only the user name is wanted. The password is wiped at
  // once, with a call the compiler may not drop as a dead store.
  explicit_bzero(password, sizeof password);
  set_string(doc, support, L"USERNAME", user);
  const int rc = XML_SaveElementToFile(doc, root, path.c_str());
  XML_CloseDocument(doc);
  return rc == 0 ? 0 : -1;
}

// The attachment's file name: the base name of the text, "attachment"
// when that is empty, "." or "..".
std::string attachment_name(const char *text) {
  if (!text) return kDefaultAttachment;
  const char *slash = strrchr(text, '/');
  const std::string base = slash ? slash + 1 : text;
  return base.empty() || base == "." || base == ".." ? kDefaultAttachment : base;
}

void reply_file_error(DaemonCon *con, const IpcMessageHeader *msg, u32 event,
                      const EventLogArgBase &reason, const std::string &path) {
  const EventLogArg file("File", path.c_str());
  daemon_reply_error(con, msg, event, &reason, &file);
}

// Copies the descriptor's whole content (a regular file no larger than an
// upload may be) to path: 0, else -1 after the error reply.
int copy_attachment(int fd, const std::string &path, DaemonCon *con,
                    const IpcMessageHeader *msg) {
  struct stat st;
  // A failed fstat counts as not regular, so st is read for its size only when it was filled. Both
  // cases are reported as EINVAL, a file that is too large as EFBIG.
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular || static_cast<u64>(st.st_size) > kUploadMaxBody) {
    const EventLogArgErrno reason("Reason", regular ? EFBIG : EINVAL);
    reply_file_error(con, msg, kReadFailedEvent, reason, path);
    return -1;
  }
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const EventLogArgQorError reason("Reason", qor_errno_to_code(static_cast<unsigned>(errno)));
    reply_file_error(con, msg, kOpenFailedEvent, reason, path);
    return -1;
  }
  char block[kBlock];
  // Serves as the read offset and as the running total. Because pread takes the offset, the copy
  // starts at the beginning wherever the descriptor's own position stands.
  u64 copied = 0;
  int rc = 0;
  for (;;) {
    const ssize_t n = pread(fd, block, sizeof block, static_cast<off_t>(copied));
    if (n == 0) break;
    // The limit is checked again while copying, because the file can grow after fstat.
    if (n < 0 || copied + static_cast<u64>(n) > kUploadMaxBody) {
      const EventLogArgErrno reason("Reason", n < 0 ? errno : EFBIG);
      reply_file_error(con, msg, kReadFailedEvent, reason, path);
      rc = -1;
      break;
    }
    if (write(out, block, static_cast<size_t>(n)) != n) {
      const EventLogArgQorError reason("Reason", qor_errno_to_code(static_cast<unsigned>(errno)));
      reply_file_error(con, msg, kWriteFailedEvent, reason, path);
      rc = -1;
      break;
    }
    copied += static_cast<u64>(n);
  }
  // Reached after success and after an error in the loop alike, so the output is closed on both
  // paths.
  suppform_file_close(out, path.c_str());
  return rc;
}

// Packs dir into archive and removes it: 0, else -1 after the error reply.
int pack_and_remove(const std::string &dir, const std::string &archive, DaemonCon *con,
                    const IpcMessageHeader *msg) {
  if (suppform_tar_dir(dir.c_str(), archive.c_str(), con, msg) != 0) return -1;
  return suppform_dir_remove(dir.c_str(), con, msg);
}

// "trov.tgz" in entries: the configuration text and the system
// information as asked.
int pack_product_data(const Form &form, const std::string &entries, buffer *confirmation,
                      DaemonCon *con, const IpcMessageHeader *msg) {
  std::string dir;
  if (suppform_work_dir(&dir, con, msg) != 0) return -1;
  if (form.config) {
    const char *sbin = ug_install_dirs ? ug_install_dirs->slot[INSTALL_DIR_SBIN] : nullptr;
    const std::string source = std::string(sbin ? sbin : "") +
                               "/Shared/Config/generated_files/" + kProductShortName +
                               "_text.conf";
    // A configuration text that does not exist is no error: the archive is then made without
    // trov.cfg.
    if (suppform_file_exists(source.c_str())) {
      const std::string target = dir + "/trov.cfg";
      char *argv[] = {const_cast<char *>("cp"), const_cast<char *>(source.c_str()),
                      const_cast<char *>(target.c_str()), nullptr};
      if (run_cmd(argv, nullptr, nullptr, nullptr, 0, nullptr, nullptr) < 0) {
        suppform_reply_lasterr(con, msg);
        return -1;
      }
    }
  }
  if (form.system_info && sysinfo_write_file((dir + "/trov.nfo").c_str()) < 0) {
    suppform_reply_lasterr(con, msg);
    return -1;
  }
  // The text for the confirmation has to be collected now, because packing removes the directory.
  if (confirmation && suppform_append_dir_files(confirmation, dir.c_str(), con, msg) != 0)
    return -1;
  return pack_and_remove(dir, entries + "/trov.tgz", con, msg);
}

// Takes no confirmation buffer: the content of the user's own file is not added to the text the
// user confirms.
int pack_attachment(const Form &form, int fd, const std::string &entries, DaemonCon *con,
                    const IpcMessageHeader *msg) {
  std::string dir;
  if (suppform_work_dir(&dir, con, msg) != 0) return -1;
  if (copy_attachment(fd, dir + "/" + attachment_name(form.attachment_name), con, msg) != 0)
    return -1;
  return pack_and_remove(dir, entries + "/attach.tgz", con, msg);
}

// The sheet into the form file: 0, else -1 after the error reply.
int write_form_file(const Form &form, QueueNames &names, buffer *confirmation, DaemonCon *con,
                    const IpcMessageHeader *msg) {
  std::string dir;
  if (suppform_work_dir(&dir, con, msg) != 0) return -1;
  const std::string sheet = dir + "/sheet.xml";
  if (write_sheet(form, sheet) != 0) {
    suppform_reply_lasterr(con, msg);
    return -1;
  }
  // Must come before the directory is removed at the end, and shows the user the sheet as it is
  // stored.
  if (confirmation && suppform_append_dir_files(confirmation, dir.c_str(), con, msg) != 0)
    return -1;
  const int rc = suppform_gzip(sheet.c_str(), names.form_fd, con, msg);
  // Closed whether or not compression worked, and set to -1 so that suppform_build does not close
  // the same descriptor number a second time.
  suppform_file_close(names.form_fd, names.form.c_str());
  names.form_fd = -1;
  if (rc != 0) return -1;
  return suppform_dir_remove(dir.c_str(), con, msg);
}

// The name returned by suppform_final_name belongs to the caller and is freed after the rename.
int give_final_name(const std::string &path) {
  char *final_name = suppform_final_name(path.c_str());
  const int rc = qor_file_rename(path.c_str(), nullptr, final_name, nullptr, 0);
  free(final_name);
  return rc;
}

// Each helper has already sent its error reply when it returns -1, so build only passes the result
// on and must not reply again. On success it sends exactly one reply itself.
int build(const Form &form, int fd, QueueNames &names, buffer *confirmation, DaemonCon *con,
          const IpcMessageHeader *msg) {
  if (write_form_file(form, names, confirmation, con, msg) != 0) return -1;
  // Without any of the three the bundle is the form file alone. A descriptor counts as present
  // only above 0.
  const bool archive = form.config || form.system_info || fd > 0;
  if (archive) {
    // Archives are nested: trov.tgz and attach.tgz are first made in this directory, which is then
    // packed as a whole into the queue's _a<N>.tgz.
    std::string entries;
    if (suppform_work_dir(&entries, con, msg) != 0) return -1;
    if ((form.config || form.system_info) &&
        pack_product_data(form, entries, confirmation, con, msg) != 0)
      return -1;
    if (fd > 0 && pack_attachment(form, fd, entries, con, msg) != 0) return -1;
    if (pack_and_remove(entries, names.archive, con, msg) != 0) return -1;
  }
  // The files keep their underscore here, so the upload passes over them until a later request
  // releases or discards them. The reply names both files first and then gives the text to
  // confirm.
  if (confirmation) {
    buffer *body = BufferNew(0);
    if (!body || !BufferAppendStringZ(body, names.form.c_str()) ||
        !BufferAppendStringZ(body, names.archive.c_str()) || !BufferAppendBuffer(body, confirmation))
      qor_out_of_memory();
    // 28 is the size of the header in bytes, 7 words of 4. The last word tells the client which
    // answer this is: 3 to confirm, 2 for stored.
    u32 header[7] = {28, kType, msg->sender_value, 0, 0, 0, kReplyConfirm};
    daemon_send_buffer(con, kType, msg->sender_value, header, body);
    BufferFree(body);
    return 0;
  }
  // The form is renamed first; if that fails, the archive keeps its underscore too. The archive is
  // renamed only when one was made.
  if (give_final_name(names.form) != 0 || (archive && give_final_name(names.archive) != 0)) {
    suppform_reply_lasterr(con, msg);
    return -1;
  }
  u32 header[7] = {28, kType, msg->sender_value, 0, 0, 0, kReplyStored};
  daemon_send(con, kType, msg->sender_value, header, nullptr, 0);
  return 0;
}

}  // namespace

void suppform_build(DaemonCon *con, const IpcMessageHeader *msg, int fd) {
  const Form form = read_form(msg);
  QueueNames names;
  if (choose_names(&names, con, msg) != 0) return;
  // Its presence is the flag for the whole build: the helpers collect text, and build waits for
  // confirmation, only when this is not null.
  buffer *confirmation = nullptr;
  if (form.confirm) {
    confirmation = BufferNew(0);
    if (!confirmation) qor_out_of_memory();
  }
  // The result can be ignored because the client has been answered either way.
  build(form, fd, names, confirmation, con, msg);
  // Still open only when the build failed before write_form_file got as far as closing it.
  if (names.form_fd >= 0) suppform_file_close(names.form_fd, names.form.c_str());
  BufferFree(confirmation);
}
