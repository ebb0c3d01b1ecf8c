#pragma once
// One run of a credential plugin as a child process: no shell, the
// program's environment with the entry's additions, standard input from the
// terminal or the null device, standard output captured (up to a bound),
// standard error shared with the program.

#include <cstddef>
#include <string>
#include <vector>

namespace brindlow::auth {

// More output than any credential needs; beyond it the plugin is stopped
// rather than letting it fill the proxy's memory.
inline constexpr size_t kMaxPluginOutputBytes = 16u << 20;

struct PluginCommand {
  std::string command;  // a bare name is searched on PATH
  std::vector<std::string> args;
  // "NAME=value" entries laid over the program's environment, in order.
  std::vector<std::string> extraEnv;
  bool interactive = false;  // standard input: ours, else /dev/null
};

struct PluginRun {
  enum class Outcome {
    Ok,          // exited with status 0; output holds standard output
    NotFound,    // a bare name not found on PATH
    ExitStatus,  // ran and failed: exitCode is its status, -1 after a signal
    Failed,      // could not start or wait: error holds the system's text
    TooMuchOutput,  // wrote more than kMaxPluginOutputBytes; the child was killed
  };
  Outcome outcome = Outcome::Failed;
  int exitCode = 0;
  std::string output;
  std::string error;
};

// Runs the plugin to its end, without a time limit. Nothing cancels a run:
// an interactive login or a slow plugin finishes even when the client that
// asked for it has gone, so its credentials serve the requests after it.
PluginRun runPlugin(const PluginCommand& command);

// The file that executing name would run: name itself when it holds a "/",
// else the first executable regular file of that name in PATH's absolute
// directories. Empty and relative entries are passed over, so a bare name
// never runs from the working directory. "" when there is none.
std::string findExecutable(const std::string& name, const std::string& path);

}  // namespace brindlow::auth
