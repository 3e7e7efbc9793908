// The URL check and URL report requests of the proxy agent.
#include "daemon/protect/web/url_check.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "daemon/config/runtime_flags.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/core/name_cache.h"
#include "daemon/protect/proxy_agent.h"
#include "daemon/protect/web/idn_host.h"
#include "daemon/protect/web/url_log.h"
#include "daemon/protect/web_control.h"
#include "daemon/scan/config_snapshot.h"
#include "daemon/scan/scanner_profiles.h"
#include "daemon/settings/cecfg_catalogue.h"
#include "engine/host/engine_url_calls.h"
#include "ipc/ipc_catalogue.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/oom.h"

namespace {

// Answers a client's question whether a URL may be opened, and hands URL reports to the engine. A
// check request is unpacked into items that mostly point into the message, so the message must
// outlive them. The engine then judges the URL, and decide() weighs that verdict against the
// user's lists and web control to pick the reply code and fill the record. Malformed requests, a
// disabled or absent agent and a failed evaluation get an error reply instead. Reports get no
// reply.
constexpr u32 kRequestSize = 72;
constexpr u32 kReplyHeaderSize = 36;
constexpr u32 kKind1RecordSize = 28;
constexpr u32 kKind2RecordSize = 16;
constexpr u32 kFlagUnwanted = 1;
constexpr u32 kFlagPhishing = 2;
// The address record: a 16-bit length, two more bytes, then the data.
constexpr size_t kAddressLengthBytes = 2;
// Added to the data length to give the size of the whole record: 10 bytes of data make 14.
constexpr size_t kAddressOverhead = 4;

u32 word(const IpcMessageHeader *msg, unsigned n) { return ipc_msg_word(msg, n); }

// The request's items, each checked to lie inside the message.
struct UrlCheckItems {
  // 1 or 2 once unpack() has succeeded. Kind 1 may bring an engine block and may get a web-control
  // page back.
  u32 kind;
  const char *url;
  const void *engine_block;
  u32 engine_value;  // word 12
  u32 request_value;  // word 13
  const u8 *address;  // the record as it lies in the request
  // Counted to the end of the request, not to the end of the record, so it may take in bytes of
  // later items.
  size_t address_inside;  // its bytes inside the request
  std::string address_copy;  // its length word clamped to those bytes
  const char *user_id;
  const char *group_id;
  const char *third_text;
};

// A text item: none for offset 0; false when it does not end inside.
bool text_item(const IpcMessageHeader *msg, unsigned n, const char **out) {
  *out = nullptr;
  // An absent text is a success with a null pointer; a caller that needs the text, as for the URL,
  // has to test for null as well.
  if (word(msg, n) == 0) return true;
  *out = ipc_msg_get_string(msg, word(msg, n));
  return *out != nullptr;
}

// The address record, with the bytes inside the request, and a copy whose
// length word says no more than those bytes hold.
bool address_item(const IpcMessageHeader *msg, UrlCheckItems *items) {
  const u32 offset = word(msg, 14);
  // The two length bytes must be inside before they are read. Comparing by subtraction, after the
  // offset is known not to exceed the size, cannot wrap around.
  if (offset == 0 || offset > msg->size || msg->size - offset < kAddressLengthBytes) return false;
  items->address = reinterpret_cast<const u8 *>(msg) + offset;
  items->address_inside = msg->size - offset;
  u16 length = 0;
  // The offset may be odd, so the length is copied out rather than read through a cast pointer.
  memcpy(&length, items->address, sizeof length);
  const size_t room = items->address_inside > kAddressOverhead
                          ? items->address_inside - kAddressOverhead
                          : 0;
  // A record that claims 40 bytes with 14 inside the request has room for 10, so the copy is 14
  // bytes long and says 10. The cast loses nothing, as room is below a 16-bit length on that
  // branch.
  const u16 clamped = length <= room ? length : static_cast<u16>(room);
  items->address_copy.assign(kAddressOverhead + clamped, '\0');
  // With fewer than four bytes inside, the copy is still four long and the rest stays zero.
  memcpy(&items->address_copy[0], items->address,
         std::min(items->address_copy.size(), items->address_inside));
  // Must follow the copy above, which brings in the request's own length word.
  memcpy(&items->address_copy[0], &clamped, sizeof clamped);
  return true;
}

// The error reply's reason, or none when the request is sound.
const char *unpack(const IpcMessageHeader *msg, UrlCheckItems *items) {
  // The size is settled first because words up to number 17, the last of the 72 bytes, are read
  // below.
  if (msg->id != IPC_MSG_URLCHECK || msg->size < kRequestSize) return "URLCHECK";
  if (!text_item(msg, 11, &items->url) || !items->url) return "URLCHECK";
  if (!text_item(msg, 15, &items->user_id) || !text_item(msg, 16, &items->group_id) ||
      !text_item(msg, 17, &items->third_text))
    return "URLCHECK";
  if (!address_item(msg, items)) return "URLCHECK";
  items->kind = word(msg, 6);
  // Reached after the texts and the address have passed, so a request wrong in both ways is
  // refused with URLCHECK.
  if (items->kind != 1 && items->kind != 2) return "PROTOCOL";
  items->engine_block = nullptr;
  // For kind 2 word 7 is ignored and the block stays null.
  if (items->kind == 1 && word(msg, 7) != 0) {
    if (word(msg, 7) >= msg->size) return "URLCHECK";
    items->engine_block = reinterpret_cast<const u8 *>(msg) + word(msg, 7);
  }
  items->engine_value = word(msg, 12);
  items->request_value = word(msg, 13);
  return nullptr;
}

void refuse(DaemonCon *con, const IpcMessageHeader *msg, const char *reason) {
  const EventLogArg argument("Reason", reason);
  daemon_reply_error(con, msg, kUrlCheckRefusedEvent, &argument, nullptr);
}

// A level missing from the configuration counts as off.
bool unwanted_on(const CeConfiguration *machine) {
  const DaemonSettingsGlobalScanner *scanner = cecfg_global_scanner(machine);
  const DaemonSettingsGlobalScannerApplication *application =
      scanner ? scanner->application() : nullptr;
  const RefInteger *unwanted = application ? application->unwanted() : nullptr;
  return unwanted && unwanted->Get() != 0;
}

// The phishing bit needs both the agent's switch and the web-protection setting; the unwanted bit
// depends on the machine configuration alone. All on gives 3.
u32 evaluation_flags(const CeConfiguration *machine) {
  u32 flags = 0;
  if (proxy_phishing_enabled() &&
      runtime_settings_get_bool("features.web_protection.enabled", false))
    flags |= kFlagPhishing;
  if (unwanted_on(machine)) flags |= kFlagUnwanted;
  return flags;
}

struct EngineBlock {
  u32 code;
  const char *log_text;
};

// Called for verdicts in the engine's range; those without a case of their own are answered as the
// engine's blacklist.
EngineBlock engine_block(u32 verdict) {
  switch (verdict) {
    case URL_VERDICT_UNWANTED:
      return {URL_CHECK_UNWANTED, "http_eval veltra_pua"};
    case URL_VERDICT_PHISHING:
      return {URL_CHECK_PHISHING, "http_eval veltra_phishing"};
    case URL_VERDICT_HACKED_ROUTER:
      return {URL_CHECK_HACKED_ROUTER, "http_eval veltra_hacked_router"};
    default:
      return {URL_CHECK_ENGINE_BLACKLIST, "http_eval veltra_blacklist"};
  }
}

bool in_range(u32 value, u32 first, u32 last) { return value >= first && value <= last; }

// The reply record being built: 28 zero bytes, then any web-control page.
class ReplyRecord {
 public:
  explicit ReplyRecord(u32 kind) : bytes_(kKind1RecordSize, '\0') {
    // The first word says 28 or 16 by kind, but the buffer has 28 bytes for both, and send_reply()
    // sends all of them.
    Put(0, kind == 1 ? kKind1RecordSize : kKind2RecordSize);
  }
  void SetVerdict(u32 verdict, u32 secondary) {
    Put(2, verdict);
    Put(3, secondary);
  }
  // The offset is taken before the append, so a 100-byte page gets offset 28 and length 100, and
  // the record grows to 128 bytes. An empty or null page leaves both words 0. The first word is
  // not changed.
  void AppendPage(const buffer *page) {
    const size_t length = page ? BufferLength(page) : 0;
    Put(5, length ? static_cast<u32>(bytes_.size()) : 0);
    Put(6, static_cast<u32>(length));
    if (length) bytes_.append(BufferData(page), length);
  }
  const std::string &Bytes() const { return bytes_; }

 private:
  // Valid for words 0 to 6, the last of which ends at byte 28.
  void Put(unsigned n, u32 value) { memcpy(&bytes_[4 * n], &value, sizeof value); }
  std::string bytes_;
};

void send_reply(DaemonCon *con, u32 code, const ReplyRecord &record) {
  const std::string &bytes = record.Bytes();
  // Word 6 carries the code, word 7 the record's offset just behind these 36 bytes, and word 8 its
  // length.
  u32 header[9] = {kReplyHeaderSize, IPC_MSG_URLCHECK, 0, 0, 0, 0, code, kReplyHeaderSize,
                   static_cast<u32>(bytes.size())};
  daemon_send(con, IPC_MSG_URLCHECK, 0, header, bytes.data(), static_cast<u32>(bytes.size()));
}

void log_step(ProxyAgent *agent, const char *text) {
  if (proxy_verbose_logging(agent)) event_log_printf(13, 1, "error", "%s", text);
}

const char *name_of(Name *cache, const char *id_text) {
  return cache ? name_get_text(cache, id_text) : nullptr;
}

// Steps after the engine's evaluation: the code of the reply, with the
// record filled in.
u32 decide(ProxyAgent *agent, const UrlCheckItems &items, const char *url, u32 verdict,
           u32 secondary, ReplyRecord *record) {
  // List hits get the address bytes as they lie in the request; the log and web control get the
  // clamped copy.
  const ProxyClientAddress hit_address{items.address, items.address_inside};
  const bool web_protection = proxy_web_protection_enabled(agent);
  auto write_log = [&](u32 logged) {
    url_log_write(url, logged, items.third_text, name_of(pwname, items.user_id),
                  items.address_copy.data(), static_cast<u32>(items.address_copy.size()));
  };
  // The user's black list is asked only when the engine found nothing, and a match ends the
  // decision before web control is consulted.
  if (verdict == 0 && web_protection && proxy_url_user_blocked(agent, url, &hit_address)) {
    record->SetVerdict(URL_VERDICT_USER_LISTS, 0);
    log_step(agent, "http_eval user_blacklist");
    write_log(URL_VERDICT_USER_LISTS);
    return items.kind == 1 ? URL_CHECK_USER_BLOCKED_KIND1 : URL_CHECK_USER_BLOCKED_KIND2;
  }
  // The white-list lookup stands last because it can announce a hit, so it runs only when there is
  // an engine verdict to override. A white-listed URL goes on to web control.
  if (in_range(verdict, URL_VERDICT_ENGINE_FIRST, URL_VERDICT_ENGINE_LAST) && web_protection &&
      !proxy_url_white_listed(agent, url, &hit_address)) {
    record->SetVerdict(verdict, secondary);
    const EngineBlock block = engine_block(verdict);
    log_step(agent, block.log_text);
    write_log(verdict);
    return block.code;
  }
  buffer *page = BufferNew(0);
  if (!page) qor_out_of_memory();
  // Web control's answer replaces the engine's verdict, while the secondary value set by the
  // engine is kept.
  if (itype_has_parental_any(1))
    verdict = webctl_decide(url, items.address_copy.data(), name_of(pwname, items.user_id),
                            name_of(grname, items.group_id), page);
  if (in_range(verdict, URL_VERDICT_WEBCTL_FIRST, URL_VERDICT_WEBCTL_LAST)) {
    record->SetVerdict(verdict, secondary);
    // The page's bytes are copied into the record, so the buffer can be freed right after.
    if (items.kind == 1) record->AppendPage(page);
    BufferFree(page);
    log_step(agent, "http_eval parental");
    return URL_CHECK_WEBCTL;
  }
  BufferFree(page);
  // The exclude lookup comes first so that it runs, and can announce a hit, even with web
  // protection off. Allowed needs both no exclusion and protection on; with protection off the
  // reply is the excluded code.
  if (!proxy_url_excluded(agent, url, &hit_address) && web_protection) return URL_CHECK_ALLOWED;
  log_step(agent, "http_eval excluded");
  return URL_CHECK_EXCLUDED;
}

}  // namespace

void url_check_request(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *snapshot) {
  const CeConfiguration *machine = snapshot ? snapshot->GetMachineConfig(nullptr) : nullptr;
  if (!proxy_agent_is_enabled()) return refuse(con, msg, "PROXY_AGENT");
  UrlCheckItems items{};
  if (const char *reason = unpack(msg, &items)) return refuse(con, msg, reason);
  // Built after unpack(), which has narrowed the kind to 1 or 2.
  ReplyRecord record(items.kind);

  idn_url_holder url;
  // From here on each way out releases the holder; url.text is used until decide() returns.
  idn_url_holder_set(&url, items.url);
  u32 verdict = 0, secondary = 0;
  const u32 evaluated = engine_url_evaluate(
      ug_zorvs_scanner, items.request_value, 0, items.address_copy.data(), url.text,
      items.engine_block, evaluation_flags(machine), items.engine_value, &verdict, &secondary);
  // A nonzero return means the evaluation itself failed, which is separate from the verdict it
  // writes.
  if (evaluated != 0) {
    idn_url_holder_release(&url);
    return daemon_reply_error(con, msg, kUrlEvaluationFailedEvent, nullptr, nullptr);
  }
  ProxyAgent *agent = proxy_agent_get();
  // The enabled check at the top does not replace this one: the agent pointer itself can still be
  // null.
  if (!agent) {
    idn_url_holder_release(&url);
    return refuse(con, msg, "PROTOCOL");
  }
  const u32 code = decide(agent, items, url.text, verdict, secondary, &record);
  send_reply(con, code, record);
  idn_url_holder_release(&url);
}

void url_report_request(DaemonCon *, const IpcMessageHeader *msg) {
  // Words 6 and 7 are read below, and word 7 ends at byte 32, so at least 32 bytes are required.
  // Shorter requests are dropped silently.
  if (msg->id != IPC_MSG_62 || msg->size <= 31) return;
  // A text that does not end inside the request is not passed on.
  const char *text = ipc_msg_get_string(msg, word(msg, 6));
  if (text) engine_url_report(ug_zorvs_scanner, text, word(msg, 7));
}
