#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "platform/base/error.h"
#include "platform/kubeconfig/kubeconfig.h"

namespace brindlow::kubeconfig {
namespace {

std::string decodeError(std::string_view doc) {
  try {
    decodeKubeconfig(doc, "origin");
    return "no error";
  } catch (const Error& err) {
    return err.what();
  }
}

TEST(DecodeKubeconfig, EveryKeyTheLoaderUses) {
  const char* doc = R"(apiVersion: v1
kind: Config
current-context: dev
preferences:
  colors: true
clusters:
- name: k
  cluster:
    server: https://k.test:6443
    certificate-authority: /ca.crt
    certificate-authority-data: Y2E=
    insecure-skip-tls-verify: yes
    tls-server-name: name.test
    proxy-url: socks5://p.test:1080
    disable-compression: true
    extensions:
    - name: client.authentication.k8s.io/exec
      extension: {audience: a, n: 1, on: true, list: [1.5, null, "7"]}
    ignored-key: x
users:
- name: u
  user:
    token: 12345
    tokenFile: /tok
    client-certificate: /c.crt
    client-certificate-data: Y2VydA==
    client-key: /c.key
    client-key-data: a2V5
    username: bob
    password: "null"
    as: alice
    as-uid: "7"
    as-groups: [g1, g2]
    as-user-extra: {scope: [a, b], empty: null}
    auth-provider:
      name: oidc
      config: {client-id: x, id-token: y}
    exec:
      command: plugin
      args: [--a, b]
      env: [{name: N, value: V}]
      apiVersion: client.authentication.k8s.io/v1
      installHint: hint
      provideClusterInfo: true
      interactiveMode: Never
contexts:
- name: dev
  context: {cluster: k, user: u, namespace: ns}
)";
  Kubeconfig c = decodeKubeconfig(doc, "/home/me/.kube/config");
  EXPECT_EQ(c.currentContext, "dev");
  EXPECT_TRUE(c.preferences.colors);
  ASSERT_EQ(c.clusters.size(), 1u);
  const ClusterEntry& k = c.clusters[0].entry;
  EXPECT_EQ(c.clusters[0].name, "k");
  EXPECT_EQ(k.server, "https://k.test:6443");
  EXPECT_EQ(k.certificateAuthority, "/ca.crt");
  EXPECT_EQ(k.certificateAuthorityData, "ca");
  EXPECT_TRUE(k.insecureSkipTlsVerify);
  EXPECT_EQ(k.tlsServerName, "name.test");
  EXPECT_EQ(k.proxyUrl, "socks5://p.test:1080");
  EXPECT_TRUE(k.disableCompression);
  ASSERT_EQ(k.extensions.size(), 1u);
  EXPECT_EQ(k.extensions[0].json, R"({"audience":"a","list":[1.5,null,"7"],"n":1,"on":true})");
  EXPECT_EQ(k.origin, "/home/me/.kube/config");

  ASSERT_EQ(c.users.size(), 1u);
  const UserEntry& u = c.users[0].entry;
  EXPECT_EQ(u.token, "12345");
  EXPECT_EQ(u.tokenFile, "/tok");
  EXPECT_EQ(u.clientCertificate, "/c.crt");
  EXPECT_EQ(u.clientCertificateData, "cert");
  EXPECT_EQ(u.clientKey, "/c.key");
  EXPECT_EQ(u.clientKeyData, "key");
  EXPECT_EQ(u.username, "bob");
  EXPECT_EQ(u.password, "null");
  EXPECT_EQ(u.impersonate, "alice");
  EXPECT_EQ(u.impersonateUid, "7");
  EXPECT_EQ(u.impersonateGroups, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(u.impersonateUserExtra,
            (std::map<std::string, std::vector<std::string>>{{"scope", {"a", "b"}}, {"empty", {}}}));
  ASSERT_TRUE(u.authProvider);
  EXPECT_EQ(u.authProvider->name, "oidc");
  EXPECT_EQ(u.authProvider->config, (std::map<std::string, std::string>{{"client-id", "x"}, {"id-token", "y"}}));
  ASSERT_TRUE(u.exec);
  EXPECT_EQ(u.exec->command, "plugin");
  EXPECT_EQ(u.exec->args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(u.exec->env, (std::vector<ExecEnvVar>{{"N", "V"}}));
  EXPECT_EQ(u.exec->apiVersion, "client.authentication.k8s.io/v1");
  EXPECT_EQ(u.exec->installHint, "hint");
  EXPECT_TRUE(u.exec->provideClusterInfo);
  EXPECT_EQ(u.exec->interactiveMode, "Never");
  EXPECT_EQ(u.origin, "/home/me/.kube/config");

  ASSERT_EQ(c.contexts.size(), 1u);
  EXPECT_EQ(c.contexts[0].entry.cluster, "k");
  EXPECT_EQ(c.contexts[0].entry.user, "u");
  EXPECT_EQ(c.contexts[0].entry.namespace_, "ns");
  EXPECT_EQ(c.contexts[0].entry.origin, "/home/me/.kube/config");
}

TEST(DecodeKubeconfig, JsonReadsLikeYaml) {
  const char* yamlDoc = "clusters:\n- name: k\n  cluster: {server: 'https://k.test', insecure-skip-tls-verify: true}\n"
                        "users:\n- name: u\n  user: {as-groups: [a]}\n";
  const char* jsonDoc = "{\n\t\"clusters\": [{\"name\": \"k\", \"cluster\": {\"server\": \"https://k.test\",\n"
                        "\t\t\"insecure-skip-tls-verify\": true}}],\n"
                        "\t\"users\": [{\"name\": \"u\", \"user\": {\"as-groups\": [\"a\"]}}]\n}";
  EXPECT_EQ(decodeKubeconfig(yamlDoc, "f"), decodeKubeconfig(jsonDoc, "f"));
}

TEST(DecodeKubeconfig, InteractiveModeDefaultsByApiVersion) {
  struct Case {
    const char* exec;
    const char* want;
  } cases[] = {
      {"{apiVersion: client.authentication.k8s.io/v1beta1}", "IfAvailable"},
      {"{apiVersion: client.authentication.k8s.io/v1alpha1}", "IfAvailable"},
      {"{apiVersion: client.authentication.k8s.io/v1}", ""},
      {"{apiVersion: client.authentication.k8s.io/v1beta1x}", ""},
      {"{}", ""},
      {"{apiVersion: client.authentication.k8s.io/v1beta1, interactiveMode: Never}", "Never"},
  };
  for (const auto& c : cases) {
    Kubeconfig k = decodeKubeconfig(std::string("users:\n- name: u\n  user:\n    exec: ") + c.exec + "\n", "f");
    ASSERT_TRUE(k.users[0].entry.exec) << c.exec;
    EXPECT_EQ(k.users[0].entry.exec->interactiveMode, c.want) << c.exec;
  }
  // exec: null is no plugin at all
  EXPECT_FALSE(decodeKubeconfig("users:\n- name: u\n  user: {exec: null, auth-provider: ~}\n", "f").users[0].entry.exec);
}

// "<<" takes the entries of an anchored mapping (or of each in a list)
// into the mapping that holds it, as a hand-written kubeconfig shares them.
TEST(DecodeKubeconfig, MergeKeys) {
  const std::string bases = "a: &a {server: https://a.test, certificate-authority-data: Y2E=}\n"
                            "b: &b {server: https://b.test, tls-server-name: b.test, proxy-url: http://p.test}\n"
                            "ab: &ab {<<: *a, tls-server-name: ab.test}\n";
  // The cluster's keys that the cases set: server, tls-server-name,
  // certificate-authority-data (decoded), proxy-url, insecure-skip-tls-verify.
  using Fields = std::tuple<std::string, std::string, std::string, std::string, bool>;
  struct Case {
    std::string clusters;
    Fields want;
  } cases[] = {
      {"- {name: c, cluster: {<<: *a}}\n", {"https://a.test", "", "ca", "", false}},
      {"- name: c\n  cluster:\n    <<: *a\n    insecure-skip-tls-verify: true\n",
       {"https://a.test", "", "ca", "", true}},
      // explicit keys win, before or after the merge key
      {"- {name: c, cluster: {<<: *a, server: https://x.test}}\n", {"https://x.test", "", "ca", "", false}},
      {"- {name: c, cluster: {server: https://x.test, <<: *a}}\n", {"https://x.test", "", "ca", "", false}},
      // in a list, earlier mappings win over later ones
      {"- {name: c, cluster: {<<: [*a, *b]}}\n", {"https://a.test", "b.test", "ca", "http://p.test", false}},
      {"- {name: c, cluster: {<<: [*b, *a]}}\n", {"https://b.test", "b.test", "ca", "http://p.test", false}},
      // a mapping written in place, and one that merges in turn
      {"- {name: c, cluster: {<<: {server: https://i.test}}}\n", {"https://i.test", "", "", "", false}},
      {"- {name: c, cluster: {<<: *ab}}\n", {"https://a.test", "ab.test", "ca", "", false}},
      {"- {name: c, cluster: {!!merge <<: *a}}\n", {"https://a.test", "", "ca", "", false}},
      // the whole list entry merged
      {"- {<<: {name: c, cluster: *b}}\n", {"https://b.test", "b.test", "", "http://p.test", false}},
      // a quoted "<<" is an ordinary key, which a cluster does not have
      {"- {name: c, cluster: {\"<<\": *a}}\n", {"", "", "", "", false}},
  };
  for (const auto& c : cases) {
    Kubeconfig k = decodeKubeconfig(bases + "clusters:\n" + c.clusters, "f");
    ASSERT_EQ(k.clusters.size(), 1u) << c.clusters;
    EXPECT_EQ(k.clusters[0].name, "c") << c.clusters;
    const ClusterEntry& e = k.clusters[0].entry;
    EXPECT_EQ(Fields(e.server, e.tlsServerName, e.certificateAuthorityData, e.proxyUrl, e.insecureSkipTlsVerify),
              c.want)
        << c.clusters;
  }
  Kubeconfig k = decodeKubeconfig(
      "creds: &creds {token: t, as-groups: [g]}\nusers:\n- {name: u, user: {<<: *creds, as: me}}\n", "f");
  EXPECT_EQ(k.users[0].entry.token, "t");
  EXPECT_EQ(k.users[0].entry.impersonateGroups, std::vector<std::string>{"g"});
  EXPECT_EQ(k.users[0].entry.impersonate, "me");
}

// "!!bool" with a boolean spelling is that boolean, in every boolean field.
TEST(DecodeKubeconfig, TaggedBooleans) {
  struct Case {
    const char* value;
    const char* want;  // "true", "false" or the error
  } cases[] = {
      {"!!bool \"true\"", "true"},
      {"!!bool 'false'", "false"},
      {"!!bool true", "true"},
      {"!!bool \"Yes\"", "true"},
      {"!!bool \"off\"", "false"},
      {"!<tag:yaml.org,2002:bool> \"on\"", "true"},
      {"!!bool \"maybe\"", "expected a boolean, found \"maybe\""},
      {"!!bool \"\"", "expected a boolean, found \"\""},
      {"!!str true", "expected a boolean, found \"true\""},
      {"\"true\"", "expected a boolean, found \"true\""},
      {"!custom true", "expected a boolean, found \"true\""},
  };
  const char* fields[] = {
      "preferences: {colors: %}\n",
      "clusters: [{name: c, cluster: {insecure-skip-tls-verify: %}}]\n",
      "clusters: [{name: c, cluster: {disable-compression: %}}]\n",
      "users: [{name: u, user: {exec: {provideClusterInfo: %}}}]\n",
  };
  // Each document sets one field; the others keep false.
  auto anyTrue = [](const Kubeconfig& k) {
    return k.preferences.colors ||
           (!k.clusters.empty() && (k.clusters[0].entry.insecureSkipTlsVerify || k.clusters[0].entry.disableCompression)) ||
           (!k.users.empty() && k.users[0].entry.exec->provideClusterInfo);
  };
  for (const auto& c : cases) {
    for (std::string doc : fields) {
      doc.replace(doc.find('%'), 1, c.value);
      std::string got;
      try {
        got = anyTrue(decodeKubeconfig(doc, "f")) ? "true" : "false";
      } catch (const Error& err) {
        got = err.what();
        if (auto at = got.find("expected"); at != std::string::npos) got.erase(0, at);
      }
      EXPECT_EQ(got, c.want) << doc;
    }
  }
}

TEST(DecodeKubeconfig, Errors) {
  struct Case {
    std::string doc;
    const char* want;
  } cases[] = {
      // names repeat
      {"clusters:\n- name: a\n- name: a\n", "line 3, column 3: clusters: duplicate name \"a\""},
      {"users:\n- name: a\n  user: {}\n- name: b\n- {name: a}\n", "line 5, column 3: users: duplicate name \"a\""},
      {"contexts:\n- name: ''\n- {}\n", "line 3, column 3: contexts: duplicate name \"\""},
      {"extensions:\n- name: x\n- name: x\n", "line 3, column 3: extensions: duplicate name \"x\""},
      {"preferences:\n  extensions: [{name: x}, {name: x}]\n",
       "line 2, column 27: preferences.extensions: duplicate name \"x\""},
      {"clusters:\n- name: a\n  cluster:\n    extensions:\n    - name: x\n    - name: x\n",
       "line 6, column 7: clusters[0].cluster.extensions: duplicate name \"x\""},
      {"users:\n- name: a\n  user: {extensions: [{name: x}, {name: x}]}\n",
       "line 3, column 34: users[0].user.extensions: duplicate name \"x\""},
      {"contexts:\n- name: a\n  context: {extensions: [{name: x}, {name: x}]}\n",
       "line 3, column 37: contexts[0].context.extensions: duplicate name \"x\""},
      // not a v1 Config
      {"apiVersion: v2\n",
       "apiVersion \"v2\" with kind \"Config\" is not a kubeconfig (want apiVersion \"v1\", kind \"Config\")"},
      {"kind: Pod\n", "apiVersion \"v1\" with kind \"Pod\" is not a kubeconfig (want apiVersion \"v1\", kind \"Config\")"},
      {"apiVersion: V1\nkind: config\n",
       "apiVersion \"V1\" with kind \"config\" is not a kubeconfig (want apiVersion \"v1\", kind \"Config\")"},
      // values of the wrong type
      {"- a\n", "line 1, column 1: expected a mapping, found a list"},
      {"just text\n", "line 1, column 1: expected a mapping, found a scalar"},
      {"clusters: {}\n", "line 1, column 11: clusters: expected a list, found a mapping"},
      {"clusters:\n- name: a\n  cluster:\n    server: [x]\n",
       "line 4, column 13: clusters[0].cluster.server: expected a string, found a list"},
      {"clusters:\n- {name: a, cluster: {insecure-skip-tls-verify: \"true\"}}\n",
       "line 2, column 49: clusters[0].cluster.insecure-skip-tls-verify: expected a boolean, found \"true\""},
      {"clusters:\n- {name: a, cluster: {disable-compression: 1}}\n",
       "line 2, column 44: clusters[0].cluster.disable-compression: expected a boolean, found \"1\""},
      {"clusters:\n- {name: a, cluster: {certificate-authority-data: \"abc!\"}}\n",
       "line 2, column 51: clusters[0].cluster.certificate-authority-data: illegal base64 data at input byte 3"},
      {"users:\n- {name: a, user: {client-key-data: Y2E}}\n",
       "line 2, column 37: users[0].user.client-key-data: illegal base64 data at input byte 0"},
      {"users:\n- {name: a, user: {as-user-extra: {k: v}}}\n",
       "line 2, column 39: users[0].user.as-user-extra.k: expected a list, found a scalar"},
      {"users:\n- {name: a, user: {exec: {env: [[x]]}}}\n",
       "line 2, column 33: users[0].user.exec.env[0]: expected a mapping, found a list"},
      {"? [a]\n: b\n", "line 1, column 3: a mapping key must be a scalar, found a list"},
      // YAML that does not parse
      {"clusters: [a, b\nusers: []\n", "line 2, column 6: end of sequence flow not found"},
      {"a: b\n  c: d\n", "line 2, column 4: illegal map value"},
      // a file cut short
      {"clusters: [a\n", "line 2, column 1: unexpected end of the document"},
      {"current-context: \"dev\n", "line 2, column 1: unexpected end of the document"},
      {"users:\n- name: u\n  user: {token: 'abc", "line 3, column 21: unexpected end of the document"},
      {"a: &a [*a]\n", "line 1, column 8: an alias refers to a node that contains it"},
      // a merge key takes mappings only
      {"clusters: [{name: c, cluster: {<<: https://a.test}}]\n",
       "line 1, column 36: the value of a merge key (\"<<\") must be a mapping or a list of mappings"},
      {"a: &a {server: x}\nclusters: [{name: c, cluster: {<<: [*a, [x]]}}]\n",
       "line 2, column 41: the value of a merge key (\"<<\") must be a mapping or a list of mappings"},
      {"clusters: [{name: c, cluster: {<<: }}]\n",
       "line 1, column 36: the value of a merge key (\"<<\") must be a mapping or a list of mappings"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.doc), c.want) << c.doc;
}

// Input that is not a kubeconfig at all stops with a message, never a crash.
TEST(DecodeKubeconfig, HostileInput) {
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) laughs += (k ? ", *a" : "*a") + std::to_string(i - 1);
    laughs += "]\n";
  }
  std::string bigText(1 << 20, 'x');
  std::string aliasedUsers = "big: &big {token: " + bigText + "}\nusers:\n";
  for (int i = 0; i < 200; ++i) aliasedUsers += "- {name: u" + std::to_string(i) + ", user: *big}\n";
  // The same multiplication through mappings, taken in by a merge key.
  std::string mergedLaughs = "m0: &m0 {k0: x, k1: x, k2: x, k3: x, k4: x, k5: x, k6: x, k7: x, k8: x, k9: x}\n";
  for (int i = 1; i < 10; ++i) {
    mergedLaughs += "m" + std::to_string(i) + ": &m" + std::to_string(i) + " {";
    for (int k = 0; k < 10; ++k) mergedLaughs += (k ? ", k" : "k") + std::to_string(k) + ": *m" + std::to_string(i - 1);
    mergedLaughs += "}\n";
  }
  // Each anchor one level deep as written, 150 levels through its aliases.
  std::string aliasChain = "a0: &a0 [x]\n";
  for (int i = 1; i < 150; ++i)
    aliasChain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";

  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      {std::string(100000, '[') + std::string(100000, ']'),
       "line 1, column 101: the document nests deeper than 100 levels"},
      {[] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += std::string(i, ' ') + "- \n";
         return s;
       }(),
       "line 101, column 101: the document nests deeper than 100 levels"},
      {[] {
         std::string s;
         for (int i = 0; i < 5000; ++i) s += "{a: ";
         return s + "b" + std::string(5000, '}');
       }(),
       "line 1, column 401: the document nests deeper than 100 levels"},
      // Aliases that multiply: harmless where unused, refused where read.
      {laughs + "extensions: [{name: e, extension: *a9}]\n",
       "the document expands through aliases beyond the size a kubeconfig may have"},
      {aliasedUsers, "the document expands through aliases beyond the size a kubeconfig may have"},
      {laughs, "no error"},
      {mergedLaughs + "extensions: [{name: e, extension: {<<: *m9}}]\n",
       "the document expands through aliases beyond the size a kubeconfig may have"},
      {aliasChain, "line 100, column 12: the document nests deeper than 100 levels"},
      {"a: *nope\n", "line 1, column 4: the referenced anchor is not defined"},
      // Binary and other non-text.
      {std::string("\x00\x01\x02\x03", 4), "line 1, column 1: control character U+0000 is not allowed"},
      {"clusters:\n- name: caf\xe9\n", "line 2, column 12: the text is not valid UTF-8"},
      {"name: \xc0\xaf\n", "line 1, column 7: the text is not valid UTF-8"},
      {"a: \x1b[31m\n", "line 1, column 4: control character U+001B is not allowed"},
      {"a: \x7f\n", "line 1, column 4: control character U+007F is not allowed"},
      {"a: b\n\xc2\x9b\n", "line 2, column 1: control character U+009B is not allowed"},
      {std::string("\xFF\xFE" "a\0:", 5), "the text ends inside a UTF-16 character"},
      {std::string("\xFE\xFF\xD8\x00\x00\x61", 6), "invalid UTF-16 character at byte offset 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.doc), c.want) << c.doc.substr(0, 60);
}

// A value shared through aliases or merge keys may stand for as much as a
// kubeconfig file may hold, however small the document that shares it.
TEST(DecodeKubeconfig, SharedValues) {
  const std::string ca9k(9000, 'Q');  // base64 of 6,750 bytes
  auto clusters = [&](const std::string& first, const std::string& rest) {
    std::string doc = "clusters:\n- name: c0\n  cluster: " + first + "\n";
    for (int i = 1; i < 600; ++i) doc += "- name: c" + std::to_string(i) + "\n  cluster: " + rest + "\n";
    return doc;
  };
  std::string token(1 << 20, 't');
  std::string users = "users:\n- {name: u0, user: {token: &t " + token + "}}\n";
  for (int i = 1; i < 12; ++i) users += "- {name: u" + std::to_string(i) + ", user: {token: *t}}\n";

  struct Case {
    std::string doc;
    size_t entries;
  } cases[] = {
      {clusters("{server: https://k.test, certificate-authority-data: &ca " + ca9k + "}",
                "{server: https://k.test, certificate-authority-data: *ca}"),
       600},
      {"base: &base {server: https://k.test, certificate-authority-data: " + ca9k + "}\n" +
           clusters("{<<: *base}", "{<<: *base}"),
       600},
      {users, 12},  // 12 MiB of tokens
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.doc.size(), 2u << 20);
    Kubeconfig k = decodeKubeconfig(c.doc, "f");
    ASSERT_EQ(k.clusters.size() + k.users.size(), c.entries);
    for (const auto& cluster : k.clusters) {
      EXPECT_EQ(cluster.entry.server, "https://k.test") << cluster.name;
      EXPECT_EQ(cluster.entry.certificateAuthorityData.size(), 6750u) << cluster.name;
    }
    for (const auto& user : k.users) EXPECT_EQ(user.entry.token, token) << user.name;
  }
}

TEST(DecodeKubeconfig, ByteOrderMarks) {
  std::string utf8 = "current-context: caf\xc3\xa9\n";
  auto utf16 = [&](bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : std::u16string(u"current-context: caf\u00e9\n")) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  for (const std::string& doc : {utf8, "\xEF\xBB\xBF" + utf8, utf16(true), utf16(false)})
    EXPECT_EQ(decodeKubeconfig(doc, "f").currentContext, "caf\xc3\xa9");
}

// Every prefix of a document (a file cut short) decodes or fails cleanly.
TEST(DecodeKubeconfig, TruncatedDocuments) {
  const std::string doc = R"(apiVersion: v1
clusters:
- name: "k"
  cluster: {server: 'https://k.test', extensions: [{name: e, extension: &x {a: [1, 2]}}]}
users:
- name: u
  user:
    exec:
      command: p
      args: [&y a, "b\tc"]
      installHint: |
        line one
        line two
    as-user-extra: {k: [*y]}
contexts:
- name: c
  context: {cluster: k, user: u}
current-context: c
)";
  size_t failures = 0;
  for (size_t n = 0; n <= doc.size(); ++n) {
    try {
      decodeKubeconfig(doc.substr(0, n), "f");
    } catch (const Error&) {
      ++failures;
    }
  }
  EXPECT_GT(failures, 0u);
  EXPECT_NO_THROW(decodeKubeconfig(doc, "f"));
}

}  // namespace
}  // namespace brindlow::kubeconfig
