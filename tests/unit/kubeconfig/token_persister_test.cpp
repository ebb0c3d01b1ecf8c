#include "platform/kubeconfig/token_persister.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/kubeconfig/kubeconfig.h"
#include "platform/kubeconfig/kubeconfig_file.h"
#include "unit/kubeconfig/test_env.h"

namespace brindlow::kubeconfig {
namespace {

using testing::readFile;
using testing::TempDir;

const char* kDoc = R"(# hand-written
current-context: c
contexts:
- {name: c, context: {cluster: k, user: u}}
clusters:
- {name: k, cluster: {server: https://k.test, certificate-authority: ca.crt}}
users:
- name: u
  user:
    auth-provider: {name: oidc, config: {id-token: old, refresh-token: r}}
- name: plain
  user: {token: t}
)";

TEST(FileTokenPersister, WritesTheNewSettingsIntoTheUserEntry) {
  TempDir dir;
  std::string path = dir.write("config", kDoc);
  ::chmod(path.c_str(), 0640);
  FileTokenPersister(path, "u").persist({{"id-token", "new"}, {"refresh-token", "r2"}});

  Kubeconfig after = loadKubeconfigFile(path, false);
  ASSERT_TRUE(after.findUser("u")->authProvider);
  EXPECT_EQ(after.findUser("u")->authProvider->name, "oidc");
  EXPECT_EQ(after.findUser("u")->authProvider->config,
            (std::map<std::string, std::string>{{"id-token", "new"}, {"refresh-token", "r2"}}));
  // The rest of the file survives; paths are the absolute ones loading made.
  EXPECT_EQ(after.currentContext, "c");
  EXPECT_EQ(after.findUser("plain")->token, "t");
  EXPECT_EQ(after.findCluster("k")->certificateAuthority, dir.path() + "/ca.crt");
  EXPECT_EQ(readFile(path).rfind("apiVersion: v1\nkind: Config\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(FileTokenPersister, WritesNothingWithoutAProviderEntryOrAChange) {
  TempDir dir;
  std::string path = dir.write("config", kDoc);
  FileTokenPersister(path, "gone").persist({{"id-token", "new"}});
  FileTokenPersister(path, "plain").persist({{"id-token", "new"}});
  FileTokenPersister(path, "u").persist({{"id-token", "old"}, {"refresh-token", "r"}});
  EXPECT_EQ(readFile(path), kDoc);
}

TEST(FileTokenPersister, CreatesAMissingFileOnlyWhenItHasTheUser) {
  TempDir dir;
  std::string path = dir.path() + "/new/dir/config";
  FileTokenPersister(path, "u").persist({{"id-token", "x"}});
  EXPECT_FALSE(std::filesystem::exists(path));

  Kubeconfig c;
  Named<UserEntry> u;
  u.name = "u";
  u.entry.authProvider = AuthProviderEntry{"oidc", {}};
  c.users.push_back(u);
  writeKubeconfigFile(path, c);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  FileTokenPersister(path, "u").persist({{"id-token", "x"}});
  EXPECT_EQ(loadKubeconfigFile(path, false).findUser("u")->authProvider->config.at("id-token"), "x");
}

}  // namespace
}  // namespace brindlow::kubeconfig
