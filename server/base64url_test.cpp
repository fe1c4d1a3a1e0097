/*
 * Pins decode_base64url to the client's behaviour case by case, and checks the encoder's exact
 * output and that decoding undoes encoding.
 */
#include "server/base64url.hpp"

#include <gtest/gtest.h>

namespace vorn::relay_server {
namespace {

struct DecodeCase {
  const char* text;
  std::optional<Bytes> bytes;
};

class DecodeBase64Url : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBase64Url, MatchesTheClientsDecoder) {
  // The whole optional is compared, so a refused text must give nullopt and an accepted one
  // exactly these bytes.
  EXPECT_EQ(decode_base64url(GetParam().text), GetParam().bytes) << "text: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeBase64Url,
    ::testing::Values(DecodeCase{"-_8", Bytes{0xFB, 0xFF}}, DecodeCase{"-_8=", Bytes{0xFB, 0xFF}},
                      DecodeCase{"+/8=", Bytes{0xFB, 0xFF}}, DecodeCase{"QQ", Bytes{0x41}},
                      DecodeCase{"QQ=", Bytes{0x41}}, DecodeCase{"QQ==", Bytes{0x41}},
                      DecodeCase{"QR", Bytes{0x41}},  // leftover bits are ignored
                      DecodeCase{"", Bytes{}}, DecodeCase{"A", std::nullopt},
                      DecodeCase{"AAAAA", std::nullopt}, DecodeCase{"QQ=A", std::nullopt},
                      DecodeCase{"QQ===", std::nullopt}, DecodeCase{"Q!==", std::nullopt},
                      DecodeCase{"QUJD\n", std::nullopt},  // white space counts toward padding
                      DecodeCase{"QU JD   ", Bytes{0x41, 0x42, 0x43}},
                      DecodeCase{"\xc3\xa9QQ", std::nullopt}));

TEST(EncodeBase64Url, IsUnpaddedUrlSafe) {
  // 32 zero bytes are 256 bits, which need 43 six-bit characters with no padding.
  EXPECT_EQ(encode_base64url(Bytes(32, 0)), std::string(43, 'A'));
  EXPECT_EQ(encode_base64url(Bytes{0xFB, 0xFF}), "-_8");
  EXPECT_EQ(encode_base64url(Bytes{}), "");
  EXPECT_EQ(encode_base64url(Bytes{0x41, 0x42, 0x43}), "QUJD");
}

TEST(EncodeBase64Url, RoundTripsEveryLength) {
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    // Lengths 0 to 69 cover each remainder mod 3 many times, and the i*37+n fill makes the bytes
    // differ between lengths.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    EXPECT_EQ(decode_base64url(encode_base64url(bytes)), bytes) << n;
  }
}

}  // namespace
}  // namespace vorn::relay_server
