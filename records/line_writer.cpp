// records/line_writer.cpp: JSON Lines files written in whole lines, so that the file holds only
// complete lines at any moment and a failure never leaves half a record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "records/records.h"

namespace vantrel {

namespace {

// Takes the write lock of the whole file; the error names the holder. A POSIX record lock, not
// flock, because the kernel tells who holds it; it goes when the process closes the file or ends.
Result<void> lockWhole(int fd, const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct flock want {};
    want.l_type = F_WRLCK;
    want.l_whence = SEEK_SET;
    if (retryOnEINTR([&] { return ::fcntl(fd, F_SETLK, &want); }) == 0) return {};
    // A file system without locks (NFS without its lock service) writes as before, unguarded.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) return {};
    if (errno != EACCES && errno != EAGAIN) {
      return errorf("lock %s: %s", path.c_str(), std::strerror(errno));
    }
    struct flock held = want;
    if (::fcntl(fd, F_GETLK, &held) != 0) break;
    // Released in between: try again.
    if (held.l_type == F_UNLCK) continue;
    return errorf("%s is being written by another process (pid %ld)", path.c_str(),
                  static_cast<long>(held.l_pid));
  }
  return errorf("%s is being written by another process", path.c_str());
}

}  // namespace

size_t lineChunkEnd(std::string_view lines, size_t from) {
  constexpr size_t page = 4096;
  const auto lineEnd = [&](size_t at) {
    const size_t nl = lines.find('\n', at);
    return nl == std::string_view::npos ? lines.size() : nl + 1;
  };
  size_t end = lineEnd(from);
  while (end < lines.size()) {
    const size_t next = lineEnd(end);
    if (next - from > page) break;
    end = next;
  }
  return end;
}

Result<LineWriter> LineWriter::create(const std::string& path) {
  Result<LineWriter> w = claim(path);
  if (!w) return w;
  if (Result<void> t = w.value().truncate(); !t) return t.error();
  return w;
}

Result<LineWriter> LineWriter::claim(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errorf("open %s: %s", path.c_str(), std::strerror(errno));
  LineWriter w(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errorf("open %s: %s", path.c_str(), std::strerror(errno));
  // Devices such as /dev/null take any number of writers.
  w.regular_ = S_ISREG(st.st_mode);
  if (w.regular_) {
    if (Result<void> r = lockWhole(fd, path); !r) return r.error();
  }
  return w;
}

Result<void> LineWriter::truncate() {
  if (!regular_ || fd_ < 0) return {};
  if (::ftruncate(fd_, 0) != 0) return errorf("open %s: %s", path_.c_str(), std::strerror(errno));
  offset_ = 0;
  lines_ = 0;
  return {};
}

LineWriter::LineWriter(LineWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      regular_(other.regular_),
      failed_(other.failed_),
      firstError_(std::move(other.firstError_)),
      offset_(other.offset_),
      lines_(other.lines_),
      onFailure_(std::move(other.onFailure_)) {}

LineWriter& LineWriter::operator=(LineWriter&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    regular_ = other.regular_;
    failed_ = other.failed_;
    firstError_ = std::move(other.firstError_);
    offset_ = other.offset_;
    lines_ = other.lines_;
    onFailure_ = std::move(other.onFailure_);
  }
  return *this;
}

LineWriter::~LineWriter() { close(); }

void LineWriter::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<void> LineWriter::write(const Row& r) {
  if (failed_) return firstError_;
  return writeLine(encodeRow(r));
}

Result<void> LineWriter::write(const SeriesKey& key, const Trade& t) {
  if (failed_) return firstError_;
  return writeLine(encodeTrade(key, t));
}

Result<void> LineWriter::writeEncoded(Result<std::string> encoded) {
  if (failed_) return firstError_;
  return writeLine(std::move(encoded));
}

Result<void> LineWriter::writeEncoded(std::span<Result<std::string>> encoded) {
  if (failed_) return firstError_;
  EncodedLines lines;
  for (Result<std::string>& e : encoded) lines.add(std::move(e));
  return writeEncoded(lines);
}

Result<void> LineWriter::writeEncoded(const EncodedLines& lines) {
  if (failed_) return firstError_;
  if (lines.text().empty()) return lines.skipped();
  if (Result<void> r = writeAll(lines.text(), lines.count()); !r) return r;
  return lines.skipped();
}

void EncodedLines::add(Result<std::string> encoded) {
  if (!encoded) {
    if (skipped_) skipped_ = encoded.error();
    return;
  }
  text_ += encoded.value();
  text_ += '\n';
  ++count_;
}

// The caller has checked failed_ before spending time on encoding.
Result<void> LineWriter::writeLine(Result<std::string> encoded) {
  // An unencodable record is skipped; the writer itself is still sound.
  if (!encoded) return encoded.error();
  std::string& line = encoded.value();
  line += '\n';
  return writeAll(line);
}

Result<void> LineWriter::writeAll(std::string_view lines, int64_t count) {
  if (fd_ < 0) return errorf("write %s: file already closed", path_.c_str());
  for (size_t done = 0; done < lines.size();) {
    // A regular file takes the lines in one write: a kill can cut its last line only at a page
    // of the file, which no split into writes can rule out, and one write costs least.
    const size_t end = regular_ ? lines.size() : lineChunkEnd(lines, done);
    for (size_t at = done; at < end;) {
      const ssize_t n = retryOnEINTR([&] { return ::write(fd_, lines.data() + at, end - at); });
      if (n <= 0) {
        // The error of the write after a short one tells why (full, quota, size limit).
        const Error e = n < 0 ? errorf("write %s: %s", path_.c_str(), std::strerror(errno))
                              : errorf("write %s: short write", path_.c_str());
        return fail(e, lines.substr(done, at - done));
      }
      at += static_cast<size_t>(n);
      if (regular_) offset_ += static_cast<uint64_t>(n);
    }
    // A regular file takes them in one write: a count known needs no counting.
    lines_ += regular_ && count >= 0 ? count
                                     : static_cast<int64_t>(std::count(
                                           lines.begin() + static_cast<std::ptrdiff_t>(done),
                                           lines.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    done = end;
  }
  return {};
}

// reached: the bytes of the refused write that are in the file. The whole lines among them
// stay; the cut one is taken back from a regular file, so that it holds whole lines only: those
// a write a line would have left.
Result<void> LineWriter::fail(Error e, std::string_view reached) {
  // npos + 1 is 0: no line end reached, nothing of the write stays.
  const size_t whole = reached.find_last_of('\n') + 1;
  lines_ += static_cast<int64_t>(std::count(reached.begin(), reached.end(), '\n'));
  const uint64_t cut = reached.size() - whole;
  if (regular_ && cut > 0 && cut <= offset_) {
    const off_t keep = static_cast<off_t>(offset_ - cut);
    if (::ftruncate(fd_, keep) == 0 && ::lseek(fd_, keep, SEEK_SET) == keep) offset_ -= cut;
  }
  failed_ = true;
  firstError_ = std::move(e);
  if (onFailure_) onFailure_(firstError_);
  return firstError_;
}

}  // namespace vantrel
