/*
 * Tests how bare command names are looked up in a PATH string and how runPlugin reports each way a
 * child process can end. findExecutable takes a name and a colon-separated search list. It returns
 * the full path it found, returns a name that contains a slash unchanged, or returns empty.
 * runPlugin takes a PluginCommand made of program, arguments, extra environment entries and a
 * boolean that is left false here. It returns a PluginRun whose outcome, output, exitCode and
 * error the tests read.
 */
#include "platform/auth/plugin_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "unit/kubeconfig/test_env.h"

namespace brindlow::auth {
namespace {

using kubeconfig::testing::TempDir;

TEST(PluginProcess, FindsBareNamesOnThePath) {
  TempDir dir;
  std::string tool = dir.write("bin/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  dir.write("bin/plain", "not executable");
  // The missing directory comes first to show that an entry that cannot be searched is skipped,
  // not treated as an error.
  std::string path = "/nonexistent:" + dir.path() + "/bin";
  EXPECT_EQ(findExecutable("tool", path), tool);
  EXPECT_EQ(findExecutable("plain", path), "");
  EXPECT_EQ(findExecutable("bin", dir.path()), "");  // a directory is not a command
  // A name containing a slash is returned as given, with no search.
  EXPECT_EQ(findExecutable("./relative/x", path), "./relative/x");
}

// A bare name never runs from the working directory: empty and relative
// PATH entries, and an empty PATH, find nothing.
TEST(PluginProcess, OnlyAbsolutePathEntriesAreSearched) {
  TempDir dir;
  for (const char* name : {"tool", "bin/tool"}) ::chmod(dir.write(name, "#!/bin/sh\n").c_str(), 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Moving into the directory means that any search of "." or of a relative entry would find tool,
  // so each empty result proves no such search happened.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const std::string cases[] = {"", ".", "bin", "./bin", ":", "/nonexistent:", ":/nonexistent", "/nonexistent::/x"};
  for (const std::string& path : cases) EXPECT_EQ(findExecutable("tool", path), "") << "PATH=" << path;
  EXPECT_EQ(findExecutable("tool", "/nonexistent:" + dir.path() + "/bin"), dir.path() + "/bin/tool");
  ASSERT_EQ(::chdir(cwd), 0);
}

TEST(PluginProcess, OutcomesOfARun) {
  // The value with a space and a semicolon comes back intact, so the entry reaches the child
  // unchanged; the text written to stderr is absent from output.
  PluginCommand ok{"/bin/sh", {"-c", "printf '%s' \"$EXTRA\"; echo to-stderr >&2"}, {"EXTRA=a b;c"}, false};
  PluginRun run = runPlugin(ok);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::Ok);
  EXPECT_EQ(run.output, "a b;c");

  run = runPlugin({"/bin/sh", {"-c", "exit 3"}, {}, false});
  EXPECT_EQ(run.outcome, PluginRun::Outcome::ExitStatus);
  EXPECT_EQ(run.exitCode, 3);

  // A child killed by a signal still counts as ExitStatus, with exitCode -1.
  run = runPlugin({"/bin/sh", {"-c", "kill -9 $$"}, {}, false});
  EXPECT_EQ(run.outcome, PluginRun::Outcome::ExitStatus);
  EXPECT_EQ(run.exitCode, -1);

  run = runPlugin({"no-such-command-anywhere", {}, {}, false});
  EXPECT_EQ(run.outcome, PluginRun::Outcome::NotFound);

  TempDir dir;
  std::string notExecutable = dir.write("plugin", "#!/bin/sh\n");
  // The file exists but lacks execute permission, which yields Failed rather than NotFound.
  run = runPlugin({notExecutable, {}, {}, false});
  EXPECT_EQ(run.outcome, PluginRun::Outcome::Failed);
  EXPECT_EQ(run.error, "fork/exec " + notExecutable + ": permission denied");
}

TEST(PluginProcess, EndlessOutputIsCutOff) {
  // The command writes forever, so the run is cut off and the output gathered so far is dropped.
  PluginRun run = runPlugin({"/bin/sh", {"-c", "exec yes"}, {}, false});
  EXPECT_EQ(run.outcome, PluginRun::Outcome::TooMuchOutput);
  EXPECT_TRUE(run.output.empty());
}

}  // namespace
}  // namespace brindlow::auth
