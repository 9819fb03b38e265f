/*
 * Checks how wrapped errors join their texts and what a chain reports about its kinds. A wrapper
 * without a kind of its own takes the one below it, while is() looks through the chain, so a cause
 * stays testable under a wrapper of another kind.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace ordelt {
namespace {

TEST(ErrorWrap, KeepsTheInnerKindThroughEveryWrapper) {
  const Error inner("open /dev/ttyUSB0: device or resource busy", ErrorKind::kPortBusy);
  const Error outer = Error::wrap("снаружи: ", Error::wrap("внутри: ", inner), "; конец");
  EXPECT_EQ(outer.text(), "снаружи: внутри: open /dev/ttyUSB0: device or resource busy; конец");
  EXPECT_EQ(outer.kind(), ErrorKind::kPortBusy);
  EXPECT_EQ(outer.ownKind(), ErrorKind::kPlain);
  EXPECT_TRUE(outer.is(ErrorKind::kPortBusy));
  ASSERT_NE(outer.cause(), nullptr);
  // Two wrappers mean two steps down; the original keeps its text without the prefixes.
  EXPECT_EQ(outer.cause()->cause()->text(), inner.text());
}

TEST(ErrorWrap, AWrapperThatSetsItsOwnKindNamesTheCauseYetTheInnerStaysTestable) {
  const Error inner("context canceled", ErrorKind::kCancelled);
  const Error outer = Error::wrap(ErrorKind::kLink, "esptool завершился с ошибкой: ", inner);
  EXPECT_EQ(outer.text(), "esptool завершился с ошибкой: context canceled");
  EXPECT_EQ(outer.kind(), ErrorKind::kLink);
  EXPECT_TRUE(outer.is(ErrorKind::kCancelled));
  // A chain matches the kinds it holds and no others.
  EXPECT_FALSE(outer.is(ErrorKind::kExpired));
}

TEST(ErrorWrap, APlainChainStaysPlain) {
  const Error outer = Error::wrap("a: ", Error::wrap("b: ", Error("c")));
  EXPECT_EQ(outer.kind(), ErrorKind::kPlain);
  EXPECT_FALSE(outer.is(ErrorKind::kCancelled));
}

} // namespace
} // namespace ordelt
