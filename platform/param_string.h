// Parameter string: the named arguments of an event record as one text.
// Text entries read "${Name}=text", numeric ones "#{Name}=5"; entries are
// joined by a separator, and the separator and the escape character inside
// an entry are preceded by the escape character. For event records the
// separator is '|' and the escape '\\'.
#pragma once

#include "platform/carray.h"
#include "platform/inline_string.h"

class ParamStringList {
 public:
  ParamStringList(char separator = '|', char escape = '\\');
  ParamStringList(const ParamStringList &) = delete;
  ParamStringList &operator=(const ParamStringList &) = delete;
  ~ParamStringList();

  // Starts over with no entries and the given separator and escape -> 1;
  // 0 when memory runs out.
  int Init(char separator, char escape);

  // Adds "${name}=value" (numeric: "#{name}=value") -> 1; a NULL value adds
  // nothing and gives 1; 0 when memory runs out (earlier entries stay).
  int AddEntry(int numeric, const char *name, const char *value);
  int AddText(const char *name, const char *text);
  int AddCode(const char *name, unsigned code);
  // "#{name}=a,b".
  int AddPair(const char *name, unsigned a, int b);

  // The entries joined, owned by the list and valid until the next add,
  // split or destruction; NULL without entries or memory.
  const char *Join();
  // Unescaped entries of a joined text, as pointers into the list's own
  // storage (valid until the next join, split or destruction), stored in
  // out after emptying it -> 1; 0 for NULL text or no memory.
  int Split(const char *text, CArray<const char *, const char *const &> *out);
  // Appends to out the template with each "${Name}" replaced by the value
  // of the joined text's entry of that name (nothing when there is none),
  // and a NUL -> 1; 0 for NULL arguments or no memory.
  int Expand(InlineString<256> *out, const char *tmpl, const char *joined);

 private:
  char escape_ = '\\';
  char separator_ = '|';
  char *specials_ = nullptr;
  InlineString<128> text_;
  CArray<char *, char *const &> entries_;
  const char *joined_ = nullptr;

  bool NeedsEscape(char c) const;
  void FreeEntries();
};
