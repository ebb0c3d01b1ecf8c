#include "platform/auth/plugin_process.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "unit/kubeconfig/test_env.h"

namespace brindlow::auth {
namespace {

using kubeconfig::testing::readFile;
using kubeconfig::testing::TempDir;

bool alive(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.empty() && stat.find(") Z") == std::string::npos;
}

TEST(PluginProcess, FindsBareNamesOnThePath) {
  TempDir dir;
  std::string tool = dir.write("bin/tool", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  dir.write("bin/plain", "not executable");
  std::string path = "/nonexistent:" + dir.path() + "/bin";
  EXPECT_EQ(findExecutable("tool", path), tool);
  EXPECT_EQ(findExecutable("plain", path), "");
  EXPECT_EQ(findExecutable("bin", dir.path()), "");  // a directory is not a command
  EXPECT_EQ(findExecutable("./relative/x", path), "./relative/x");
}

TEST(PluginProcess, OutcomesOfARun) {
  PluginCommand ok{"/bin/sh", {"-c", "printf '%s' \"$EXTRA\"; echo to-stderr >&2"}, {"EXTRA=a b;c"}, false};
  PluginRun run = runPlugin(ok, nullptr);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::Ok);
  EXPECT_EQ(run.output, "a b;c");

  run = runPlugin({"/bin/sh", {"-c", "exit 3"}, {}, false}, nullptr);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::ExitStatus);
  EXPECT_EQ(run.exitCode, 3);

  run = runPlugin({"/bin/sh", {"-c", "kill -9 $$"}, {}, false}, nullptr);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::ExitStatus);
  EXPECT_EQ(run.exitCode, -1);

  run = runPlugin({"no-such-command-anywhere", {}, {}, false}, nullptr);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::NotFound);

  TempDir dir;
  std::string notExecutable = dir.write("plugin", "#!/bin/sh\n");
  run = runPlugin({notExecutable, {}, {}, false}, nullptr);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::Failed);
  EXPECT_EQ(run.error, "fork/exec " + notExecutable + ": permission denied");
}

TEST(PluginProcess, ACanceledRunStopsTheChild) {
  TempDir dir;
  std::string pidFile = dir.path() + "/pid";
  Cancellation cancel;
  std::thread canceller([&] {
    for (int i = 0; i < 500 && readFile(pidFile).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  PluginRun run = runPlugin({"/bin/sh", {"-c", "echo $$ > " + pidFile + "; exec sleep 600"}, {}, false}, &cancel);
  canceller.join();
  EXPECT_EQ(run.outcome, PluginRun::Outcome::Canceled);
  pid_t pid = std::stoi(readFile(pidFile));
  EXPECT_FALSE(alive(pid));  // killed and reaped before the run returned
}

TEST(PluginProcess, EndlessOutputIsCutOff) {
  PluginRun run = runPlugin({"/bin/sh", {"-c", "exec yes"}, {}, false}, nullptr);
  EXPECT_EQ(run.outcome, PluginRun::Outcome::TooMuchOutput);
  EXPECT_TRUE(run.output.empty());
}

}  // namespace
}  // namespace brindlow::auth
