#include "platform/kubeconfig/token_persister.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/error.h"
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
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "new"}, {"refresh-token", "r2"}}).ok());

  Kubeconfig after = loadKubeconfigFile(path, false);
  ASSERT_TRUE(after.findUser("u")->authProvider);
  EXPECT_EQ(after.findUser("u")->authProvider->name, "oidc");
  EXPECT_EQ(after.findUser("u")->authProvider->config,
            (std::map<std::string, std::string>{{"id-token", "new"}, {"refresh-token", "r2"}}));
  // The rest of the file survives as written.
  EXPECT_EQ(after.currentContext, "c");
  EXPECT_EQ(after.findUser("plain")->token, "t");
  auto written = readKubeconfigFile(path, false, RelativePaths::Keep);
  ASSERT_TRUE(written.ok()) << written.error().what();
  EXPECT_EQ(written->findCluster("k")->certificateAuthority, "ca.crt");
  EXPECT_EQ(readFile(path).rfind("apiVersion: v1\nkind: Config\n", 0), 0u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Regression: the write-back made every relative path in the file absolute,
// so a kubeconfig kept beside its certificates broke once moved.
TEST(FileTokenPersister, OnlyTheChangedEntryCarriesResolvedPaths) {
  TempDir dir;
  std::string path = dir.write("conf/config", R"(current-context: c
contexts:
- {name: c, context: {cluster: k, user: u}}
clusters:
- {name: k, cluster: {server: https://k.test, certificate-authority: ca.crt}}
- {name: other, cluster: {server: https://o.test, certificate-authority: ../certs/other-ca.crt}}
users:
- name: u
  user:
    client-certificate: u.crt
    client-key: ./keys/u.key
    auth-provider: {name: oidc, config: {id-token: old}}
- name: plain
  user:
    client-certificate: certs/p.crt
    client-key: certs//p.key
    tokenFile: ./token
    exec: {command: bin/plugin, apiVersion: client.authentication.k8s.io/v1, interactiveMode: Never}
)");
  const std::string base = dir.path() + "/conf";
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "new"}}).ok());

  auto after = readKubeconfigFile(path, false, RelativePaths::Keep);
  ASSERT_TRUE(after.ok()) << after.error().what();
  const UserEntry& u = *after->findUser("u");
  const UserEntry& plain = *after->findUser("plain");
  EXPECT_EQ(u.authProvider->config.at("id-token"), "new");
  struct {
    const std::string& got;
    std::string want;
  } cases[] = {
      {u.clientCertificate, base + "/u.crt"},  // the changed entry, as loading made it
      {u.clientKey, base + "/keys/u.key"},
      {after->findCluster("k")->certificateAuthority, "ca.crt"},
      {after->findCluster("other")->certificateAuthority, "../certs/other-ca.crt"},
      {plain.clientCertificate, "certs/p.crt"},
      {plain.clientKey, "certs//p.key"},
      {plain.tokenFile, "./token"},
      {plain.exec->command, "bin/plugin"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FileTokenPersister, WritesNothingWithoutAProviderEntryOrAChange) {
  TempDir dir;
  std::string path = dir.write("config", kDoc);
  ASSERT_TRUE(FileTokenPersister(path, "gone").persist({{"id-token", "new"}}).ok());
  ASSERT_TRUE(FileTokenPersister(path, "plain").persist({{"id-token", "new"}}).ok());
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "old"}, {"refresh-token", "r"}}).ok());
  EXPECT_EQ(readFile(path), kDoc);
}

TEST(FileTokenPersister, CreatesAMissingFileOnlyWhenItHasTheUser) {
  TempDir dir;
  std::string path = dir.path() + "/new/dir/config";
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "x"}}).ok());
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
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "x"}}).ok());
  EXPECT_EQ(loadKubeconfigFile(path, false).findUser("u")->authProvider->config.at("id-token"), "x");
}

TEST(FileTokenPersister, AnExistingLockFileFailsAndStaysWhileOursIsAlwaysRemoved) {
  TempDir dir;
  std::string path = dir.write("config", kDoc);
  dir.write("config.lock", "");
  auto locked = FileTokenPersister(path, "u").persist({{"id-token", "new"}});
  ASSERT_FALSE(locked.ok()) << "no error";
  EXPECT_EQ(std::string(locked.error().what()), "open " + path + ".lock: file exists");
  EXPECT_EQ(readFile(path), kDoc);
  EXPECT_TRUE(std::filesystem::exists(path + ".lock"));

  std::filesystem::remove(path + ".lock");
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "new"}}).ok());
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  ASSERT_TRUE(FileTokenPersister(path, "u").persist({{"id-token", "new"}}).ok());  // unchanged: nothing to write
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "config");
}

// Regression: the file used to be truncated and rewritten in place, so a
// write that failed half-way (full disk, size limit) lost the kubeconfig.
TEST(FileTokenPersister, AWriteFailingHalfWayLeavesTheOldFileWhole) {
  TempDir dir;
  std::string path = dir.write("config", kDoc);
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writes beyond 64 bytes fail with EFBIG instead of raising SIGXFSZ.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto stored = FileTokenPersister(path, "u").persist({{"id-token", std::string(4096, 'n')}});
  std::string error = stored.ok() ? "" : stored.error().what();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_NE(error.find("file too large"), std::string::npos) << error;
  EXPECT_EQ(readFile(path), kDoc);
  // Neither the temporary file nor the lock is left behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config"});
}

TEST(FileTokenPersister, ASymbolicLinkStaysALink) {
  TempDir dir;
  std::string real = dir.write("real/config", kDoc);
  ::chmod(real.c_str(), 0644);
  std::string link = dir.path() + "/config";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(FileTokenPersister(link, "u").persist({{"id-token", "new"}}).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(loadKubeconfigFile(real, false).findUser("u")->authProvider->config.at("id-token"), "new");
  struct stat st;
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace brindlow::kubeconfig
