// tools/exchange-sim/answer_cache.h: answers kept for reuse. A candle answer depends only on the
// request, so each distinct one is formatted and compressed once while it stays among the most
// recently used; a byte cap keeps a long history walk from growing the cache without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::sim {

// The gzip level of every compressed answer: the fastest, since most answers of a history walk
// are compressed once and sent once.
inline constexpr int gzipLevel = 1;

// The gzip (RFC 1952) form of text; nothing if zlib fails.
std::optional<std::string> gzipText(std::string_view text);

// True when an Accept-Encoding value offers the coding ("gzip", "br"), and not with q=0.
bool acceptsCoding(std::string_view acceptEncoding, std::string_view coding);

// One answer body as sent, and the size of the text it was made from.
struct Answer {
  std::string Body;
  size_t PlainSize = 0;
};

// Everything a candle answer depends on: the instrument, the bar, the span of bars and the
// encoding.
struct AnswerKey {
  const void* Instrument = nullptr;
  int64_t BarMillis = 0;
  int64_t Lo = 0, Hi = 0;
  bool Gzip = false;
  bool operator==(const AnswerKey&) const = default;
};

struct AnswerKeyHash {
  size_t operator()(const AnswerKey& k) const;
};

// Least recently used answers up to a total size. Safe from any thread; an answer handed out
// stays valid after it is evicted.
class AnswerCache {
 public:
  explicit AnswerCache(size_t capacityBytes) : capacity_(capacityBytes) {}
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  std::shared_ptr<const Answer> find(const AnswerKey& key);
  // Keeps answer unless it alone is larger than the capacity.
  void insert(const AnswerKey& key, std::shared_ptr<const Answer> answer);
  size_t bytes();
  size_t entries();

 private:
  struct Entry {
    AnswerKey Key;
    std::shared_ptr<const Answer> Value;
    size_t Cost;
  };

  const size_t capacity_;
  std::mutex mu_;
  size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<AnswerKey, std::list<Entry>::iterator, AnswerKeyHash> index_;
};

}  // namespace vantrel::sim
