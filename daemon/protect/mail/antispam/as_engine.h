// AsEngine: the antispam component's interface to an antispam engine, and
// AsEngine_ZORV, the one for the scanner engine's own analysis, which
// reports its verdict on a mail as the text lines "X-ZORV-AS:" (verdict word
// "R=" and score "S=") and "X-I-ZORV-AS:" (free information). AsVerdict is
// the verdict record read from those lines. Evaluation runs only through
// entry points a host installs; without them it returns at once.
// Allocation failures throw AS_result 93.
#pragma once

#include "daemon/protect/mail/antispam/data_container.h"
#include "platform/types.h"

enum : u8 {
  AS_VERDICT_OK = 0,
  AS_VERDICT_HOLD = 1,
  AS_VERDICT_SPAM = 2,
  AS_VERDICT_NONE = 255,
};

// The kind AsEngine_ZORV reports.
constexpr u8 kAsEngineKindZorv = 2;

struct AsVerdict {
  AsDataContainer *container = nullptr;  // the mail, not owned
  u8 engine_kind = 0;
  u8 verdict = AS_VERDICT_NONE;
  u16 score = 0;
  u16 evaluation_result = 0;
  u32 evaluation_time = 0;  // milliseconds
  u32 evaluated_size = 0;   // bytes handed to the entry point
  u8 message_kind = 0;
  char engine_header[128] = {};  // the "X-ZORV-AS: " line's value
  char *information = nullptr;   // as_malloc'ed, or none
  AsVerdict *next = nullptr;     // owned

  AsVerdict() = default;
  AsVerdict(const AsVerdict &) = delete;
  AsVerdict &operator=(const AsVerdict &) = delete;
  // Destroys the chain behind it too.
  ~AsVerdict();
};

// Destroys the chain of records behind verdict (verdict itself stays).
void verdict_chain_free(AsVerdict *verdict);

// Texts the entries hand back are as_malloc'ed; the engine frees them.
// Container entry: (engine value of the message kind, data, length, result
// text out, text kind in/out, previous score) -> result.
using AsContainerEntry = int (*)(u32 message_value, const u8 *data, u32 length, char **text,
                                 u32 *text_kind, u16 previous_score);
// Message entry: (call mode 33 or 16, engine value, data, length, result
// text out, text kind in/out) -> result.
using AsMessageEntry = int (*)(u32 mode, u32 message_value, const u8 *data, u32 length,
                               char **text, u32 *text_kind);
using AsThirdEntry = int (*)();

struct AsEntryPoints {
  AsContainerEntry container = nullptr;
  AsMessageEntry message = nullptr;
  AsThirdEntry third = nullptr;
};

// A mail evaluated through the message entry, with its own result fields.
struct AsMessageRecord {
  AsDataContainer *container = nullptr;
  bool full_mode = false;  // call mode 33, else 16
  u8 message_kind = 0;
  int result = 0;
  u32 elapsed_ms = 0;
  u32 size = 0;
  char engine_header[128] = {};
};

// The engine value of a message kind (1-5), 0 for any other.
u32 MapMessageKind(u8 kind);

// The first occurrence of key in text (case-sensitive); its value runs to
// the first NUL, LF, CR or ";" (FindLine: NUL, LF or CR). False when key is
// absent. *size becomes the value's length + 1; the value is copied, with
// its NUL, into out only when out is given and the incoming *size holds it.
bool FindValue(const char *text, const char *key, char *out, u32 *size);
bool FindLine(const char *text, const char *key, char *out, u32 *size);
// The first occurrence of name: true with *value just after it, unless that
// character ends the line or the text.
bool FindHeaderValue(const char *text, const char *name, const char **value);

class AsEngine {
 public:
  AsEngine() = default;
  AsEngine(const AsEngine &) = delete;
  AsEngine &operator=(const AsEngine &) = delete;
  virtual ~AsEngine();

  // Texts (ids 2, 4, 6, 7; value a NUL-terminated text, for 7 also none),
  // ints (8: values below 1 become 1; 11: stored as value != 0, both
  // pointing at an int) and u32 (9, 10, pointing at a u32). Other ids are
  // refused and change nothing.
  virtual bool SetParam(u32 id, const void *value);
  // Texts need out_size of a pointer and get a new as_malloc'ed copy (none
  // when unset); numbers need 4 bytes. Ids 1, 3, 5 store 0 and answer
  // false; 0 and ids above 11 answer true and store nothing.
  virtual bool GetParam(u32 id, void *out, u32 out_size);
  // Queries whose meaning belongs to an engine with entry points.
  virtual int BooleanQuery1(bool *out) = 0;
  virtual int BooleanQuery2(bool *out) = 0;
  virtual int ValueQuery() = 0;
  virtual int WordQuery1(u16 *out) = 0;
  virtual int WordQuery2(u16 *out) = 0;
  virtual int WordQuery3(u16 *out) = 0;
  virtual void GetLimits(u32 *low, u32 *high) = 0;
  virtual const char *GetName() = 0;
  virtual u8 GetKind() = 0;
  virtual void EvaluateContainer(AsVerdict *verdict) = 0;
  virtual void EvaluateMessage(AsMessageRecord *message) = 0;
  virtual void SetEntryPoints(const AsEntryPoints *entries);

 protected:
  const AsEntryPoints &entries() const { return entries_; }

 private:
  char *texts_[4] = {};  // ids 2, 4, 6, 7
  int param8_ = 1;
  u32 param9_ = 0;
  u32 param10_ = 0;
  bool param11_ = false;
  AsEntryPoints entries_;
};

class AsEngine_ZORV : public AsEngine {
 public:
  int BooleanQuery1(bool *out) override;
  int BooleanQuery2(bool *out) override;
  int ValueQuery() override;
  int WordQuery1(u16 *out) override;
  int WordQuery2(u16 *out) override;
  int WordQuery3(u16 *out) override;
  void GetLimits(u32 *low, u32 *high) override;
  const char *GetName() override;
  u8 GetKind() override;
  void EvaluateContainer(AsVerdict *verdict) override;
  void EvaluateMessage(AsMessageRecord *message) override;

  // Reads the verdict word and score of the "X-ZORV-AS:" line and the
  // "X-I-ZORV-AS:" information text of text into verdict. Missing or
  // malformed lines leave the fields as they were.
  static void ReadVerdictHeaders(const char *text, AsVerdict *verdict);
};
