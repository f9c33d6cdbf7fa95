// main/platform.h: the parts of the real platform that can be checked without the world.
#pragma once

#include <ctime>
#include <string>

namespace vantrel {

// t (seconds since the Unix epoch) as RFC 3339 text with whole seconds in the zone
// offsetSeconds east of UTC: "Z" for offset 0, else +hh:mm or -hh:mm (seconds dropped).
std::string formatRFC3339(std::time_t t, long offsetSeconds);

}  // namespace vantrel
