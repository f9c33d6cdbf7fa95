// main/window.h: the times of -from and -to: RFC 3339 or a bare date read as UTC milliseconds,
// and written back in one canonical form for the summary and the manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "candles/candles.h"
#include "core/core.h"

namespace vantrel {

// "2025-05-01T00:00:00Z", "2025-05-01T02:00:00.5+02:00" or "2025-05-01" (its midnight UTC), as
// milliseconds since the epoch. Instants before 1970 and fractions finer than a millisecond are
// refused: no open time can match them.
Result<int64_t> parseTimeText(std::string_view text);

// UTC with whole seconds, or milliseconds when there are any: "2025-05-01T00:00:00Z".
std::string timeText(int64_t millis);

// The canonical text of a time the user wrote; the error says what is wrong with it.
Result<std::string> canonicalTime(std::string_view text);

// The window of canonical -from and -to texts; an empty text leaves its end open.
TimeWindow windowOf(const std::string& from, const std::string& to);

}  // namespace vantrel
