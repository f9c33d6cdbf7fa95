// tests/support/process.h: running the built programs from tests, with files for their output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);
std::vector<std::string> lines(const std::string& text);
// The lines of a JSON Lines file, each checked (as a test expectation) to be whole: the file ends
// with a line feed and every line is one JSON object.
std::vector<std::string> wholeLines(const std::filesystem::path& p);

// Polls until done says so, for at most limit (a guard against a hang, far beyond the moment
// expected). Whether it came.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit);

struct Finished {
  int Status = -1;  // the exit status, or 128 + the signal that ended it
  std::string Stdout, Stderr;
};

// Runs argv[0] with argv in dir and waits for it; stdin is /dev/null. Output goes through files
// in dir, so nothing can block on a full pipe.
Finished runProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir);

// The exchange simulator, started on a free loopback port and stopped (SIGTERM) with the object.
class Simulator {
 public:
  Simulator(const std::string& exe, const std::vector<std::string>& flags,
            const std::filesystem::path& dir);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:<port>"
  // Stops the simulator and returns what it printed on standard error.
  std::string stop();

 private:
  pid_t pid_ = -1;
  std::string origin_;
  std::filesystem::path errPath_;
};

}  // namespace vantrel
