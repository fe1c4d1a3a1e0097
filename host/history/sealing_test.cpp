/*
 * Tests that a sealed text opens only under the same key and context, that each tampered,
 * truncated or misdirected input gives damaged_record, and that HistoryKey::from_bytes accepts
 * only exactly HistoryKey::size bytes.
 */
#include "host/history/sealing.hpp"

#include <sodium.h>

#include <functional>
#include <gtest/gtest.h>

namespace vorn::host::history {
namespace {

TEST(Sealing, OpensOnlyWhatWasSealedUnderTheSameKeyAndContext) {
  // libsodium must be initialised before keys are generated or nonces drawn.
  ASSERT_GE(sodium_init(), 0);
  const auto key = HistoryKey::generate();
  const auto copy = key;  // a copy opens what the original sealed
  const auto sealed = seal(key, "salut Bob", "bob");
  ASSERT_EQ(unseal(copy, sealed, "bob").value(), "salut Bob");
  // The same text sealed again differs: each seal draws its own nonce.
  EXPECT_NE(seal(key, "salut Bob", "bob"), sealed);
  EXPECT_EQ(unseal(key, seal(key, "", "bob"), "bob").value(), "");

  using Bytes = std::vector<unsigned char>;
  struct Case {
    const char* name;
    std::function<Bytes()> bytes;
    std::string_view context;
    HistoryKey key;
  };
  // A copy of `sealed` with the lowest bit of one byte flipped.
  const auto changed = [&](std::size_t at) {
    Bytes out = sealed;
    out[at] ^= 1;
    return out;
  };
  // With a 24-byte nonce and a 9-byte text, byte 0 lies in the nonce, byte 30 in the ciphertext
  // (bytes 24 to 32) and the last byte in the tag; 39 bytes is one short of nonce plus tag, so the
  // length check refuses it before decryption.
  const Case cases[] = {
      {"another context", [&] { return sealed; }, "carol", key},
      {"a draft's context", [&] { return sealed; }, draft_context("bob"), key},
      {"another key", [&] { return sealed; }, "bob", HistoryKey::generate()},
      {"a nonce bit changed", [&] { return changed(0); }, "bob", key},
      {"a text bit changed", [&] { return changed(30); }, "bob", key},
      {"a tag bit changed", [&] { return changed(sealed.size() - 1); }, "bob", key},
      {"cut short", [&] { return Bytes(sealed.begin(), sealed.end() - 1); }, "bob", key},
      {"shorter than a nonce and tag", [&] { return Bytes(39, 0); }, "bob", key},
      {"empty", [] { return Bytes(); }, "bob", key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = unseal(c.key, c.bytes(), c.context);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), damaged_record);
  }
}

TEST(Sealing, AKeyOfAnyOtherSizeIsRefused) {
  // Empty, one byte short and one byte over are each refused.
  for (const std::size_t size : {std::size_t{0}, HistoryKey::size - 1, HistoryKey::size + 1}) {
    const std::vector<unsigned char> bytes(size, 7);
    EXPECT_FALSE(HistoryKey::from_bytes(bytes).has_value()) << size;
  }
  const std::vector<unsigned char> bytes(HistoryKey::size, 7);
  const auto key = HistoryKey::from_bytes(bytes);
  ASSERT_TRUE(key.has_value());
  // The accepted key holds exactly the bytes it was built from.
  EXPECT_TRUE(std::ranges::equal(key->bytes(), bytes));
}

}  // namespace
}  // namespace vorn::host::history
