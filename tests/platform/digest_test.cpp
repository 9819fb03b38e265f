/*
 * Checks SHA-256 digests, random bytes and the comparison of secrets. A digest object is fed by
 * any number of updates and then finished once; the tests hold that the split into updates does
 * not change the result and that a second finish fails. Random bytes are judged by their count and
 * by two draws differing, since their values cannot be known.
 */
#include "core/text.hpp"
#include "platform/digest.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ordelt {
namespace {

TEST(Sha256Digest, KnownAnswersWholeAndInUnevenPieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : cases) {
    // Cut to 16 characters because one of the texts is a million bytes long.
    SCOPED_TRACE(text.substr(0, 16));
    Sha256Digest whole;
    whole.update(text);
    EXPECT_EQ(hexLower(whole.finish().value()), digest);

    // Pieces of 1, 2, 3, ... bytes cross every block boundary somewhere.
    Sha256Digest pieces;
    std::string_view rest = text;
    // The piece grows by one byte each round and the last takes what is left. The 56-byte text
    // goes in as 1 to 10 bytes, 55 in all, then a final piece of 1. The empty text gets no update
    // at all.
    for (std::size_t n = 1; !rest.empty(); ++n) {
      const std::size_t take = std::min(n, rest.size());
      pieces.update(rest.substr(0, take));
      rest.remove_prefix(take);
    }
    EXPECT_EQ(hexLower(pieces.finish().value()), digest);
  }
}

TEST(Sha256Digest, SecondFinishIsAnError) {
  Sha256Digest digest;
  digest.update("abc");
  ASSERT_TRUE(digest.finish().has_value());
  // An update after the finish is tolerated, but it does not start a new digest: the next finish
  // still reports an error.
  digest.update("more");
  EXPECT_FALSE(digest.finish().has_value());
}

TEST(RandomBytes, GivesTheCountAskedAndFreshBytesEachTime) {
  EXPECT_EQ(randomBytes(0).value(), "");
  const std::string a = randomBytes(32).value();
  const std::string b = randomBytes(32).value();
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_NE(a, b);
  // A buffer that was never filled would show up here as zeros.
  EXPECT_NE(a, std::string(32, '\0'));
}

TEST(EqualInConstantTime, ComparesEveryByteAndTheLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The texts with a zero byte are built with an explicit length of 3, as a plain literal would
  // end at the zero and make both sides "a".
  const Case cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false}, // last byte
      {"secret", "Secret", false}, // first byte
      {"secret", "secret2", false},
      {"secret2", "secret", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false}, // past a zero byte
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(equalInConstantTime(c.a, c.b), c.equal);
  }
}

} // namespace
} // namespace ordelt
