#include "platform/http/status.h"

#include <gtest/gtest.h>

#include "platform/http/date.h"

namespace brindlow::http {
namespace {

TEST(Status, TableHoldsTheKnownCodesOnly) {
  int known = 0;
  for (int code = 0; code < 1000; ++code)
    if (!statusText(code).empty()) ++known;
  EXPECT_EQ(known, 62);
  EXPECT_EQ(statusText(413), "Request Entity Too Large");
  EXPECT_EQ(statusText(414), "Request URI Too Long");
  EXPECT_EQ(statusText(416), "Requested Range Not Satisfiable");
  EXPECT_EQ(statusText(418), "I'm a teapot");
  EXPECT_EQ(statusText(422), "Unprocessable Entity");
  EXPECT_EQ(statusText(103), "Early Hints");
  EXPECT_EQ(statusText(511), "Network Authentication Required");
  EXPECT_EQ(statusText(306), "");
}

TEST(Status, LineForms) {
  EXPECT_EQ(statusLine(1, 200), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(statusLine(0, 404), "HTTP/1.0 404 Not Found\r\n");
  EXPECT_EQ(statusLine(1, 306), "HTTP/1.1 306 status code 306\r\n");
  EXPECT_EQ(statusLine(1, 599), "HTTP/1.1 599 status code 599\r\n");
  EXPECT_EQ(statusLine(1, 100), "HTTP/1.1 100 Continue\r\n");
}

TEST(HttpDate, ImfFixdate) {
  using namespace std::chrono;
  EXPECT_EQ(httpDate(system_clock::time_point(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace brindlow::http
