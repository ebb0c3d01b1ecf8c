#pragma once
// Private to kubeconfig/: a YAML (or JSON) text read into a small tree of
// nodes, with limits that keep hostile documents from exhausting the stack
// or memory. Aliases share the anchored node, and a merge key ("<<") adds
// the entries of the mappings it names to its own mapping, sharing their
// nodes too; nothing is copied here.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlow::kubeconfig::yaml {

using NodeId = uint32_t;

struct Node {
  enum class Kind : uint8_t { Null, Scalar, Sequence, Mapping };
  // How a scalar is typed: an untagged plain one by its spelling ("true" or
  // "12" may be typed), one tagged "!!bool" by its value; quoted scalars and
  // other tags are texts.
  enum class Tag : uint8_t { Text, Plain, Bool };
  Kind kind = Kind::Null;
  Tag tag = Tag::Text;
  int line = 0;  // 1-based position of the node in the text
  int column = 0;
  // Collection levels the node stands for, aliases followed: 0 for a scalar.
  uint32_t levels = 0;
  std::string text;            // scalars
  std::vector<NodeId> items;   // sequences; mappings as key, value, key, value
};

// What a plain scalar reads as in the core schema of YAML 1.1 / JSON.
enum class ScalarType { String, Null, Bool, Int, Float };
ScalarType resolvePlain(std::string_view text);
// The boolean a scalar stands for: an untagged plain one, or one tagged
// "!!bool", spelled as a YAML 1.1 boolean. Anything else is no boolean.
std::optional<bool> booleanValue(const Node& node);

struct Limits {
  // Nested collections, counting the levels an alias stands for, so that a
  // chain of aliases cannot nest deeper than the text may.
  size_t maxDepth = 100;
  // Nodes built, aliases not counted, each entry a merge key adds counting
  // as two: some 40 times what 1,000 clusters, users and contexts take, and
  // a bound on the parser's memory, which holds every entry of a flow
  // collection until it ends.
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
