/*
 * Tests the Error type and Result: wrapping builds context-prefixed text, Is matches sentinels by
 * identity through any wraps, and Result holds either a value or an Error.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace murlow::core {
namespace {

// Is compares against this very object, so matching text alone never makes an error this sentinel.
const Error ErrSentinel{"capacity reached"};

TEST(ErrorTest, WrapReadsContextThenCause) {
  // Text joins each context and its cause with ": ", while Message gives only the outermost
  // context.
  Error e = Error::Wrap("connect IRC", Error::Wrap("dial", Error("connection refused")));
  EXPECT_EQ(e.Text(), "connect IRC: dial: connection refused");
  EXPECT_EQ(e.Message(), "connect IRC");
}

TEST(ErrorTest, SentinelsCompareByIdentityThroughWraps) {
  Error wrapped = Error::Wrap("join", ErrSentinel);
  EXPECT_TRUE(wrapped.Is(ErrSentinel));
  EXPECT_TRUE(ErrSentinel.Is(ErrSentinel));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(Error("capacity reached").Is(ErrSentinel));
  // Is searches only the receiver's own chain, so the bare sentinel does not match the wrapper
  // built around it.
  EXPECT_FALSE(ErrSentinel.Is(wrapped));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
  // Reading value() from an error result throws std::logic_error instead of yielding a value.
  EXPECT_THROW((void)bad.value(), std::logic_error);
  Result<void> done = Ok();
  EXPECT_TRUE(done);
  // A text is a value, never silently an error.
  Result<std::string> text = std::string("value");
  ASSERT_TRUE(text);
  // Errorf fills {} placeholders in argument order.
  EXPECT_EQ(Errorf("{} must be from {} to {}", "N", 1, 24).Text(), "N must be from 1 to 24");
}

}  // namespace
}  // namespace murlow::core
