// main/main.cpp: the process entry point.
#include <string>
#include <vector>

#include "main/run.h"

// Calls keepSeriesMemory before anything else, then gives run the arguments after the program
// name.
int main(int argc, char** argv) {
  vantrel::keepSeriesMemory();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vantrel::run(args, vantrel::realPlatform());
}
