#include "platform/kubeconfig/url_reader.h"
#include "unit/results.h"

#include <gtest/gtest.h>

namespace brindlow::kubeconfig {
namespace {

TEST(UrlReader, HttpsTest) {
  struct Case {
    const char* address;
    bool https;
  } cases[] = {
      {"https://k.test", true},
      {"https://k.test:6443/base", true},
      {"HTTPS://k.test", true},
      {"HtTpS://[fd00::1]:443", true},
      {"https://:6443", true},  // a port alone is a non-empty host
      {"http://k.test", false},
      {"k.test:6443", false},       // reads as scheme "k.test"
      {"localhost:6443", false},
      {"10.0.0.1:6443", false},     // does not read as a URL at all
      {"https:k.test", false},      // opaque, no host
      {"https:///path", false},     // empty host
      {"https://k.test:port", false},
      {"https://k test", false},
      {"https://k.test/\x01", false},
      {"::garbage::", false},
      {"", false},
      {"https", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHttpsAddress(c.address), c.https) << c.address;
}

TEST(UrlReader, ServerAddressNormalisation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://k.test:6443/base?q=1&r=2", "https://k.test:6443/base"},
      {"https://k.test/base/?q", "https://k.test/base/"},
      {"https://k.test/base?", "https://k.test/base"},
      {"HTTPS://K.Test/p#frag", "https://K.Test/p#frag"},
      {"https://user:pw@k.test/p?x", "https://user:pw@k.test/p"},
      {"https://k.test/a%2Fb?x", "https://k.test/a%2Fb"},
      {"https://k.test/a b", "https://k.test/a%20b"},
      {"https://k.test/caf\xc3\xa9", "https://k.test/caf%C3%A9"},
      {"http://k.test/p?x", "http://k.test/p"},
      // left exactly as written
      {"https://k.test?q=1", "https://k.test?q=1"},
      {"https://k.test/?q=1", "https://k.test/?q=1"},
      {"https://k.test", "https://k.test"},
      {"k.test:6443", "k.test:6443"},
      {"/relative/path?q", "/relative/path?q"},
      {"https://k.test/%zz?q", "https://k.test/%zz?q"},
      {"https:opaque/path?q", "https:opaque/path?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeServerAddress(c.in), c.want) << c.in;
}

TEST(UrlReader, ProxyUrlCheck) {
  struct Case {
    const char* in;
    const char* problem;  // "" when accepted
  } cases[] = {
      {"http://p.test:3128", ""},
      {"HTTPS://p.test", ""},
      {"socks5://user:pw@p.test:1080", ""},
      {"ftp://p.test", "unsupported scheme \"ftp\", must be http, https, or socks5"},
      {"p.test:3128", "unsupported scheme \"p.test\", must be http, https, or socks5"},
      {"/just/a/path", "unsupported scheme \"\", must be http, https, or socks5"},
      {"10.0.0.1:3128", "could not parse: 10.0.0.1:3128"},
      {":3128", "could not parse: :3128"},
      {"http://p.test:31x8", "could not parse: http://p.test:31x8"},
      {"http://[::1:3128", "could not parse: http://[::1:3128"},
      {"http://p test", "could not parse: http://p test"},
      {"http://us er@p.test", "could not parse: http://us er@p.test"},
      {"http://p.test/%g1", "could not parse: http://p.test/%g1"},
      {"http://p.test/#%", "could not parse: http://p.test/#%"},
      {"http://p.test\n", "could not parse: http://p.test\n"},
      // the text of one that does not parse is shown without its password
      {"http://u:secret@p.test:31x8", "could not parse: http://u:xxxxx@p.test:31x8"},
      {"http://u:se/cret@p.test", "could not parse: http://u:xxxxx@p.test"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(textOf(checkProxyUrl(c.in)), c.problem) << c.in;
  }
}

// A proxy URL in a message keeps its user name and loses its password.
TEST(UrlReader, RedactPassword) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"socks4://user:secret@host:1080", "socks4://user:xxxxx@host:1080"},
      {"http://user:secret@p.test:3128/path?q=1#f", "http://user:xxxxx@p.test:3128/path?q=1#f"},
      {"HTTPS://user:@p.test", "HTTPS://user:xxxxx@p.test"},
      {"http://:secret@p.test", "http://:xxxxx@p.test"},
      {"socks5://user:secret@[fd00::1]:1080", "socks5://user:xxxxx@[fd00::1]:1080"},
      // escapes: an escaped ":" belongs to the user name, an escaped "@" to the password
      {"http://us%3Aer:p%40ss%3Aword@p.test", "http://us%3Aer:xxxxx@p.test"},
      {"http://user:p%2Fss@p.test", "http://user:xxxxx@p.test"},
      // unescaped "@", "/" or "#" in the password: it still ends at the last "@"
      {"http://user:p@ss@p.test", "http://user:xxxxx@p.test"},
      {"http://user:pa/ss@p.test", "http://user:xxxxx@p.test"},
      {"http://user:pa#ss@p.test", "http://user:xxxxx@p.test"},
      // without a scheme the text starts with the authority
      {"user:secret@p.test:3128", "user:xxxxx@p.test:3128"},
      {"//user:secret@p.test", "//user:xxxxx@p.test"},
      // nothing to hide
      {"http://user@p.test:3128", "http://user@p.test:3128"},
      {"http://p.test:3128", "http://p.test:3128"},
      {"http://p.test:3128/a:b", "http://p.test:3128/a:b"},
      {"10.0.0.1:3128", "10.0.0.1:3128"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPassword(c.in), c.want) << c.in;
}

TEST(UrlReader, Parts) {
  auto u = readUrl("HTTPS://me:pw@[fd00::1]:6443/a%2Fb/c?x=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "me:pw");
  EXPECT_EQ(u->host, "[fd00::1]:6443");
  EXPECT_EQ(u->rawPath, "/a%2Fb/c");
  EXPECT_EQ(u->path, "/a/b/c");
  EXPECT_EQ(u->rawQuery, "x=1");
  EXPECT_EQ(u->rawFragment, "top");
}

}  // namespace
}  // namespace brindlow::kubeconfig
