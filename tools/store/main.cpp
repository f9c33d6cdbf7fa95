// tools/store/main.cpp: the vantrel-store entry point.
#include <iostream>
#include <string>
#include <vector>

#include "tools/store/store_tool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Skips the program name; when argc is 0, both ends are argv, so the list is empty, not
  // reversed.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vantrel::runStoreTool(args, vantrel::StoreToolIO{&std::cout, &std::cerr});
}
