// tests/support/time_texts.h: the forms of time text that every program reads, accepted and
// refused, so that each program's tests hold its reader to the one rule.
#pragma once

#include <string_view>

namespace vantrel {

// Pairs time texts with the outcome a reader must give: the canonical UTC text, or the reason for
// refusing. Want holds either kind, and accepted() tells them apart by the first character, so a
// row needs no flag of its own. This works because canonical texts begin with the year's digits,
// so a new reason must not begin with a digit.
struct TimeTextCase {
  std::string_view In;
  std::string_view Want;  // the canonical text, or the reason the text is refused
  bool accepted() const { return !Want.empty() && Want[0] >= '0' && Want[0] <= '9'; }
};

// Also the reason for a well-formed date that does not exist, such as 2025-02-29.
inline constexpr std::string_view wantDateOrTime =
    "want an RFC 3339 time such as 2025-05-01T00:00:00Z or a date 2025-05-01";

// The limits apply to the time in UTC, after the offset: 1970-01-01T00:00:00+00:01 is a minute
// before 1970 and refused. Zeros past the third decimal are dropped, so .1000 gives .100, while
// .0001 is refused. A fraction is written with three digits, or left out when the input has none.
inline constexpr TimeTextCase timeTextCases[] = {
    {"2025-05-01", "2025-05-01T00:00:00Z"},
    {"2024-02-29", "2024-02-29T00:00:00Z"},
    {"2025-05-01T00:00:00Z", "2025-05-01T00:00:00Z"},
    {"2025-05-01t02:30:00+02:30", "2025-05-01T00:00:00Z"},
    {"2025-04-30T23:30:00-00:30", "2025-05-01T00:00:00Z"},
    {"2025-05-01 00:00:00-01:00", "2025-05-01T01:00:00Z"},
    {"2025-05-01 00:00:00Z", "2025-05-01T00:00:00Z"},
    {"2025-05-01t01:02:03.5z", "2025-05-01T01:02:03.500Z"},
    {"2024-02-29T23:59:59.250z", "2024-02-29T23:59:59.250Z"},
    {"2025-05-01T00:00:00.1000Z", "2025-05-01T00:00:00.100Z"},
    {"2025-05-01T00:00:00.123000000Z", "2025-05-01T00:00:00.123Z"},
    {"1970-01-01", "1970-01-01T00:00:00Z"},
    {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
    {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // a leap second: the next second
    {"2016-12-31T23:59:60.5Z", "2017-01-01T00:00:00.500Z"},
    {"2016-12-31T18:59:60-05:00", "2017-01-01T00:00:00Z"},
    {"9999-12-31T23:59:60Z", "after the year 9999"},
    {"2025-05-01T10:00:61Z", "want a time of day hh:mm:ss"},
    {"2025-02-29", wantDateOrTime},
    {"2026-01-32", wantDateOrTime},
    {"2025-5-01", wantDateOrTime},
    {"2025-5-1", wantDateOrTime},
    {"yesterday", wantDateOrTime},
    {"", wantDateOrTime},
    {"2025-05-01T24:00:00Z", "want a time of day hh:mm:ss"},
    {"2025-05-01T10:00Z", "want a time of day hh:mm:ss"},
    {"2025-05-01T10:00:00", "want Z or an offset such as +02:00"},
    {"2025-05-01T10:00:00+0200", "bad zone offset"},
    {"2025-05-01T10:00:00.0001Z", "finer than a millisecond"},
    {"2025-05-01T00:00:00.123456789Z", "finer than a millisecond"},
    {"2025-05-01T10:00:00.Z", "want digits after the point"},
    {"2025-05-01X", "want T between the date and the time"},
    {"2025-05-01Z", "want T between the date and the time"},
    {"2025-05-01T10:00:00Z ", "unexpected text after the time"},
    {"1969-12-31T23:59:59Z", "before 1970"},
    {"1969-12-31T23:59:59.999Z", "before 1970"},
    {"1970-01-01T00:00:00+00:01", "before 1970"},
};

}  // namespace vantrel
