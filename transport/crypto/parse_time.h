// CParseTime: reads a date and time from text by a pattern such as
// "yyyyMMddHHmmssZ" (y year, M month, d day, H hour, m minute, s second,
// Z zone; an optional ",fraction" or ".fraction" may follow the seconds) and
// yields seconds since 1970-01-01 UTC. Trait supplies the character tests.
#pragma once

#include <cstddef>

#include "platform/qor_time.h"
#include "platform/types.h"

template <class CharT>
struct ASN1TimeTrait {
  static bool IsDigit(CharT c) { return c >= CharT('0') && c <= CharT('9'); }
  static int DigitValue(CharT c) { return static_cast<int>(c - CharT('0')); }
  static bool Is(CharT c, char ascii) { return c == static_cast<CharT>(ascii); }
};

template <class CharT, class Trait>
class CParseTime {
 public:
  CParseTime();
  bool Parse(const CharT *text, size_t text_length, const CharT *pattern, size_t pattern_length);
  i64 GetResult() const { return result_; }

  static const i32 m_commonDays[12];
  static const i32 m_leapDays[12];

 private:
  enum Field { kYear, kMonth, kDay, kHour, kMinute, kSecond, kFraction, kZone, kFieldCount };
  struct FieldInfo {
    bool present;
    i32 position;
    i32 width;  // -1 for a run that reaches the end of the pattern
    i32 min;
    i32 max;
  };

  bool AnalysePattern();
  // Digits at p: at most most, never past the text -> count, or -1 when
  // fewer than least (least > 0); *value their value.
  int ReadDigits(i64 p, int least, int most, i64 *value) const;
  bool ReadField(Field field, i32 *out) const;
  bool ReadFraction();
  bool ReadZone();

  const CharT *text_ = nullptr;
  i64 text_length_ = 0;
  const CharT *pattern_ = nullptr;
  i64 pattern_length_ = 0;
  FieldInfo fields_[kFieldCount];
  qor_tm tm_ = {};
  i32 fraction_ = 0;
  i32 zone_sign_ = 0;  // 0 none, 1 for "-", -1 for "+"
  i32 zone_hours_ = 0;
  i32 zone_minutes_ = 0;
  i64 result_ = 0;
};

// The instance behind the ASN1 time accessors.
extern template class CParseTime<char, ASN1TimeTrait<char>>;
