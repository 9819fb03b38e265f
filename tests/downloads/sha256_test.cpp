/*
 * Checks Sha256 against known digests, feeding the same text once as a whole and once a byte at a
 * time, so that state carried between update calls is covered.
 */
#include "downloads/sha256.hpp"

#include <gtest/gtest.h>

namespace ordelt {
namespace {

TEST(Sha256, KnownAnswersWholeAndInPieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, digest] : cases) {
    SCOPED_TRACE(text);
    Sha256 whole;
    whole.update(text);
    EXPECT_EQ(whole.hex().value(), digest);
    Sha256 pieces;
    for (const char c : text)
      pieces.update(std::string_view(&c, 1));
    const std::string raw = pieces.bytes().value();
    // The first byte is read below, so a wrong size has to stop the test here.
    ASSERT_EQ(raw.size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), std::stoul(digest.substr(0, 2), nullptr, 16));
  }
}

} // namespace
} // namespace ordelt
