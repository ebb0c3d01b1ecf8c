#include "platform/kubeconfig/loader.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "platform/base/quote.h"
#include "platform/kubeconfig/token_persister.h"
#include "unit/kubeconfig/test_env.h"

namespace brindlow::kubeconfig {
namespace {

using testing::expandDir;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;

// One line per set item of the configuration, so expectations read as text.
std::string summary(const ClientConfig& c) {
  std::string out = "host=" + c.host;
  auto add = [&](const char* name, const std::string& v) {
    if (!v.empty()) out += std::string(" ") + name + "=" + escapeQuoted(v);
  };
  auto flag = [&](const char* name, bool v) {
    if (v) out += std::string(" ") + name;
  };
  add("proxy", c.proxyUrl);
  flag("nocompress", c.disableCompression);
  add("as", c.impersonate.userName);
  add("as-uid", c.impersonate.uid);
  std::string groups;
  for (const auto& g : c.impersonate.groups) groups += (groups.empty() ? "" : ",") + g;
  add("as-groups", groups);
  for (const auto& [k, values] : c.impersonate.extra) {
    std::string v;
    for (const auto& x : values) v += (v.empty() ? "" : ",") + x;
    add(("as-extra." + k).c_str(), v);
  }
  add("token", c.bearerToken);
  add("tokenFile", c.bearerTokenFile);
  add("certFile", c.certFile);
  add("certData", c.certData);
  add("keyFile", c.keyFile);
  add("keyData", c.keyData);
  add("user", c.username);
  add("password", c.password);
  add("caFile", c.caFile);
  add("caData", c.caData);
  flag("insecure", c.insecure);
  add("serverName", c.serverName);
  if (c.authProvider) out += " authProvider=" + c.authProvider->name;
  if (c.exec) out += " exec=" + c.exec->command;
  return out;
}

// A kubeconfig whose current context "c" selects cluster "k" and user "u",
// both given as the inside of a flow mapping.
std::string selecting(const std::string& user, const std::string& cluster) {
  return "current-context: c\n"
         "contexts:\n"
         "- name: c\n"
         "  context: {cluster: k, user: u}\n"
         "clusters:\n"
         "- name: k\n"
         "  cluster: {" + cluster + "}\n"
         "users:\n"
         "- name: u\n"
         "  user: {" + user + "}\n";
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.mkdir("home");
    sa_ = dir_.mkdir("serviceaccount");
    env_.set("HOME", home_);
    for (const char* name : {"KUBERNETES_MASTER", "KUBERNETES_SERVICE_HOST", "KUBERNETES_SERVICE_PORT"})
      env_.unset(name);
    // Files that the documents name by relative paths.
    dir_.write("c.crt", "cert");
    dir_.write("c.key", "key");
    dir_.write("ca.crt", "ca");
    dir_.write("tok", "file-token\n");
  }

  ClientConfig load(const std::string& path, const std::string& context = "") {
    ClientOptions options;
    options.kubeconfigPath = path;
    options.contextName = context;
    return Loader(sa_).load(options);
  }

  // The error text of a load that must fail.
  std::string loadError(const std::string& path, const std::string& context = "") {
    try {
      ClientConfig c = load(path, context);
      return "no error: " + summary(c);
    } catch (const Error& err) {
      return err.what();
    }
  }

  std::string loadDocument(const std::string& doc, const std::string& context = "") {
    std::string path = dir_.write("config", doc);
    try {
      return summary(load(path, context));
    } catch (const Error& err) {
      return std::string("error: ") + err.what();
    }
  }

  std::string in(const std::string& text) { return expandDir(text, dir_.path()); }

  TempDir dir_;
  ScopedEnv env_;
  std::string home_;
  std::string sa_;
};

TEST_F(LoaderTest, ValidationChecks) {
  struct Case {
    const char* user;
    const char* cluster;
    const char* want;  // "" for a document that passes
  } cases[] = {
      {"token: t", "server: https://k.test", ""},
      // client certificate
      {"client-certificate: c.crt, client-certificate-data: Y2VydA==, client-key: c.key", "server: https://k.test",
       "client-cert-data and client-cert are both specified for u. client-cert-data will override."},
      {"client-certificate-data: Y2VydA==, client-key: c.key, client-key-data: a2V5", "server: https://k.test",
       "client-key-data and client-key are both specified for u; client-key-data will override"},
      {"client-certificate: c.crt", "server: https://k.test",
       "client-key-data or client-key must be specified for u to use the clientCert authentication method."},
      {"client-certificate: gone.crt, client-key: c.key", "server: https://k.test",
       "unable to read client-cert $DIR/gone.crt for u due to open $DIR/gone.crt: no such file or directory"},
      {"client-certificate-data: Y2VydA==, client-key: gone.key", "server: https://k.test",
       "unable to read client-key $DIR/gone.key for u due to open $DIR/gone.key: no such file or directory"},
      // a key file without a certificate is not looked at
      {"client-key: gone.key", "server: https://k.test", ""},
      // credential plugin
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1, interactiveMode: Never}, "
       "auth-provider: {name: oidc}",
       "server: https://k.test", "authProvider cannot be provided in combination with an exec plugin for u"},
      {"exec: {apiVersion: client.authentication.k8s.io/v1, interactiveMode: Never}", "server: https://k.test",
       "command must be specified for u to use exec authentication plugin"},
      {"exec: {command: p, interactiveMode: Never}", "server: https://k.test",
       "apiVersion must be specified for u to use exec authentication plugin"},
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1, interactiveMode: Never, "
       "env: [{value: a}, {name: ok, value: b}, {value: c}]}",
       "server: https://k.test", "env variable name must be specified for u to use exec authentication plugin"},
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1}", "server: https://k.test",
       "interactiveMode must be specified for u to use exec authentication plugin"},
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1beta1}", "server: https://k.test", ""},
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1alpha1}", "server: https://k.test", ""},
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1, interactiveMode: never}",
       "server: https://k.test", "invalid interactiveMode for u: \"never\""},
      {"exec: {command: p, apiVersion: client.authentication.k8s.io/v1, interactiveMode: Always}",
       "server: https://k.test", ""},
      // authentication methods and impersonation
      {"token: t, password: p", "server: https://k.test",
       "more than one authentication method found for u; found [token basicAuth], only one is allowed"},
      {"token: t, username: x", "server: https://k.test",
       "more than one authentication method found for u; found [token basicAuth], only one is allowed"},
      {"tokenFile: tok, username: x", "server: https://k.test", ""},
      {"as-groups: [g]", "server: https://k.test",
       "requesting uid, groups or user-extra for u without impersonating a user"},
      {"as-uid: '1'", "server: https://k.test",
       "requesting uid, groups or user-extra for u without impersonating a user"},
      {"as-user-extra: {k: [v]}", "server: https://k.test",
       "requesting uid, groups or user-extra for u without impersonating a user"},
      {"as: a, as-uid: '1', as-groups: [g], as-user-extra: {k: [v]}", "server: https://k.test", ""},
      // cluster
      {"", "server: https://k.test, proxy-url: '10.0.0.1:3128'",
       "invalid 'proxy-url' \"10.0.0.1:3128\" for cluster \"k\": could not parse: 10.0.0.1:3128"},
      {"", "server: https://k.test, proxy-url: 'http://p.test:80%zz'",
       "invalid 'proxy-url' \"http://p.test:80%zz\" for cluster \"k\": could not parse: http://p.test:80%zz"},
      {"", "server: https://k.test, proxy-url: FTP://p.test",
       "invalid 'proxy-url' \"FTP://p.test\" for cluster \"k\": unsupported scheme \"ftp\", must be http, https, "
       "or socks5"},
      {"", "server: https://k.test, proxy-url: p.test",
       "invalid 'proxy-url' \"p.test\" for cluster \"k\": unsupported scheme \"\", must be http, https, or socks5"},
      {"", "server: https://k.test, proxy-url: 'socks4://user:secret@p.test:1080'",
       "invalid 'proxy-url' \"socks4://user:xxxxx@p.test:1080\" for cluster \"k\": unsupported scheme \"socks4\", "
       "must be http, https, or socks5"},
      {"", "server: https://k.test, proxy-url: 'u:secret@10.0.0.1:3128'",
       "invalid 'proxy-url' \"u:xxxxx@10.0.0.1:3128\" for cluster \"k\": unsupported scheme \"u\", must be http, "
       "https, or socks5"},
      {"", "server: https://k.test, proxy-url: 'SOCKS5://p.test:1080'", ""},
      {"", "server: https://k.test, proxy-url: 'HTTPS://p.test'", ""},
      {"", "server: https://k.test, certificate-authority: ca.crt, certificate-authority-data: Y2E=",
       "certificate-authority-data and certificate-authority are both specified for k. certificate-authority-data "
       "will override."},
      {"", "server: https://k.test, certificate-authority: gone.crt",
       "unable to read certificate-authority $DIR/gone.crt for k due to open $DIR/gone.crt: no such file or "
       "directory"},
      // the checks run whatever the scheme
      {"token: t", "server: http://k.test, certificate-authority: gone.crt",
       "unable to read certificate-authority $DIR/gone.crt for k due to open $DIR/gone.crt: no such file or "
       "directory"},
      {"token: t, password: p", "server: 'k.test:6443'",
       "more than one authentication method found for u; found [token basicAuth], only one is allowed"},
      // several failures: in check order, bracketed
      {"token: t, password: p, as-groups: [g]",
       "server: https://k.test, certificate-authority: ca.crt, certificate-authority-data: Y2E=",
       "[more than one authentication method found for u; found [token basicAuth], only one is allowed, "
       "requesting uid, groups or user-extra for u without impersonating a user, certificate-authority-data and "
       "certificate-authority are both specified for k. certificate-authority-data will override.]"},
      {"exec: {command: p}", "server: https://k.test",
       "[apiVersion must be specified for u to use exec authentication plugin, interactiveMode must be specified "
       "for u to use exec authentication plugin]"},
  };
  for (const auto& c : cases) {
    std::string got = loadDocument(selecting(c.user, c.cluster));
    if (*c.want == '\0') {
      EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.user << " / " << c.cluster << ": " << got;
    } else {
      EXPECT_EQ(got, in(std::string("error: invalid configuration: ") + c.want)) << c.user << " / " << c.cluster;
    }
  }
}

// The checks only open the named files: a FIFO (no writer) must not block.
TEST_F(LoaderTest, ValidationOpensFilesWithoutReading) {
  ASSERT_EQ(::mkfifo((dir_.path() + "/fifo.crt").c_str(), 0600), 0);
  EXPECT_EQ(loadDocument(selecting("client-certificate: fifo.crt, client-key: fifo.crt",
                                   "server: http://k.test, certificate-authority: fifo.crt")),
            "host=http://k.test");
}

TEST_F(LoaderTest, CurrentContextThatNamesNoEntry) {
  EXPECT_EQ(loadDocument("current-context: nope\ncontexts:\n- name: c\n  context: {cluster: k}\n"),
            "error: invalid configuration: context was not found for specified context: nope");
}

TEST_F(LoaderTest, Results) {
  struct Case {
    std::string doc;
    std::string context;
    std::string want;
  } cases[] = {
      // The HTTPS test decides whether credentials and TLS settings go in.
      {selecting("token: t", "server: 'https://k.test:6443', insecure-skip-tls-verify: true, tls-server-name: n"), "",
       "host=https://k.test:6443 token=t insecure serverName=n"},
      {selecting("token: t", "server: 'HTTPS://k.test:6443', insecure-skip-tls-verify: true"), "",
       "host=HTTPS://k.test:6443 token=t insecure"},
      {selecting("token: t", "server: 'http://k.test', insecure-skip-tls-verify: true, certificate-authority: ca.crt"),
       "", "host=http://k.test"},
      {selecting("token: t", "server: 'k.test:6443', insecure-skip-tls-verify: true"), "", "host=k.test:6443"},
      {selecting("token: t", "server: '10.1.2.3:6443'"), "", "host=10.1.2.3:6443"},
      {selecting("token: t", "server: 'https:///no-host'"), "", "host=https:///no-host"},
      {selecting("token: t", "server: '%%garbage'"), "", "host=%%garbage"},
      // an absolute URL with a path loses its query
      {selecting("token: t", "server: 'https://k.test:6443/base/path?q=1&r=2'"), "",
       "host=https://k.test:6443/base/path token=t"},
      {selecting("", "server: 'HTTPS://k.test/a%2Fb?x'"), "", "host=https://k.test/a%2Fb"},
      {selecting("", "server: 'https://u@k.test:1/a b?x#f'"), "", "host=https://u@k.test:1/a%20b#f"},
      {selecting("", "server: 'https://k.test/?q=1'"), "", "host=https://k.test/?q=1"},
      {selecting("", "server: 'https://k.test?q=1'"), "", "host=https://k.test?q=1"},
      // impersonation goes to any server; credentials only to HTTPS
      {selecting("as: alice, as-uid: '7', as-groups: [g1, g2], as-user-extra: {scope: [a, b]}, token: t",
                 "server: http://k.test, proxy-url: 'socks5://p.test:1080', disable-compression: true"),
       "", "host=http://k.test proxy=socks5://p.test:1080 nocompress as=alice as-uid=7 as-groups=g1,g2 as-extra.scope=a,b"},
      {selecting("client-certificate: c.crt, client-key: c.key", "server: https://k.test, certificate-authority: ca.crt"),
       "", "host=https://k.test certFile=$DIR/c.crt keyFile=$DIR/c.key caFile=$DIR/ca.crt"},
      {selecting("client-certificate-data: Y2VydA==, client-key-data: a2V5",
                 "server: https://k.test, certificate-authority-data: Y2E="),
       "", "host=https://k.test certData=cert keyData=key caData=ca"},
      {selecting("username: x, password: y", "server: https://k.test"), "", "host=https://k.test user=x password=y"},
      {selecting("password: y", "server: https://k.test"), "", "host=https://k.test password=y"},
      // a token file is read now, whole, for HTTPS only
      {selecting("tokenFile: tok", "server: https://k.test"), "",
       "host=https://k.test token=file-token\\n tokenFile=$DIR/tok"},
      {selecting("tokenFile: gone", "server: http://k.test"), "", "host=http://k.test"},
      {selecting("token: t, tokenFile: gone", "server: https://k.test"), "", "host=https://k.test token=t tokenFile=$DIR/gone"},
      {selecting("tokenFile: gone", "server: https://k.test"), "",
       "error: open $DIR/gone: no such file or directory"},
      {selecting("auth-provider: {name: oidc, config: {client-id: x}}", "server: https://k.test"), "",
       "host=https://k.test authProvider=oidc"},
      {selecting("exec: {command: ./bin/p, apiVersion: client.authentication.k8s.io/v1beta1}", "server: https://k.test"),
       "", "host=https://k.test exec=$DIR/bin/p"},
      // selection
      {selecting("token: t", "server: https://k.test"), "nope", "error: context \"nope\" does not exist"},
      {selecting("token: t", "server: https://k.test") + "- name: other\n  user: {token: o}\n"
           "contexts:\n- name: c2\n  context: {cluster: k, user: other}\n", "c2",
       "host=https://k.test token=o"},
      {"current-context: c\ncontexts:\n- name: c\n  context: {cluster: missing, user: missing}\n", "",
       "host=http://localhost:8080"},
      {selecting("token: t", "tls-server-name: n"), "", "host=http://localhost:8080"},
      {"clusters:\n- name: k\n  cluster: {server: https://k.test}\nusers:\n- name: u\n  user: {token: t}\n", "",
       "host=http://localhost:8080"},
      {"", "", "host=http://localhost:8080"},
      {"# nothing but a comment\n", "", "host=http://localhost:8080"},
      {"", "c", "error: context \"c\" does not exist"},
      {"{\"apiVersion\": \"v1\", \"kind\": \"Config\", \"current-context\": \"c\",\n"
       "\t\"contexts\": [{\"name\": \"c\", \"context\": {\"cluster\": \"k\", \"user\": \"u\"}}],\n"
       "\t\"clusters\": [{\"name\": \"k\", \"cluster\": {\"server\": \"https://json.test\"}}],\n"
       "\t\"users\": [{\"name\": \"u\", \"user\": {\"token\": \"j\"}}]}\n",
       "", "host=https://json.test token=j"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadDocument(c.doc, c.context), in(c.want)) << c.doc;
}

TEST_F(LoaderTest, DefaultEndpointFromEnvironment) {
  env_.set("KUBERNETES_MASTER", "http://master.test:1234");
  EXPECT_EQ(loadDocument(""), "host=http://master.test:1234");
  // ... and for every cluster entry without a server
  EXPECT_EQ(loadDocument(selecting("as: a", "tls-server-name: n")), "host=http://master.test:1234 as=a");
  env_.set("KUBERNETES_MASTER", "");
  EXPECT_EQ(loadDocument(""), "host=http://localhost:8080");
}

TEST_F(LoaderTest, ExecEntryInTheConfiguration) {
  std::string doc = selecting(
      "exec: {command: plugin, args: [a, b], env: [{name: N, value: V}], "
      "apiVersion: client.authentication.k8s.io/v1beta1, provideClusterInfo: true, "
      "installHint: \"run \\e[31minstall\\e[0m\\u200B\\tnow\\n\"}",
      "server: https://k.test, extensions: [{name: client.authentication.k8s.io/exec, extension: {audience: x, n: 1}},"
      " {name: other, extension: y}]");
  ClientConfig c = load(dir_.write("config", doc));
  ASSERT_TRUE(c.exec);
  EXPECT_EQ(c.exec->command, "plugin");  // no "/": left for PATH
  EXPECT_EQ(c.exec->args, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(c.exec->env.size(), 1u);
  EXPECT_EQ(c.exec->env[0].name, "N");
  EXPECT_EQ(c.exec->env[0].value, "V");
  EXPECT_EQ(c.exec->interactiveMode, "IfAvailable");
  EXPECT_TRUE(c.exec->provideClusterInfo);
  EXPECT_EQ(c.exec->installHint, "run U+001B[31minstallU+001B[0mU+200B\tnow\n");
  EXPECT_EQ(c.exec->clusterExtensionJson, R"({"audience":"x","n":1})");
}

TEST_F(LoaderTest, AuthProviderPersisterIsBoundToFileAndUser) {
  std::string path = dir_.write("config", selecting("auth-provider: {name: oidc, config: {id-token: a}}",
                                                    "server: https://k.test"));
  ClientConfig c = load(path);
  ASSERT_TRUE(c.authProvider);
  EXPECT_EQ(c.authProvider->config, (std::map<std::string, std::string>{{"id-token", "a"}}));
  auto* persister = dynamic_cast<FileTokenPersister*>(c.authProvider->persister.get());
  ASSERT_NE(persister, nullptr);
  EXPECT_EQ(persister->path(), path);
  EXPECT_EQ(persister->userName(), "u");

  // With no explicit file it is the default file.
  std::string defaultPath = home_ + "/.kube/config";
  std::filesystem::create_directories(home_ + "/.kube");
  std::filesystem::copy_file(path, defaultPath);
  c = load("");
  ASSERT_TRUE(c.authProvider);
  EXPECT_EQ(dynamic_cast<FileTokenPersister*>(c.authProvider->persister.get())->path(), defaultPath);
}

TEST_F(LoaderTest, RelativePathsResolveAgainstTheKubeconfigDirectory) {
  dir_.write("sub/ca.crt", "ca");
  dir_.write("up/c.crt", "cert");
  dir_.write("sub/x/c.key", "key");
  std::string doc = selecting(
      "client-certificate: ../up/c.crt, client-key: ./x//c.key, tokenFile: ../tok, "
      "exec: {command: ../bin/../bin/p, apiVersion: client.authentication.k8s.io/v1beta1}",
      "server: https://k.test, certificate-authority: ca.crt");
  std::string path = dir_.write("sub/config", doc);
  ClientConfig c = load(path);
  EXPECT_EQ(c.caFile, dir_.path() + "/sub/ca.crt");
  EXPECT_EQ(c.certFile, dir_.path() + "/up/c.crt");
  EXPECT_EQ(c.keyFile, dir_.path() + "/sub/x/c.key");
  EXPECT_EQ(c.bearerTokenFile, dir_.path() + "/tok");
  ASSERT_TRUE(c.exec);
  EXPECT_EQ(c.exec->command, dir_.path() + "/bin/p");

  // A relative kubeconfig path is first made absolute against the working
  // directory; absolute names stay exactly as written.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  std::string abs = dir_.path() + "//sub/./ca.crt";
  dir_.write("sub/config2", selecting("", "server: https://k.test, certificate-authority: '" + abs + "'"));
  ClientConfig relative = load("sub/config");
  ClientConfig absolute = load("sub/config2");
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(relative.caFile, dir_.path() + "/sub/ca.crt");
  EXPECT_EQ(absolute.caFile, abs);
}

TEST_F(LoaderTest, ExplicitFileErrors) {
  std::string a = dir_.write("a", selecting("", "server: https://a.test"));
  std::string b = dir_.write("b", selecting("", "server: https://b.test"));
  std::string d = dir_.mkdir("adir");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_.path() + "/missing", "stat $DIR/missing: no such file or directory"},
      {a + ":" + b, "stat $DIR/a:$DIR/b: no such file or directory"},
      {"~/config", "stat ~/config: no such file or directory"},
      {d, "error loading config file \"$DIR/adir\": read $DIR/adir: is a directory"},
      {dir_.path() + "/c.crt/x", "error loading config file \"$DIR/c.crt/x\": open $DIR/c.crt/x: not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(loadError(c.path), in(c.want)) << c.path;
  EXPECT_EQ(loadError(dir_.path() + "/missing", "ctx"), in("stat $DIR/missing: no such file or directory"));
}

TEST_F(LoaderTest, DefaultFileUnderWorkingDirectoryWithoutHome) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  dir_.write(".kube/config", selecting("", "server: https://cwd.test"));
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  env_.unset("HOME");
  std::string unset = summary(load(""));
  env_.set("HOME", "");
  std::string empty = summary(load(""));
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(unset, "host=https://cwd.test");
  EXPECT_EQ(empty, "host=https://cwd.test");
}

TEST_F(LoaderTest, MigrationCopiesTheLegacyFile) {
  mode_t oldMask = ::umask(022);
  std::string legacy = dir_.write("home/.kube/.kubeconfig", selecting("", "server: https://legacy.test"));
  std::string target = home_ + "/.kube/config";

  EXPECT_EQ(summary(load("")), "host=https://legacy.test");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(target), readFile(legacy));

  // An existing default file is left alone.
  dir_.write("home/.kube/config", "# mine\n");
  EXPECT_EQ(summary(load("")), "host=http://localhost:8080");
  EXPECT_EQ(readFile(target), "# mine\n");

  // The copy is made also when another file is named, and that one is read.
  std::filesystem::remove(target);
  std::string other = dir_.write("other", selecting("", "server: https://other.test"));
  EXPECT_EQ(summary(load(other)), "host=https://other.test");
  EXPECT_EQ(readFile(target), readFile(legacy));
  ::umask(oldMask);
}

TEST_F(LoaderTest, MigrationOfALegacyDirectoryFails) {
  dir_.mkdir("home/.kube/.kubeconfig");
  std::string want = "cannot migrate " + home_ + "/.kube/.kubeconfig to " + home_ + "/.kube/config because it is a directory";
  EXPECT_EQ(loadError(""), want);
  EXPECT_EQ(loadError(dir_.write("other", "")), want);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.kube/config"));
}

TEST_F(LoaderTest, MigrationStatusErrors) {
  // ".kube" is a file: the default file's status query fails with ENOTDIR.
  dir_.write("home/.kube", "");
  EXPECT_EQ(loadError(""), "stat " + home_ + "/.kube/config: not a directory");
}

TEST_F(LoaderTest, LoadingWritesNoKubeconfig) {
  std::string doc = selecting("auth-provider: {name: oidc, config: {id-token: a}}", "server: https://k.test");
  std::string path = dir_.write("config", doc);
  ::chmod(path.c_str(), 0444);
  auto before = std::filesystem::last_write_time(path);
  load(path);
  EXPECT_EQ(readFile(path), doc);
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.kube"));
}

std::string selfSignedCertificatePem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test-ca"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

TEST_F(LoaderTest, InClusterConfiguration) {
  env_.set("KUBERNETES_SERVICE_HOST", "fd00::1");
  env_.set("KUBERNETES_SERVICE_PORT", "443");
  std::string token = dir_.write("serviceaccount/token", " sa-token\n");
  std::string caPath = sa_ + "/ca.crt";
  struct Case {
    std::optional<std::string> ca;  // nullopt: no file
    std::string wantError;          // the error line's error text, "" for none
  } cases[] = {
      {std::nullopt, "open " + caPath + ": no such file or directory"},
      {"not a certificate\n",
       "error creating pool from " + caPath + ": data does not contain any valid RSA or ECDSA certificates"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "error creating pool from " + caPath + ": data does not contain any valid RSA or ECDSA certificates"},
      {selfSignedCertificatePem(), ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(caPath);
    if (c.ca) dir_.write("serviceaccount/ca.crt", *c.ca);
    ::testing::internal::CaptureStderr();
    ClientConfig config = load("");
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string want = "host=https://[fd00::1]:443 token= sa-token\\n tokenFile=" + token;
    if (c.wantError.empty()) {
      EXPECT_EQ(summary(config), want + " caFile=" + caPath);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(summary(config), want);
      EXPECT_THAT(err, ::testing::MatchesRegex("E[0-9]{4} [0-9:.]+ +[0-9]+ in_cluster.cpp:[0-9]+\\] .*\n"));
      EXPECT_THAT(err, ::testing::EndsWith("] Expected to load root CA config from " + caPath +
                                           ", but got err: " + c.wantError + "\n"));
    }
  }

  // A certificate block that does not parse names the parser's reason.
  dir_.write("serviceaccount/ca.crt", "-----BEGIN CERTIFICATE-----\nZ2FyYmFnZQ==\n-----END CERTIFICATE-----\n");
  ::testing::internal::CaptureStderr();
  load("");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("but got err: error creating pool from " + caPath + ": "));
}

TEST_F(LoaderTest, InClusterOnlyWhenTheResultIsTheDefault) {
  env_.set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  env_.set("KUBERNETES_SERVICE_PORT", "6443");
  dir_.write("serviceaccount/token", "sa");
  dir_.write("serviceaccount/ca.crt", selfSignedCertificatePem());
  std::string inCluster = "host=https://10.0.0.1:6443 token=sa tokenFile=" + sa_ + "/token caFile=" + sa_ + "/ca.crt";

  EXPECT_EQ(loadDocument(""), inCluster);
  // credentials that the HTTP test keeps out leave the default in place
  EXPECT_EQ(loadDocument(selecting("token: t", "server: 'http://localhost:8080'")), inCluster);
  EXPECT_EQ(loadDocument(selecting("token: t", "server: https://k.test")), "host=https://k.test token=t");
  EXPECT_EQ(loadDocument(selecting("as: a", "")), "host=http://localhost:8080 as=a");

  env_.set("KUBERNETES_SERVICE_PORT", "");
  EXPECT_EQ(loadDocument(""), "host=http://localhost:8080");
  env_.set("KUBERNETES_SERVICE_PORT", "6443");
  std::filesystem::remove(sa_ + "/token");
  dir_.mkdir("serviceaccount/token");
  EXPECT_EQ(loadDocument(""), "host=http://localhost:8080");
}

// Files read whole at start-up stop after 16 MiB: a huge token, CA bundle or
// legacy kubeconfig fails as a failed read does instead of exhausting memory.
TEST_F(LoaderTest, StartUpReadsStopAfter16MiB) {
  env_.set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  env_.set("KUBERNETES_SERVICE_PORT", "6443");
  auto placeBigFile = [&](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "token";
    std::filesystem::resize_file(path, (16u << 20) + 1);  // sparse
  };
  const std::string tooLarge = ": the file is larger than 16 MiB";
  struct Case {
    std::string bigFile;
    std::string doc;
  } cases[] = {
      {dir_.path() + "/big", selecting("tokenFile: big", "server: https://k.test")},
      {sa_ + "/token", ""},                   // in-cluster token
      {home_ + "/.kube/.kubeconfig", ""},     // legacy file to migrate
  };
  // A result that holds the big file is cut short in the failure message.
  auto shortened = [](std::string s) { return s.size() > 300 ? s.substr(0, 300) + "..." : s; };
  for (const auto& c : cases) {
    placeBigFile(c.bigFile);
    EXPECT_EQ(shortened(loadDocument(c.doc)), "error: read " + c.bigFile + tooLarge) << c.bigFile;
    std::filesystem::remove(c.bigFile);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ + "/.kube/config"));

  // The in-cluster CA bundle: one error line, and no CA.
  dir_.write("serviceaccount/token", "sa");
  placeBigFile(sa_ + "/ca.crt");
  ::testing::internal::CaptureStderr();
  std::string config = shortened(loadDocument(""));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::EndsWith("] Expected to load root CA config from " + sa_ + "/ca.crt, but got err: read " + sa_ +
                                  "/ca.crt" + tooLarge + "\n"));
  EXPECT_EQ(config, "host=https://10.0.0.1:6443 token=sa tokenFile=" + sa_ + "/token");
}

TEST_F(LoaderTest, InClusterTokenThatCannotBeRead) {
  env_.set("KUBERNETES_SERVICE_HOST", "10.0.0.1");
  env_.set("KUBERNETES_SERVICE_PORT", "6443");
  // A socket exists and is no directory, yet cannot be opened, even by root.
  std::string token = sa_ + "/token";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(token.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, token.c_str(), token.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string err = loadError("");
  ::close(fd);
  EXPECT_EQ(err, "open " + token + ": no such device or address");
}

}  // namespace
}  // namespace brindlow::kubeconfig
