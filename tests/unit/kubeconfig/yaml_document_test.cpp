#include "platform/kubeconfig/yaml_document.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"

namespace brindlow::kubeconfig::yaml {
namespace {

std::string parseError(std::string_view text, const Limits& limits) {
  try {
    Document::parse(text, limits);
    return "no error";
  } catch (const Error& err) {
    return err.what();
  }
}

TEST(YamlDocument, Limits) {
  Limits small;
  small.maxDepth = 3;
  small.maxNodes = 10;
  small.maxFlowIndicators = 6;
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a: [[x]]\n", "no error"},
      {"a: [[[x]]]\n", "line 1, column 6: the document nests deeper than 3 levels"},
      {"a:\n  b:\n    c:\n      d: x\n", "line 4, column 7: the document nests deeper than 3 levels"},
      {"- a\n- b\n- c\n- d\n", "no error"},
      {"- a\n- b\n- c\n- d\n- e\n- f\n- g\n- h\n- i\n- j\n", "line 10, column 3: the document has more than 10 nodes"},
      // aliases add no nodes
      {"a: &x [b]\nc: [*x, *x, *x, *x, *x]\n", "line 2, column 19: the document has more than 6 flow-collection "
                                                "characters (\",\", \"[\", \"]\", \"{\", \"}\")"},
      {"a: &x [b, c]\nd: *x\ne: *x\nf: *x\ng: *x\n", "no error"},
      {"{a: [b, c]}\n", "no error"},
      {"{a: [b, c, d, e]}\n", "line 1, column 17: the document has more than 6 flow-collection characters (\",\", "
                           "\"[\", \"]\", \"{\", \"}\")"},
      // nesting counts what an alias stands for
      {"a: &a [x]\nb: [*a]\n", "no error"},
      {"a: &a [x]\nb: &b [*a]\nc: [*b]\n", "line 3, column 5: the document nests deeper than 3 levels"},
      // entries taken in by a merge key count as the nodes they stand for
      {"a: &a {b: c}\nf: {<<: *a}\n", "no error"},
      {"a: &a\n  b: c\n  d: e\nf:\n  <<: *a\n", "line 5, column 3: the document has more than 10 nodes"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.text, small), c.want) << c.text;
}

TEST(YamlDocument, AliasesShareTheAnchoredNode) {
  Document doc = Document::parse("a: &x {b: [c, d]}\ne: *x\n");
  const Node& root = doc.node(doc.root());
  ASSERT_EQ(root.kind, Node::Kind::Mapping);
  ASSERT_EQ(root.items.size(), 4u);
  EXPECT_EQ(root.items[1], root.items[3]);
  EXPECT_EQ(doc.size(), 8u);  // root, a, {b: ...}, b, [c, d], c, d, e
}

TEST(YamlDocument, MergeKeysShareTheMergedNodes) {
  Document doc = Document::parse("a: &a {b: c, d: e}\nf: {d: x, <<: *a}\n");
  const Node& root = doc.node(doc.root());
  ASSERT_EQ(root.items.size(), 4u);
  const Node& a = doc.node(root.items[1]);
  const Node& f = doc.node(root.items[3]);
  ASSERT_EQ(f.kind, Node::Kind::Mapping);
  // the explicit entries as written, then the merged ones that they leave
  ASSERT_EQ(f.items.size(), 4u);
  EXPECT_EQ(doc.node(f.items[0]).text, "d");
  EXPECT_EQ(doc.node(f.items[1]).text, "x");
  EXPECT_EQ(f.items[2], a.items[0]);
  EXPECT_EQ(f.items[3], a.items[1]);
}

TEST(YamlDocument, ScalarsAndNulls) {
  Document doc = Document::parse("[plain, 'single', \"double\", ~, null, '', !!str tagged, 12, !!bool \"true\", !x y]");
  const Node& seq = doc.node(doc.root());
  ASSERT_EQ(seq.items.size(), 10u);
  auto item = [&](size_t i) -> const Node& { return doc.node(seq.items[i]); };
  EXPECT_EQ(item(0).tag, Node::Tag::Plain);
  EXPECT_EQ(item(0).text, "plain");
  EXPECT_EQ(item(1).tag, Node::Tag::Text);
  EXPECT_EQ(item(2).tag, Node::Tag::Text);
  EXPECT_EQ(item(3).kind, Node::Kind::Null);
  EXPECT_EQ(item(4).kind, Node::Kind::Null);
  EXPECT_EQ(item(5).kind, Node::Kind::Scalar);  // a quoted empty text is a text
  EXPECT_EQ(item(6).tag, Node::Tag::Text);
  EXPECT_EQ(item(7).tag, Node::Tag::Plain);
  EXPECT_EQ(item(8).tag, Node::Tag::Bool);
  EXPECT_EQ(item(8).text, "true");
  EXPECT_EQ(item(9).tag, Node::Tag::Text);
  EXPECT_EQ(Document::parse("").node(0).kind, Node::Kind::Null);
  EXPECT_EQ(Document::parse("# only a comment\n").node(0).kind, Node::Kind::Null);
}

TEST(YamlDocument, ResolvePlain) {
  struct Case {
    const char* text;
    ScalarType want;
  } cases[] = {
      {"", ScalarType::Null},       {"~", ScalarType::Null},        {"NULL", ScalarType::Null},
      {"nulls", ScalarType::String}, {"yes", ScalarType::Bool},     {"Off", ScalarType::Bool},
      {"y", ScalarType::Bool},      {"TRUE", ScalarType::Bool},     {"tRUE", ScalarType::String},
      {"12", ScalarType::Int},      {"-12", ScalarType::Int},       {"+0x1F", ScalarType::Int},
      {"0x", ScalarType::String},   {"1.5", ScalarType::Float},     {".5", ScalarType::Float},
      {"5.", ScalarType::Float},    {"1e3", ScalarType::Float},     {"-1.5E-3", ScalarType::Float},
      {"1e", ScalarType::String},   {".", ScalarType::String},      {"-.inf", ScalarType::Float},
      {".NaN", ScalarType::Float},  {"1.2.3", ScalarType::String},  {"v1", ScalarType::String},
      {"12abc", ScalarType::String}, {"-", ScalarType::String},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePlain(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace brindlow::kubeconfig::yaml
