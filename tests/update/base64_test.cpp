/*
 * Checks base64::decode against a table of inputs, each with the expected bytes in hex or the
 * exact refusal text, and checks base64::encode against OpenSSL's EVP_EncodeBlock for inputs of 0
 * to 69 bytes, decoding each result back to the input.
 */
#include "update/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace velkor {
namespace {

TEST(Base64, DecodeTable) {
    // 85 'A' plus "w==" makes 88 characters, which decode to 64 bytes; 86 characters without
    // padding are refused.
    const std::string sig88 = std::string(85, 'A') + "w==";
    const std::string sig86 = std::string(86, 'A');
    struct Case {
        std::string text;
        std::string expected;  // hex of the bytes, or the refusal
    };
    // A length of 1 modulo 4 is refused as a length; 2 or 3 modulo 4 without '=' is refused as
    // padding.
    const Case cases[] = {
        {"", ""},
        {"AA==", "00"},
        {"AAA=", "0000"},
        {"AAAA", "000000"},
        {"/w==", "ff"},
        {"A", "Invalid input length: 1"},
        {"AAAAA", "Invalid input length: 5"},
        {"AAAAAA", "Invalid padding"},
        {sig86, "Invalid padding"},
        {"AA=", "Invalid padding"},
        {"AAA", "Invalid padding"},
        {"AA===", "Invalid symbol 61, offset 2."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"=", "Invalid symbol 61, offset 0."},
        {"====", "Invalid symbol 61, offset 0."},
        {"AA=A", "Invalid symbol 61, offset 2."},
        {"AA==AA==", "Invalid symbol 61, offset 2."},
        {"AAAA====", "Invalid symbol 61, offset 4."},
        {"AB==", "Invalid last symbol 66, offset 1."},
        {"AAB=", "Invalid last symbol 66, offset 2."},
        {"/x==", "Invalid last symbol 120, offset 1."},
        {"AAAA\n", "Invalid symbol 10, offset 4."},
        {"!AAA\n", "Invalid symbol 10, offset 4."},
        {"AA AA", "Invalid symbol 32, offset 2."},
        {"AA-_", "Invalid symbol 45, offset 2."},
        {"AAAA AAA", "Invalid symbol 32, offset 4."},
        {"\xff"
         "AAA",
         "Invalid symbol 255, offset 0."},
    };
    for (const auto& c : cases) {
        auto d = base64::decode(c.text);
        std::string got;
        if (d) {
            // Each byte becomes two digits, high half first, so 255 gives "ff".
            static const char* hex = "0123456789abcdef";
            for (uint8_t b : *d) got += std::string{hex[b >> 4], hex[b & 15]};
        } else {
            got = d.error();
        }
        EXPECT_EQ(got, c.expected) << '"' << c.text << '"';
    }
    auto sig = base64::decode(sig88);
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->size(), 64u);
}

TEST(Base64, EncodeMatchesOpenSsl) {
    std::vector<uint8_t> data;
    for (size_t n = 0; n < 70; ++n) {
        // Four characters for each started group of three bytes plus the NUL that EVP_EncodeBlock
        // writes; for 4 bytes that is 9.
        std::string expected((n + 2) / 3 * 4 + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(),
                                  int(data.size()));
        expected.resize(size_t(len));
        std::string encoded = base64::encode(data);
        EXPECT_EQ(encoded, expected) << n;
        auto back = base64::decode(encoded);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, data);
        // Bytes grow one per round, so every length remainder modulo 3, and with it every padding
        // form, gets covered.
        data.push_back(uint8_t(n * 37 + 11));
    }
}

}  // namespace
}  // namespace velkor
