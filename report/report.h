// report/report.h: vantrel-report, the merge of many workers' output into one ranking and one
// page. The program is all that other folders use; its parts are in report/internal.h.
#pragma once

#include <iosfwd>
#include <span>
#include <string>

namespace vantrel {

struct ReportIO {
  std::istream* Stdin = nullptr;
  std::ostream* Stdout = nullptr;
  std::ostream* Stderr = nullptr;
};

// The whole program; returns the exit status: 0, or 2 for bad options, bad input, refused runs
// or a page that cannot be written.
int runReport(std::span<const std::string> args, const ReportIO& io);

}  // namespace vantrel
