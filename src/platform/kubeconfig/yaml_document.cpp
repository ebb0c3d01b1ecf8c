/*
 * Turns kubeconfig text into a Document: a flat vector of nodes addressed by NodeId, with one
 * root. parse first normalises the bytes to UTF-8 and rejects non-printable input or too many flow
 * characters, reporting line and column. It then feeds the text, with an explicit document end
 * appended, to the yaml-cpp parser, whose events drive Builder. Builder appends nodes, shares
 * aliased nodes by id, replaces merge keys as each mapping closes, and enforces the node and depth
 * limits. resolvePlain and booleanValue give plain scalars their null, boolean and number types.
 */
#include "platform/kubeconfig/yaml_document.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cstdio>
#include <istream>
#include <streambuf>
#include <unordered_set>

#include "platform/base/error.h"
#include "platform/base/utf8.h"

namespace brindlow::kubeconfig::yaml {

namespace {

// Every error here uses this prefix. Callers pass 1-based numbers, turning yaml-cpp's 0-based
// marks into them with +1.
std::string at(int line, int column) {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
}

// Picks the UTF-8 length by code point range: one to four bytes. For example, U+00E9 gives 0xC3
// 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// YAML streams may be UTF-16 or UTF-32 when they start with a byte-order
// mark; the rest of the reader works on UTF-8 only.
std::string transcodeWide(std::string_view text, int unit, bool bigEndian) {
  // Reads one code unit of unit bytes at offset i, most significant byte first for big-endian. For
  // example, little-endian bytes 0x41 0x00 read as 0x0041.
  auto get = [&](size_t i) {
    uint32_t v = 0;
    for (int k = 0; k < unit; ++k) {
      uint32_t b = static_cast<unsigned char>(text[i + (bigEndian ? k : unit - 1 - k)]);
      v = (v << 8) | b;
    }
    return v;
  };
  // This length check comes first, so get never reads past the end. A 5-byte UTF-16 text is
  // refused before any decoding.
  if (text.size() % unit != 0) throw Error("the text ends inside a UTF-" + std::to_string(unit * 8) + " character");
  std::string out;
  out.reserve(text.size());
  // Decoding starts at offset unit, which skips the byte-order mark that parse already matched.
  for (size_t i = static_cast<size_t>(unit); i < text.size(); i += unit) {
    uint32_t cp = get(i);
    // A high surrogate followed by a low one combine into one code point. For example, 0xD83D then
    // 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The i + 2 < size test keeps the second
    // read in range.
    if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 2 < text.size()) {
      uint32_t low = get(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // An unpaired surrogate, or a value above 0x10FFFF, is refused. The offset counts bytes of the
    // input, mark included.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      throw Error("invalid UTF-" + std::to_string(unit * 8) + " character at byte offset " + std::to_string(i));
    appendUtf8(out, cp);
  }
  return out;
}

// YAML allows only printable characters in a stream (tab, line breaks and
// the non-control ranges); a binary file stops here with a clear position
// instead of a parser message that quotes raw bytes.
void checkText(std::string_view text) {
  int line = 1, column = 1;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    // A length of 0 marks an invalid sequence. Otherwise the character's byte length is added to i
    // below.
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) throw Error(at(line, column) + "the text is not valid UTF-8");
    // The accepted set is tab, LF, CR, 0x20 to 0x7E, 0x85, and the ranges from 0xA0 up, excluding
    // surrogates and 0xFFFE and 0xFFFF.
    bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                     (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!printable) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "U+%04X", cp);
      throw Error(at(line, column) + "control character " + buf + " is not allowed");
    }
    // Columns count characters, not bytes, so a two-byte "é" advances the column by one.
    if (cp == '\n') {
      ++line, column = 1;
    } else {
      ++column;
    }
    i += len;
  }
}

// Counts every ",", "[", "]", "{" and "}" in the raw text, including those inside quoted scalars
// and comments. It throws at the first one past max.
void checkFlowIndicators(std::string_view text, size_t max) {
  size_t count = 0;
  int line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '\n':
        ++line;
        lineStart = i + 1;
        break;
      case ',': case '[': case ']': case '{': case '}':
        if (++count > max) {
          // The column counts bytes before the offending one that are not UTF-8 continuation
          // bytes. For example, with max 2, "[a,b]" fails at "]", column 5.
          int column = 1;
          for (size_t k = lineStart; k < i; ++k)
            if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++column;
          throw Error(at(line, column) + "the document has more than " + std::to_string(max) +
                      " flow-collection characters (\",\", \"[\", \"]\", \"{\", \"}\")");
        }
        break;
      default:
        break;
    }
  }
}

// An input buffer over the text, so the parser reads it without a copy.
class MemoryBuf : public std::streambuf {
 public:
  // Only the get area is set, so the buffer is never written through. The text must outlive any
  // stream that reads it.
  explicit MemoryBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// Empty text is never digits. For base 16, any hex digit of either case passes; otherwise only "0"
// up to the digit below base passes.
bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Tests in this order: null words, the fixed boolean words, a decimal or 0x-hex integer with an
// optional sign, special floats, then a decimal float form. Anything else is String.
ScalarType resolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ScalarType::Null;
  static constexpr std::string_view kBools[] = {"y",    "Y",    "yes",   "Yes",   "YES", "n",  "N",  "no",
                                                "No",   "NO",   "true",  "True",  "TRUE", "false", "False",
                                                "FALSE", "on",  "On",    "ON",    "off",  "Off",  "OFF"};
  for (auto b : kBools)
    if (s == b) return ScalarType::Bool;
  std::string_view body = s;
  // One leading sign is stripped for the number tests, so "-12" and "+0x1F" are Int. s is not
  // empty here, because the null test caught that case.
  if (body[0] == '-' || body[0] == '+') body.remove_prefix(1);
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X') && isDigits(body.substr(2), 16))
    return ScalarType::Int;
  if (isDigits(body, 10)) return ScalarType::Int;
  // Infinity may carry a sign because body is tested, but the NaN spellings are compared against s
  // and match only unsigned.
  if (body == ".inf" || body == ".Inf" || body == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return ScalarType::Float;
  // [0-9]*(.[0-9]*)?([eE][-+]?[0-9]+)? with at least one digit before the exponent
  size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  bool dot = false;
  if (i < body.size() && body[i] == '.') {
    dot = true;
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // At least one digit is needed before any exponent. So "." and ".e5" stay strings, while ".5"
  // and "5." are floats.
  if (digits == 0) return ScalarType::String;
  bool exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '-' || body[j] == '+')) ++j;
    if (!isDigits(body.substr(j), 10)) return ScalarType::String;
    exponent = true;
    i = body.size();
  }
  // Plain digits already returned Int, so a float needs a dot or an exponent, as in "1e3".
  // Trailing text such as "1.2.3" or "1.5x" makes it a String.
  if (i != body.size() || (!dot && !exponent)) return ScalarType::String;
  return ScalarType::Float;
}

std::optional<bool> booleanValue(const Node& n) {
  // Scalars tagged Text never count as booleans. Plain and Bool tags go through the same word
  // list.
  if (n.kind != Node::Kind::Scalar || n.tag == Node::Tag::Text) return std::nullopt;
  if (resolvePlain(n.text) != ScalarType::Bool) return std::nullopt;
  const std::string& s = n.text;
  // Of the words resolvePlain accepts, these are true and the rest are false, so "off" gives false
  // rather than nullopt.
  return s == "y" || s == "Y" || s == "yes" || s == "Yes" || s == "YES" || s == "true" || s == "True" ||
         s == "TRUE" || s == "on" || s == "On" || s == "ON";
}

// Receives the parser's events and builds the node tree. Anchors become
// usable when their node is complete, so an alias can never point at a node
// that contains it and the tree stays acyclic.
class Builder : public YAML::EventHandler {
 public:
  Builder(Document& doc, const Limits& limits) : doc_(doc), limits_(limits) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    NodeId id = add(mark, Node::Kind::Null);
    complete(anchor, id);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // An anchor id beyond the table, or one still holding kPending because its collection is open,
    // is refused.
    if (anchor >= anchors_.size() || anchors_[anchor] == kPending)
      throw Error(at(mark.line + 1, mark.column + 1) + "an alias refers to a node that contains it");
    NodeId id = anchors_[anchor];
    // An alias splices in a whole subtree, so its height is added to the current depth. With
    // maxDepth 3, a stack of 2 and a target with levels 2 gives 4, which fails.
    if (stack_.size() + doc_.nodes_[id].levels > limits_.maxDepth) tooDeep(mark);
    // The existing id is appended again rather than copied, so aliased subtrees are shared.
    link(id);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // "!!merge" has the one value "<<", which is the merge key written plain.
    Node::Tag typed = tag == "?" || (tag == "tag:yaml.org,2002:merge" && value == "<<") ? Node::Tag::Plain
                      : tag == "tag:yaml.org,2002:bool"                                  ? Node::Tag::Bool
                                                                                         : Node::Tag::Text;
    NodeId id;
    // Only an untagged null word becomes a Null node; a Text-tagged "null" stays a scalar.
    if (typed == Node::Tag::Plain && resolvePlain(value) == ScalarType::Null) {
      id = add(mark, Node::Kind::Null);
    } else {
      id = add(mark, Node::Kind::Scalar);
      doc_.nodes_[id].text = value;
      doc_.nodes_[id].tag = typed;
    }
    complete(anchor, id);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, Node::Kind::Sequence, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, Node::Kind::Mapping, anchor);
  }
  void OnMapEnd() override { close(); }

  bool sawRoot() const { return sawRoot_; }

 private:
  static constexpr NodeId kPending = UINT32_MAX;

  struct Frame {
    NodeId id;
    YAML::anchor_t anchor;
  };

  // The limit is checked before the node is added. Positions are stored 1-based, and the node is
  // linked into its parent at once.
  NodeId add(const YAML::Mark& mark, Node::Kind kind) {
    roomFor(1, mark.line + 1, mark.column + 1);
    NodeId id = static_cast<NodeId>(doc_.nodes_.size());
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    link(id);
    return id;
  }

  // With no open collection the node becomes the root. Otherwise it is appended to the innermost
  // open collection in document order, so a mapping's items alternate key and value.
  void link(NodeId id) {
    if (stack_.empty()) {
      doc_.root_ = id;
      sawRoot_ = true;
    } else {
      doc_.nodes_[stack_.back().id].items.push_back(id);
    }
  }

  // Room for more nodes, or the limit's error at that position.
  void roomFor(size_t more, int line, int column) {
    // Merged key and value references count toward maxNodes too, so merges that reuse the same
    // shared nodes cannot grow the document without bound.
    if (doc_.nodes_.size() + mergedNodes_ + more > limits_.maxNodes)
      throw Error(at(line, column) + "the document has more than " + std::to_string(limits_.maxNodes) + " nodes");
  }

  [[noreturn]] void tooDeep(const YAML::Mark& mark) {
    throw Error(at(mark.line + 1, mark.column + 1) + "the document nests deeper than " +
                std::to_string(limits_.maxDepth) + " levels");
  }

  void open(const YAML::Mark& mark, Node::Kind kind, YAML::anchor_t anchor) {
    // This check comes before the node is added. With maxDepth 2, the third nested "[" fails.
    if (stack_.size() >= limits_.maxDepth) tooDeep(mark);
    NodeId id = add(mark, kind);
    if (anchor != 0) {
      // The pending mark makes an alias from inside this collection fail in OnAlias. complete
      // replaces the mark when the collection closes.
      if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, kPending);
      anchors_[anchor] = kPending;
    }
    stack_.push_back({id, anchor});
  }

  void close() {
    Frame f = stack_.back();
    stack_.pop_back();
    Node& n = doc_.nodes_[f.id];
    // Merge keys are replaced before the height is computed, so the height covers merged values.
    // The height is one more than the deepest item's.
    if (n.kind == Node::Kind::Mapping) mergeKeys(n);
    for (NodeId item : n.items) n.levels = std::max(n.levels, doc_.nodes_[item].levels);
    ++n.levels;
    complete(f.anchor, f.id);
  }

  bool isMergeKey(NodeId id) const {
    const Node& n = doc_.nodes_[id];
    return n.kind == Node::Kind::Scalar && n.tag == Node::Tag::Plain && n.text == "<<";
  }

  // A mapping's merge keys give way to the entries of the mappings they
  // name, as far as the mapping lacks those keys: its own entries win, and
  // of the mappings in a list, the earlier ones. Those mappings are
  // complete, their own merge keys already replaced, and their key and value
  // nodes are shared.
  void mergeKeys(Node& map) {
    std::vector<NodeId> sources;
    std::vector<NodeId> own;
    const Node* mergeKey = nullptr;
    // Non-merge pairs keep their order in own. Each merge key's value adds one source, or one per
    // item for a sequence.
    for (size_t i = 0; i + 1 < map.items.size(); i += 2) {
      NodeId key = map.items[i], value = map.items[i + 1];
      if (!isMergeKey(key)) {
        own.push_back(key);
        own.push_back(value);
        continue;
      }
      mergeKey = &doc_.nodes_[key];
      const Node& v = doc_.nodes_[value];
      if (v.kind == Node::Kind::Sequence) {
        for (NodeId item : v.items) sources.push_back(mergeSource(item));
      } else {
        sources.push_back(mergeSource(value));
      }
    }
    if (!mergeKey) return;
    // Keys match by their text; collection keys never match (the decoder
    // refuses them where it reads them).
    auto keyText = [&](NodeId id) -> const std::string* {
      const Node& k = doc_.nodes_[id];
      return k.kind == Node::Kind::Sequence || k.kind == Node::Kind::Mapping ? nullptr : &k.text;
    };
    std::unordered_set<std::string_view> keys;
    // Own keys go in first, so they beat merged ones. The string_views stay valid because no node
    // is added while merging.
    for (size_t i = 0; i < own.size(); i += 2)
      if (const std::string* k = keyText(own[i])) keys.insert(*k);
    for (NodeId source : sources) {
      const Node& s = doc_.nodes_[source];
      for (size_t i = 0; i + 1 < s.items.size(); i += 2) {
        NodeId key = s.items[i];
        // A key already in the set is skipped, so the earliest source to bring a key wins. For
        // example, {a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}]} yields a: 1, b: 3, c: 5. Collection
        // keys have no text and are always added.
        if (const std::string* k = keyText(key); k && !keys.insert(*k).second) continue;
        roomFor(2, mergeKey->line, mergeKey->column);
        mergedNodes_ += 2;
        own.push_back(key);
        own.push_back(s.items[i + 1]);
      }
    }
    map.items = std::move(own);
  }

  NodeId mergeSource(NodeId id) const {
    const Node& n = doc_.nodes_[id];
    // A merge value, or a sequence item under a merge key, that is not a mapping is refused at
    // that node's position.
    if (n.kind != Node::Kind::Mapping)
      throw Error(at(n.line, n.column) + "the value of a merge key (\"<<\") must be a mapping or a list of mappings");
    return id;
  }

  // Anchor 0 means no anchor. Otherwise the id is recorded, overwriting any earlier node with the
  // same anchor id.
  void complete(YAML::anchor_t anchor, NodeId id) {
    if (anchor == 0) return;
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1, kPending);
    anchors_[anchor] = id;
  }

  Document& doc_;
  const Limits& limits_;
  std::vector<Frame> stack_;
  std::vector<NodeId> anchors_;
  size_t mergedNodes_ = 0;  // key and value nodes that merge keys added
  bool sawRoot_ = false;
};

Document Document::parse(std::string_view text, const Limits& limits) {
  using namespace std::string_view_literals;
  auto starts = [&](std::string_view bom) { return text.substr(0, bom.size()) == bom; };
  std::string utf8;
  bool transcoded = true;
  // The four-byte marks are tested first because the UTF-32 little-endian mark begins with the
  // UTF-16 little-endian one.
  if (starts("\x00\x00\xFE\xFF"sv)) {
    utf8 = transcodeWide(text, 4, true);
  } else if (starts("\xFF\xFE\x00\x00"sv)) {
    utf8 = transcodeWide(text, 4, false);
  } else if (starts("\xFE\xFF"sv)) {
    utf8 = transcodeWide(text, 2, true);
  } else if (starts("\xFF\xFE"sv)) {
    utf8 = transcodeWide(text, 2, false);
  } else {
    transcoded = false;
  }
  if (transcoded) text = utf8;
  if (starts("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
  checkText(text);
  // Both checks run before parsing, so a binary file, or one with too many flow characters, fails
  // before any node is built.
  checkFlowIndicators(text, limits.maxFlowIndicators);

  // The parser takes a quoted scalar that the end of the text cuts off as
  // complete; an explicit document end after the text makes it an error, so
  // a truncated file is refused. A complete document is unchanged by it.
  std::string terminated;
  terminated.reserve(text.size() + 5);
  terminated.append(text).append("\n...\n");

  Document doc;
  Builder builder(doc, limits);
  MemoryBuf buf(terminated);
  std::istream in(&buf);
  try {
    YAML::Parser parser(in);
    // Only the first document is handled. Builder's Error for limit and alias failures passes
    // through unchanged.
    parser.HandleNextDocument(builder);
  } catch (const Error&) {
    throw;
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) throw Error(e.msg);
    // A position at or past the original end lies in the appended terminator. The error is then
    // placed at the end of the real text, counting lines and characters.
    if (e.mark.pos >= 0 && static_cast<size_t>(e.mark.pos) >= text.size()) {
      int line = 1, column = 1;
      for (char c : text) {
        if (c == '\n') {
          ++line, column = 1;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
          ++column;
        }
      }
      throw Error(at(line, column) + "unexpected end of the document");
    }
    throw Error(at(e.mark.line + 1, e.mark.column + 1) + e.msg);
  } catch (const std::bad_alloc&) {
    throw Error("out of memory while parsing the document");
  }
  // An empty stream yields no root. The document then holds one default-constructed node as its
  // root, so root_ always names an existing node.
  if (!builder.sawRoot()) {
    doc.nodes_.clear();
    doc.nodes_.emplace_back();
    doc.root_ = 0;
  }
  return doc;
}

}  // namespace brindlow::kubeconfig::yaml
