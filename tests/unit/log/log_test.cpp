#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brindlow::log {
namespace {

// 2026-03-04 05:06:07.000089 UTC
Clock::time_point fixedTime() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  return Clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(89);
}

class LogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(LogFormatTest, HeaderFields) {
  struct Case {
    Severity severity;
    long pid;
    const char* file;
    int line;
    const char* message;
    const char* want;
  } cases[] = {
      {Severity::Fatal, 42, "/src/main.cpp", 12, "boom", "F0304 05:06:07.000089      42 main.cpp:12] boom\n"},
      {Severity::Info, 1234567, "a.cpp", 1, "x\n", "I0304 05:06:07.000089 1234567 a.cpp:1] x\n"},
      // Only the last seven digits of a long pid.
      {Severity::Warning, 123456789, "dir/b.cpp", 7, "", "W0304 05:06:07.000089 3456789 b.cpp:7] \n"},
      {Severity::Error, 7, "c.cpp", 300, "two\nlines", "E0304 05:06:07.000089       7 c.cpp:300] two\nlines\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLine(c.severity, fixedTime(), c.pid, c.file, c.line, c.message), c.want);
  }
}

TEST_F(LogFormatTest, LocalTimeZoneHonoured) {
  setenv("TZ", "UTC-2", 1);  // two hours east
  tzset();
  EXPECT_EQ(formatLine(Severity::Info, fixedTime(), 1, "f.cpp", 1, "m"),
            "I0304 07:06:07.000089       1 f.cpp:1] m\n");
  EXPECT_EQ(formatPlainLine(fixedTime(), "http: hello"), "2026/03/04 07:06:07 http: hello\n");
}

TEST_F(LogFormatTest, PlainLineAddsLineFeedOnlyWhenMissing) {
  EXPECT_EQ(formatPlainLine(fixedTime(), "a\n"), "2026/03/04 05:06:07 a\n");
  EXPECT_EQ(formatPlainLine(fixedTime(), ""), "2026/03/04 05:06:07 \n");
}

TEST(LogSprint, SpaceOnlyBetweenTwoNonTexts) {
  Error err("stat x: no such file or directory");
  EXPECT_EQ(sprint("failed to initialize kubeconfig", err),
            "failed to initialize kubeconfigstat x: no such file or directory");
  EXPECT_EQ(sprint(err), "stat x: no such file or directory");
  EXPECT_EQ(sprint(1, 2, "a", 3, err), "1 2a3 stat x: no such file or directory");
  EXPECT_EQ(sprint(std::string("a"), std::string_view("b")), "ab");
}

TEST(LogUnhandled, StructuredForms) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain", R"("Unhandled Error" err="plain" logger="UnhandledError")"},
      {"q\"uo\\te\ttab", R"("Unhandled Error" err="q\"uo\\te\ttab" logger="UnhandledError")"},
      {"ünïcode \x01", R"("Unhandled Error" err="ünïcode \x01" logger="UnhandledError")"},
      {"line one\nline two", "\"Unhandled Error\" err=<\n\tline one\n\tline two\n > logger=\"UnhandledError\""},
      {"ends\n", "\"Unhandled Error\" err=<\n\tends\n > logger=\"UnhandledError\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unhandledErrorMessage(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace brindlow::log
