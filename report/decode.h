// report/decode.h: the output records read back from their JSON text, by the field tables the
// encoder writes them from (records/records.h). Members may come in any order; a member left out
// reads as 0 or "", and members the records do not have are ignored.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "records/records.h"

namespace vantrel {

// A trade's side and exit reason as its line spells them: a file may hold kinds this build does
// not know, and the report keeps them as read.
struct TradeTexts {
  std::string Side;
  std::string ExitReason;
};

// A trade line: the key of its combination, the trade (its side and exit reason where the texts
// name one of the catalogue's, else the defaults) and the texts.
struct KeyedTrade {
  SeriesKey Key;
  vantrel::Trade Trade;
  TradeTexts Texts;
};

// One line of a result file or a trade file (without its line feed).
Result<Row> decodeRow(std::string_view line);
Result<KeyedTrade> decodeTrade(std::string_view line);
// A run summary: one JSON object with "combos" or "output" among its members.
Result<Summary> decodeSummary(std::string_view text);
// A run manifest: one JSON object with "run_id" among its members.
Result<Manifest> decodeManifest(std::string_view text);

enum class RecordKind { Row, Trade };

// Decodes line after line with one parser. A line is a result row when it has "metrics" and a
// trade line when it has "side" or "exit_reason". Either way its key is row.Key; for a trade
// line the rest of row, and for a row trade, hold leftovers and are not to be used. The records are
// overwritten, not rebuilt, so their texts keep their memory from one line to the next.
class RecordDecoder {
 public:
  // readable: how many bytes from line.data() on may be read; when that leaves less than
  // SIMDJSON_PADDING after the line, the line is copied first.
  Result<RecordKind> decode(std::string_view line, std::size_t readable, Row& row, Trade& trade,
                            TradeTexts& texts);
  Result<Summary> decodeSummary(std::string_view text, std::size_t readable);
  Result<Manifest> decodeManifest(std::string_view text, std::size_t readable);

 private:
  Result<simdjson::ondemand::object> openObject(std::string_view text, std::size_t readable);

  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document doc_;
  std::string padded_;
};

}  // namespace vantrel
