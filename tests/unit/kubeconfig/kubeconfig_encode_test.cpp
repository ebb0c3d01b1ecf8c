#include <gtest/gtest.h>

#include "platform/kubeconfig/kubeconfig.h"

namespace brindlow::kubeconfig {
namespace {

// Texts that YAML would read as something else unless quoted.
const std::vector<std::string> kTrickyTexts = {
    "", "true", "no", "y", "null", "~", "123", "-1.5e3", "0x1F", ".inf", "a: b", "#x", " lead", "trail ",
    "multi\nline", "tab\there", "caf\xc3\xa9 \xe2\x98\x83", "- item", "[x]", "{y}", "'q'", "\"dq\"", "@at", "`b`",
    "%p", "!tag", "&anchor", "*alias", "|", ">", "? k", "<<"};

Kubeconfig richConfig() {
  Kubeconfig c;
  c.currentContext = "ctx";
  c.preferences.colors = true;
  c.preferences.extensions = {{"p", R"({"a":[1,2.5,true,null,"s"]})"}};
  c.extensions = {{"top", R"("text")"}, {"n", "null"}};
  Named<ClusterEntry> cluster;
  cluster.name = "k";
  cluster.entry.server = "https://k.test:6443/base";
  cluster.entry.certificateAuthority = "/etc/ca.crt";
  cluster.entry.certificateAuthorityData = std::string("\x00\xff\x10 binary", 10);
  cluster.entry.insecureSkipTlsVerify = true;
  cluster.entry.tlsServerName = "name";
  cluster.entry.proxyUrl = "socks5://p:1080";
  cluster.entry.disableCompression = true;
  // "<<" as a key is a merge key unless quoted
  cluster.entry.extensions = {{"client.authentication.k8s.io/exec", R"({"<<":{"k":"v"},"audience":"true","n":1})"}};
  c.clusters.push_back(cluster);
  Named<UserEntry> user;
  user.name = "u";
  UserEntry& u = user.entry;
  u.token = "tok";
  u.tokenFile = "/tok";
  u.clientCertificate = "/c.crt";
  u.clientCertificateData = "cert";
  u.clientKey = "/c.key";
  u.clientKeyData = "key";
  u.username = "bob";
  u.password = "123";
  u.impersonate = "alice";
  u.impersonateUid = "7";
  u.impersonateGroups = kTrickyTexts;
  u.impersonateUserExtra = {{"scope", {"a", "true"}}, {"null", {}}, {"<<", {"m"}}};
  u.authProvider = AuthProviderEntry{"oidc", {{"id-token", "x.y.z"}, {"refresh-token", "no"}, {"<<", "m"}}};
  u.exec = ExecEntry{"plugin", {"--flag", "null"}, {{"N", "1"}}, "client.authentication.k8s.io/v1", "hint: run it",
                     true, "Never"};
  u.extensions = {{"ue", "{}"}};
  c.users.push_back(user);
  for (size_t i = 0; i < kTrickyTexts.size(); ++i) {
    Named<ContextEntry> ctx;
    ctx.name = kTrickyTexts[i];
    ctx.entry.cluster = kTrickyTexts[i];
    ctx.entry.user = "u";
    ctx.entry.namespace_ = kTrickyTexts[kTrickyTexts.size() - 1 - i];
    c.contexts.push_back(ctx);
  }
  for (auto& e : c.clusters) e.entry.origin = "f";
  for (auto& e : c.users) e.entry.origin = "f";
  for (auto& e : c.contexts) e.entry.origin = "f";
  return c;
}

TEST(EncodeKubeconfig, RoundTrip) {
  Kubeconfig c = richConfig();
  std::string yaml = encodeKubeconfig(c);
  EXPECT_EQ(yaml.rfind("apiVersion: v1\nkind: Config\n", 0), 0u) << yaml;
  EXPECT_EQ(decodeKubeconfig(yaml, "f"), c) << yaml;
}

TEST(EncodeKubeconfig, EmptyConfig) {
  Kubeconfig empty;
  EXPECT_EQ(decodeKubeconfig(encodeKubeconfig(empty), "f"), empty);
}

}  // namespace
}  // namespace brindlow::kubeconfig
