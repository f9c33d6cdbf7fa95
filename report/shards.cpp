// report/shards.cpp: which shards of a sharded run a section lacks. Each shard is a run of its
// own; their manifests (or summaries) give the shard count, so a shard that never wrote a
// record, a summary or a manifest is still named.
#include <set>

#include "report/internal.h"

namespace vantrel {

void findMissingShards(const Inputs& in, const std::vector<uint32_t>& runs, Section& sec) {
  std::set<int64_t> counts;
  std::set<int64_t> present;
  const auto note = [&](int64_t shard, int64_t shards) {
    counts.insert(shards);
    present.insert(shard);
  };
  for (const uint32_t run : runs) {
    if (const int64_t m = in.Runs[run].Manifest; m >= 0) {
      const Manifest& man = in.Manifests[static_cast<std::size_t>(m)].Manifest;
      note(man.Shard, man.Shards);
      continue;
    }
    bool known = false;
    for (const SummaryRecord& s : in.Summaries) {
      if (s.Run != run) continue;
      note(s.Summary.Shard, s.Summary.Shards);
      known = true;
    }
    // A run whose shard is not recorded may be the one that looks missing.
    if (!known) return;
  }
  // Runs of different shard counts are no one sharded run: nothing is known to be missing.
  if (counts.size() != 1 || *counts.begin() < 2) return;
  sec.Shards = *counts.begin();
  for (int64_t i = 0; i < sec.Shards; ++i) {
    if (!present.contains(i)) sec.MissingShards.push_back(i);
  }
}

std::string missingShardsText(const Section& sec) {
  std::string list;
  for (const int64_t i : sec.MissingShards) list += (list.empty() ? "" : ", ") + std::to_string(i);
  const std::size_t n = sec.MissingShards.size();
  return "incomplete: " + std::to_string(n) + " of " + std::to_string(sec.Shards) +
         (n == 1 ? " shards missing, shard " : " shards missing, shards ") + list;
}

}  // namespace vantrel
