#include "platform/net/pem.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace brindlow::net {
namespace {

using Blocks = std::vector<std::pair<std::string, std::string>>;

Blocks decodeAll(std::string_view text) {
  Blocks out;
  while (auto block = decodePem(text, &text)) out.emplace_back(block->type, block->bytes);
  return out;
}

TEST(DecodePem, Table) {
  struct Case {
    const char* name;
    std::string text;
    Blocks want;
  } cases[] = {
      {"empty", "", {}},
      {"one block", "-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {{"A", "hello"}}},
      {"no final line feed", "-----BEGIN A-----\naGVsbG8=\n-----END A-----", {{"A", "hello"}}},
      {"text around", "junk\n-----BEGIN A-----\naGVs\nbG8=\n-----END A-----\nmore junk", {{"A", "hello"}}},
      {"begin inside a line", "x-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}},
      {"crlf and blanks", "-----BEGIN A-----\r\naGVs \tbG8=\r\n-----END A-----  \r\n", {{"A", "hello"}}},
      {"headers skipped",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\naGk=\n"
       "-----END RSA PRIVATE KEY-----\n",
       {{"RSA PRIVATE KEY", "hi"}}},
      {"empty contents", "-----BEGIN A-----\n-----END A-----\n", {{"A", ""}}},
      {"empty type", "-----BEGIN -----\naGk=\n-----END -----\n", {{"", "hi"}}},
      {"two blocks in order", "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B C-----\nYg==\n-----END B C-----\n",
       {{"A", "hi"}, {"B C", "b"}}},
      {"end of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"words behind the end line", "-----BEGIN A-----\naGk=\n-----END A----- x\n", {}},
      {"no end line", "-----BEGIN A-----\naGk=\n", {}},
      {"begin line without dashes", "-----BEGIN A\naGk=\n-----END A-----\n", {}},
      {"bad base64 passed over",
       "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", {{"B", "hi"}}},
      {"missing padding", "-----BEGIN A-----\naGk\n-----END A-----\n", {}},
      {"nested begin", "-----BEGIN A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", {{"B", "hi"}}},
      {"truncated second block", "-----BEGIN A-----\naGk=\n-----END A-----\n-----BEGIN B-----\naG", {{"A", "hi"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeAll(c.text), c.want) << c.name;
}

TEST(DecodePem, RestFollowsTheEndLine) {
  std::string_view rest;
  auto block = decodePem("x\n-----BEGIN A-----\naGk=\n-----END A-----\ntail\n-----BEGIN", &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(rest, "tail\n-----BEGIN");
  EXPECT_FALSE(decodePem(rest, &rest).has_value());
  EXPECT_EQ(rest, "");
}

TEST(DecodePem, ManyBrokenBlocksEnd) {
  // Each BEGIN without a matching END is passed over in turn.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "-----BEGIN X-----\nQUFB\n";
  text += "-----END Y-----\n";
  std::string_view rest;
  EXPECT_FALSE(decodePem(text, &rest).has_value());
}

TEST(DecodeBase64, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGVsbG8=", "hello"},
      {"aGVs\r\n bG8=\t", "hello"},
      {"YWJj", "abc"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"aGk", std::nullopt},
      {"a===", std::nullopt},
      {"aGk=aGk=", std::nullopt},
      {"aG=k", std::nullopt},
      {"aGk*", std::nullopt},
      {"-aGk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindlow::net
