// SHA-256 against the published test vectors, fed whole and in uneven
// pieces across block boundaries.
#include "base/sha256.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The whole-input digest is checked against the published value, then serves as the reference for
// each piece size, so a failure in pieces alone points at the buffering in Update.
TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  const struct {
    std::string input;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},  // one whole block
  };
  for (const auto& c : kCases) {
    // Cut to 20 characters so that the million-byte case doesn't flood the failure output.
    SCOPED_TRACE(c.input.substr(0, 20));
    Sha256 whole;
    whole.Update(c.input);
    const std::string digest = Sha256::Hex(whole.Finish());
    EXPECT_EQ(digest, c.digest);
    // Sizes on both sides of the 64-byte block: 63 and 65 shift the boundary with each call, 64
    // never leaves a remainder. The empty input makes no Update call at all.
    for (std::size_t piece : {1u, 7u, 63u, 64u, 65u}) {
      Sha256 pieces;
      for (std::size_t at = 0; at < c.input.size(); at += piece) pieces.Update(std::string_view(c.input).substr(at, piece));
      EXPECT_EQ(Sha256::Hex(pieces.Finish()), digest) << "in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace corvane
