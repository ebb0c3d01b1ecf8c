#include "platform/auth/plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "platform/base/error.h"

extern char** environ;

namespace brindlow::auth {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's environment, then the extra entries; a later entry of a
// name replaces an earlier one in its place.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  std::map<std::string, size_t> at;
  auto put = [&](const std::string& entry) {
    std::string name = entry.substr(0, entry.find('='));
    auto it = at.find(name);
    if (it != at.end()) {
      env[it->second] = entry;
    } else {
      at.emplace(name, env.size());
      env.push_back(entry);
    }
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& entry : extra) put(entry);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

bool closeOnExecPipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Kills and reaps the child; its exit no longer matters.
void stopChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string findExecutable(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A directory relative to wherever the proxy was started could hold
    // anything: only absolute entries count.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

PluginRun runPlugin(const PluginCommand& command) {
  PluginRun run;
  const char* pathEnv = std::getenv("PATH");
  std::string file = findExecutable(command.command, pathEnv ? pathEnv : "");
  if (file.empty()) {
    run.outcome = PluginRun::Outcome::NotFound;
    return run;
  }

  int out[2];
  if (!closeOnExecPipe(out)) {
    run.error = "pipe: " + errnoText(errno);
    return run;
  }

  std::vector<std::string> argv{command.command};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::vector<std::string> envp = childEnvironment(command.extraEnv);
  std::vector<char*> argvPtrs = pointers(argv);
  std::vector<char*> envPtrs = pointers(envp);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!command.interactive) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets standard input, output and error only: no listener,
  // client socket or upstream connection of the proxy, whether or not its
  // descriptor was opened close-on-exec.
  short flags = POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  posix_spawn_file_actions_addinherit_np(&actions, 0);
  posix_spawn_file_actions_addinherit_np(&actions, 1);
  posix_spawn_file_actions_addinherit_np(&actions, 2);
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // Signals blocked in the proxy's threads (SIGINT, SIGTERM) are the
  // proxy's business; the plugin starts with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file.c_str(), &actions, &attr, argvPtrs.data(), envPtrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    run.error = "fork/exec " + file + ": " + errnoText(rc);
    return run;
  }

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      run.error = "read |0: " + errnoText(errno);
      ::close(out[0]);
      stopChild(pid);
      return run;
    }
    if (n == 0) break;
    if (run.output.size() + static_cast<size_t>(n) > kMaxPluginOutputBytes) {
      ::close(out[0]);
      stopChild(pid);
      run.output.clear();
      run.outcome = PluginRun::Outcome::TooMuchOutput;
      return run;
    }
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);

  // A child that lingers after closing its output is still waited for.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = "wait: " + errnoText(errno);
      return run;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.outcome = PluginRun::Outcome::Ok;
  } else {
    run.outcome = PluginRun::Outcome::ExitStatus;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output.clear();
  }
  return run;
}

}  // namespace brindlow::auth
