// tools/store/format.h: vantrel-store's text: times, exact numbers, bars, and the lines of its
// listing and exports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/time_text.h"
#include "store/admin.h"

namespace vantrel {

// A time as parseTimeText reads it, or an error that shows the forms it takes.
Result<int64_t> parseTime(std::string_view text);

// Shortest digits that read back as the same double; NaN, Infinity and -Infinity otherwise.
std::string formatNumber(double x);

// The store's bar code for an interval label (1h) or a bar code (1H).
Result<std::string> barCodeOf(std::string_view text);

// text as a JSON string, quotes included.
std::string jsonString(std::string_view text);

enum class ExportFormat { CSV, JSONLines };
std::string exportHeader(ExportFormat f);  // "" when the format has none
std::string exportLine(ExportFormat f, const Candle& c);
std::string fundingExportHeader(ExportFormat f);  // "" when the format has none
std::string fundingExportLine(ExportFormat f, const FundingRate& r);

// The listing: a header line and one line per series; then, when the store keeps funding, an
// empty line, a header line and one line per instrument.
std::string listingText(const std::vector<SeriesSummary>& series,
                        const std::vector<FundingSummary>& funding = {});
// The listing as one JSON document, ending in a line feed; "funding" only when there is some.
std::string listingJSON(const std::string& store, const std::vector<SeriesSummary>& series,
                        const std::vector<FundingSummary>& funding = {});

// One line naming a problem check found.
std::string problemLine(const StoreProblem& p);

}  // namespace vantrel
