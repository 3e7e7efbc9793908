// The date-time grammar of property-list dates and the date text the writers
// produce.
#include "daemon/mgmt/plist/plist_time.h"

#include <ctime>
#include <memory>
#include <vector>

#include "daemon/mgmt/plist/grammar.h"

namespace {

using It = std::string::const_iterator;
namespace G = Products::Common::Grammar;

// The date, time and zone fields that the grammar's setters fill.
struct DateFields {
  // Fields the text leaves out keep these values, so a date alone means 00:00:00 on that day.
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  int offset_hours = 0, offset_minutes = 0;
  // Without a zone the time is taken as UTC.
  std::string zone = "Z";
};

// Owns every node of one grammar.
class GrammarNodes {
 public:
  G::CTerminal<It> *Number(int max_digits, int *target) {
    return Keep(new G::CNumberTerminal<It>(max_digits, new G::CValueSetterWrapper<int>(target)));
  }
  G::CTerminal<It> *Text(const char *text, std::string *target = nullptr) {
    G::ICallbackWrapper<std::string> *setter =
        target ? new G::CValueSetterWrapper<std::string>(target) : nullptr;
    return Keep(new G::CStaticTextTerminal<It>(text, setter));
  }
  G::CTerminal<It> *Sequence(std::vector<G::CTerminal<It> *> children, bool optional = false) {
    return Keep(new G::CSequence<It>(std::move(children), optional));
  }
  G::CTerminal<It> *Alternation(std::vector<G::CTerminal<It> *> children, bool optional = false) {
    return Keep(new G::CAlternation<It>(std::move(children), optional));
  }

 private:
  // The vector may move its unique_ptrs as it grows, but not the nodes, so returned pointers hold
  // for as long as this object lives.
  G::CTerminal<It> *Keep(G::CTerminal<It> *node) {
    nodes_.emplace_back(node);
    return node;
  }
  std::vector<std::unique_ptr<G::CTerminal<It>>> nodes_;
};

// The setters write through pointers into f, so both f and g must outlive the parse.
G::CTerminal<It> *BuildGrammar(GrammarNodes &g, DateFields &f) {
  // Accepts 20240131 or 2024-01-31.
  G::CTerminal<It> *date = g.Alternation({
      g.Sequence({g.Number(4, &f.year), g.Number(2, &f.month), g.Number(2, &f.day)}),
      g.Sequence({g.Number(4, &f.year), g.Text("-"), g.Number(2, &f.month), g.Text("-"),
                  g.Number(2, &f.day)}),
  });
  G::CTerminal<It> *time = g.Alternation({
      g.Sequence({g.Number(2, &f.hour), g.Number(2, &f.minute), g.Number(2, &f.second)}),
      g.Sequence({g.Number(2, &f.hour), g.Text(":"), g.Number(2, &f.minute), g.Text(":"),
                  g.Number(2, &f.second)}),
      g.Sequence({g.Number(2, &f.hour), g.Number(2, &f.minute)}),
      g.Sequence({g.Number(2, &f.hour), g.Text(":"), g.Number(2, &f.minute)}),
  });
  // This one node is a child of both the "+" and the "-" sequence below, which is why GrammarNodes
  // owns the nodes and not their parents.
  G::CTerminal<It> *offset = g.Alternation({
      g.Sequence({g.Number(2, &f.offset_hours), g.Number(2, &f.offset_minutes)}),
      g.Sequence({g.Number(2, &f.offset_hours), g.Text(":"), g.Number(2, &f.offset_minutes)}),
      g.Sequence({g.Number(2, &f.offset_hours)}),
  });
  G::CTerminal<It> *zone = g.Alternation(
      {
          g.Sequence({g.Text("Z", &f.zone)}),
          g.Sequence({g.Text("+", &f.zone), offset}),
          g.Sequence({g.Text("-", &f.zone), offset}),
      },
      true);
  // The zone sits inside the optional time part, so a date without a time cannot carry one.
  G::CTerminal<It> *time_part = g.Sequence({g.Text("T"), time, zone}, true);
  return g.Sequence({date, time_part});
}

const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

}  // namespace

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Failure returns 0, which is also the correct result for the epoch itself, so callers cannot tell
// them apart.
int64_t iso8601_to_time(const std::string &text) {
  DateFields f;
  GrammarNodes nodes;
  G::CTerminal<It> *top = BuildGrammar(nodes, f);
  It pos = text.begin();
  // Text left over after a match is a failure too.
  if (text.empty() || !top->Parse(&pos, text.end()) || pos != text.end()) return 0;
  // Keeps the month loop inside kMonthDays; month 14 would read past its end.
  if (f.month < 1 || f.month > 12) return 0;

  int64_t hour = f.hour == 24 ? 0 : f.hour;
  int64_t minute = f.minute;
  if (f.zone == "+") {
    // Local time ahead of UTC is reduced, possibly below zero: 01:00+02:00 gives hour -1, which
    // the final sum turns into 23:00 of the day before.
    hour -= f.offset_hours;
    minute -= f.offset_minutes;
  } else if (f.zone == "-") {
    hour += f.offset_hours;
    minute += f.offset_minutes;
  }
  int64_t days = 0;
  // Counts whole days since 1970. For 1972-03-01 the years give 730 and the months 31 + 29, in all
  // 790 days or 68256000 seconds.
  for (int year = 1970; year < f.year; ++year) days += is_leap_year(year) ? 366 : 365;
  for (int month = 1; month < f.month; ++month)
    days += month == 2 && is_leap_year(f.year) ? 29 : kMonthDays[month - 1];
  days += f.day - 1;
  return days * 86400 + hour * 3600 + minute * 60 + f.second;
}

// Negative times, and times that cannot be converted or formatted, give the epoch text, so the
// writer always gets a well-formed date. For example, 60 gives 1970-01-01T00:01:00Z.
std::string plist_date_text(int64_t seconds) {
  static const char kEpoch[] = "1970-01-01T00:00:00Z";
  if (seconds < 0) return kEpoch;
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buffer[64];
  if (!gmtime_r(&t, &tm) || strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return kEpoch;
  return buffer;
}
