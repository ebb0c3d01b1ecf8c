#pragma once
// Private to kubeconfig/: lexical path handling for the file names that a
// kubeconfig holds.

#include <string>
#include <string_view>

namespace brindlow::kubeconfig {

// The shortest lexically equal path: "." segments dropped, ".." resolved
// against the segment before it (and dropped at the root), runs of "/"
// collapsed, no trailing "/"; "." for an empty result of a relative path.
std::string cleanFilePath(std::string_view path);

// The directory part of path, cleaned ("." when it has no "/").
std::string directoryOf(std::string_view path);

// path made absolute against the working directory, cleaned. Throws
// brindlow::Error (the system's text of getcwd) when that directory is gone.
std::string absolutePath(std::string_view path);

}  // namespace brindlow::kubeconfig
