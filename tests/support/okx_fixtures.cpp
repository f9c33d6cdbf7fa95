// tests/support/okx_fixtures.cpp: reads the recorded exchange answers.
#include "tests/support/okx_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vantrel {

// Loads a recorded answer in binary mode, so its bytes stay unchanged; an unreadable file records
// a non-fatal failure, and the calling test runs on with an empty string.
std::string readOKXFixture(std::string_view name) {
  const std::string path = std::string(VANTREL_FIXTURES) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace vantrel
