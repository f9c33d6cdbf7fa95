// Prints the members of each record as the field tables list them, for tests/docs_test.sh: one
// line per member, "RECORD KEY" for the record's own members in the order they are written, and
// "RECORD KEY OUTER" for one written inside or beside member OUTER (a metrics member, the name of
// a number that is not finite).
#include <cstddef>
#include <iostream>
#include <string_view>

#include "records/records.h"

namespace vantrel {
namespace {

template <class R, std::size_t N>
void print(std::string_view record, const Field<R> (&table)[N], std::string_view outer = {}) {
  for (const Field<R>& f : table) {
    std::cout << record << ' ' << f.Key;
    if (!outer.empty()) std::cout << ' ' << outer;
    std::cout << '\n';
    if (f.Type == FieldType::Metrics) print(record, metricsFields, f.Key);
    if (f.NonFinite == NonFinite::NullNamed)
      std::cout << record << ' ' << f.Key << "_text " << f.Key << '\n';
  }
}

}  // namespace
}  // namespace vantrel

int main() {
  using namespace vantrel;
  print("row", seriesKeyFields);
  print("row", rowFields);
  print("trade", seriesKeyFields);
  print("trade", tradeFields);
  print("summary", summaryFields);
  print("manifest", manifestFields);
  return 0;
}
