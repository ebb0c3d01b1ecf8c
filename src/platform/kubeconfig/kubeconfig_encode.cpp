// Writing the kubeconfig model back as a YAML document.
#include <yaml-cpp/emitter.h>
#include <yaml-cpp/emittermanip.h>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/base64.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/kubeconfig/yaml_document.h"

namespace brindlow::kubeconfig {

namespace {

// Streams a Kubeconfig into one yaml-cpp emitter in a fixed key order. Each helper writes into the
// map or sequence its caller has opened, so every Begin must be closed by its End inside the same
// helper or the emitter goes bad.
class Writer {
 public:
  // apiVersion, kind, preferences, the three lists and current-context are always written, even
  // when empty, so every top-level key is present. Extensions are written only when there are
  // some.
  std::string write(const Kubeconfig& c) {
    out_.SetIndent(2);
    out_ << YAML::BeginMap;
    field("apiVersion", "v1");
    field("kind", "Config");
    key("preferences");
    // Flow style makes a preferences map with nothing in it come out as {} on the key's line. That
    // happens only when neither colors nor any extension will be written.
    if (!c.preferences.colors && c.preferences.extensions.empty()) out_ << YAML::Flow;
    out_ << YAML::BeginMap;
    if (c.preferences.colors) boolField("colors", true);
    extensions(c.preferences.extensions);
    out_ << YAML::EndMap;
    key("clusters");
    // An empty list likewise comes out as [] rather than an empty block sequence.
    if (c.clusters.empty()) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
    // The lambda captures n by reference and runs inside named, between the inner BeginMap and
    // EndMap.
    for (const auto& n : c.clusters) named(n.name, "cluster", [&] { cluster(n.entry); });
    out_ << YAML::EndSeq;
    key("users");
    if (c.users.empty()) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
    for (const auto& n : c.users) named(n.name, "user", [&] { user(n.entry); });
    out_ << YAML::EndSeq;
    key("contexts");
    if (c.contexts.empty()) out_ << YAML::Flow;
    out_ << YAML::BeginSeq;
    for (const auto& n : c.contexts) named(n.name, "context", [&] { context(n.entry); });
    out_ << YAML::EndSeq;
    key("current-context");
    string(c.currentContext);
    extensions(c.extensions);
    out_ << YAML::EndMap;
    // The emitter records misuse, such as an unbalanced End, instead of throwing. A single good()
    // check at the end turns any such failure into an Error, which storeKubeconfigFile catches.
    if (!out_.good()) throw Error("cannot write the kubeconfig as YAML: " + out_.GetLastError());
    // A line break is appended so the written file ends with one.
    return std::string(out_.c_str()) + "\n";
  }

 private:
  // Only fixed key names come through here, written unquoted; keys taken from the data go through
  // string() instead.
  void key(const char* k) { out_ << YAML::Key << k << YAML::Value; }

  // A text that a reader would take for null, a boolean, a number or the
  // merge key is quoted, so it reads back as the same text.
  void string(const std::string& s) {
    // "<<" is checked on its own because resolvePlain may class it as a string, yet a reader would
    // take it as the merge key.
    if (yaml::resolvePlain(s) != yaml::ScalarType::String || s == "<<") out_ << YAML::DoubleQuoted;
    out_ << s;
  }

  void field(const char* k, const std::string& v) {
    key(k);
    string(v);
  }
  // Empty text means unset, so the key is left out entirely rather than written as an empty value.
  void optionalField(const char* k, const std::string& v) {
    if (!v.empty()) field(k, v);
  }
  // Byte fields are held decoded and written as base64 text. Empty bytes leave the key out.
  void dataField(const char* k, const std::string& bytes) {
    if (!bytes.empty()) field(k, base64Encode(bytes));
  }
  void boolField(const char* k, bool v) {
    key(k);
    out_ << v;
  }
  void strings(const std::vector<std::string>& list) {
    out_ << YAML::BeginSeq;
    for (const auto& s : list) string(s);
    out_ << YAML::EndSeq;
  }

  // Writes {name: <name>, <entryKey>: {...}}. The callback fills the inner map and must emit only
  // complete key/value pairs.
  template <typename F>
  void named(const std::string& name, const char* entryKey, F&& entry) {
    out_ << YAML::BeginMap;
    field("name", name);
    key(entryKey);
    out_ << YAML::BeginMap;
    entry();
    out_ << YAML::EndMap;
    out_ << YAML::EndMap;
  }

  // Rebuilds a JSON value as the matching YAML node, recursively. Object keys and strings pass
  // through string(), so a key such as "true" stays text. Numbers are written in JSON's own text,
  // e.g. 42 or 1.5, which a YAML reader takes back as numbers.
  void json(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        out_ << YAML::BeginMap;
        for (const auto& [k, item] : v.items()) {
          out_ << YAML::Key;
          string(k);
          out_ << YAML::Value;
          json(item);
        }
        out_ << YAML::EndMap;
        break;
      case nlohmann::json::value_t::array:
        out_ << YAML::BeginSeq;
        for (const auto& item : v) json(item);
        out_ << YAML::EndSeq;
        break;
      case nlohmann::json::value_t::string:
        string(v.get<std::string>());
        break;
      case nlohmann::json::value_t::boolean:
        out_ << v.get<bool>();
        break;
      // Every JSON type emits exactly one node, so the key written before it always gets a value.
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ << YAML::Null;
        break;
      default:  // numbers, in JSON's own spelling
        out_ << v.dump();
        break;
    }
  }

  // Each extension keeps its value as JSON text and is written as a name and an extension node. An
  // empty list writes no key at all.
  void extensions(const std::vector<Extension>& list) {
    if (list.empty()) return;
    key("extensions");
    out_ << YAML::BeginSeq;
    for (const auto& e : list) {
      out_ << YAML::BeginMap;
      field("name", e.name);
      key("extension");
      // Empty JSON text is written as null, since parse refuses empty input.
      json(nlohmann::json::parse(e.json.empty() ? std::string("null") : e.json));
      out_ << YAML::EndMap;
    }
    out_ << YAML::EndSeq;
  }

  // Booleans are written only when true, so a false flag is simply absent.
  void cluster(const ClusterEntry& c) {
    optionalField("server", c.server);
    optionalField("tls-server-name", c.tlsServerName);
    if (c.insecureSkipTlsVerify) boolField("insecure-skip-tls-verify", true);
    optionalField("certificate-authority", c.certificateAuthority);
    dataField("certificate-authority-data", c.certificateAuthorityData);
    optionalField("proxy-url", c.proxyUrl);
    if (c.disableCompression) boolField("disable-compression", true);
    extensions(c.extensions);
  }

  void user(const UserEntry& u) {
    optionalField("client-certificate", u.clientCertificate);
    dataField("client-certificate-data", u.clientCertificateData);
    optionalField("client-key", u.clientKey);
    dataField("client-key-data", u.clientKeyData);
    optionalField("token", u.token);
    optionalField("tokenFile", u.tokenFile);
    optionalField("as", u.impersonate);
    optionalField("as-uid", u.impersonateUid);
    // Groups and extra are written only when non-empty; each extra key maps to a sequence of
    // strings.
    if (!u.impersonateGroups.empty()) {
      key("as-groups");
      strings(u.impersonateGroups);
    }
    if (!u.impersonateUserExtra.empty()) {
      key("as-user-extra");
      out_ << YAML::BeginMap;
      for (const auto& [k, values] : u.impersonateUserExtra) {
        out_ << YAML::Key;
        string(k);
        out_ << YAML::Value;
        strings(values);
      }
      out_ << YAML::EndMap;
    }
    optionalField("username", u.username);
    optionalField("password", u.password);
    // The config map goes entry by entry through string(), so a value such as "true" or "10" stays
    // text.
    if (u.authProvider) {
      key("auth-provider");
      out_ << YAML::BeginMap;
      field("name", u.authProvider->name);
      if (!u.authProvider->config.empty()) {
        key("config");
        out_ << YAML::BeginMap;
        for (const auto& [k, v] : u.authProvider->config) {
          out_ << YAML::Key;
          string(k);
          out_ << YAML::Value;
          string(v);
        }
        out_ << YAML::EndMap;
      }
      out_ << YAML::EndMap;
    }
    if (u.exec) {
      const ExecEntry& e = *u.exec;
      key("exec");
      out_ << YAML::BeginMap;
      field("command", e.command);
      if (!e.args.empty()) {
        key("args");
        strings(e.args);
      }
      if (!e.env.empty()) {
        key("env");
        out_ << YAML::BeginSeq;
        for (const auto& var : e.env) {
          out_ << YAML::BeginMap;
          field("name", var.name);
          field("value", var.value);
          out_ << YAML::EndMap;
        }
        out_ << YAML::EndSeq;
      }
      // apiVersion and provideClusterInfo are always written inside exec, even when empty or
      // false, unlike the optional keys around them.
      field("apiVersion", e.apiVersion);
      optionalField("installHint", e.installHint);
      boolField("provideClusterInfo", e.provideClusterInfo);
      optionalField("interactiveMode", e.interactiveMode);
      out_ << YAML::EndMap;
    }
    extensions(u.extensions);
  }

  // cluster and user are always written, even when empty; only namespace is optional.
  void context(const ContextEntry& c) {
    field("cluster", c.cluster);
    field("user", c.user);
    optionalField("namespace", c.namespace_);
    extensions(c.extensions);
  }

  YAML::Emitter out_;
};

}  // namespace

// A fresh Writer per call, so no emitter state carries over from one encode to the next.
std::string encodeKubeconfig(const Kubeconfig& config) { return Writer().write(config); }

}  // namespace brindlow::kubeconfig
