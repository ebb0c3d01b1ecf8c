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

TEST(YamlDocument, ScalarsAndNulls) {
  Document doc = Document::parse("[plain, 'single', \"double\", ~, null, '', !!str tagged, 12]");
  const Node& seq = doc.node(doc.root());
  ASSERT_EQ(seq.items.size(), 8u);
  auto item = [&](size_t i) -> const Node& { return doc.node(seq.items[i]); };
  EXPECT_TRUE(item(0).plain);
  EXPECT_EQ(item(0).text, "plain");
  EXPECT_FALSE(item(1).plain);
  EXPECT_FALSE(item(2).plain);
  EXPECT_EQ(item(3).kind, Node::Kind::Null);
  EXPECT_EQ(item(4).kind, Node::Kind::Null);
  EXPECT_EQ(item(5).kind, Node::Kind::Scalar);  // a quoted empty text is a text
  EXPECT_FALSE(item(6).plain);
  EXPECT_TRUE(item(7).plain);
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
