// main/manifest.h: the run's manifest beside its result file (<out>.run.json): the settings of
// the run, how far it got and what it wrote, so that runs can be told apart and merged.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "main/grid.h"
#include "main/options.h"
#include "records/records.h"

namespace vantrel {

std::string manifestPath(const std::string& out);

// 32 hexadecimal digits drawn afresh for every run.
std::string newRunID();

// The settings of a run as its summary and state have them; counts and state are the writer's.
Manifest manifestOf(const Options& opt, const RunState& st, const Summary& sum);

// Writes the manifest at the start of a run and replaces it at the end. Nothing is written
// when the result file is not a regular file (a device, say): there is no folder to keep it
// in. A manifest that cannot be written costs the run nothing but one line through warn, and
// takes away an earlier run's manifest at that name.
class ManifestWriter {
 public:
  ManifestWriter(Manifest m, std::function<void(const std::string&)> warn);
  // state: "running", "complete", "interrupted" or "failed"; the counts come from sum.
  void write(std::string_view state, const Summary& sum);

 private:
  Manifest m_;
  std::function<void(const std::string&)> warn_;
  bool enabled_ = false;
  bool warned_ = false;
  bool wrote_ = false;
};

}  // namespace vantrel
