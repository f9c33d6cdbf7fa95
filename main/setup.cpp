// main/setup.cpp: filters, candle mode and symbol selection.
#include "main/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_set>

#include "core/catalogue.h"
#include "exchange/description.h"

namespace vantrel {

// Built once, on the first call, and kept for the life of the program, so callers may hold the
// reference. The labels keep the catalogue's order.
const std::vector<std::string>& defaultIntervals() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> labels;
    labels.reserve(intervalCatalogue.size());
    for (const IntervalSpec& i : intervalCatalogue) labels.emplace_back(i.Label);
    return labels;
  }();
  return v;
}

const std::vector<std::string>& defaultStrategies() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> names;
    names.reserve(strategyCatalogue.size());
    for (const StrategySpec& s : strategyCatalogue) names.emplace_back(s.Name);
    return names;
  }();
  return v;
}

namespace {

// Length of the white-space character that starts s, or 0. Besides ASCII white space this
// knows the Unicode spaces a pasted text may carry (NBSP, NEL, the U+2000 block, ...).
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  // Each entry is a character of two or three bytes, so one byte of it alone is never taken for a
  // space.
  static constexpr std::array<std::string_view, 19> wide = {
      "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view w : wide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Finds the space that ends s by trying the last one, two and three bytes in turn. The space must
// fill the whole tail: for "a" followed by U+00A0 (bytes C2 A0), A0 alone fails and C2 A0 gives 2.
size_t spaceEndingAt(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (spaceAt(tail) == len) return len;
  }
  return 0;
}

}  // namespace

// The result is a view into the caller's text, which must outlive it. Text of nothing but spaces
// ends as an empty view.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s)) s.remove_prefix(n);
  while (size_t n = spaceEndingAt(s)) s.remove_suffix(n);
  return s;
}

// Reads a comma-separated choice from defaults. The result follows the order of raw, not of
// defaults, and keeps the first of any duplicates: "b, a,,b" gives b, a. Blank text selects all of
// defaults, and the first unknown item ends the parse with an error.
Result<std::vector<std::string>> filterOrderedList(const std::vector<std::string>& defaults,
                                                   std::string_view raw, std::string_view kind) {
  const std::string_view trimmed = trimSpace(raw);
  if (trimmed.empty()) return defaults;
  const std::unordered_set<std::string_view> allowed(defaults.begin(), defaults.end());
  std::vector<std::string> out;
  std::string_view rest = trimmed;
  while (true) {
    const size_t comma = rest.find(',');
    // After the last comma, comma is npos and substr takes all that is left.
    const std::string_view item = trimSpace(rest.substr(0, comma));
    if (!item.empty()) {
      if (!allowed.contains(item)) {
        Error unknown = errorf("unknown %.*s: %.*s", static_cast<int>(kind.size()), kind.data(),
                               static_cast<int>(item.size()), item.data());
        // The bare name travels beside the message, so a caller need not parse the text to get it.
        unknown.Item = std::string(item);
        return unknown;
      }
      if (std::find(out.begin(), out.end(), item) == out.end()) out.emplace_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by text such as ", ,", which is not blank yet holds no item; it is an error rather
  // than a choice of everything.
  if (out.empty()) {
    return errorf("empty %.*s filter after parsing: %.*s", static_cast<int>(kind.size()),
                  kind.data(), static_cast<int>(trimmed.size()), trimmed.data());
  }
  return out;
}

// Lowers ASCII letters only, whatever the locale, and turns blank text into "recent". Other words
// are passed on without a check that such a mode exists.
std::string normalizeCandleMode(std::string_view raw) {
  std::string mode(trimSpace(raw));
  std::transform(mode.begin(), mode.end(), mode.begin(), [](char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  return mode.empty() ? "recent" : mode;
}

std::vector<std::string> selectSymbols(const std::vector<Instrument>& listing, int64_t shard,
                                       int64_t shards, int64_t maxSymbols) {
  std::vector<std::string> out;
  int64_t i = 0;
  for (const Instrument& in : listing) {
    // The position counts every entry of the listing, also those skipped below. With shards = 2,
    // shard 1 looks at positions 1, 3, 5 and so on, so shards stay disjoint only while they see
    // the listing in the same order.
    const int64_t pos = i++;
    if (!isTradedSwap(in.State, in.SettleCcy, in.InstID)) continue;
    // Fewer than two shards means no sharding, and shard is then ignored.
    if (shards >= 2 && pos % shards != shard) continue;
    out.push_back(in.InstID);
  }
  std::sort(out.begin(), out.end());
  // The limit comes after sharding and sorting, so it keeps the alphabetically first symbols of
  // this shard. Zero or less means no limit.
  if (maxSymbols > 0 && static_cast<uint64_t>(maxSymbols) < out.size()) {
    out.resize(static_cast<size_t>(maxSymbols));
  }
  return out;
}

namespace {

// The parts of a path between slashes, empty ones left out.
void splitInto(std::string_view path, std::deque<std::string>& out, bool front) {
  // Gathered apart first, so that an insertion at the front keeps the parts in their order.
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (slash != 0) parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// The absolute path of parts; "/" for none.
std::string pathOf(const std::vector<std::string>& parts) { return "/" + joined(parts, "/"); }

// The target of the link at path, or nothing when path is not a link.
std::optional<std::string> linkTarget(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target without an error, so a full buffer may hold only part of one and
  // is not used.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

// Resolves links part by part without needing the file to exist, so an output not yet created can
// be compared too. With /a/l a link to /b/c, "/a/l/../x" becomes /b/x: the target's parts replace
// l before ".." is applied.
std::string resolvedPath(std::string_view path) {
  std::deque<std::string> todo;
  if (!path.starts_with('/')) {
    std::string cwd(4096, '\0');
    // c_str() ends the text at its terminator; the rest of the buffer is still zeros.
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) splitInto(cwd.c_str(), todo, false);
  }
  splitInto(path, todo, false);
  std::vector<std::string> done;
  // As the kernel does, a loop of links ends somewhere rather than never.
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // At the root ".." stays at the root.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(std::move(part));
    // After 40 links the remaining parts are joined without looking for more, which bounds the
    // loop.
    if (links >= 40) continue;
    const std::optional<std::string> target = linkTarget(pathOf(done));
    if (!target) continue;
    ++links;
    // A relative target starts from the directory that holds the link, so only the link's own name
    // goes; an absolute one starts again from the root.
    done.pop_back();
    if (target->starts_with('/')) done.clear();
    splitInto(*target, todo, true);
  }
  return pathOf(done);
}

namespace {

// True when a and b are one file that two writers would spoil.
bool oneFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  const bool aThere = ::stat(a.c_str(), &sa) == 0, bThere = ::stat(b.c_str(), &sb) == 0;
  // Device and inode also match hard links, which no comparison of paths would find. Sharing
  // something like /dev/null is allowed, since it is not a regular file.
  if (aThere && bThere && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) {
    return S_ISREG(sa.st_mode);
  }
  // Catches two names for a file that does not exist yet and so has no inode to compare.
  if (resolvedPath(a) != resolvedPath(b)) return false;
  return !aThere || S_ISREG(sa.st_mode);
}

}  // namespace

// Compares each output with the later outputs and with all of others, but never others among
// themselves. The first clash found is reported.
Result<void> checkDistinctFiles(std::span<const NamedFile> outputs,
                                std::span<const NamedFile> others) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    const NamedFile& a = outputs[i];
    for (size_t j = i + 1; j < outputs.size() + others.size(); ++j) {
      // j runs on past the outputs into others: with two outputs, j = 2 is others[0].
      const NamedFile& b = j < outputs.size() ? outputs[j] : others[j - outputs.size()];
      if (oneFile(a.Path, b.Path)) {
        return errorf("%s and %s name the same file: %s", a.Name.c_str(), b.Name.c_str(),
                      b.Path.c_str());
      }
    }
  }
  return {};
}

namespace {

// Also compared against in checkNotADatabase, to tell a database from SQLite's other files.
constexpr std::string_view sqliteDatabase = "holds an SQLite database";

// What SQLite writes first in a database, a write-ahead log and a rollback journal; "" when
// the bytes are none of these.
std::string_view sqliteKind(std::string_view head) {
  // The length is given because the header's 16th byte is a zero, which would otherwise end the
  // text.
  static constexpr std::string_view database("SQLite format 3\0", 16);
  static constexpr std::string_view wal[] = {"\x37\x7f\x06\x82", "\x37\x7f\x06\x83"};
  static constexpr std::string_view journal("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  if (head.starts_with(database)) return sqliteDatabase;
  if (head.starts_with(wal[0]) || head.starts_with(wal[1]))
    return "holds an SQLite write-ahead log";
  if (head.starts_with(journal)) return "holds an SQLite rollback journal";
  return "";
}

// What SQLite wrote first in the regular file at path; "" when it is none of its files (a file
// that cannot be read is left to the opening that follows to name).
std::string_view sqliteKindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // O_NONBLOCK keeps the open from waiting should the path have become a pipe since the stat.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  char head[16];
  const ssize_t n = retryOnEINTR([&] { return ::read(fd, head, sizeof head); });
  ::close(fd);
  // Only the bytes read are passed on, so a file shorter than a header matches none.
  return n <= 0 ? "" : sqliteKind(std::string_view(head, static_cast<size_t>(n)));
}

}  // namespace

Result<void> checkNotADatabase(const NamedFile& out) {
  std::string_view kind = sqliteKindOf(out.Path);
  // A log or index beside a database, empty or missing, is the database's all the same.
  struct SideFile {
    std::string_view Suffix, Kind;
  };
  static constexpr SideFile sides[] = {
      {"-wal", "is the write-ahead log of an SQLite database"},
      {"-shm", "is the shared-memory index of an SQLite database"},
      {"-journal", "is the rollback journal of an SQLite database"}};
  for (const SideFile& side : sides) {
    // The name alone does not condemn a file: "x.db-wal" is refused only when "x.db" starts with a
    // database header. What the file itself holds takes precedence.
    if (kind.empty() && out.Path.ends_with(side.Suffix) &&
        sqliteKindOf(out.Path.substr(0, out.Path.size() - side.Suffix.size())) == sqliteDatabase) {
      kind = side.Kind;
    }
  }
  if (kind.empty()) return {};
  return errorf("%s %s %.*s, which a run never empties: name another file", out.Name.c_str(),
                out.Path.c_str(), static_cast<int>(kind.size()), kind.data());
}

// Refuses "out.csv.run.json" while out.csv is a regular file, whether or not the manifest itself
// exists yet.
Result<void> checkNotAManifest(const NamedFile& out) {
  static constexpr std::string_view suffix = ".run.json";
  // The resolved path is tried as well, so a link with another name that leads to a manifest is
  // caught.
  for (const std::string& path : {out.Path, resolvedPath(out.Path)}) {
    // A path that is the suffix alone leaves no results name to look for.
    if (!path.ends_with(suffix) || path.size() == suffix.size()) continue;
    const std::string results = path.substr(0, path.size() - suffix.size());
    struct stat st {};
    if (::stat(results.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return errorf("%s %s is the manifest of %s: name another file", out.Name.c_str(),
                    out.Path.c_str(), results.c_str());
    }
  }
  return {};
}

}  // namespace vantrel
