// Where the output goes wrong: files that cannot be created, full disks, a file size limit, and
// standard streams that are closed or lead nowhere. A file that cannot be created ends the run
// at start-up; a file that stops taking lines later costs its lines and exit status 1, never
// the run or a line of the other file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "main/run.h"
#include "tests/support/fixed_platform.h"
#include "tests/support/market.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

std::string builtProgram(const std::string& relative) {
  const char* dir = std::getenv("VANTREL_BIN_DIR");
  return std::string(dir == nullptr ? "." : dir) + "/" + relative;
}
const std::string vantrelExe = builtProgram("main/vantrel");
const std::string simulatorExe = builtProgram("tools/exchange-sim/vantrel-exchange-sim");

constexpr std::string_view twoSymbols = R"({"code":"0","msg":"","data":[
 {"instId":"BTC-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear"},
 {"instId":"ETH-USDT-SWAP","state":"live","settleCcy":"USDT","ctType":"linear"}]})";

struct Outcome {
  int Status = 0;
  std::string Stdout, Stderr;
};

// One run in-process, with a fixed clock and host and pauses that cost nothing.
Outcome runInProcess(const std::string& base, Strings args) {
  std::ostringstream out, err;
  const Platform p = fixedPlatform(out, err, "2026-12-15T19:16:21+01:00");
  args.insert(args.begin(), {"-base-url", base});
  Outcome o;
  o.Status = run(args, p);
  o.Stdout = out.str();
  o.Stderr = err.str();
  return o;
}

// Runs of the real program differ in their run time only.
Strings withoutRunAt(Strings rows) {
  static const std::regex runAt(R"re("run_at":"[^"]*",)re");
  for (std::string& r : rows) r = std::regex_replace(r, runAt, "");
  return rows;
}

class Output : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(vantrelExe) && std::filesystem::exists(simulatorExe))
        << "build vantrel and vantrel-exchange-sim (VANTREL_BIN_DIR names the build)";
  }
  TempDir dir_;
};

// Where open(2) fails for reasons the file system gives, also to root.
TEST_F(Output, AFileThatCannotBeCreatedEndsTheRunWithTheSystemsText) {
  ScriptedServer ex({Reply{200, R"({"code":"0","msg":"","data":[]})"}});
  writeFile(dir_ / "file", "not a directory\n");
  std::filesystem::create_directory(dir_ / "dir");
  Strings places = {(dir_ / "missing" / "r.jsonl").string(),
                    (dir_ / "file" / "r.jsonl").string(),
                    (dir_ / "dir").string(),
                    "/proc/version/r.jsonl",
                    "/sys/r.jsonl",
                    ""};
  if (::geteuid() != 0) {
    // Permission bits stop only those who are not root.
    std::filesystem::create_directory(dir_ / "locked");
    std::filesystem::permissions(
        dir_ / "locked", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    writeFile(dir_ / "readonly.jsonl", "earlier\n");
    std::filesystem::permissions(dir_ / "readonly.jsonl", std::filesystem::perms::owner_read);
    places.push_back((dir_ / "locked" / "r.jsonl").string());
    places.push_back((dir_ / "readonly.jsonl").string());
  }
  for (const std::string& place : places) {
    // The system's own word on this path.
    errno = 0;
    const int fd = ::open(place.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_LT(fd, 0) << place << " could be created";
    const std::string reason = std::strerror(errno);
    for (const bool trades : {false, true}) {
      if (trades && place.empty()) continue;  // an empty -trades-out means no trade file
      SCOPED_TRACE((trades ? "-trades-out " : "-out ") + place);
      const auto out = dir_ / "r.jsonl";
      writeFile(out, "earlier\n");
      Strings args = {"-out", trades ? out.string() : place};
      if (trades) args.insert(args.end(), {"-trades-out", place});
      const Outcome o = runInProcess(ex.base(), args);
      EXPECT_EQ(o.Status, 2);
      EXPECT_NE(o.Stderr.find(place + ": " + reason), std::string::npos) << o.Stderr;
      EXPECT_TRUE(o.Stderr.ends_with("\n")) << o.Stderr;
      EXPECT_EQ(o.Stdout, "");
      // Both files are opened before either is emptied.
      EXPECT_EQ(readFile(out), "earlier\n");
    }
  }
  if (::geteuid() != 0) {
    std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all);
  }
}

TEST_F(Output, TheProgramReportsAFileThatCannotBeCreated) {
  Simulator sim(simulatorExe, {}, dir_.path());
  writeFile(dir_ / "file", "not a directory\n");
  const Finished f =
      runProgram({vantrelExe, "-base-url", sim.origin(), "-out", "file/r.jsonl"}, dir_.path());
  EXPECT_EQ(f.Status, 2);
  EXPECT_EQ(f.Stderr, "open file/r.jsonl: Not a directory\n");
  EXPECT_EQ(f.Stdout, "");
}

// Runs with the working directory in dir, as a worker started there would.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : was_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(was_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  std::filesystem::path was_;
};

// Every name under dir, links not followed, and the text of each regular file.
std::map<std::string, std::string> treeOf(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = std::filesystem::relative(e.path(), dir).string();
    out[name] = e.is_regular_file() && !e.is_symlink() ? readFile(e.path()) : "";
  }
  return out;
}

// Two names of one file, however spelt: links (dangling ones too, whose target open(2) would
// make), chains of links, relative against absolute, ".." through a linked folder, hard links,
// the store's side files, a store named by a file: URI, and the manifest, this run's or
// another's. An output that holds SQLite's data (a store, its log) is never emptied either.
// Each is refused before any file is made or changed; other files and devices pass.
TEST_F(Output, TwoNamesOfOneFileAreRefusedBeforeAnyFileIsMade) {
  Simulator sim(simulatorExe, {}, dir_.path());
  namespace fs = std::filesystem;
  const InDirectory here(dir_.path());
  const std::string abs = dir_.path().string();
  fs::create_directories("sub/deeper");
  fs::create_directory_symlink("sub/deeper", "linked");  // linked/.. is sub, not .
  writeFile("kept.jsonl", "earlier\n");
  fs::create_hard_link("kept.jsonl", "hard.jsonl");
  fs::create_symlink("rows.jsonl", "dangling");  // rows.jsonl is not there
  fs::create_symlink(abs + "/dangling", "chain");
  fs::create_symlink("s.db-shm", "shm.link");
  fs::create_symlink("r.jsonl.run.json", "manifest.link");
  fs::create_symlink("kept.jsonl.run.json", "other.link");
  writeFile("candles.db", std::string("SQLite format 3\0\x10\x00\x01\x01", 20));
  writeFile("candles.db-wal", std::string("\x37\x7f\x06\x82\x00\x2d\xe2\x18", 8));
  writeFile("db.run.json", std::string("SQLite format 3\0", 16));
  struct Case {
    std::string Name;
    Strings Args;
    std::string Says;
  };
  const Case cases[] = {
      {"a dangling link as the store",
       {"-out", "rows.jsonl", "-store", "dangling"},
       "-out and -store name the same file: dangling"},
      {"a chain of links as the trade file",
       {"-out", abs + "/rows.jsonl", "-trades-out", "chain"},
       "-out and -trades-out name the same file: chain"},
      {"dot-dot through a linked folder",
       {"-out", "sub/r.jsonl", "-trades-out", "linked/../r.jsonl"},
       "-out and -trades-out name the same file: linked/../r.jsonl"},
      {"relative against absolute",
       {"-out", "./sub/./r.jsonl", "-trades-out", abs + "/sub/deeper/../r.jsonl"},
       "-out and -trades-out name the same file: " + abs + "/sub/deeper/../r.jsonl"},
      {"hard links of one file",
       {"-out", "kept.jsonl", "-trades-out", "hard.jsonl"},
       "-out and -trades-out name the same file: hard.jsonl"},
      {"the store's write-ahead log",
       {"-out", "s.db-wal", "-store", "s.db"},
       "-out and -store's -wal file name the same file: s.db-wal"},
      {"a dangling link to the store's index",
       {"-out", "r.jsonl", "-trades-out", "shm.link", "-store", abs + "/s.db"},
       "-trades-out and -store's -shm file name the same file: " + abs + "/s.db-shm"},
      {"a store named by a file: URI",
       {"-out", "r.jsonl", "-store", "file://localhost" + abs + "/r.jsonl?cache=shared"},
       "-out and -store name the same file: " + abs + "/r.jsonl"},
      {"the trade file as the manifest",
       {"-out", "r.jsonl", "-trades-out", "r.jsonl.run.json"},
       "-trades-out and -out's manifest name the same file: r.jsonl.run.json"},
      {"the store as the manifest",
       {"-out", "r.jsonl", "-store", "r.jsonl.run.json"},
       "-out's manifest and -store name the same file: r.jsonl.run.json"},
      {"a link to the manifest as the trade file",
       {"-out", "r.jsonl", "-trades-out", "manifest.link"},
       "-trades-out and -out's manifest name the same file: r.jsonl.run.json"},
      {"another run's manifest",
       {"-out", "kept.jsonl.run.json"},
       "-out kept.jsonl.run.json is the manifest of kept.jsonl: name another file"},
      {"another run's manifest through a link",
       {"-out", "r.jsonl", "-trades-out", "other.link"},
       "-trades-out other.link is the manifest of " + abs + "/kept.jsonl: name another file"},
      {"a store as the result file",
       {"-out", "candles.db"},
       "-out candles.db holds an SQLite database, which a run never empties: name another file"},
      {"a store as the trade file",
       {"-out", "r.jsonl", "-trades-out", abs + "/candles.db"},
       "-trades-out " + abs +
           "/candles.db holds an SQLite database, which a run never empties: name another file"},
      {"a store's log as the trade file",
       {"-out", "r.jsonl", "-trades-out", "candles.db-wal"},
       "-trades-out candles.db-wal holds an SQLite write-ahead log, which a run never empties: "
       "name another file"},
      {"a store's index, not made yet, as the result file",
       {"-out", "candles.db-shm"},
       "-out candles.db-shm is the shared-memory index of an SQLite database, which a run never "
       "empties: name another file"},
      {"a store where the manifest goes",
       {"-out", "db"},
       "-out's manifest db.run.json holds an SQLite database, which a run never empties: name "
       "another file"},
  };
  const auto before = treeOf(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Strings args = {"-max-symbols", "1", "-intervals", "5m"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const Outcome o = runInProcess(sim.origin(), args);
    EXPECT_EQ(o.Status, 2);
    EXPECT_EQ(o.Stderr, c.Says + "\n");
    EXPECT_EQ(o.Stdout, "");
    EXPECT_EQ(treeOf(dir_.path()), before);
  }
  const Strings passing[] = {{"-out", "/dev/null", "-trades-out", "/dev/null"},
                             {"-out", "dangling", "-trades-out", "linked/r.jsonl"}};
  for (const Strings& more : passing) {
    SCOPED_TRACE(more[1] + " " + more[3]);
    Strings args = {"-max-symbols", "1", "-intervals", "5m"};
    args.insert(args.end(), more.begin(), more.end());
    const Outcome o = runInProcess(sim.origin(), args);
    EXPECT_EQ(o.Status, 0) << o.Stderr;
  }
  EXPECT_EQ(wholeLines("rows.jsonl").size(), 17u);
  EXPECT_EQ(readFile("kept.jsonl"), "earlier\n");
}

// A second run naming the file a first run writes is refused, naming the file and the first
// run's pid, before it empties or makes any file; the first run's file stays whole.
TEST_F(Output, ASecondRunOnAFileInUseIsRefusedAndTheFirstStaysWhole) {
  // The first run is held at its last page, its file holding the series before, until the
  // second one has ended: no signal to time.
  const Market market;
  std::atomic<int> pages = 0, holdAt = 0;
  ScriptedServer exchange([&](const RecordedRequest& r) {
    if (r.Path == "/api/v5/public/instruments") return Reply{200, std::string(twoSymbols)};
    if (++pages == holdAt) {
      for (int i = 0; i < 6000 && !std::filesystem::exists(dir_ / "second.status"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return Reply{200, Market::body(market.rows(r.Target))};
  });
  const Strings args = {"-base-url", exchange.base(), "-intervals", "5m,1h"};
  Strings ref = {vantrelExe};
  ref.insert(ref.end(), args.begin(), args.end());
  ref.insert(ref.end(), {"-out", "ref.jsonl"});
  ASSERT_EQ(runProgram(ref, dir_.path()).Status, 0);
  holdAt = pages * 2;
  Strings script = {"/bin/bash", "-c",
                    "\"$0\" \"$@\" -out rows.jsonl >first.out 2>first.err & first=$!\n"
                    "for i in $(seq 6000); do [ -s rows.jsonl ] && break; sleep 0.01; done\n"
                    "\"$0\" \"$@\" -out rows.jsonl -trades-out trades.jsonl 2>second.err\n"
                    "echo $? >second.status; wait $first\n"
                    "echo $? >first.status; echo $first >first.pid",
                    vantrelExe};
  script.insert(script.end(), args.begin(), args.end());
  ASSERT_EQ(runProgram(script, dir_.path()).Status, 0);
  EXPECT_EQ(pages, holdAt);
  EXPECT_EQ(readFile(dir_ / "second.status"), "2\n");
  const std::string pid = lines(readFile(dir_ / "first.pid")).at(0);
  EXPECT_EQ(readFile(dir_ / "second.err"),
            "rows.jsonl is being written by another process (pid " + pid + ")\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "trades.jsonl"));
  EXPECT_EQ(readFile(dir_ / "first.status"), "0\n") << readFile(dir_ / "first.err");
  EXPECT_EQ(withoutRunAt(wholeLines(dir_ / "rows.jsonl")),
            withoutRunAt(wholeLines(dir_ / "ref.jsonl")));
}

// /dev/full refuses every write: the lines of that file are lost, the other file is as in a
// sound run, and the run says so: on standard error, in its summary and manifest (the file that
// stopped and the lines it holds) and with exit status 1.
TEST_F(Output, AFullDiskCostsTheLinesOfThatFileOnly) {
  Simulator sim(simulatorExe, {}, dir_.path());
  const Strings common = {"-max-symbols", "2", "-intervals", "5m,1h"};
  auto runWith = [&](const std::string& rows, const std::string& trades) {
    Strings args = common;
    args.insert(args.end(), {"-out", rows, "-trades-out", trades});
    return runInProcess(sim.origin(), args);
  };
  const auto rows = dir_ / "rows.jsonl";
  const auto trades = dir_ / "trades.jsonl";
  const Outcome sound = runWith(rows, trades);
  ASSERT_EQ(sound.Status, 0) << sound.Stderr;
  const Strings soundRows = wholeLines(rows);
  const Strings soundTrades = wholeLines(trades);
  ASSERT_EQ(soundRows.size(), 2u * (17 + 16));
  ASSERT_FALSE(soundTrades.empty());

  struct Case {
    bool RowsFull, TradesFull;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(c.RowsFull ? "rows" : "") + (c.TradesFull ? " trades" : ""));
    const std::string rowsPath = c.RowsFull ? "/dev/full" : rows.string();
    const Outcome o = runWith(rowsPath, c.TradesFull ? "/dev/full" : trades.string());
    EXPECT_EQ(o.Status, 1) << o.Stderr;
    EXPECT_EQ(o.Stderr,
              "vantrel: write /dev/full: No space left on device; /dev/full takes no more lines "
              "(it holds 0); the run goes on and ends with status 1\n");
    // The summary names the path it was given and counts what was computed, written or not.
    std::string want = sound.Stdout;
    want.replace(want.find(rows.string()), rows.string().size(), rowsPath);
    const std::string stopped = c.RowsFull ? "output_stopped_at" : "trades_output_stopped_at";
    want.insert(want.size() - 3, ",\n  \"" + stopped + "\": 0");
    EXPECT_EQ(o.Stdout, want);
    if (!c.RowsFull) {
      EXPECT_EQ(wholeLines(rows), soundRows);
      const std::string manifest = readFile(rows.string() + ".run.json");
      EXPECT_NE(manifest.find("\"state\":\"failed\""), std::string::npos) << manifest;
      EXPECT_TRUE(manifest.ends_with(",\"trades_output_stopped_at\":0}\n")) << manifest;
    }
    if (!c.TradesFull) {
      EXPECT_EQ(wholeLines(trades), soundTrades);
    }
  }
}

// SIGINT while the trade lines wait for a slow reader of a FIFO (as `-trades-out >(gzip …)`
// does): the write goes on after the signal, the reader gets whole lines only, and the run
// stops between series with 130.
TEST_F(Output, ASignalWhileAPipeIsFullCutsNoLine) {
  Simulator sim(simulatorExe, {}, dir_.path());
  const auto fifo = dir_ / "trades.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Strings argv = {vantrelExe,   "-base-url", sim.origin(),   "-max-symbols", "2",
                        "-intervals", "1m,5m",     "-candle-mode", "history",      "-history-days",
                        "2",          "-out",      "rows.jsonl",   "-trades-out",  fifo.string()};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(null);
  ASSERT_GT(pid, 0);
  const int in = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // Interrupt it while it waits for room in the pipe ("pipe_write", "anon_pipe_write"), or,
  // where the kernel does not say, after a while.
  const auto wchan = "/proc/" + std::to_string(pid) + "/wchan";
  for (int i = 0; i < 3000 && !readFile(wchan).ends_with("pipe_write"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string got;
  char buf[1 << 12];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  // More than the pipe holds: the write it was waiting in went on after the signal.
  ASSERT_GT(got.size(), 65536u) << "the series being written was dropped at the signal";
  EXPECT_EQ(got.back(), '\n');
  simdjson::dom::parser parser;
  for (const std::string& line : lines(got)) {
    simdjson::dom::element e;
    EXPECT_EQ(parser.parse(line).get(e), simdjson::SUCCESS) << line;
  }
}

struct Launch {
  enum class Stream { File, Closed, BrokenPipe, DevFull };
  Stream Out = Stream::File, Err = Stream::File;
  rlim_t FileSizeLimit = RLIM_INFINITY;  // bytes, for every file the program writes
};

// Starts argv[0] in dir with its standard streams as setup says, every signal at its default,
// and waits for it. Captured streams go through files in dir.
Finished spawnWith(const Strings& argv, const std::filesystem::path& dir, const Launch& setup) {
  const auto outPath = dir / ".stdout";
  const auto errPath = dir / ".stderr";
  auto streamFd = [](Launch::Stream s, const std::filesystem::path& file) {
    switch (s) {
      case Launch::Stream::File:
        return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      case Launch::Stream::DevFull:
        return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      case Launch::Stream::BrokenPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return -1;
        ::close(p[0]);  // nobody will ever read
        return p[1];
      }
      case Launch::Stream::Closed:
        break;
    }
    return -1;
  };
  const int outFd = streamFd(setup.Out, outPath);
  const int errFd = streamFd(setup.Err, errPath);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(nullFd, 0);
    if (setup.Out == Launch::Stream::Closed) {
      ::close(1);
    } else {
      ::dup2(outFd, 1);
    }
    if (setup.Err == Launch::Stream::Closed) {
      ::close(2);
    } else {
      ::dup2(errFd, 2);
    }
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const rlimit limit{setup.FileSizeLimit, setup.FileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  for (const int fd : {outFd, errFd, nullFd}) {
    if (fd >= 0) ::close(fd);
  }
  Finished f;
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  f.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (setup.Out == Launch::Stream::File) f.Stdout = readFile(outPath);
  if (setup.Err == Launch::Stream::File) f.Stderr = readFile(errPath);
  return f;
}

class Streams : public Output {
 protected:
  void SetUp() override {
    Output::SetUp();
    if (HasFatalFailure()) return;
    sim_ = std::make_unique<Simulator>(simulatorExe, Strings{}, dir_.path());
    // The reference: a run with every stream in order.
    const Finished f = spawnWith(argv("ref"), dir_.path(), Launch{});
    ASSERT_EQ(f.Status, 0) << f.Stderr;
    summary_ = f.Stdout;
    rows_ = withoutRunAt(wholeLines(dir_ / "ref-rows.jsonl"));
    trades_ = withoutRunAt(wholeLines(dir_ / "ref-trades.jsonl"));
    ASSERT_EQ(rows_.size(), 17u + 16u);
    ASSERT_FALSE(trades_.empty());
  }
  Strings argv(const std::string& name, const Strings& more = {}, bool trades = true) const {
    Strings a = {vantrelExe,   "-base-url", sim_->origin(), "-max-symbols",      "1",
                 "-intervals", "5m,15m",    "-out",         name + "-rows.jsonl"};
    if (trades) a.insert(a.end(), {"-trades-out", name + "-trades.jsonl"});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  std::unique_ptr<Simulator> sim_;
  std::string summary_;
  Strings rows_, trades_;
};

struct StreamCase {
  std::string Name;
  Launch How;
  Strings More;  // further options
};
// Test names show the case's name, not its bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.Name; }

class StandardStreams : public Streams, public ::testing::WithParamInterface<StreamCase> {};

// Standard output or error closed, a pipe nobody reads, or a full device: the summary may be
// lost, the run is not: it ends with 0 and both files are whole and complete.
TEST_P(StandardStreams, LeadingNowhereCostsNothingButWhatIsPrintedThere) {
  const StreamCase& c = GetParam();
  const Finished f = spawnWith(argv("run", c.More), dir_.path(), c.How);
  EXPECT_EQ(f.Status, 0) << f.Stderr;
  EXPECT_EQ(withoutRunAt(wholeLines(dir_ / "run-rows.jsonl")), rows_);
  EXPECT_EQ(withoutRunAt(wholeLines(dir_ / "run-trades.jsonl")), trades_);
  if (c.How.Out == Launch::Stream::File) {
    const std::string s = std::regex_replace(f.Stdout, std::regex("run-rows"), "ref-rows");
    EXPECT_EQ(std::regex_replace(s, std::regex(R"re("run_at": "[^"]*")re"), ""),
              std::regex_replace(summary_, std::regex(R"re("run_at": "[^"]*")re"), ""));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Program, StandardStreams,
    ::testing::Values(
        StreamCase{
            "StdoutToAPipeNobodyReads", {Launch::Stream::BrokenPipe, Launch::Stream::File}, {}},
        StreamCase{"StdoutToAFullDevice", {Launch::Stream::DevFull, Launch::Stream::File}, {}},
        StreamCase{"StderrToAPipeNobodyReadsWithProgress",
                   {Launch::Stream::File, Launch::Stream::BrokenPipe},
                   {"-progress"}},
        StreamCase{"EveryStreamBroken",
                   {Launch::Stream::BrokenPipe, Launch::Stream::BrokenPipe},
                   {"-progress"}}),
    [](const auto& p) { return p.param.Name; });

// With standard output closed, the result file must not take descriptor 1 and receive the
// summary after the rows.
INSTANTIATE_TEST_SUITE_P(
    ClosedStreams, StandardStreams,
    ::testing::Values(
        StreamCase{"StdoutClosed", {Launch::Stream::Closed, Launch::Stream::File}, {}},
        StreamCase{"StdoutAndStderrClosedWithProgress",
                   {Launch::Stream::Closed, Launch::Stream::Closed},
                   {"-progress"}}),
    [](const auto& p) { return p.param.Name; });

// A file size limit makes the file system refuse a write part of the way, as a disk that fills
// up does. The limit holds for every file the program writes, so there is no trade file here.
struct LimitCase {
  std::string Name;
  size_t WholeLines;  // result lines that fit
  size_t Extra;       // bytes of the next line that fit
};
// Test names show the case's name, not its bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.Name; }

class FileSizeLimit : public Streams, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FileSizeLimit, LeavesOnlyWholeLinesAndTheRunSaysSo) {
  const LimitCase& c = GetParam();
  const Strings refLines = lines(readFile(dir_ / "ref-rows.jsonl"));
  size_t bytes = c.Extra;
  for (size_t k = 0; k < c.WholeLines; ++k) bytes += refLines[k].size() + 1;
  ASSERT_GT(bytes, summary_.size()) << "the summary must fit";
  Launch how;
  how.FileSizeLimit = bytes;
  const Finished f = spawnWith(argv("run", {}, false), dir_.path(), how);
  EXPECT_EQ(f.Status, 1) << f.Stderr;
  const std::string held = std::to_string(c.WholeLines);
  EXPECT_EQ(f.Stderr,
            "vantrel: write run-rows.jsonl: File too large; run-rows.jsonl takes no "
            "more lines (it holds " +
                held + "); the run goes on and ends with status 1\n");
  EXPECT_EQ(withoutRunAt(wholeLines(dir_ / "run-rows.jsonl")),
            Strings(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(c.WholeLines)));
  EXPECT_NE(f.Stdout.find("\"combos\": 33,"), std::string::npos) << f.Stdout;
  EXPECT_NE(f.Stdout.find("\"output_stopped_at\": " + held + "\n}"), std::string::npos) << f.Stdout;
  const std::string manifest = readFile(dir_ / "run-rows.jsonl.run.json");
  EXPECT_NE(manifest.find("\"state\":\"failed\""), std::string::npos) << manifest;
  EXPECT_TRUE(manifest.ends_with(",\"output_stopped_at\":" + held + "}\n")) << manifest;
}

// A line cut short must not stay in the file as a partial line, and a write that starts at the
// limit must not end the process with SIGXFSZ.
INSTANTIATE_TEST_SUITE_P(Program, FileSizeLimit,
                         ::testing::Values(LimitCase{"ResultLineCut", 3, 40},
                                           LimitCase{"ResultFileFullAtALineEnd", 3, 0}),
                         [](const auto& p) { return p.param.Name; });

}  // namespace
}  // namespace vantrel
