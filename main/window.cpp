// main/window.cpp: -from and -to as canonical texts and as the run's window.
#include "main/window.h"

namespace vantrel {

// Equal instants come out as equal texts, whatever zone they were written in:
// 2025-05-01T02:00:00+02:00 becomes 2025-05-01T00:00:00Z.
Result<std::string> canonicalTime(std::string_view text) {
  Result<int64_t> t = parseTimeText(text);
  if (!t) return t.error();
  return timeText(t.value());
}

TimeWindow windowOf(const std::string& from, const std::string& to) {
  TimeWindow w;
  // An unreadable text leaves its end open just as an empty one does, without an error, so
  // mistakes have to be caught by canonicalTime beforehand.
  if (Result<int64_t> f = parseTimeText(from); !from.empty() && f) w.From = f.value();
  if (Result<int64_t> t = parseTimeText(to); !to.empty() && t) w.To = t.value();
  return w;
}

}  // namespace vantrel
