// The JSON Lines writer: whole lines as they are written, file creation, and the failed state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "records/records.h"

namespace vantrel {
namespace {

// Checks LineWriter against real files: what is on disk after each write, how files are created,
// and what happens after a failure. A record that cannot be encoded is skipped and the writer goes
// on, while a failed write to the file puts the writer in a failed state that later writes report.
// Expected contents come from the encoders plus a newline, so these tests judge the lines and not
// the JSON in them. Each test works in its own temporary directory; those that change the umask,
// the file size limit or a signal handler put it back before they assert on the outcome.
class LineWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/records_writer_test.XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, which would otherwise build its
    // paths on an empty dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  // Opens the file anew on each call and so sees just what has reached it, not what a writer might
  // still hold in memory. A file that cannot be opened also reads as empty, so an empty result
  // does not prove that the file exists.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // ASSERT macros work only in functions that return void, so a failure is recorded with EXPECT
  // here.
  static LineWriter mustCreate(const std::string& p) {
    Result<LineWriter> w = LineWriter::create(p);
    EXPECT_TRUE(w) << w.error().Message;
    return std::move(w).value();
  }

  // The tests tell rows apart by instID alone. One-letter names give lines of equal length, and
  // the metrics keep their defaults.
  static Row row(const char* instID) {
    Row r;
    r.Key.RunAt = "2024-05-01T12:00:00Z";
    r.Key.Host = "h";
    r.Key.Provider = "okx_public";
    r.Key.InstID = instID;
    r.Key.Interval = "1m";
    r.Key.Strategy = "strategy1_baseline";
    r.Key.Threshold = 0.5;
    r.Candles = 300;
    return r;
  }

  // For rows that can be encoded only, as the value is taken without a check.
  static std::string line(const Row& r) { return encodeRow(r).value() + "\n"; }

  std::string dir_;
};

TEST_F(LineWriterTest, EachRecordIsOnTheFileAsAWholeLineOnceWritten) {
  const std::string p = path("out.jsonl");
  LineWriter w = mustCreate(p);
  EXPECT_EQ(contents(p), "");

  Trade t;
  t.Side = Side::Long;
  t.ExitReason = ExitReason::TpFull;
  const std::string want1 = line(row("BTC-USDT-SWAP"));
  const std::string want2 = want1 + encodeTrade(SeriesKey{}, t).value() + "\n";
  ASSERT_TRUE(w.write(row("BTC-USDT-SWAP")));
  EXPECT_EQ(contents(p), want1);  // nothing held back in a buffer
  ASSERT_TRUE(w.write(SeriesKey{}, t));
  EXPECT_EQ(contents(p), want2);
  // Closing must add nothing: no footer and no late bytes.
  w.close();
  EXPECT_EQ(contents(p), want2);
}

TEST_F(LineWriterTest, CreateTruncatesAnExistingFile) {
  const std::string p = path("out.jsonl");
  // The temporary stream is destroyed at the end of this statement, so the old text is on the file
  // before create opens it.
  std::ofstream(p) << "an older run\n";
  LineWriter w = mustCreate(p);
  EXPECT_EQ(contents(p), "");
  ASSERT_TRUE(w.write(row("A")));
  EXPECT_EQ(contents(p), line(row("A")));
}

TEST_F(LineWriterTest, ModeIsReadWriteForAllLessTheUmask) {
  // The kernel clears the umask's bits from the requested 0666: with 027 that leaves 0640.
  const struct { mode_t Umask, Want; } cases[] = {{022, 0644}, {027, 0640}, {0, 0666}};
  for (const auto& c : cases) {
    // Each case needs a new file, because the mode takes effect only on creation. The number in
    // the name is decimal, so 022 gives mode18.
    const std::string p = path(("mode" + std::to_string(c.Umask)).c_str());
    const mode_t old = umask(c.Umask);
    Result<LineWriter> w = LineWriter::create(p);
    // The umask belongs to the whole process, so it is restored before an ASSERT can leave the
    // test.
    umask(old);
    ASSERT_TRUE(w) << w.error().Message;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.Want) << std::oct << c.Umask;
  }
}

TEST_F(LineWriterTest, OpenErrorNamesThePath) {
  // The directory in between does not exist, and create does not make it.
  const std::string p = path("missing/out.jsonl");
  Result<LineWriter> w = LineWriter::create(p);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message, "open " + p + ": No such file or directory");
}

TEST_F(LineWriterTest, FailedWriteFailsTheWriterForGood) {
  // On Linux this device opens normally but answers each write with a full-disk error, so the
  // failure comes from the write and not from create.
  LineWriter w = mustCreate("/dev/full");
  Result<void> first = w.write(row("A"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message, "write /dev/full: No space left on device");

  Result<void> again = w.write(row("B"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message, first.error().Message);
  // Even a record that could not be encoded reports the writer's failure.
  Row bad = row("C");
  bad.Key.Threshold = std::nan("");
  Result<void> third = w.write(bad);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message, first.error().Message);
  // So does a line encoded elsewhere.
  Result<void> encoded = w.writeEncoded(encodeRow(row("D")));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().Message, first.error().Message);
}

// A file size limit cuts a line short: the cut part is taken back, so the file keeps whole lines
// only, and after the limit is lifted the writer still writes nothing.
TEST_F(LineWriterTest, ShortWriteFailsTheWriterAndNothingMoreIsWritten) {
  const std::string p = path("out.jsonl");
  LineWriter w = mustCreate(p);
  ASSERT_TRUE(w.write(row("A")));
  const std::string before = contents(p);

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit small{static_cast<rlim_t>(before.size() + 10), old.rlim_max};
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<void> cut = w.write(row("B"));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(cut);
  // The write after the short one tells why.
  EXPECT_EQ(cut.error().Message, "write " + p + ": File too large");
  EXPECT_EQ(contents(p), before);
  Result<void> after = w.write(row("C"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message, cut.error().Message);
  EXPECT_EQ(contents(p), before);
}

// A batch cut by the limit keeps the lines that reached the file whole, as a write a line would
// have: the cut one goes, and so does everything after it. The writer counts the lines the file
// holds and says once that it failed.
TEST_F(LineWriterTest, ShortBatchKeepsTheWholeLinesThatReachedTheFile) {
  const std::string b = line(row("B"));
  struct Case {
    const char* Name;
    size_t Room;       // bytes the limit leaves after the first line
    std::string Kept;  // of the batch
  };
  for (const Case& k :
       {Case{"InTheFirstLine", 10, ""}, Case{"AtALineEnd", b.size(), b},
        Case{"InTheSecondLine", b.size() + 10, b}, Case{"AtTheLimitAlready", 0, ""}}) {
    SCOPED_TRACE(k.Name);
    const std::string p = path(k.Name);
    LineWriter w = mustCreate(p);
    std::vector<std::pair<std::string, int64_t>> told;
    w.onFailure([&](const Error& e) { told.emplace_back(e.Message, w.lines()); });
    ASSERT_TRUE(w.write(row("A")));
    const std::string before = contents(p);
    std::vector<Result<std::string>> batch;
    for (const char* name : {"B", "C", "D"}) batch.push_back(encodeRow(row(name)));

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit small{static_cast<rlim_t>(before.size() + k.Room), old.rlim_max};
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Result<void> cut = w.writeEncoded(batch);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(cut);
    EXPECT_EQ(contents(p), before + k.Kept);
    EXPECT_FALSE(w.write(row("E")));
    EXPECT_EQ(contents(p), before + k.Kept);
    const int64_t held = k.Kept.empty() ? 1 : 2;
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.lines(), held);
    EXPECT_EQ(
        told,
        (std::vector<std::pair<std::string, int64_t>>{{"write " + p + ": File too large", held}}));
  }
}

TEST_F(LineWriterTest, UnencodableRecordIsSkippedAndTheWriterGoesOn) {
  const std::string p = path("out.jsonl");
  LineWriter w = mustCreate(p);
  Row bad = row("BAD");
  bad.Metrics.RealizedROI = -std::numeric_limits<double>::infinity();
  Result<void> r = w.write(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "unsupported number in metrics.realized_roi_pct: -Inf");
  EXPECT_EQ(contents(p), "");

  Trade badTrade;
  badTrade.EntryPrice = std::nan("");
  EXPECT_FALSE(w.write(SeriesKey{}, badTrade));

  ASSERT_TRUE(w.write(row("GOOD")));
  EXPECT_EQ(contents(p), line(row("GOOD")));

  // The same for a record encoded elsewhere.
  EXPECT_FALSE(w.writeEncoded(encodeTrade(SeriesKey{}, badTrade)));
  ASSERT_TRUE(w.writeEncoded(encodeRow(row("MORE"))));
  EXPECT_EQ(contents(p), line(row("GOOD")) + line(row("MORE")));

  // And for a batch: the others go out, in order, and the first error comes back.
  std::vector<Result<std::string>> batch;
  batch.push_back(encodeRow(row("X")));
  batch.push_back(encodeRow(bad));
  batch.push_back(encodeTrade(SeriesKey{}, badTrade));
  batch.push_back(encodeRow(row("Y")));
  // The two bad records fail on different members, so the message shows that the earlier one in
  // the batch is reported.
  Result<void> b = w.writeEncoded(batch);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message, "unsupported number in metrics.realized_roi_pct: -Inf");
  EXPECT_EQ(contents(p), line(row("GOOD")) + line(row("MORE")) + line(row("X")) + line(row("Y")));
}

TEST_F(LineWriterTest, MovesKeepTheFileAndCloseWhatTheyReplace) {
  const std::string p1 = path("one.jsonl");
  const std::string p2 = path("two.jsonl");
  LineWriter a = mustCreate(p1);
  LineWriter b = mustCreate(p2);
  LineWriter moved(std::move(a));
  ASSERT_TRUE(moved.write(row("A")));
  EXPECT_FALSE(a.write(row("X")));  // NOLINT(bugprone-use-after-move): it owns no file now

  b = std::move(moved);  // closes two.jsonl, takes one.jsonl
  ASSERT_TRUE(b.write(row("B")));
  EXPECT_EQ(contents(p1), line(row("A")) + line(row("B")));
  // The second file was created and then closed by the assignment, and row B went to the first.
  EXPECT_EQ(contents(p2), "");
}

TEST_F(LineWriterTest, CloseAndDestructorReleaseTheFile) {
  // Linux lists one entry here for each open descriptor. The iterator's own descriptor is counted
  // too, but equally on each call, so the differences are right.
  const auto openFiles = [] {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
  };
  const auto before = openFiles();
  {
    LineWriter w = mustCreate(path("a.jsonl"));
    LineWriter v = mustCreate(path("b.jsonl"));
    EXPECT_EQ(openFiles(), before + 2);
    v.close();
    EXPECT_EQ(openFiles(), before + 1);
    Result<void> closed = v.write(row("A"));
    ASSERT_FALSE(closed);
    // The path is still known after close, so the message can name the file.
    EXPECT_EQ(closed.error().Message, "write " + path("b.jsonl") + ": file already closed");
  }
  // v was released by close and w by its destructor at the end of the block, so the count is back
  // where it began.
  EXPECT_EQ(openFiles(), before);
}

// Every write into a pipe ends at a line end and stays within a page, unless its first line
// alone is longer.
TEST(LineChunkEnd, WholeLinesWithinAPage) {
  struct Case {
    const char* Name;
    std::string Lines;
    std::vector<size_t> Ends;
  };
  const std::string l100 = std::string(99, 'a') + "\n";
  const std::string l5000 = std::string(4999, 'b') + "\n";
  std::string l100x50;
  for (int i = 0; i < 50; ++i) l100x50 += l100;
  std::string l4096x2 = std::string(4095, 'c') + "\n";
  l4096x2 += l4096x2;
  const Case cases[] = {
      {"OneLine", l100, {100}},
      {"FortyLinesFillAPage", l100x50, {4000, 5000}},
      {"ExactlyAPage", l4096x2, {4096, 8192}},
      {"ALongLineGoesAlone", l100 + l5000 + l100, {100, 5100, 5200}},
      {"NoLineFeedAtTheEnd", l100 + "tail", {104}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<size_t> ends;
    for (size_t at = 0; at < c.Lines.size();) {
      at = lineChunkEnd(c.Lines, at);
      ends.push_back(at);
    }
    EXPECT_EQ(ends, c.Ends);
  }
}

std::string batchText(std::vector<Result<std::string>>& batch) {
  std::string all;
  for (const Result<std::string>& e : batch) all += e.value() + "\n";
  return all;
}

// Rows, with now and then one far longer than a page (a long error text).
std::vector<Result<std::string>> bigBatch(size_t rows) {
  std::vector<Result<std::string>> batch;
  for (size_t i = 0; i < rows; ++i) {
    Row r;
    r.Key.InstID = "I" + std::to_string(i);
    if (i % 300 == 7) r.Error = std::string(9000, 'e');
    batch.push_back(encodeRow(r));
  }
  return batch;
}

void noteSignal(int) {}

// A pipe with a slow reader and a writer that signals keep interrupting (as SIGINT does, with
// SA_RESTART): a write cut short goes on with the rest, so every line arrives, whole.
TEST_F(LineWriterTest, APipeGetsEveryLineThroughSignalsAndASlowReader) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LineWriter w = mustCreate(fifo);
  const int in = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  struct sigaction sa {
  }, old{};
  sa.sa_handler = noteSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::vector<Result<std::string>> batch = bigBatch(3000);
  const std::string want = batchText(batch);
  std::atomic<bool> done{false};
  Result<void> wrote;
  std::thread writer([&] {
    wrote = w.writeEncoded(batch);
    w.close();
    done = true;
  });
  std::string got;
  char buf[700];
  for (int reads = 0;; ++reads) {
    if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
    const ssize_t n = retryOnEINTR([&] { return ::read(in, buf, sizeof buf); });
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer.join();
  ::close(in);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(wrote) << wrote.error().Message;
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  EXPECT_EQ(w.lines(), 3000);
}

// A writer killed while a pipe is full leaves its reader whole lines only: each write into a
// pipe is at most a page, which the kernel never splits.
TEST_F(LineWriterTest, AKilledWriterLeavesAPipeWithWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<Result<std::string>> batch = bigBatch(20000);
  const std::string want = batchText(batch);
  const std::string self = "/dev/fd/" + std::to_string(fds[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Result<LineWriter> w = LineWriter::claim(self);
    if (w) (void)w.value().writeEncoded(batch);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(fds[1]);
  // Read a little, let the pipe fill up behind it, then kill the writer mid-batch.
  std::string got;
  char buf[1000];
  while (got.size() < 100000) {
    const ssize_t n = retryOnEINTR([&] { return ::read(fds[0], buf, sizeof buf); });
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (;;) {
    const ssize_t n = retryOnEINTR([&] { return ::read(fds[0], buf, sizeof buf); });
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer finished before the kill";
  ASSERT_LT(got.size(), want.size());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), '\n');
  EXPECT_TRUE(want.compare(0, got.size(), got) == 0);
}

}  // namespace
}  // namespace vantrel
