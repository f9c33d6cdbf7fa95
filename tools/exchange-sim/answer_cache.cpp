// tools/exchange-sim/answer_cache.cpp: gzip bodies and the least-recently-used answer cache.
#include "tools/exchange-sim/answer_cache.h"

#define ZLIB_CONST
#include <zlib.h>

#include <charconv>
#include <climits>
#include <utility>

namespace vantrel::sim {

namespace {

// One deflate state per thread, reset between answers: setting one up allocates about 256 KiB.
class Deflater {
 public:
  Deflater() {
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer around the
    // data instead of its own wrapper.
    ok_ = deflateInit2(&z_, gzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  std::optional<std::string> gzip(std::string_view text) {
    // deflateReset drops what the previous text left behind, so each result is a complete stream
    // of its own. zlib counts avail_in and avail_out in unsigned int, hence the size checks before
    // the casts below.
    if (!ok_ || text.size() > UINT_MAX || deflateReset(&z_) != Z_OK) return std::nullopt;
    std::string out(deflateBound(&z_, static_cast<uLong>(text.size())), '\0');
    if (out.size() > UINT_MAX) return std::nullopt;
    z_.next_in = reinterpret_cast<const Bytef*>(text.data());
    z_.avail_in = static_cast<uInt>(text.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // deflateBound leaves room for the whole stream in one call.
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return std::nullopt;
    // The buffer was made for the worst case; total_out counts the bytes written since the reset.
    out.resize(z_.total_out);
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The q of one Accept-Encoding item's parameters ("; q=0.5"); 1 when it has none.
double quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    const std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? "" : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    const std::string_view v = trim(p.substr(2));
    double q = 1;
    // Reading must stop exactly at the end of the text: "0.5x" stops at the x and yields 1, as
    // does an empty weight.
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    // An unreadable weight does not refuse the coding.
    return ec == std::errc() && ptr == v.data() + v.size() ? q : 1;
  }
  return 1;
}

constexpr size_t entryOverhead = 128;  // the list node, the index slot, the answer itself

}  // namespace

std::optional<std::string> gzipText(std::string_view text) {
  thread_local Deflater deflater;
  return deflater.gzip(text);
}

// The first item with a matching name decides: for "gzip;q=0, gzip" the result for gzip is false,
// and the second item is not reached.
bool acceptsCoding(std::string_view acceptEncoding, std::string_view coding) {
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? "" : acceptEncoding.substr(comma + 1);
    const size_t semi = item.find(';');
    if (!equalsIgnoringCase(trim(item.substr(0, semi)), coding)) continue;
    return semi == std::string_view::npos || quality(item.substr(semi + 1)) > 0;
  }
  return false;
}

size_t AnswerKeyHash::operator()(const AnswerKey& k) const {
  // The instrument enters by address, as in the key's comparison, so two specs with the same text
  // count as different instruments.
  size_t h = std::hash<const void*>()(k.Instrument);
  for (const int64_t v : {k.BarMillis, k.Lo, k.Hi, static_cast<int64_t>(k.Gzip)}) {
    h = (h ^ std::hash<int64_t>()(v)) * 0x100000001b3ull;
  }
  return h;
}

std::shared_ptr<const Answer> AnswerCache::find(const AnswerKey& key) {
  const std::lock_guard<std::mutex> lock(mu_);
  const auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice relinks the node without copying it or invalidating iterators, so the one stored in
  // index_ stays right.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->Value;
}

void AnswerCache::insert(const AnswerKey& key, std::shared_ptr<const Answer> answer) {
  // answer must not be null: its size is read here, before the lock is taken. With a capacity of 0
  // the overhead alone fails the check below, so nothing is kept.
  const size_t cost = answer->Body.size() + entryOverhead;
  if (cost > capacity_) return;
  const std::lock_guard<std::mutex> lock(mu_);
  // Two threads may have made the same answer; the first one stays.
  if (index_.count(key) != 0) return;
  // Evicts from the old end until the new entry fits. With a capacity of 1000, costs of 500
  // (oldest) and 400 held and 300 coming in, one eviction gives 400 + 300. Since cost is at most
  // capacity_, the loop ends by the time the list is empty.
  while (bytes_ + cost > capacity_) {
    const Entry& oldest = order_.back();
    bytes_ -= oldest.Cost;
    // oldest refers into the last node, so its key has to be used before pop_back destroys that
    // node.
    index_.erase(oldest.Key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(answer), cost});
  index_.emplace(key, order_.begin());
  bytes_ += cost;
}

size_t AnswerCache::bytes() {
  const std::lock_guard<std::mutex> lock(mu_);
  return bytes_;
}

size_t AnswerCache::entries() {
  const std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

}  // namespace vantrel::sim
