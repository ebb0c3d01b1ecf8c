// Decoding of a kubeconfig document from the YAML node tree into the model.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "platform/base/error.h"
#include "platform/base/base64.h"
#include "platform/base/quote.h"
#include "platform/kubeconfig/kubeconfig.h"
#include "platform/kubeconfig/kubeconfig_file.h"
#include "platform/kubeconfig/yaml_document.h"

namespace brindlow::kubeconfig {

namespace {

using yaml::Node;
using yaml::NodeId;

// Where a value sits in the document, rendered only for an error message.
struct Path {
  // parent points to the caller's Path. A Path is only valid while the one it was made from is
  // alive, which the nested callbacks guarantee.
  const Path* parent = nullptr;
  std::string_view key;
  long index = -1;

  Path field(std::string_view k) const { return Path{this, k, -1}; }
  Path item(long i) const { return Path{this, {}, i}; }

  // Builds the text from the root down, joining keys with "." and writing list indexes as "[i]".
  // For example, root then field "users", item 2 and field "user" gives "users[2].user".
  std::string text() const {
    std::string out = parent ? parent->text() : std::string();
    if (index >= 0) {
      out += "[" + std::to_string(index) + "]";
    } else if (!key.empty()) {
      if (!out.empty()) out += '.';
      out += key;
    }
    return out;
  }
};

const char* kindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Scalar: return "a scalar";
    case Node::Kind::Sequence: return "a list";
    case Node::Kind::Mapping: return "a mapping";
  }
  return "?";
}

// Estimated bytes that a decoded node takes besides its text. It is charged each time the node is
// reached.
constexpr size_t kNodeCost = 32;

// Walks the node tree once, checking each node's kind against what the model expects and charging
// the budget for every node reached. The first problem throws brindlow::Error with the line, the
// column and the key path. Keys that are not recognized are skipped without being decoded.
class Decoder {
 public:
  Decoder(const yaml::Document& doc, size_t budget, const std::string& origin)
      : doc_(doc), budget_(budget), origin_(origin) {}

  Kubeconfig decode() {
    Kubeconfig config;
    Path root;
    const Node& n = visit(doc_.root());
    // A null root, such as an empty document, gives an empty Kubeconfig without any apiVersion or
    // kind check.
    if (n.kind == Node::Kind::Null) return config;
    if (n.kind != Node::Kind::Mapping) fail(n, root, std::string("expected a mapping, found ") + kindName(n.kind));
    std::string apiVersion, kind;
    forEachField(doc_.root(), root, [&](std::string_view key, NodeId v, const Path& p) {
      if (key == "apiVersion") {
        apiVersion = text(v, p);
      } else if (key == "kind") {
        kind = text(v, p);
      } else if (key == "preferences") {
        forEachField(v, p, [&](std::string_view k, NodeId pv, const Path& pp) {
          if (k == "colors") {
            config.preferences.colors = boolean(pv, pp);
          } else if (k == "extensions") {
            config.preferences.extensions = extensions(pv, pp);
          }
        });
      } else if (key == "clusters") {
        config.clusters = namedList<ClusterEntry>(v, p, "cluster", &Decoder::cluster);
      } else if (key == "users") {
        config.users = namedList<UserEntry>(v, p, "user", &Decoder::user);
      } else if (key == "contexts") {
        config.contexts = namedList<ContextEntry>(v, p, "context", &Decoder::context);
      } else if (key == "current-context") {
        config.currentContext = text(v, p);
      } else if (key == "extensions") {
        config.extensions = extensions(v, p);
      }
    });
    // Missing keys take the format's defaults before the check, so a document with neither key is
    // accepted.
    if (apiVersion.empty()) apiVersion = "v1";
    if (kind.empty()) kind = "Config";
    if (apiVersion != "v1" || kind != "Config")
      throw Error("apiVersion " + quote(apiVersion) + " with kind " + quote(kind) +
                  " is not a kubeconfig (want apiVersion \"v1\", kind \"Config\")");
    return config;
  }

 private:
  // Every node reached counts against the budget: about what its decoded
  // form takes besides the text, and the bytes of the text. A node reached
  // again through an alias or a merge key is decoded (copied) again, so it
  // pays again: aliases that multiply a node cannot blow up memory.
  const Node& visit(NodeId id) {
    const Node& n = doc_.node(id);
    size_t cost = kNodeCost + n.text.size();
    // The cost is compared before it is subtracted, so budget_ never wraps around below zero.
    if (cost > budget_) throw Error("the document expands through aliases beyond the size a kubeconfig may have");
    budget_ -= cost;
    return n;
  }

  // Because it is [[noreturn]], callers such as boolean can end without a return statement.
  [[noreturn]] void fail(const Node& n, const Path& path, const std::string& what) {
    std::string where = path.text();
    throw Error("line " + std::to_string(n.line) + ", column " + std::to_string(n.column) + ": " +
                (where.empty() ? "" : where + ": ") + what);
  }

  std::string text(NodeId id, const Path& path) {
    const Node& n = visit(id);
    // A null value reads as the empty string. A scalar of any kind, including numbers and
    // booleans, gives its text as written.
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Scalar) fail(n, path, std::string("expected a string, found ") + kindName(n.kind));
    return n.text;
  }

  bool boolean(NodeId id, const Path& path) {
    const Node& n = visit(id);
    // Null reads as false. Anything else must be a value yaml::booleanValue accepts.
    if (n.kind == Node::Kind::Null) return false;
    if (auto value = yaml::booleanValue(n)) return *value;
    fail(n, path,
         n.kind == Node::Kind::Scalar ? "expected a boolean, found " + quote(n.text)
                                      : std::string("expected a boolean, found ") + kindName(n.kind));
  }

  std::string bytes(NodeId id, const Path& path) {
    std::string encoded = text(id, path);
    size_t bad = 0;
    auto decoded = base64Decode(encoded, kBase64Lines, &bad);
    // The error gives the offset, within the encoded text, of the first byte base64Decode rejects.
    // doc_.node is used instead of visit, so reporting does not charge the budget.
    if (!decoded) fail(doc_.node(id), path, "illegal base64 data at input byte " + std::to_string(bad));
    return std::move(*decoded);
  }

  template <typename F>
  void forEachItem(NodeId id, const Path& path, F&& f) {
    const Node& n = visit(id);
    if (n.kind == Node::Kind::Null) return;
    if (n.kind != Node::Kind::Sequence) fail(n, path, std::string("expected a list, found ") + kindName(n.kind));
    for (size_t i = 0; i < n.items.size(); ++i) {
      // Each item's path carries its index, e.g. "clusters[3]".
      Path p = path.item(static_cast<long>(i));
      f(n.items[i], p);
    }
  }

  template <typename F>
  void forEachField(NodeId id, const Path& path, F&& f) {
    const Node& n = visit(id);
    if (n.kind == Node::Kind::Null) return;
    if (n.kind != Node::Kind::Mapping) fail(n, path, std::string("expected a mapping, found ") + kindName(n.kind));
    // items holds keys and values alternately, the key at i and its value at i + 1. The condition
    // i + 1 < size drops an unpaired last item.
    for (size_t i = 0; i + 1 < n.items.size(); i += 2) {
      const Node& k = visit(n.items[i]);
      // Scalar and null keys are accepted, and their text becomes the key.
      if (k.kind == Node::Kind::Sequence || k.kind == Node::Kind::Mapping)
        fail(k, path, std::string("a mapping key must be a scalar, found ") + kindName(k.kind));
      // The Path holds a string_view of k.text, which lives in doc_ and so outlives the callback.
      Path p = path.field(k.text);
      f(std::string_view(k.text), n.items[i + 1], p);
    }
  }

  std::vector<std::string> texts(NodeId id, const Path& path) {
    std::vector<std::string> out;
    forEachItem(id, path, [&](NodeId item, const Path& p) { out.push_back(text(item, p)); });
    return out;
  }

  std::map<std::string, std::string> textMap(NodeId id, const Path& path) {
    std::map<std::string, std::string> out;
    // A repeated key keeps its last value.
    forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) { out[std::string(k)] = text(v, p); });
    return out;
  }

  // A list of entries {name, <entryKey>: {...}}; names must not repeat.
  template <typename Entry>
  std::vector<Named<Entry>> namedList(NodeId id, const Path& path, std::string_view entryKey,
                                      Entry (Decoder::*decodeEntry)(NodeId, const Path&)) {
    std::vector<Named<Entry>> out;
    std::unordered_set<std::string> seen;
    // Reserves only for a list. For other kinds, forEachItem reports the error or, for null,
    // returns an empty list.
    if (doc_.node(id).kind == Node::Kind::Sequence) {
      out.reserve(doc_.node(id).items.size());
      seen.reserve(doc_.node(id).items.size());
    }
    forEachItem(id, path, [&](NodeId item, const Path& p) {
      Named<Entry> named;
      // origin is set both before and after the entry is decoded. An item without the entry key
      // still records it, and replacing the entry below does not clear it.
      named.entry.origin = origin_;
      forEachField(item, p, [&](std::string_view k, NodeId v, const Path& fp) {
        if (k == "name") {
          named.name = text(v, fp);
        } else if (k == entryKey) {
          named.entry = (this->*decodeEntry)(v, fp);
          named.entry.origin = origin_;
        }
      });
      // An item without "name" is named "". A second unnamed item therefore fails as a duplicate
      // of "".
      if (!seen.insert(named.name).second)
        fail(doc_.node(item), path, "duplicate name " + quote(named.name));
      out.push_back(std::move(named));
    });
    return out;
  }

  std::vector<Extension> extensions(NodeId id, const Path& path) {
    std::vector<Extension> out;
    std::unordered_set<std::string> seen;
    forEachItem(id, path, [&](NodeId item, const Path& p) {
      Extension ext;
      bool hasValue = false;
      forEachField(item, p, [&](std::string_view k, NodeId v, const Path& fp) {
        if (k == "name") {
          ext.name = text(v, fp);
        } else if (k == "extension") {
          ext.json = toJson(v, fp).dump();
          hasValue = true;
        }
      });
      // A missing value and an explicit null both end up as the JSON text "null", since toJson
      // returns null for a null node.
      if (!hasValue) ext.json = "null";
      // Names must be unique within one extensions list; an unnamed extension counts as "".
      if (!seen.insert(ext.name).second)
        fail(doc_.node(item), path, "duplicate name " + quote(ext.name));
      out.push_back(std::move(ext));
    });
    return out;
  }

  // An extension's value, typed as YAML's core schema reads plain scalars
  // (and "!!bool" ones).
  nlohmann::json toJson(NodeId id, const Path& path) {
    const Node& n = visit(id);
    switch (n.kind) {
      case Node::Kind::Null:
        return nullptr;
      case Node::Kind::Scalar:
        // booleanValue is tried before the plain-scalar check, so a scalar tagged "!!bool" also
        // becomes a JSON boolean. Any other non-plain scalar stays a string.
        if (auto value = yaml::booleanValue(n)) return *value;
        if (n.tag == Node::Tag::Plain) {
          switch (yaml::resolvePlain(n.text)) {
            case yaml::ScalarType::Int: {
              errno = 0;
              char* end = nullptr;
              // Base 0 reads a "0x" prefix as hexadecimal and a leading zero as octal, so "010"
              // becomes 8.
              long long v = std::strtoll(n.text.c_str(), &end, 0);
              // A value out of range sets errno and falls through to be read as a double. For
              // example, "99999999999999999999" becomes 1e20.
              if (errno == 0 && end && *end == '\0') return v;
              [[fallthrough]];
            }
            case yaml::ScalarType::Float: {
              // JSON has no infinities or NaN: those stay texts.
              char* end = nullptr;
              double d = std::strtod(n.text.c_str(), &end);
              // A text that strtod does not read to its end also stays a string. YAML's ".inf" is
              // one example.
              if (end && *end == '\0' && std::isfinite(d)) return d;
              return n.text;
            }
            default:
              break;
          }
        }
        // Plain scalars that resolve to neither number nor boolean stay strings. So do quoted
        // scalars and scalars with other tags.
        return n.text;
      case Node::Kind::Sequence: {
        nlohmann::json arr = nlohmann::json::array();
        // Nested lists and mappings recurse. Each nested node is charged through forEachItem or
        // forEachField, so aliases inside an extension also spend the budget.
        forEachItem(id, path, [&](NodeId item, const Path& p) { arr.push_back(toJson(item, p)); });
        return arr;
      }
      case Node::Kind::Mapping: {
        nlohmann::json obj = nlohmann::json::object();
        // A repeated mapping key leaves its last value in the object.
        forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) { obj[std::string(k)] = toJson(v, p); });
        return obj;
      }
    }
    return nullptr;
  }

  // Keys of a cluster entry that are not recognized are skipped. A repeated key keeps its last
  // value.
  ClusterEntry cluster(NodeId id, const Path& path) {
    ClusterEntry c;
    forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) {
      if (k == "server") {
        c.server = text(v, p);
      } else if (k == "tls-server-name") {
        c.tlsServerName = text(v, p);
      } else if (k == "insecure-skip-tls-verify") {
        c.insecureSkipTlsVerify = boolean(v, p);
      } else if (k == "certificate-authority") {
        c.certificateAuthority = text(v, p);
      } else if (k == "certificate-authority-data") {
        c.certificateAuthorityData = bytes(v, p);
      } else if (k == "proxy-url") {
        c.proxyUrl = text(v, p);
      } else if (k == "disable-compression") {
        c.disableCompression = boolean(v, p);
      } else if (k == "extensions") {
        c.extensions = extensions(v, p);
      }
    });
    return c;
  }

  UserEntry user(NodeId id, const Path& path) {
    UserEntry u;
    forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) {
      if (k == "client-certificate") {
        u.clientCertificate = text(v, p);
      } else if (k == "client-certificate-data") {
        u.clientCertificateData = bytes(v, p);
      } else if (k == "client-key") {
        u.clientKey = text(v, p);
      } else if (k == "client-key-data") {
        u.clientKeyData = bytes(v, p);
      } else if (k == "token") {
        u.token = text(v, p);
      } else if (k == "tokenFile") {
        u.tokenFile = text(v, p);
      } else if (k == "as") {
        u.impersonate = text(v, p);
      } else if (k == "as-uid") {
        u.impersonateUid = text(v, p);
      } else if (k == "as-groups") {
        u.impersonateGroups = texts(v, p);
      } else if (k == "as-user-extra") {
        // Clearing first makes a repeated "as-user-extra" key replace the earlier one instead of
        // merging with it.
        u.impersonateUserExtra.clear();
        forEachField(v, p, [&](std::string_view ek, NodeId ev, const Path& ep) {
          u.impersonateUserExtra[std::string(ek)] = texts(ev, ep);
        });
      } else if (k == "username") {
        u.username = text(v, p);
      } else if (k == "password") {
        u.password = text(v, p);
      } else if (k == "auth-provider") {
        // A null "auth-provider" leaves the user without an auth provider instead of an empty one.
        u.authProvider = authProvider(v, p);
      } else if (k == "exec") {
        u.exec = exec(v, p);
      } else if (k == "extensions") {
        u.extensions = extensions(v, p);
      }
    });
    return u;
  }

  std::optional<AuthProviderEntry> authProvider(NodeId id, const Path& path) {
    // The kind is checked without visit, so the budget is charged only once, by forEachField.
    if (doc_.node(id).kind == Node::Kind::Null) return std::nullopt;
    AuthProviderEntry a;
    forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) {
      if (k == "name") {
        a.name = text(v, p);
      } else if (k == "config") {
        a.config = textMap(v, p);
      }
    });
    return a;
  }

  std::optional<ExecEntry> exec(NodeId id, const Path& path) {
    if (doc_.node(id).kind == Node::Kind::Null) return std::nullopt;
    ExecEntry e;
    forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) {
      if (k == "command") {
        e.command = text(v, p);
      } else if (k == "args") {
        e.args = texts(v, p);
      } else if (k == "env") {
        // Clearing first makes a repeated "env" key replace the earlier list.
        e.env.clear();
        forEachItem(v, p, [&](NodeId item, const Path& ip) {
          ExecEnvVar var;
          forEachField(item, ip, [&](std::string_view ek, NodeId ev, const Path& ep) {
            if (ek == "name") {
              var.name = text(ev, ep);
            } else if (ek == "value") {
              var.value = text(ev, ep);
            }
          });
          // Variables are kept in order. Unnamed and repeated names are not rejected.
          e.env.push_back(std::move(var));
        });
      } else if (k == "apiVersion") {
        e.apiVersion = text(v, p);
      } else if (k == "installHint") {
        e.installHint = text(v, p);
      } else if (k == "provideClusterInfo") {
        e.provideClusterInfo = boolean(v, p);
      } else if (k == "interactiveMode") {
        e.interactiveMode = text(v, p);
      }
    });
    // Older plugin versions predate the setting and behave as "IfAvailable".
    if (e.interactiveMode.empty() && (e.apiVersion == "client.authentication.k8s.io/v1beta1" ||
                                      e.apiVersion == "client.authentication.k8s.io/v1alpha1"))
      e.interactiveMode = "IfAvailable";
    return e;
  }

  ContextEntry context(NodeId id, const Path& path) {
    ContextEntry c;
    forEachField(id, path, [&](std::string_view k, NodeId v, const Path& p) {
      if (k == "cluster") {
        c.cluster = text(v, p);
      } else if (k == "user") {
        c.user = text(v, p);
      } else if (k == "namespace") {
        c.namespace_ = text(v, p);
      } else if (k == "extensions") {
        c.extensions = extensions(v, p);
      }
    });
    return c;
  }

  const yaml::Document& doc_;
  size_t budget_;
  const std::string& origin_;
};

}  // namespace

Kubeconfig decodeKubeconfig(std::string_view data, const std::string& origin) {
  yaml::Document doc = yaml::Document::parse(data);
  // Room for every node and byte of the text (escapes may lengthen a text
  // up to one and a half times), and for aliases to add as much as a
  // kubeconfig file may hold: one certificate shared by hundreds of
  // clusters fits, an alias bomb stops within a few tens of megabytes.
  size_t budget = kNodeCost * doc.size() + 2 * data.size() + kMaxKubeconfigBytes;
  // The Decoder holds references to doc and origin, which both stay alive for the whole call.
  return Decoder(doc, budget, origin).decode();
}

// Searches in file order and returns the first entry of that name. The pointer refers into
// clusters and stays valid only until that vector changes.
const ClusterEntry* Kubeconfig::findCluster(const std::string& name) const {
  for (const auto& c : clusters)
    if (c.name == name) return &c.entry;
  return nullptr;
}

const UserEntry* Kubeconfig::findUser(const std::string& name) const {
  for (const auto& u : users)
    if (u.name == name) return &u.entry;
  return nullptr;
}

// The non-const overload lets callers change a user entry in place. The pointer is valid only
// until users is resized.
UserEntry* Kubeconfig::findUser(const std::string& name) {
  for (auto& u : users)
    if (u.name == name) return &u.entry;
  return nullptr;
}

const ContextEntry* Kubeconfig::findContext(const std::string& name) const {
  for (const auto& c : contexts)
    if (c.name == name) return &c.entry;
  return nullptr;
}

}  // namespace brindlow::kubeconfig
