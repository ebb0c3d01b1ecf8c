#include "platform/http/buffered_writer.h"

#include <gtest/gtest.h>

#include "unit/http/memory_stream.h"

namespace brindlow::http {
namespace {

using testing::MemoryStream;

// A connection between requests gives its buffer back; bytes not yet sent
// must never be dropped with it.
TEST(BufferedWriter, ReleaseKeepsUnsentBytesAndBuffersOnAfterwards) {
  MemoryStream s("");
  BufferedWriter w(s, 8);
  ASSERT_TRUE(w.write("abc"));
  w.releaseIfEmpty();  // "abc" not yet sent: kept
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(s.written, "abc");
  w.releaseIfEmpty();
  ASSERT_TRUE(w.write("defg"));
  ASSERT_TRUE(w.write("hijkl"));  // tops up, sends, buffers the rest
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(s.written, "abcdefghijkl");
}

}  // namespace
}  // namespace brindlow::http
