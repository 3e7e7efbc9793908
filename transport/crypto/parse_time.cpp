// The date-time pattern parser.
#include "transport/crypto/parse_time.h"

#include <cstdint>

namespace {

// More fraction digits than this are refused: they would not fit the value.
constexpr int kMaxFractionDigits = 9;

bool is_leap(i32 year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

}  // namespace

template <class CharT, class Trait>
const i32 CParseTime<CharT, Trait>::m_commonDays[12] = {31, 28, 31, 30, 31, 30,
                                                        31, 31, 30, 31, 30, 31};
template <class CharT, class Trait>
const i32 CParseTime<CharT, Trait>::m_leapDays[12] = {31, 29, 31, 30, 31, 30,
                                                      31, 31, 30, 31, 30, 31};

template <class CharT, class Trait>
CParseTime<CharT, Trait>::CParseTime() {
  // The rows follow the order of the Field enum, so a new field needs its row at the same place.
  // ReadZone applies its own limits and does not use the last row.
  static const i32 ranges[kFieldCount][2] = {{1970, 9999}, {1, 12}, {1, 31}, {0, 23},
                                             {0, 59},      {0, 59}, {0, 999}, {0, 0}};
  for (int f = 0; f < kFieldCount; ++f) {
    fields_[f] = FieldInfo{false, 0, 0, ranges[f][0], ranges[f][1]};
  }
}

// Turns each run of one letter into a field whose pattern position is also its position in the
// text. This works because the fields before it have fixed widths; only a fraction shifts what
// follows. Unknown letters and a second run of the same field are refused. Case matters: M is the
// month, m the minute.
template <class CharT, class Trait>
bool CParseTime<CharT, Trait>::AnalysePattern() {
  static const char letters[] = "yMdHmsZ";
  static const Field by_letter[] = {kYear, kMonth, kDay, kHour, kMinute, kSecond, kZone};
  i64 i = 0;
  while (i < pattern_length_) {
    CharT c = pattern_[i];
    int which = -1;
    for (int l = 0; letters[l]; ++l) {
      if (Trait::Is(c, letters[l])) which = l;
    }
    if (which < 0) return false;
    FieldInfo &field = fields_[by_letter[which]];
    if (field.present) return false;
    i64 end = i;
    while (end < pattern_length_ && pattern_[end] == c) ++end;
    field.present = true;
    field.position = static_cast<i32>(i);
    // ReadField refuses a width of -1, so a numeric field cannot end the pattern. ReadZone ignores
    // the width, so a final Z works.
    field.width = end == pattern_length_ ? -1 : static_cast<i32>(end - i);
    i = end;
    if (by_letter[which] != kSecond) continue;
    // A fraction may follow the seconds; the next pattern character is only
    // tested for the zone.
    fields_[kFraction].present = true;
    fields_[kFraction].position = static_cast<i32>(end);
    fields_[kFraction].width = -1;
    if (end < pattern_length_) {
      if (Trait::Is(pattern_[end], 'Z')) {
        if (fields_[kZone].present) return false;
        fields_[kZone].present = true;
        fields_[kZone].position = static_cast<i32>(end);
        fields_[kZone].width = end + 1 == pattern_length_ ? -1 : 1;
      }
      i = end + 1;
    }
  }
  return true;
}

template <class CharT, class Trait>
int CParseTime<CharT, Trait>::ReadDigits(i64 p, int least, int most, i64 *value) const {
  int count = 0;
  i64 v = 0;
  while (count < most && p + count >= 0 && p + count < text_length_ &&
         Trait::IsDigit(text_[p + count])) {
    // Saturate: a value this large is out of every field's range anyway.
    constexpr i64 kSaturated = INT64_MAX / 10;
    // Below the cap, v * 10 + 9 still fits in an i64; once at the cap, v stays there while the
    // digits go on being counted.
    v = v >= kSaturated ? kSaturated : v * 10 + Trait::DigitValue(text_[p + count]);
    ++count;
  }
  if (least > 0 && count < least) {
    *value = 0;
    return -1;
  }
  *value = v;
  return count;
}

template <class CharT, class Trait>
bool CParseTime<CharT, Trait>::ReadField(Field f, i32 *out) const {
  const FieldInfo &field = fields_[f];
  *out = 0;
  // An absent field gives 0 without a range test, which is why Parse has to cope with month 0.
  if (!field.present) return true;
  if (field.width <= 0) return false;
  i64 value;
  // least and most are both the width, so each position must hold a digit, and digits beyond the
  // width are left for the next field.
  if (ReadDigits(field.position, field.width, field.width, &value) != field.width) return false;
  // 49 becomes 2049 and 50 becomes 2050, but 51 becomes 1951 and then fails the 1970 minimum.
  if (f == kYear && field.width == 2) value += value <= 50 ? 2000 : 1900;
  if (value < field.min || value > field.max) return false;
  *out = static_cast<i32>(value);
  return true;
}

template <class CharT, class Trait>
bool CParseTime<CharT, Trait>::ReadFraction() {
  FieldInfo &field = fields_[kFraction];
  fraction_ = 0;
  if (!field.present) return true;
  i64 p = field.position;
  if (p >= text_length_ || !(Trait::Is(text_[p], ',') || Trait::Is(text_[p], '.'))) return true;
  i64 value;
  // Asks for one digit more than allowed, so that an overlong fraction shows up as a count of 10
  // instead of being cut at nine.
  int count = ReadDigits(p + 1, 0, kMaxFractionDigits + 1, &value);
  if (count > kMaxFractionDigits) return false;
  if (count > 0) {
    if (value < field.min || value > field.max) return false;
    fraction_ = static_cast<i32>(value);
  }
  // The zone follows a fraction of variable length, so its position moves by the separator plus
  // the digits. For "20240101120000.5Z" it goes from 14 to 16. ReadZone must therefore run after
  // this method.
  fields_[kZone].position += count + 1;
  return true;
}

template <class CharT, class Trait>
bool CParseTime<CharT, Trait>::ReadZone() {
  const FieldInfo &field = fields_[kZone];
  if (!field.present) return true;
  i64 p = field.position;
  if (p < 0 || p >= text_length_) return false;
  // Leaves zone_sign_ at 0, which cancels the offset term in Parse.
  if (Trait::Is(text_[p], 'Z')) return true;
  if (Trait::Is(text_[p], '-')) {
    // The sign is that of the correction, not of the text: a zone ahead of UTC ("+") has to be
    // subtracted to reach UTC.
    zone_sign_ = 1;
  } else if (Trait::Is(text_[p], '+')) {
    zone_sign_ = -1;
  } else {
    return false;
  }
  i64 hours, minutes;
  if (ReadDigits(p + 1, 2, 2, &hours) != 2 || hours > 24) return false;
  zone_hours_ = static_cast<i32>(hours);
  // Only whole-hour offsets pass: "+01" and "+0100" are accepted, "+0130" is refused, and
  // zone_minutes_ stays 0.
  if (ReadDigits(p + 3, 0, 2, &minutes) == 2 && minutes != 0) return false;
  return true;
}

template <class CharT, class Trait>
bool CParseTime<CharT, Trait>::Parse(const CharT *text, size_t text_length, const CharT *pattern,
                                     size_t pattern_length) {
  // Tested before the reset, so a call with a null pointer leaves the previous result in place.
  // Later failures leave the result at 0, so use GetResult only after true.
  if (!text || !pattern) return false;
  *this = CParseTime();
  text_ = text;
  text_length_ = static_cast<i64>(text_length);
  pattern_ = pattern;
  pattern_length_ = static_cast<i64>(pattern_length);
  if (!AnalysePattern()) return false;

  i32 year, month, day, hour, minute, second;
  if (!ReadField(kYear, &year) || !ReadField(kMonth, &month) || !ReadField(kDay, &day) ||
      !ReadField(kHour, &hour) || !ReadField(kMinute, &minute) || !ReadField(kSecond, &second) ||
      !ReadFraction() || !ReadZone()) {
    return false;
  }
  // Guards the table index month - 1 when the pattern has no month. With a month, 29 February 2023
  // fails here because 29 is above 28.
  if (month >= 1) {
    const i32 *days = year > 0 && is_leap(year) ? m_leapDays : m_commonDays;
    if (day > days[month - 1]) return false;
  }
  // Tighter than the year field's own maximum of 9999: the last accepted year is 3000.
  if (year > 3000) return false;

  // The record counts years from 1900 and months from 0.
  tm_.tm_year = year - 1900;
  tm_.tm_mon = month > 0 ? month - 1 : 0;
  tm_.tm_mday = day;
  tm_.tm_hour = hour;
  tm_.tm_min = minute;
  tm_.tm_sec = second;
  i64 seconds;
  if (qor_tm_to_time_utc(&tm_, &seconds) != 0) return false;
  // Noon with "+0100" is 1704110400 - 3600 = 1704106800 for 1 January 2024.
  result_ = seconds + zone_sign_ * (i64{zone_hours_} * 3600 + i64{zone_minutes_} * 60);
  return true;
}

// The member templates are defined in this file, so this line provides the code promised by the
// header's extern template. Another character type or trait needs its own instantiation here.
template class CParseTime<char, ASN1TimeTrait<char>>;
