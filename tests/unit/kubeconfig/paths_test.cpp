#include "platform/kubeconfig/paths.h"

#include <gtest/gtest.h>

namespace brindlow::kubeconfig {
namespace {

TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},           {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"}, {"/../a", "/a"}, {"/a/b/../../..", "/"}, {"a/../..", ".."},
      {"../../x", "../../x"}, {"./a/", "a"},   {"a/b/../../c", "c"}, {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFilePath(c.in), c.want) << c.in;
}

TEST(Paths, Directory) {
  EXPECT_EQ(directoryOf("config"), ".");
  EXPECT_EQ(directoryOf("/config"), "/");
  EXPECT_EQ(directoryOf("/home/me/.kube/config"), "/home/me/.kube");
  EXPECT_EQ(directoryOf("a//b/./config"), "a/b");
}

}  // namespace
}  // namespace brindlow::kubeconfig
