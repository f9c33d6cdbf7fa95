// bench/postgres_server.h: the PostgreSQL server the store benchmarks use: the one
// VANTREL_BENCH_POSTGRES names, or a throwaway cluster on loopback (tests/support/pg_cluster)
// started on first use and stopped when the program ends.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/pg_own_cluster.h"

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

 private:
  BenchPostgres() {
    if (const char* uri = std::getenv("VANTREL_BENCH_POSTGRES")) {
      uri_ = uri;
      return;
    }
    own_ = std::make_unique<OwnPostgresCluster>("vantrel-bench-pg-");
    if (!own_->started()) {
      skip_ = "no PostgreSQL server could be started";
      return;
    }
    uri_ = firstLineOf(own_->state() / "uri");
    if (uri_.empty()) skip_ = firstLineOf(own_->state() / "skip");
    if (uri_.empty() && skip_.empty()) skip_ = "no PostgreSQL server";
  }

  std::unique_ptr<OwnPostgresCluster> own_;
  std::string uri_, skip_;
};

}  // namespace vantrel
