// tests/support/pg_own_cluster.h: a throwaway PostgreSQL cluster (tests/support/pg_cluster) of
// this process's own, for the tests run by hand and for the store benchmarks; header-only, so
// that a benchmark needs no test library. VANTREL_PG_CLUSTER names the script.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

extern char** environ;

namespace vantrel {

// The first line of the file at p; "" when there is none.
inline std::string firstLineOf(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// Started under the temporary folder as <prefix><pid>; stopped and removed with the object when
// the process ends normally, and by the script's watchdog otherwise. Its files: uri, password,
// or skip with why there is no server.
class OwnPostgresCluster {
 public:
  explicit OwnPostgresCluster(std::string_view prefix)
      : state_(std::filesystem::temp_directory_path() /
               (std::string(prefix) + std::to_string(::getpid()))),
        started_(run("start") == 0) {}
  ~OwnPostgresCluster() {
    run("stop");
    std::filesystem::remove_all(state_);
  }
  OwnPostgresCluster(const OwnPostgresCluster&) = delete;
  OwnPostgresCluster& operator=(const OwnPostgresCluster&) = delete;

  bool started() const { return started_; }  // the script ran and said so
  const std::filesystem::path& state() const { return state_; }

 private:
  // The script's exit status; -1 when it could not run or did not exit.
  int run(const char* cmd) const {
    const std::string state = state_.string();
    const char* argv[] = {VANTREL_PG_CLUSTER, cmd, state.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path state_;
  bool started_;
};

}  // namespace vantrel
