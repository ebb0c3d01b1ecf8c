/*
 * Checks how the ExecCredential request sent to a plugin is encoded and how the plugin's answer is
 * decoded, including the exact error texts for faulty answers. It also checks RFC 3339 expiry
 * parsing, where times outside the clock's range saturate to the clock's ends.
 */
#include "platform/auth/exec_credential.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindlow::auth {
namespace {

constexpr const char* kV1 = "client.authentication.k8s.io/v1";

TEST(ExecCredential, RequestCarriesTheDecisionAndTheCluster) {
  ClusterInfo c;
  c.server = "https://k.test";
  c.certificateAuthorityData = "PEM";
  c.configJson = R"({"a":[1]})";
  auto text = encodeExecCredential(kV1, true, &c);
  ASSERT_TRUE(text.ok());
  // The encoded request ends in a newline, and the JSON parser ignores that newline when the
  // content is compared.
  ASSERT_EQ(text->back(), '\n');
  auto doc = nlohmann::json::parse(*text);
  // In the expected document, the CA data "PEM" appears base64-encoded as UEVN, and configJson is
  // embedded as a JSON value, not as a string.
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",
    "spec":{"interactive":true,"cluster":{"server":"https://k.test","certificate-authority-data":"UEVN",
    "config":{"a":[1]}}}})"));
  // Without cluster info, spec holds only interactive.
  auto bare = nlohmann::json::parse(*encodeExecCredential(kV1, false, nullptr));
  EXPECT_EQ(bare["spec"], nlohmann::json::parse(R"({"interactive":false})"));
}

TEST(ExecCredential, AnswersAndTheirFaults) {
  struct Case {
    const char* output;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})", nullptr},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1beta1","status":{"token":"t"}})",
       "exec plugin is configured to use API version client.authentication.k8s.io/v1, plugin returned version "
       "client.authentication.k8s.io/v1beta1"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1"})",
       "exec plugin didn't return a status field"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{}})",
       "exec plugin didn't return a token or cert/key pair"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"clientKeyData":"k"}})",
       "exec plugin returned only certificate or key, not both"},
      {R"({"apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"}})",
       "decoding stdout: Object 'Kind' is missing"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"token":5}})",
       "decoding stdout: status.token is not a string"},
      {"token-secret", "decoding stdout: invalid JSON at byte 2"},
      // Found by fuzzing: a number beyond a double's range ended the process.
      {"2e00020020", "decoding stdout: number out of range"},
      {R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1","status":{"token":"t"},"x":1e999})",
       "decoding stdout: number out of range"},
  };
  // Cases with an error must fail with exactly that text. The others must give token t and no
  // expiry, because none of them sends an expirationTimestamp.
  for (const auto& c : cases) {
    auto answer = decodeExecCredential(c.output, kV1);
    if (c.error) {
      ASSERT_FALSE(answer.ok()) << c.output;
      EXPECT_EQ(std::string(answer.error().what()), c.error);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error().what();
      EXPECT_EQ(answer->token, "t");
      EXPECT_FALSE(answer->expiry);
    }
  }
}

TEST(ExecCredential, ExpiryTimes) {
  auto answer = decodeExecCredential(
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",
          "status":{"token":"t","expirationTimestamp":"2030-01-02T03:04:05Z"}})",
      kV1);
  ASSERT_TRUE(answer.ok());
  ASSERT_TRUE(answer->expiry);
  // 1893553445 is the same instant as Unix time in seconds.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*answer->expiry), 1893553445);
  // 05:04:05.5+02:00 is 03:04:05.5 in UTC, so taking away 500 ms gives the same instant as the Z
  // form above.
  EXPECT_EQ(parseRfc3339("2030-01-02T05:04:05.5+02:00").value() - std::chrono::milliseconds(500),
            *answer->expiry);
  // A date with no time, a time with no zone, month 13 and text that is not a date are all
  // rejected.
  for (const char* bad : {"2030-01-02", "2030-01-02T03:04:05", "2030-13-02T03:04:05Z", "x"})
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
}

// Found by fuzzing: times beyond the clock's 64-bit nanoseconds overflowed
// (undefined, and in practice some unrelated time).
TEST(ExecCredential, ExpiryTimesBeyondTheClock) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* text;
    Clock::time_point want;
  } cases[] = {
      {"4060-01-02T15:04:05.123+02:00", Clock::time_point::max()},
      {"9999-12-31T23:59:59.999999999Z", Clock::time_point::max()},
      {"0001-01-01T00:00:00Z", Clock::time_point::min()},
      {"1000-06-01T00:00:00-23:59", Clock::time_point::min()},
  };
  // Each case lies outside what the clock can hold, and it parses to the clock's max or min
  // instead of failing.
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_TRUE(*t == c.want) << c.text;
  }
  // The last representable seconds stay exact.
  EXPECT_EQ(Clock::to_time_t(parseRfc3339("2262-04-11T23:47:15Z").value()), 9223372035);
  auto answer = decodeExecCredential(
      R"({"kind":"ExecCredential","apiVersion":"client.authentication.k8s.io/v1",
          "status":{"token":"t","expirationTimestamp":"4060-01-02T15:04:05Z"}})",
      kV1);
  ASSERT_TRUE(answer.ok());
  // A far expiry in an answer is kept as a future time, not wrapped into the past.
  EXPECT_TRUE(answer->expiry && *answer->expiry > Clock::now());
}

}  // namespace
}  // namespace brindlow::auth
