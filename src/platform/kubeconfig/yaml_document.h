#pragma once
// Private to kubeconfig/: a YAML (or JSON) text read into a small tree of
// nodes, with limits that keep hostile documents from exhausting the stack
// or memory. Aliases share the anchored node; nothing is expanded here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace brindlow::kubeconfig::yaml {

using NodeId = uint32_t;

struct Node {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Mapping };
  Kind kind = Kind::Null;
  bool plain = false;  // an untagged plain scalar: "true" or "12" may be typed
  int line = 0;        // 1-based position of the node in the text
  int column = 0;
  std::string text;            // scalars
  std::vector<NodeId> items;   // sequences; mappings as key, value, key, value
};

// What a plain scalar reads as in the core schema of YAML 1.1 / JSON.
enum class ScalarType { String, Null, Bool, Int, Float };
ScalarType resolvePlain(std::string_view text);
// True for the YAML 1.1 spellings of true; call only when resolvePlain
// gave Bool.
bool plainBoolValue(std::string_view text);

struct Limits {
  size_t maxDepth = 100;          // nested collections
  // Nodes built, aliases not counted: some 40 times what 1,000 clusters,
  // users and contexts take, and a bound on the parser's memory, which holds
  // every entry of a flow collection until it ends.
  size_t maxNodes = 1'000'000;
  // The parser holds every token of a flow collection ("[...]", "{...}")
  // until it closes, some hundreds of bytes each; this caps the bytes that
  // can make such tokens, counted over the whole text.
  size_t maxFlowIndicators = 500'000;
};

class Document {
 public:
  // The first document of the text. Throws brindlow::Error with a message
  // that names the line and column for text that is not YAML, not UTF-8
  // (or UTF-16 with a byte-order mark), contains control characters, or
  // exceeds the limits. An empty document gives a Null root.
  static Document parse(std::string_view text, const Limits& limits = {});

  const Node& node(NodeId id) const { return nodes_[id]; }
  NodeId root() const { return root_; }
  size_t size() const { return nodes_.size(); }

 private:
  friend class Builder;
  std::deque<Node> nodes_;  // no reallocation: a large tree is never copied
  NodeId root_ = 0;
};

}  // namespace brindlow::kubeconfig::yaml
