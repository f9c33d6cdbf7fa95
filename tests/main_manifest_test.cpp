// The manifest: one mask for a store's name on every surface that shows one (the name itself,
// vantrel's messages, the manifest, vantrel-store's and the report's messages), and what a
// failed write leaves.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "main/manifest.h"
#include "main/run.h"
#include "store/store.h"
#include "tests/support/fixed_platform.h"
#include "tests/support/process.h"
#include "tools/store/store_tool.h"

namespace vantrel {
namespace {

using Strings = std::vector<std::string>;

// A password may hold '/', '+', '@' and '%' (generated ones do), a query any key, libpq's
// keyword form quoted values, and an SQLite file: URI a key of its own. A plain file name is
// shown as it is. Each store below cannot be opened, so every tool names it in its message.
TEST(StoreNames, OneMaskOnEverySurface) {
  struct Case {
    std::string Store, Shown;
    Strings Secrets;  // nor any piece that libpq reads as a port or a host
  };
  const Case cases[] = {
      {"postgresql://vantrel:Xy/cdSECRET@127.0.0.1:1/db",
       "postgresql://vantrel:***@127.0.0.1:1/db",
       {"SECRET", "Xy"}},
      {"postgresql://vantrel:ab+cd@SECRET@127.0.0.1:1/db",
       "postgresql://vantrel:***@127.0.0.1:1/db",
       {"SECRET", "ab+cd"}},
      {"postgresql://vantrel:a%2Fb%40cd%25SECRET@127.0.0.1:1/db",
       "postgresql://vantrel:***@127.0.0.1:1/db",
       {"SECRET"}},
      {"postgres://vantrel:ab?cdSECRET@127.0.0.1:1/db?connect_timeout=2",
       "postgres://vantrel:***@127.0.0.1:1/db?connect_timeout=***",
       {"SECRET"}},
      {"postgresql://127.0.0.1:1/db?user=me@corp&password=a/b+SECRET",
       "postgresql://127.0.0.1:1/db?user=***&password=***",
       {"SECRET"}},
      {"host=127.0.0.1 port=1 password='a/+@%SECRET'",
       "host=*** port=*** password=***",
       {"SECRET"}},
      {"file:/nonexistent-folder/s.db?cache=shared&key=SECRET",
       "file:/nonexistent-folder/s.db?cache=***&key=***",
       {"SECRET"}},
      {"/nonexistent-folder/a?b=c.db", "/nonexistent-folder/a?b=c.db", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Store);
    EXPECT_EQ(maskedStoreName(c.Store), c.Shown);

    Options opt;
    opt.Store = c.Store;
    const Manifest m = manifestOf(opt, RunState{}, Summary{});
    EXPECT_EQ(m.Store, c.Shown);

    std::ostringstream out, err;
    const Strings args = {"-base-url", "http://127.0.0.1:1", "-out", dir / "r.jsonl", "-store",
                          c.Store};
    EXPECT_EQ(run(args, fixedPlatform(out, err)), 2);
    EXPECT_TRUE(err.str().starts_with("store " + c.Shown + ": ")) << err.str();

    std::ostringstream toolOut, toolErr;
    const Strings ls = {"ls", c.Store};
    EXPECT_EQ(runStoreTool(ls, StoreToolIO{&toolOut, &toolErr}), 2);
    EXPECT_TRUE(toolErr.str().starts_with("store " + c.Shown + ": ") ||
                toolErr.str().starts_with("store " + c.Shown + " does not exist"))
        << toolErr.str();

    // The report's buy and hold reads the store the runs used.
    const Finished report =
        runProgram({VANTREL_REPORT_EXE, "-store", c.Store, VANTREL_REPORT_DATA "/results-0.jsonl"},
                   dir.path());
    EXPECT_EQ(report.Status, 2);
    EXPECT_TRUE(report.Stderr.starts_with("vantrel-report: store " + c.Shown + ": ") ||
                report.Stderr.starts_with("vantrel-report: store " + c.Shown + " does not exist"))
        << report.Stderr;

    for (const std::string& secret : c.Secrets) {
      EXPECT_EQ(m.Store.find(secret), std::string::npos) << secret;
      EXPECT_EQ(err.str().find(secret), std::string::npos) << secret;
      EXPECT_EQ(toolErr.str().find(secret), std::string::npos) << secret;
      EXPECT_EQ(report.Stderr.find(secret), std::string::npos) << secret;
    }
  }
}

// No file can be opened while it lives: the soft limit on descriptors sits at the lowest free
// one.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &was_);
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit now = was_;
    now.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &was_); }

 private:
  rlimit was_{};
};

// A manifest that cannot be written takes away an earlier run's, which would otherwise vouch
// for rows it never saw; once this run has written its own ("running"), that one stays. A long
// file name still gets its manifest.
TEST(ManifestWriter, AFailedWriteLeavesNoEarlierRunsManifest) {
  TempDir dir;
  const std::string out = dir / std::string(240, 'r');
  const std::string path = manifestPath(out);
  writeFile(out, "");
  writeFile(path, "{\"state\":\"complete\"}\n");
  Manifest m;
  m.Output = out;
  Strings said;
  ManifestWriter first(m, [&](const std::string& why) { said.push_back(why); });
  {
    const DescriptorsExhausted none;
    first.write("running", Summary{});
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(said, Strings{"vantrel: manifest " + path + " not written: open " + path +
                          ": Too many open files"});

  ManifestWriter second(m, nullptr);
  second.write("running", Summary{});
  ASSERT_TRUE(readFile(path).starts_with(
      "{\"run_id\":\"\",\"run_at\":\"\",\"host\":\"\",\"state\":\"running\""));
  {
    const DescriptorsExhausted none;
    second.write("complete", Summary{});
  }
  EXPECT_NE(readFile(path).find("\"state\":\"running\""), std::string::npos);
}

}  // namespace
}  // namespace vantrel
