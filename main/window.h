// main/window.h: the times of -from and -to, written back in one canonical form for the
// summary and the manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "candles/candles.h"
#include "core/core.h"
#include "core/time_text.h"

namespace vantrel {

// The canonical text of a time the user wrote; the error says what is wrong with it.
Result<std::string> canonicalTime(std::string_view text);

// The window of canonical -from and -to texts; an empty text leaves its end open.
TimeWindow windowOf(const std::string& from, const std::string& to);

}  // namespace vantrel
