// report/main.cpp: the vantrel-report entry point.
#include <iostream>
#include <string>
#include <vector>

#include "report/report.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Leaves out the program name; with argc 0 the range is empty instead of starting past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vantrel::runReport(args, vantrel::ReportIO{&std::cin, &std::cout, &std::cerr});
}
