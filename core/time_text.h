// core/time_text.h: times as every program reads and writes them: RFC 3339 or a bare date,
// as UTC milliseconds since the epoch, and back in one canonical form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core.h"

namespace vantrel {

// "2025-05-01T00:00:00Z", "2025-05-01T02:00:00.5+02:00" or "2025-05-01" (its midnight UTC), as
// milliseconds since the epoch. 'T', 't' or a space between date and time; 'Z' or 'z'; a leap
// second (:60) reads as the second after it. Instants before 1970 and fractions finer than a
// millisecond are refused (no open time can match them); the error says what is wrong.
//
// Lenient is for times read back from records: a file may hold a run time before 1970 or a
// window given with finer fractions by an older program, so those are taken, the fraction cut
// to the millisecond below it.
enum class TimeReading { Strict, Lenient };
Result<int64_t> parseTimeText(std::string_view text, TimeReading reading = TimeReading::Strict);

// UTC with whole seconds, or milliseconds when there are any: "2025-05-01T00:00:00Z". Times
// before 1970 land on their own day ("1969-12-31T23:59:59.999Z").
std::string timeText(int64_t millis);

}  // namespace vantrel
