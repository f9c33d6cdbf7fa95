// tests/support/process.cpp: spawning programs and the simulator for end-to-end tests.
#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/core.h"

// Starts child programs for tests and reads back what they print, through files rather than pipes.
// runProgram and Simulator both start their child with spawn: the first waits for it to end before
// reading its files, the second leaves it running and polls its standard output until the
// listening address appears. Simulator's pid_ is above zero only while there is a child still to
// be reaped.
extern char** environ;

namespace vantrel {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = std::filesystem::temp_directory_path() / ("vantrel-test-" + std::to_string(rd()));
    // False means the name is already taken, so another is drawn; path_ only ever names a
    // directory made here, which the destructor may then delete.
    if (std::filesystem::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& p) {
  // A missing file reads as empty text, not as an error.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line feed still counts, and a final line feed adds no empty line:
    // "a\n\nb" and "a\n\nb\n" both give "a", "" and "b".
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> wholeLines(const std::filesystem::path& p) {
  const std::string text = readFile(p);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << p << " ends in a partial line";
  simdjson::dom::parser parser;
  std::vector<std::string> out = lines(text);
  for (const std::string& line : out) {
    simdjson::dom::object obj;
    EXPECT_EQ(parser.parse(line).get(obj), simdjson::SUCCESS) << p << ": " << line;
  }
  return out;
}

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            const std::filesystem::path& outPath, const std::filesystem::path& errPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order added, so relative output paths are opened against the caller's
  // directory, before the change to dir.
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int waitStatus(pid_t pid) {
  int status = 0;
  if (retryOnEINTR([&] { return waitpid(pid, &status, 0); }) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGTERM is 15, so a child ended by it gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The clock is read only after done has failed, so done runs at least once even with a zero
    // limit, and once more after the last sleep.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Finished runProgram(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  static std::atomic<int> serial{0};  // tests run programs from several threads
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(serial++);
  const auto outPath = dir / (".stdout-" + tag);
  const auto errPath = dir / (".stderr-" + tag);
  Finished f;
  f.Status = waitStatus(spawn(argv, dir, outPath, errPath));
  f.Stdout = readFile(outPath);
  f.Stderr = readFile(errPath);
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return f;
}

Simulator::Simulator(const std::string& exe, const std::vector<std::string>& flags,
                     const std::filesystem::path& dir)
    : errPath_(dir / ".sim-stderr") {
  std::vector<std::string> argv = {exe, "--port=0"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  const auto outPath = dir / ".sim-stdout";
  pid_ = spawn(argv, dir, outPath, errPath_);
  const std::string prefix = "listening on ";
  for (int i = 0; i < 6000; ++i) {
    const std::string out = readFile(outPath);
    const size_t at = out.find(prefix);
    // The line feed must be there too, since a read may catch the line half written, with digits
    // of the port still to come.
    const size_t nl = out.find('\n', at == std::string::npos ? 0 : at);
    if (at != std::string::npos && nl != std::string::npos) {
      origin_ = "http://" + out.substr(at + prefix.size(), nl - at - prefix.size());
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("simulator ended early: " + readFile(errPath_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A destructor does not run when its constructor throws, so the child is stopped here, after
  // 6000 rounds of 10 ms, about a minute.
  stop();
  throw std::runtime_error("simulator did not report its port");
}

std::string Simulator::stop() {
  // A second call only reads the file again. The check also keeps -1 from reaching kill, where it
  // would signal every process the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitStatus(pid_);
    pid_ = -1;
  }
  return readFile(errPath_);
}

Simulator::~Simulator() { stop(); }

}  // namespace vantrel
