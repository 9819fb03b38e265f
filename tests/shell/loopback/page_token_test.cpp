/*
 * Checks the token helpers: a random token is 64 lowercase hex digits and differs from the next
 * one, a shortened or empty candidate fails the comparison, and the cookie lookup matches whole
 * names.
 */
#include "shell/loopback/page_token.hpp"

#include <gtest/gtest.h>

namespace ordelt {
namespace {

TEST(PageToken, IsFreshHexEachTime) {
  const std::string a = randomToken();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, randomToken());
  EXPECT_TRUE(sameSecret(a, a));
  EXPECT_FALSE(sameSecret(a.substr(1), a));
  EXPECT_FALSE(sameSecret("", a));
}

TEST(PageToken, CookieValueTakesOnlyTheNamedCookie) {
  struct Case {
    const char* header;
    const char* value;
  };
  // An empty result covers both a missing cookie and one with an empty value, so the two look
  // alike to a caller.
  const Case cases[] = {
      {"ordelt_token_80=abc", "abc"},
      {"theme=dark; ordelt_token_80=abc", "abc"},
      {"theme=dark;ordelt_token_80=abc; other=1", "abc"},
      // Another port's cookie, whose name begins with this one's, is not this one.
      {"ordelt_token_8080=zzz", ""},
      {"xordelt_token_80=zzz", ""},
      {"ordelt_token_80", ""},
      {"", ""},
      {"ordelt_token_80=", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cookieValue(c.header, "ordelt_token_80"), c.value) << c.header;
  }
}

} // namespace
} // namespace ordelt
