// bench/postgres_server.h: the PostgreSQL server the store benchmarks use: the one
// VANTREL_BENCH_POSTGRES names, or a throwaway cluster on loopback (tests/support/pg_cluster)
// started on first use and stopped when the program ends.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace vantrel {

class BenchPostgres {
 public:
  // The server's URI, or "" with why in skip().
  static const BenchPostgres& get() {
    static BenchPostgres server;
    return server;
  }
  const std::string& uri() const { return uri_; }
  const std::string& skip() const { return skip_; }
  ~BenchPostgres() {
    if (!state_.empty()) {
      cluster("stop");
      std::filesystem::remove_all(state_);
    }
  }

 private:
  BenchPostgres() {
    if (const char* uri = std::getenv("VANTREL_BENCH_POSTGRES")) {
      uri_ = uri;
      return;
    }
    state_ =
        std::filesystem::temp_directory_path() / ("vantrel-bench-pg-" + std::to_string(getpid()));
    if (cluster("start") != 0) {
      skip_ = "no PostgreSQL server could be started";
      return;
    }
    std::getline(std::ifstream(std::filesystem::path(state_) / "uri"), uri_);
    if (uri_.empty()) std::getline(std::ifstream(std::filesystem::path(state_) / "skip"), skip_);
    if (uri_.empty() && skip_.empty()) skip_ = "no PostgreSQL server";
  }
  int cluster(const char* cmd) const {
    const char* argv[] = {VANTREL_PG_CLUSTER, cmd, state_.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
      return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string state_, uri_, skip_;
};

}  // namespace vantrel
