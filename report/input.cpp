// report/input.cpp: reading files, directories and standard input into Inputs, with every bad
// line named by file and line number, and the removal of lines read twice.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "report/decode.h"
#include "report/internal.h"

namespace vantrel {

// Turns input text into the records of one Inputs. What readPath and readText take in reaches
// readPadded as a padded buffer, which is told by its shape to be a summary, a manifest or a
// sequence of row and trade lines. Repeating texts become small ids through TextTable, and runOf
// and sourceOf number runs and their per-file parts on top of those ids, so keys compare as
// integers. A file's name enters Files before an Origin refers to it, since where() turns that
// index back into a name. removeDuplicates compares the Run stored in each record, so it belongs
// after reading and after any step that reassigns runs.
TextTable::TextTable() { id(""); }

// An id is the text's position in texts_, so ids count up from 0 in order of first use and stay
// the same for the table's life.
uint32_t TextTable::id(std::string_view s) {
  const auto it = ids_.find(s);
  if (it != ids_.end()) return it->second;
  const auto next = static_cast<uint32_t>(texts_.size());
  const std::string& kept = texts_.emplace_back(s);
  // The key must view the kept copy: s may point into a buffer that its caller reuses or frees.
  ids_.emplace(std::string_view(kept), next);
  return next;
}

uint32_t Inputs::runOf(std::string_view runAt, std::string_view host) {
  const uint32_t a = Texts.id(runAt), h = Texts.id(host);
  // The run time's id fills the high 32 bits and the host's the low ones, so no two pairs share a
  // key: ids 3 and 5 give 0x0000000300000005.
  const uint64_t key = (uint64_t{a} << 32) | h;
  const auto [it, added] = runIndex_.try_emplace(key, static_cast<uint32_t>(Runs.size()));
  if (added) {
    RunID run;
    run.RunAt = a;
    run.Host = h;
    Runs.push_back(std::move(run));
  }
  return it->second;
}

std::string Inputs::where(const vantrel::Origin& o) const {
  std::string s = o.File < Files.size() ? Files[o.File] : "?";
  if (o.Line > 0) s += ":" + std::to_string(o.Line);
  return s;
}

// Numbers the distinct (file, run time, host) triples by first use. It also makes sure that the
// pair's run exists, so a source has a matching entry in Runs from the start.
uint32_t Inputs::sourceOf(uint32_t file, std::string_view runAt, std::string_view host) {
  const uint32_t a = Texts.id(runAt), h = Texts.id(host);
  runOf(runAt, host);
  const auto [it, added] =
      sourceIndex_.try_emplace(std::tuple(file, a, h), static_cast<uint32_t>(Sources.size()));
  if (added) Sources.push_back(Source{file, a, h});
  return it->second;
}

// The vector and its index must be emptied together: an old index entry would hand out a number
// past the end of the new Runs. Sources, texts and the Run numbers inside records are left as they
// are, so those numbers have to be set again.
void Inputs::clearRuns() {
  Runs.clear();
  runIndex_.clear();
}

std::string Inputs::runName(uint32_t run) const {
  const std::string& host = Texts[Runs[run].Host];
  std::string name = Texts[Runs[run].RunAt] + " on " + (host.empty() ? "an unnamed host" : host);
  if (!Runs[run].Label.empty()) name += " (" + Runs[run].Label + ")";
  return name;
}

namespace {

// A text id that is asked for again and again with the same text (a file's rows mostly share
// their run, instrument and strategy), looked up only when the text changes.
class CachedID {
 public:
  // One CachedID must stay with one table, since the remembered id means nothing in another.
  // valid_ tells "nothing asked yet" from a remembered empty text.
  uint32_t get(TextTable& t, const std::string& s) {
    if (!valid_ || s != last_) {
      id_ = t.id(s);
      last_ = s;
      valid_ = true;
    }
    return id_;
  }

 private:
  std::string last_;
  uint32_t id_ = 0;
  bool valid_ = false;
};

// Reports a bad line: the error without skipBad, a warning with it.
Result<void> bad(Inputs& into, const Origin& at, const std::string& message, bool skipBad) {
  // The file's name must be in Files by now, or the message would begin with "?".
  std::string text = into.where(at) + ": " + message;
  if (!skipBad) return Error{std::move(text)};
  into.Warnings.push_back(std::move(text));
  return {};
}

// An indented summary starts with a line holding only "{".
bool looksLikeSummary(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return false;
  // The line feed is left out of the skipped characters because finding it is the test: "{\r\n"
  // passes, while "{\"a\":1}" stops at the quote and fails.
  const std::size_t next = text.find_first_not_of(" \t\r", start + 1);
  return next == std::string_view::npos || text[next] == '\n';
}

// One line that is a whole object and names a run id: a manifest, not a result file.
bool looksLikeManifest(std::string_view text) {
  // A single line may end in a line feed or not: in a text of 10 bytes, a first line feed at index
  // 9 is the last byte and passes, while one at index 4 means that more follows.
  const std::size_t nl = text.find('\n');
  return (nl == std::string_view::npos || nl + 1 == text.size()) &&
         text.find("\"run_id\"") != std::string_view::npos;
}

// What one file's lines are read into: the decoder's reused records and the ids of the texts
// that repeat from line to line.
struct LineReader {
  Inputs& Into;
  uint32_t File;
  RecordDecoder Decoder;
  Row RowBuf;
  Trade TradeBuf;
  TradeTexts TextsBuf;
  CachedID RunAt, Host, Inst, Interval, Strategy, Reason;
  // UINT32_MAX stands for no id yet. Ids count up from 0, so the first line's ids differ from it
  // and force a lookup.
  uint32_t LastSource = 0, LastRunAt = UINT32_MAX, LastHost = UINT32_MAX;

  // The file is fixed for the reader, so an unchanged pair of ids means an unchanged source, and
  // the map is searched only when the pair changes.
  uint32_t sourceOf(const std::string& a, const std::string& h) {
    const uint32_t ai = RunAt.get(Into.Texts, a), hi = Host.get(Into.Texts, h);
    if (ai != LastRunAt || hi != LastHost) {
      LastSource = Into.sourceOf(File, a, h);
      LastRunAt = ai;
      LastHost = hi;
    }
    return LastSource;
  }

  // The key, read into the row for a trade line too, and where the line was read.
  template <class Rec>
  void keyAndPlace(Rec& r, std::string_view line, const Origin& at) {
    r.Source = sourceOf(RowBuf.Key.RunAt, RowBuf.Key.Host);
    r.Run = Into.runOf(RowBuf.Key.RunAt, RowBuf.Key.Host);
    r.InstID = Inst.get(Into.Texts, RowBuf.Key.InstID);
    r.Interval = Interval.get(Into.Texts, RowBuf.Key.Interval);
    r.Strategy = Strategy.get(Into.Texts, RowBuf.Key.Strategy);
    r.Threshold = RowBuf.Key.Threshold == 0 ? 0 : RowBuf.Key.Threshold;  // one key for 0 and -0
    // The line comes without its line feed but with any carriage return before it, which therefore
    // counts as a difference. std::hash values hold within one execution of the program, so they
    // are not fit for storing.
    r.LineHash = std::hash<std::string_view>{}(line);
    r.Origin = at;
  }

  // Must follow the decode call that filled RowBuf, as the next decode overwrites it. The record
  // is appended first and filled in place.
  void addRow(std::string_view line, const Origin& at) {
    RowRecord& r = Into.Rows.emplace_back();
    keyAndPlace(r, line, at);
    r.Error = RowBuf.Error.empty() ? 0 : Into.Texts.id(RowBuf.Error);
    r.Candles = RowBuf.Candles;
    r.Metrics = RowBuf.Metrics;
  }

  void addTrade(std::string_view line, const Origin& at) {
    TradeRecord& t = Into.Trades.emplace_back();
    keyAndPlace(t, line, at);
    t.ExitReason = Reason.get(Into.Texts, TextsBuf.ExitReason);
    t.EntryTime = TradeBuf.EntryTime;
    t.ExitTime = TradeBuf.ExitTime;
    t.EntryIndex = TradeBuf.EntryIndex;
    t.HoldBars = TradeBuf.HoldBars;
    t.RealizedROI = TradeBuf.RealizedROI;
  }
};

Result<void> readSummaryText(Inputs& into, const Origin& at, std::string_view text,
                             std::size_t capacity, bool skipBad) {
  RecordDecoder decoder;
  SummaryRecord rec;
  Result<Summary> s = decoder.decodeSummary(text, capacity);
  if (!s) return bad(into, at, s.error().Message, skipBad);
  rec.Source = into.sourceOf(at.File, s.value().RunAt, s.value().Host);
  rec.Run = into.runOf(s.value().RunAt, s.value().Host);
  rec.Summary = std::move(s).value();
  rec.TextHash = std::hash<std::string_view>{}(text);
  rec.Origin = at;
  into.Summaries.push_back(std::move(rec));
  return {};
}

// The summaries of a file, one after another as a sweep prints one for each cost pair: each
// ends with a line holding only "}", the one unindented closing brace of an indented summary.
Result<void> readSummaries(Inputs& into, uint32_t file, std::string_view text, std::size_t capacity,
                           bool skipBad) {
  std::size_t pos = 0;
  uint64_t line = 1;
  while (true) {
    const std::size_t close = text.find("\n}", pos);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 2;
    const std::string_view one = text.substr(pos, end - pos);
    if (Result<void> r = readSummaryText(into, Origin{file, line}, one, capacity - pos, skipBad);
        !r) {
      return r;
    }
    const std::size_t next = text.find_first_not_of(" \t\r\n", end);
    if (next == std::string_view::npos) return {};
    line +=
        static_cast<uint64_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(pos),
                                         text.begin() + static_cast<std::ptrdiff_t>(next), '\n'));
    pos = next;
  }
}

// data holds len bytes of text and may be read up to capacity (at least len + padding).
Result<void> readPadded(Inputs& into, const std::string& name, const char* data, std::size_t len,
                        std::size_t capacity, bool skipBad) {
  const auto file = static_cast<uint32_t>(into.Files.size());
  into.Files.push_back(name);
  const std::string_view text(data, len);
  if (looksLikeSummary(text)) return readSummaries(into, file, text, capacity, skipBad);
  LineReader reader{into, file, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  if (looksLikeManifest(text)) {
    Result<Manifest> m = reader.Decoder.decodeManifest(text.substr(0, text.find('\n')), capacity);
    if (m) {
      into.Manifests.push_back(ManifestRecord{std::move(m).value(), Origin{file, 1}});
      return {};
    }
  }
  uint64_t lineNo = 0;
  for (std::size_t pos = 0; pos < len;) {
    ++lineNo;
    const auto* nl = static_cast<const char*>(std::memchr(data + pos, '\n', len - pos));
    const std::size_t end = nl != nullptr ? static_cast<std::size_t>(nl - data) : len;
    const std::string_view line(data + pos, end - pos);
    const Origin at{file, lineNo};
    const Result<RecordKind> kind = reader.Decoder.decode(line, capacity - pos, reader.RowBuf,
                                                          reader.TradeBuf, reader.TextsBuf);
    if (!kind && nl == nullptr) {
      // Whether the run was cut off is known once every manifest is read.
      into.CutLines.push_back({at, kind.error().Message});
    } else if (!kind) {
      if (Result<void> r = bad(into, at, kind.error().Message, skipBad); !r) return r;
    } else if (kind.value() == RecordKind::Row) {
      reader.addRow(line, at);
    } else {
      reader.addTrade(line, at);
    }
    pos = end + 1;
  }
  return {};
}

// The file's bytes followed by simdjson's padding; len is set to the file's length.
Result<std::string> loadFile(const std::string& path, std::size_t& len) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{std::strerror(errno)};
  std::string buf(std::size_t{1} << 16, '\0');
  len = 0;
  for (;;) {
    // Keeps at least 32 KiB free, so a read of 0 bytes means the end of the file and not a full
    // buffer. With 40000 of 65536 bytes used, 25536 are left and the buffer doubles to 131072.
    if (buf.size() - len < std::size_t{1} << 15) buf.resize(buf.size() * 2);
    const ssize_t n = retryOnEINTR([&] { return ::read(fd, buf.data() + len, buf.size() - len); });
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Error{std::strerror(err)};
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.resize(len + simdjson::SIMDJSON_PADDING);
  return buf;
}

Result<void> readFile(Inputs& into, const std::string& path, bool skipBad,
                      bool onlySummary = false) {
  std::size_t len = 0;
  const Result<std::string> buf = loadFile(path, len);
  if (!buf) {
    const auto file = static_cast<uint32_t>(into.Files.size());
    into.Files.push_back(path);
    return bad(into, Origin{file, 0}, buf.error().Message, skipBad);
  }
  // A file passed over here leaves no trace, neither in Files nor in the warnings.
  if (onlySummary && !looksLikeSummary(std::string_view(buf.value().data(), len))) return {};
  return readPadded(into, path, buf.value().data(), len, buf.value().size(), skipBad);
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A directory's result and trade files, run manifests and run summaries (other *.json files,
// such as a saved -json report, are passed over), by name.
Result<void> readDirectory(Inputs& into, const std::string& path, bool skipBad) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string ext = it->path().extension().string();
    if ((ext == ".jsonl" || ext == ".json") && it->is_regular_file(typeError)) {
      files.push_back(it->path());
    }
  }
  const bool anyLines = std::any_of(files.begin(), files.end(),
                                    [](const fs::path& f) { return f.extension() == ".jsonl"; });
  if (ec || !anyLines) {
    const auto file = static_cast<uint32_t>(into.Files.size());
    into.Files.push_back(path);
    return bad(into, Origin{file, 0}, ec ? ec.message() : "no *.jsonl file in the directory",
               skipBad);
  }
  const auto byName = [](const fs::path& a, const fs::path& b) {
    return a.filename() < b.filename();
  };
  std::sort(files.begin(), files.end(), byName);
  // A file the folder holds under two names (a link to it, a hard link) is read once, under
  // its first name that is not a symbolic link, else its first: read twice, one run would look
  // like two.
  std::map<std::pair<dev_t, ino_t>, std::size_t> kept;  // into once
  std::vector<fs::path> once;
  for (const fs::path& f : files) {
    struct stat st {};
    struct stat lst {};
    if (::stat(f.c_str(), &st) != 0 || ::lstat(f.c_str(), &lst) != 0) {
      once.push_back(f);
      continue;
    }
    const auto [it, added] = kept.try_emplace({st.st_dev, st.st_ino}, once.size());
    if (added) {
      once.push_back(f);
    } else if (!S_ISLNK(lst.st_mode) && fs::is_symlink(once[it->second], ec)) {
      once[it->second] = f;
    }
  }
  ec.clear();
  files = std::move(once);
  std::sort(files.begin(), files.end(), byName);
  for (const fs::path& f : files) {
    const bool summaryOnly = f.extension() == ".json" && !endsWith(f.string(), ".run.json");
    if (Result<void> r = readFile(into, f.string(), skipBad, summaryOnly); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> readText(Inputs& into, const std::string& name, std::string_view text, bool skipBad) {
  std::string buf(text);
  // The padding lies outside the length passed on, so it is readable but not part of the text.
  buf.resize(text.size() + simdjson::SIMDJSON_PADDING, ' ');
  return readPadded(into, name, buf.data(), text.size(), buf.size(), skipBad);
}

Result<void> readPath(Inputs& into, const std::string& path, std::istream& in, bool skipBad) {
  if (path == "-") {
    std::string buf;
    char chunk[1 << 16];
    // A short last read fails yet still delivers bytes, hence the gcount test: 70000 bytes arrive
    // as 65536, then 4464, and the next read gets 0 and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      buf.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    return readText(into, "stdin", buf, skipBad);
  }
  std::error_code ec;
  // A path that doesn't exist is not a directory either, so it goes to readFile, whose failed open
  // gives the message.
  if (std::filesystem::is_directory(path, ec)) return readDirectory(into, path, skipBad);
  return readFile(into, path, skipBad);
}

bool namesFile(std::string_view output, std::string_view path) {
  namespace fs = std::filesystem;
  if (output.empty()) return false;
  const std::string want = fs::path(output).filename().string();
  const std::string name = fs::path(path).filename().string();
  // Only bytes that are not UTF-8 read back otherwise than written.
  if (want == name || simdjson::validate_utf8(name.data(), name.size())) return want == name;
  // The inverse of the records' text: what a decoder of the line would read for name.
  std::string quoted;
  appendText(quoted, name);
  simdjson::padded_string padded(quoted);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  std::string_view recorded;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS ||
      doc.get_string().get(recorded) != simdjson::SUCCESS) {
    return false;
  }
  return recorded == want;
}

void readManifestsBeside(Inputs& into, const std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> folders;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (p == "-" || fs::is_directory(p, ec)) continue;
    const std::string folder = fs::path(p).parent_path().string();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end())
      folders.push_back(folder);
  }
  std::vector<std::string> names;  // the names of the files read, in folder/name form
  for (const std::string& f : into.Files) names.push_back(fs::path(f).lexically_normal().string());
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      if (endsWith(it->path().filename().string(), ".run.json")) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    for (const fs::path& f : found) {
      const std::string path = (fs::path(folder) / f.filename()).string();
      if (std::find(names.begin(), names.end(), fs::path(path).lexically_normal().string()) !=
          names.end()) {
        continue;  // read already
      }
      std::size_t len = 0;
      const Result<std::string> buf = loadFile(path, len);
      if (!buf) continue;
      Result<Manifest> m = decodeManifest(std::string_view(buf.value().data(), len));
      if (!m) continue;
      const auto namesRead = [&](const std::string& out) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          const fs::path inFolder = fs::path(folder) / fs::path(n).filename();
          return inFolder.lexically_normal().string() == n && namesFile(out, n);
        });
      };
      if (!namesRead(m.value().Output) && !namesRead(m.value().TradesOutput)) continue;
      const auto file = static_cast<uint32_t>(into.Files.size());
      into.Files.push_back(path);
      into.Manifests.push_back(ManifestRecord{std::move(m).value(), Origin{file, 1}});
    }
  }
}

namespace {

bool originLess(const Origin& a, const Origin& b) {
  return std::tie(a.File, a.Line) < std::tie(b.File, b.Line);
}

// Findings are collected before being reported, so that those of rows, trades and summaries can be
// put into one reading order.
struct BadLine {
  Origin At;
  std::string Message;
};

// Sorts the records' indexes by key, then reading order, and names every record whose key
// equals that of the first one of its kind.
template <class T, class KeyOf, class Describe>
void findRepeats(const std::vector<T>& recs, KeyOf keyOf, Describe conflict, const Inputs& in,
                 std::vector<bool>& drop, std::vector<BadLine>& found) {
  using Key = decltype(keyOf(recs[0]));
  std::vector<std::tuple<Key, uint32_t, uint64_t, uint32_t>> keyed;
  keyed.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    keyed.emplace_back(keyOf(recs[i]), recs[i].Origin.File, recs[i].Origin.Line,
                       static_cast<uint32_t>(i));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(recs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::get<3>(keyed[i]);
  drop.assign(recs.size(), false);
  for (std::size_t i = 1, first = 0; i < order.size(); ++i) {
    const T& head = recs[order[first]];
    const T& r = recs[order[i]];
    if (keyOf(head) != keyOf(r)) {
      first = i;
      continue;
    }
    drop[order[i]] = true;
    std::string msg = r.LineHash == head.LineHash
                          ? "duplicate of " + in.where(head.Origin) + " (read twice)"
                          : "conflicts with " + in.where(head.Origin) + ": " + conflict(r);
    found.push_back(BadLine{r.Origin, std::move(msg)});
  }
}

template <class T>
void eraseDropped(std::vector<T>& recs, const std::vector<bool>& drop) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (!drop[i]) recs[out++] = std::move(recs[i]);
  }
  recs.resize(out);
}

}  // namespace

Result<void> removeDuplicates(Inputs& in, bool skipBad) {
  std::vector<BadLine> found;
  std::vector<bool> dropRows, dropTrades, dropSummaries;
  findRepeats(
      in.Rows,
      [](const RowRecord& r) {
        // The run is part of the key, so the same combination in two runs is no repeat.
        return std::tuple(r.Run, r.InstID, r.Interval, r.Strategy, r.Threshold);
      },
      [](const RowRecord&) { return std::string("the same combination of the same run"); }, in,
      dropRows, found);
  findRepeats(
      in.Trades,
      [](const TradeRecord& t) {
        return std::tuple(t.Run, t.InstID, t.Interval, t.Strategy, t.Threshold, t.EntryIndex);
      },
      [](const TradeRecord& t) {
        return "the same trade (entry index " + std::to_string(t.EntryIndex) + ") of the same run";
      },
      in, dropTrades, found);
  // A summary has no line hash; its whole text stands in for it.
  struct SummaryKey {
    const SummaryRecord* Rec;
    // findRepeats reads members named LineHash and Origin, which is why the text's hash goes by
    // this name here.
    uint64_t LineHash;
    vantrel::Origin Origin;
  };
  std::vector<SummaryKey> sums;
  // The pointers into Summaries hold because that vector isn't changed until the repeats are
  // erased at the end.
  for (const SummaryRecord& s : in.Summaries) sums.push_back({&s, s.TextHash, s.Origin});
  findRepeats(
      sums,
      [](const SummaryKey& k) {
        return std::tuple(k.Rec->Run, k.Rec->Summary.Shard, k.Rec->Summary.Shards);
      },
      [](const SummaryKey&) { return std::string("the same shard of the same run"); }, in,
      dropSummaries, found);
  if (found.empty()) return {};
  std::sort(found.begin(), found.end(),
            [](const BadLine& a, const BadLine& b) { return originLess(a.At, b.At); });
  // Returned before anything is erased or warned about, so on an error the records are as they
  // were.
  if (!skipBad) return Error{in.where(found.front().At) + ": " + found.front().Message};
  for (const BadLine& b : found) in.Warnings.push_back(in.where(b.At) + ": " + b.Message);
  eraseDropped(in.Rows, dropRows);
  eraseDropped(in.Trades, dropTrades);
  eraseDropped(in.Summaries, dropSummaries);
  return {};
}

}  // namespace vantrel
