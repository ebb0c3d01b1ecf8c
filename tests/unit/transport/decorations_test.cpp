// The decorations of a chain one by one: impersonation, bearer with its
// token-file cache, basic.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/transport/basic.h"
#include "platform/transport/bearer.h"
#include "platform/transport/impersonation.h"
#include "platform/transport/request_capture.h"
#include "unit/transport/peers.h"

namespace brindlow::transport {
namespace {

using testpeers::errorText;

// The request as the decorations in front of the capture left it.
OutboundRequest decorated(RoundTripper& rt, const http::Header& header) {
  OutboundRequest request;
  request.method = "GET";
  request.scheme = "https";
  request.host = "api:6443";
  request.path = "/api";
  request.header = header;
  auto r = rt.roundTrip(request);
  EXPECT_TRUE(r.ok()) << errorText(r);
  return r ? *(*r)->captured : OutboundRequest{};
}

http::Header headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Header h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

std::vector<http::Header::Field> fieldsOf(const OutboundRequest& r) { return r.header.fields(); }

TEST(Impersonation, ExtraKeyEscapingAndCanonicalNames) {
  EXPECT_EQ(impersonateExtraHeaderName("a/b"), "Impersonate-Extra-A%2fb");
  EXPECT_EQ(impersonateExtraHeaderName("reason"), "Impersonate-Extra-Reason");
  EXPECT_EQ(impersonateExtraHeaderName("100%"), "Impersonate-Extra-100%25");
  EXPECT_EQ(impersonateExtraHeaderName("example.com/Scopes"), "Impersonate-Extra-Example.com%2fscopes");
  EXPECT_EQ(impersonateExtraHeaderName("a b:c"), "Impersonate-Extra-A%20b%3ac");
  EXPECT_EQ(impersonateExtraHeaderName("x-y_z~`|^"), "Impersonate-Extra-X-Y_z~`|^");
  EXPECT_EQ(impersonateExtraHeaderName("\xc3\xa9"), "Impersonate-Extra-%c3%a9");
}

TEST(Impersonation, Table) {
  kubeconfig::ImpersonationConfig config;
  config.userName = "jane";
  config.uid = "u-1";
  config.groups = {"devs", "ops"};
  config.extra = {{"a/b", {"x", "y"}}, {"reason", {"audit"}}};
  ImpersonatingRoundTripper rt(config, std::make_shared<RequestCapture>());
  using F = std::vector<http::Header::Field>;

  // Nothing of the client's own: everything configured.
  auto r = decorated(rt, headers({{"Accept", "*/*"}}));
  EXPECT_EQ(fieldsOf(r), (F{{"Accept", "*/*"},
                            {"Impersonate-User", "jane"},
                            {"Impersonate-Uid", "u-1"},
                            {"Impersonate-Group", "devs"},
                            {"Impersonate-Group", "ops"},
                            {"Impersonate-Extra-A%2fb", "x"},
                            {"Impersonate-Extra-A%2fb", "y"},
                            {"Impersonate-Extra-Reason", "audit"}}));

  // The client's own non-empty user suppresses all of it.
  r = decorated(rt, headers({{"Impersonate-User", "bob"}, {"Impersonate-Group", "g"}}));
  EXPECT_EQ(fieldsOf(r), (F{{"Impersonate-User", "bob"}, {"Impersonate-Group", "g"}}));

  // An empty one is replaced; the client's group and extra lines stay in
  // front of the configured ones; its uid is replaced.
  r = decorated(rt, headers({{"Impersonate-User", ""},
                             {"impersonate-group", "mine"},
                             {"Impersonate-Uid", "theirs"},
                             {"Impersonate-Extra-Reason", "own"}}));
  EXPECT_EQ(r.header.value("Impersonate-User"), "jane");
  EXPECT_EQ(r.header.values("Impersonate-Uid"), std::vector<std::string>{"u-1"});
  EXPECT_EQ(r.header.values("Impersonate-Group"), (std::vector<std::string>{"mine", "devs", "ops"}));
  EXPECT_EQ(r.header.values("Impersonate-Extra-Reason"), (std::vector<std::string>{"own", "audit"}));

  // No uid configured: the client's uid is left alone.
  kubeconfig::ImpersonationConfig noUid;
  noUid.userName = "jane";
  ImpersonatingRoundTripper rt2(noUid, std::make_shared<RequestCapture>());
  r = decorated(rt2, headers({{"Impersonate-Uid", "theirs"}}));
  EXPECT_EQ(r.header.value("Impersonate-Uid"), "theirs");
  EXPECT_EQ(r.header.value("Impersonate-User"), "jane");

  EXPECT_FALSE(impersonationConfigured({}));
  kubeconfig::ImpersonationConfig groupsOnly;
  groupsOnly.groups = {"g"};
  EXPECT_TRUE(impersonationConfigured(groupsOnly));
}

TEST(Basic, HeaderAndTheClientsOwn) {
  EXPECT_EQ(basicAuthorizationValue("aladdin", "opensesame"), "Basic YWxhZGRpbjpvcGVuc2VzYW1l");
  EXPECT_EQ(basicAuthorizationValue("u", ""), "Basic dTo=");
  BasicAuthRoundTripper rt("aladdin", "opensesame", std::make_shared<RequestCapture>());
  EXPECT_EQ(decorated(rt, {}).header.value("Authorization"), "Basic YWxhZGRpbjpvcGVuc2VzYW1l");
  EXPECT_EQ(decorated(rt, headers({{"Authorization", "Bearer mine"}})).header.values("Authorization"),
            std::vector<std::string>{"Bearer mine"});
  EXPECT_EQ(decorated(rt, headers({{"Authorization", ""}})).header.values("Authorization"),
            std::vector<std::string>{"Basic YWxhZGRpbjpvcGVuc2VzYW1l"});
}

TEST(Bearer, InlineTokenAndTheClientsOwn) {
  BearerAuthRoundTripper rt("abc", nullptr, std::make_shared<RequestCapture>());
  EXPECT_EQ(decorated(rt, {}).header.value("Authorization"), "Bearer abc");
  EXPECT_EQ(decorated(rt, headers({{"Authorization", "Basic x"}})).header.value("Authorization"), "Basic x");
  EXPECT_EQ(decorated(rt, headers({{"Authorization", ""}})).header.values("Authorization"),
            std::vector<std::string>{"Bearer abc"});
}

class TokenFile {
 public:
  TokenFile() {
    char name[] = "/tmp/brindlow-token-XXXXXX";
    int fd = mkstemp(name);
    ::close(fd);
    path_ = name;
  }
  ~TokenFile() { std::remove(path_.c_str()); }
  void write(const std::string& content) { std::ofstream(path_, std::ios::trunc) << content; }
  void remove() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  TokenFileCache::Clock fn() {
    return [this] { return now; };
  }
};

TEST(TokenFileCache, ReadsAtMostOncePer50Seconds) {
  TokenFile file;
  file.write("first\n");
  FakeClock clock;
  TokenFileCache cache(file.path(), clock.fn());
  EXPECT_EQ(cache.reads(), 0);  // nothing is read before it is needed
  EXPECT_EQ(*cache.token(), "first");
  EXPECT_EQ(cache.reads(), 1);
  file.write("second");
  clock.now += std::chrono::seconds(49);
  EXPECT_EQ(*cache.token(), "first");
  EXPECT_EQ(cache.reads(), 1);
  clock.now += std::chrono::seconds(1);  // 50 s: expiry (60 s) less 10 s
  EXPECT_EQ(*cache.token(), "second");
  EXPECT_EQ(cache.reads(), 2);
  EXPECT_EQ(*cache.token(), "second");
  EXPECT_EQ(cache.reads(), 2);
}

TEST(TokenFileCache, AFailedReReadKeepsTheLastTokenAndTriesAgainEachTime) {
  TokenFile file;
  file.write("good");
  FakeClock clock;
  TokenFileCache cache(file.path(), clock.fn());
  EXPECT_EQ(*cache.token(), "good");
  file.remove();
  clock.now += std::chrono::seconds(55);
  testing::internal::CaptureStderr();
  EXPECT_EQ(*cache.token(), "good");
  EXPECT_EQ(*cache.token(), "good");  // the old time is kept: read again
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache.reads(), 3);
  std::string line = "Unable to rotate token: failed to read token file \"" + file.path() + "\": open " + file.path() +
                     ": no such file or directory\n";
  EXPECT_EQ(err[0], 'E');
  EXPECT_NE(err.find("] " + line), std::string::npos) << err;
  EXPECT_EQ(err.find("good"), std::string::npos) << "the token shows up in the log";
  file.write("   \n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(*cache.token(), "good");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Unable to rotate token: read empty token from file \"" + file.path() + "\""), std::string::npos)
      << err;
  file.write("new");
  EXPECT_EQ(*cache.token(), "new");
}

TEST(TokenFileCache, FirstReadErrors) {
  TokenFile file;
  file.remove();
  TokenFileCache missing(file.path());
  EXPECT_EQ(errorText(missing.token()),
            "failed to read token file \"" + file.path() + "\": open " + file.path() + ": no such file or directory");
  file.write(" \n");
  TokenFileCache empty(file.path());
  EXPECT_EQ(errorText(empty.token()), "read empty token from file \"" + file.path() + "\"");
}

TEST(Bearer, TokenFileWinsAndTheFallbackServesWhenItFails) {
  TokenFile file;
  file.write("from-file\n");
  FakeClock clock;
  auto cache = std::make_shared<TokenFileCache>(file.path(), clock.fn());
  BearerAuthRoundTripper rt("inline", cache, std::make_shared<RequestCapture>());
  EXPECT_EQ(decorated(rt, {}).header.value("Authorization"), "Bearer from-file");

  TokenFile gone;
  gone.remove();
  BearerAuthRoundTripper never("fallback", std::make_shared<TokenFileCache>(gone.path()),
                               std::make_shared<RequestCapture>());
  EXPECT_EQ(decorated(never, {}).header.value("Authorization"), "Bearer fallback");
  // Neither gives a token: no "Bearer " with nothing after it.
  BearerAuthRoundTripper none("", std::make_shared<TokenFileCache>(gone.path()), std::make_shared<RequestCapture>());
  EXPECT_FALSE(decorated(none, {}).header.has("Authorization"));
}

}  // namespace
}  // namespace brindlow::transport
