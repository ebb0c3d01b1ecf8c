/*
 * Lexical path handling for the file names a kubeconfig holds: cleanFilePath normalises a path
 * purely as text, without touching the file system, and directoryOf and absolutePath both finish
 * through it. resolveRelativePaths anchors each relative path in a loaded config at the absolute
 * directory of the config file. Those are the certificate, key and token-file paths, plus any exec
 * command that contains a slash.
 */
#include "platform/kubeconfig/paths.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace brindlow::kubeconfig {

std::string cleanFilePath(std::string_view path) {
  // A leading "/" is kept apart because splitting on "/" drops it, and it also decides whether
  // ".." may remain in the result.
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." cancels the previous real segment, so "a/b/../c" becomes "a/c". At the root it is
      // dropped, so "/../a" becomes "/a". For "../../a" both are kept, because nothing precedes
      // them.
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(seg);  // a relative path may climb above its start
      }
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  // When every segment cancels, as in "a/..", a relative result becomes "." while a rooted one is
  // already "/".
  if (out.empty()) out = ".";
  return out;
}

std::string directoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The trailing slash is kept so that "/f" yields "/" rather than an empty string, which would
  // clean to ".".
  return cleanFilePath(path.substr(0, slash + 1));
}

std::string absolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanFilePath(path);
  std::vector<char> buf(PATH_MAX);
  // getcwd fails with ERANGE when the buffer is too small. The buffer doubles until the path fits,
  // and any other errno becomes an Error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) throw Error("getwd: " + errnoText(errno), errno);
    buf.resize(buf.size() * 2);
  }
  return cleanFilePath(std::string(buf.data()) + "/" + std::string(path));
}

void resolveRelativePaths(Kubeconfig& config, const std::string& configPath) {
  std::string base;
  try {
    // A config path with no slash gives ".", which absolutePath then joins to the working
    // directory.
    base = absolutePath(directoryOf(configPath));
  } catch (const Error& err) {
    throw Error("could not determine the absolute path of config file " + configPath + ": " + err.what(),
                err.sysErrno());
  }
  auto resolve = [&](std::string& p) {
    // Empty and already absolute fields stay unchanged. For example, base "/home/u/.kube" and
    // "certs/ca.crt" become "/home/u/.kube/certs/ca.crt".
    if (!p.empty() && p[0] != '/') p = cleanFilePath(base + "/" + p);
  };
  for (auto& c : config.clusters) resolve(c.entry.certificateAuthority);
  for (auto& u : config.users) {
    resolve(u.entry.clientCertificate);
    resolve(u.entry.clientKey);
    resolve(u.entry.tokenFile);
    // A bare command name is looked up on PATH when the plugin runs.
    if (u.entry.exec && u.entry.exec->command.find('/') != std::string::npos) resolve(u.entry.exec->command);
  }
}

}  // namespace brindlow::kubeconfig
