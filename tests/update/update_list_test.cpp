/*
 * Tests that update lists are verified by signature and parsed into a Manifest, that public keys
 * are checked, and that the list is fetched over HTTPS. A Signer makes an Ed25519 key pair in
 * process and signs bodies. Helpers build the envelope: either an object with sig and body
 * members, or a two-element array, with the body carried as a JSON string. Each test sends a
 * valid, tampered or malformed envelope and compares the exact error text. FetchTest points the
 * global settings at a loopback test server and the signer's key, and puts the old settings back
 * in TearDown.
 */
#include "update/update_list.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <asio/thread_pool.hpp>
#include <memory>
#include <string>

#include "shell/settings.h"
#include "support/pool_task.h"
#include "support/test_ca.h"
#include "support/test_server.h"
#include "update/base64.h"

namespace velkor {
namespace {

// A fresh Ed25519 key pair of OpenSSL's; signs in process. (RFC 8032's own vector below ties the
// verification to the standard.)
class Signer {
  public:
    // EVP_PKEY_Q_keygen returns null on failure, and the unique_ptr frees the key with
    // EVP_PKEY_free. The constructor reports a failure through ADD_FAILURE instead of throwing,
    // and public_key then stays empty.
    Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
        unsigned char raw[32];
        size_t length = sizeof raw;
        if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &length) != 1 || length != 32)
            ADD_FAILURE() << "OpenSSL made no Ed25519 key";
        else
            public_key = base64::encode(raw, length);
    }

    // The raw 64-byte signature over message.
    std::string sign_raw(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
        // An Ed25519 signature is 64 bytes, so the buffer is sized up front and length goes in and
        // out. Ed25519 in OpenSSL needs a null digest and the one-shot EVP_DigestSign.
        std::string signature(64, '\0');
        size_t length = signature.size();
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) != 1 ||
            length != 64)
            ADD_FAILURE() << "OpenSSL did not sign";
        return signature;
    }
    // This is the base64 form that the envelope's sig member carries.
    std::string sign(std::string_view message) const { return base64::encode(sign_raw(message)); }

    // Base64 of the raw 32-byte public key, the form that verify_update_list and check_public_key
    // take.
    std::string public_key;

  private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Reads two hex digits per byte, so "3d40" becomes the bytes 0x3d and 0x40. A lone trailing digit
// is dropped because the loop needs i + 1 < size.
std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else
            out += char(c);
    }
    return out + "\"";
}

// The sig text goes in unescaped, which lets tests insert malformed base64. body must already be
// JSON value text, usually the output of json_string.
std::string envelope(std::string_view sig, std::string_view body_json_string) {
    return "{\"sig\":\"" + std::string(sig) + "\",\"body\":" + std::string(body_json_string) + "}";
}

// This is valid JSON without an objects member, so its signature holds but parsing it as a
// Manifest fails.
const std::string kNotManifest = "{\"version\":\"1\"}";
// A body holding an escaped quotation mark and a non-ASCII character.
const std::string kEscapedBody =
    "{\"version\":\"1 \\\"\xC3\xA9\\\"\",\"objects\":\"o\",\"launch\":\"l\",\"files\":[]}";

std::string json_string(std::string_view text);

// The envelope's text of kEscapedBody: escaped once more, the character written as \u00e9.
std::string escaped_body_json() {
    std::string escaped = json_string(kEscapedBody);
    const std::string e_acute = "\xC3\xA9";
    escaped.replace(escaped.find(e_acute), e_acute.size(), "\\u00e9");
    return escaped;
}

// The embedded newline makes json_string emit \n. The signature is made over the raw text, newline
// included.
const std::string kBody =
    "{\"version\":\"1.2.0\",\"objects\":\"objects/{sha256}.zst\",\"launch\":\"system/Vathe.exe\",\n"
    " \"files\":[{\"path\":\"system/Vathe.exe\",\"size\":3,\"sha256\":\"abc\",\"zsize\":12}]}";

class UpdateListTest : public ::testing::Test {
  protected:
    // This is a function-local static, so one key pair is made once and shared by every test here,
    // FetchTest's included.
    static const Signer& signer() {
        static const Signer s;
        return s;
    }
    std::expected<Manifest, std::string> verify(std::string_view response) {
        return verify_update_list(response, signer().public_key);
    }
};

// Both envelope shapes must verify and give equal Manifests. The array form also checks that
// leading spaces and a trailing CRLF are tolerated.
TEST_F(UpdateListTest, SignedListVerifies) {
    auto m = verify(envelope(signer().sign(kBody), json_string(kBody)));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.2.0");
    EXPECT_EQ(m->launch, "system/Vathe.exe");
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].zsize, 12u);
    // the array shape of the envelope, surrounded by white space
    auto a = verify(" [\"" + signer().sign(kBody) + "\"," + json_string(kBody) + "]\r\n");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, *m);
}

TEST_F(UpdateListTest, Refusals) {
    const std::string sig = signer().sign(kBody);
    const std::string raw = signer().sign_raw(kBody);
    std::string changed = kBody;
    // Turns the first character of "1.2.0" into '2'. The body still parses, but the signature no
    // longer matches it.
    changed[changed.find("1.2.0")] = '2';

    // S + L: the same point arithmetic, but S is no longer canonical.
    std::string high_s = raw;
    static const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds L to the S half (bytes 32 to 63), least significant byte first, carrying between bytes.
    // The assertion that no carry is left shows the sum still fits in 32 bytes, so only S's range
    // differs and not the signature's length.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = uint8_t(high_s[32 + i]) + L[i] + carry;
        high_s[32 + i] = char(sum & 0xFF);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);

    const std::string& not_manifest = kNotManifest;
    struct Case {
        const char* name;
        std::string response;
        std::string expected;
    };
    // A 64-byte signature encodes to 88 base64 characters ending in "==", so keeping 86 drops the
    // padding. Replacing character 40 with a space gives symbol 32 at offset 40. An empty sig
    // decodes to zero bytes and is reported as a bad length. Every shape fault gets the same
    // generic decoding text: trailing text, a missing, repeated or numeric sig, and a third array
    // element.
    const Case cases[] = {
        {"one changed byte of body", envelope(sig, json_string(changed)),
         "the update list is not signed by Velkor: refusing it"},
        {"S not below L", envelope(base64::encode(high_s), json_string(kBody)),
         "the update list is not signed by Velkor: refusing it"},
        {"86 unpadded characters", envelope(sig.substr(0, 86), json_string(kBody)),
         "Invalid padding"},
        {"63-byte signature", envelope(base64::encode(raw.substr(0, 63)), json_string(kBody)),
         "bad signature length"},
        {"65-byte signature", envelope(base64::encode(raw + "x"), json_string(kBody)),
         "bad signature length"},
        {"empty signature", envelope("", json_string(kBody)), "bad signature length"},
        {"white space in sig",
         envelope(sig.substr(0, 40) + " " + sig.substr(41), json_string(kBody)),
         "Invalid symbol 32, offset 40."},
        {"trailing text", envelope(sig, json_string(kBody)) + " x", "error decoding response body"},
        {"not JSON", "<html></html>", "error decoding response body"},
        {"empty", "", "error decoding response body"},
        {"sig missing", "{\"body\":" + json_string(kBody) + "}", "error decoding response body"},
        {"sig twice",
         "{\"sig\":\"" + sig + "\",\"sig\":\"" + sig + "\",\"body\":" + json_string(kBody) + "}",
         "error decoding response body"},
        {"sig a number", "{\"sig\":5,\"body\":" + json_string(kBody) + "}",
         "error decoding response body"},
        {"array of three", "[\"" + sig + "\"," + json_string(kBody) + ",1]",
         "error decoding response body"},
        {"body not a Manifest", envelope(signer().sign(not_manifest), json_string(not_manifest)),
         "missing field `objects` at line 1 column 15"},
    };
    // ASSERT_FALSE stops at the first case that is wrongly accepted and names it.
    for (const auto& c : cases) {
        auto m = verify(c.response);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error(), c.expected) << c.name;
    }
}

TEST_F(UpdateListTest, SignatureCoversTheUnescapedBody) {
    const std::string& body = kEscapedBody;
    const std::string escaped = escaped_body_json();
    // Checks for the escaped quote escaped a second time, which shows the body text was
    // JSON-escaped twice.
    ASSERT_NE(escaped.find("\\\\\\\""), std::string::npos);

    auto good = verify(envelope(signer().sign(body), escaped));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->version, "1 \"\xC3\xA9\"");

    // Strips the outer quotes to get the body exactly as it appears on the wire. A signature over
    // that text must be refused, because verification uses the decoded string.
    const std::string as_sent = escaped.substr(1, escaped.size() - 2);
    auto bad = verify(envelope(signer().sign(as_sent), escaped));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the update list is not signed by Velkor: refusing it");
}

// Unknown members, nested values and a repeated non-sig member are all ignored. Refusals shows
// that a repeated sig is refused.
TEST_F(UpdateListTest, ExtraEnvelopeMembersAreAccepted) {
    const std::string response = "{\"note\":{\"x\":[1,2,null]},\"sig\":\"" + signer().sign(kBody) +
                                 "\",\"signed_at\":1700000000,\"body\":" + json_string(kBody) +
                                 ",\"note\":true}";
    auto m = verify(response);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->objects, "objects/{sha256}.zst");
}

// "AAAA" decodes to 3 bytes, the wrong length. Forty-four characters is the base64 length of a
// 32-byte key, but '!' is no base64 symbol.
TEST_F(UpdateListTest, PublicKeyChecks) {
    EXPECT_TRUE(check_public_key(signer().public_key));
    EXPECT_TRUE(check_public_key(Settings::built_in().public_key));
    // y = 2 and y = 7 have no x on the curve; y = 3 has one.
    EXPECT_EQ(check_public_key("AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").error(),
              "signature error: Cannot decompress Edwards point");
    EXPECT_FALSE(check_public_key("BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
    EXPECT_TRUE(check_public_key("AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
    EXPECT_FALSE(check_public_key("AAAA"));
    EXPECT_FALSE(check_public_key(std::string(44, '!')));

    // Even with a good signature, a key that cannot be decompressed gives the key's error, so the
    // key is checked before the signature.
    auto m = verify_update_list(envelope(signer().sign(kBody), json_string(kBody)),
                                "AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "signature error: Cannot decompress Edwards point");
    // another valid key: the signature does not verify
    auto other = verify_update_list(envelope(signer().sign(kBody), json_string(kBody)),
                                    "AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "the update list is not signed by Velkor: refusing it");
}

// RFC 8032, 7.1, TEST 2: its key and signature of the one byte 0x72. The signature holds, so the
// body is then refused as no Manifest; one other byte and it no longer holds.
TEST(UpdateListVerification, TheStandardsVectorVerifies) {
    // The vector's key and signature are given in hex and re-encoded as base64, the form
    // verify_update_list takes.
    const std::string key = base64::encode(
        from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
    const std::string sig = base64::encode(
        from_hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                 "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
    // The body is the one-character JSON string; once decoded, it is not JSON text, hence
    // "expected value".
    auto m = verify_update_list(envelope(sig, json_string("\x72")), key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "expected value at line 1 column 1");
    m = verify_update_list(envelope(sig, json_string("\x73")), key);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "the update list is not signed by Velkor: refusing it");
}

// The verification makes no small-order test: with the identity point as key, R = identity and
// S = 0 satisfy [S]B - [k]A = R for any text. (Only a faulty built-in key could expose this.)
TEST(UpdateListVerification, NoSmallOrderTest) {
    // A first byte of 1 with the rest zero encodes y = 1 with the sign bit clear. The signature is
    // that point as R followed by an all-zero S.
    std::string identity(32, '\0');
    identity[0] = 1;
    const std::string sig = base64::encode(identity + std::string(32, '\0'));
    auto m = verify_update_list(envelope(sig, json_string(kBody)), base64::encode(identity));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.2.0");
}

// fetch_update_list over loopback HTTPS.
class FetchTest : public UpdateListTest {
  protected:
    // Trusting the test CA lets the client accept the loopback server's certificate. The settings
    // are saved before they change so that TearDown can restore them for later tests.
    void SetUp() override {
        test::trust_test_ca();
        saved_ = settings();
        Settings s = settings();
        s.download_base = server_.url("/live/");
        s.public_key = signer().public_key;
        set_settings(s);
    }
    void TearDown() override { set_settings(saved_); }

    std::expected<Manifest, std::string> fetch() {
        // A one-thread pool runs the coroutine. join waits for the pool's thread before the pool
        // is destroyed.
        asio::thread_pool pool(1);
        auto client = http_client();
        auto result = test::run_on(pool, fetch_update_list(*client));
        pool.join();
        return result;
    }

    test::TestServer server_;
    Settings saved_;
};

TEST_F(FetchTest, FetchesAndVerifies) {
    const std::string response = envelope(signer().sign(kBody), json_string(kBody));
    server_.handle("/live/manifest.json",
                   [&](const test::TestRequest&) { return test::TestResponse::json(response); });
    auto m = fetch();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->version, "1.2.0");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/live/manifest.json");
    // A fresh fetch of the list sends no Range header.
    EXPECT_FALSE(requests[0].header("Range"));
}

TEST_F(FetchTest, StatusErrorHasNoLeadIn) {
    // An HTTP status error keeps the client's text without the "cannot reach" lead-in.
    auto m = fetch();  // nothing registered: 404
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "HTTP status client error (404 Not Found) for url (" +
                             server_.url("/live/manifest.json") + ")");
}

TEST_F(FetchTest, UnreachableServerHasTheLeadIn) {
    Settings s = settings();
    // Nothing listens on this port, so the connection error gets the lead-in, followed by the full
    // URL.
    s.download_base = "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/live/";
    set_settings(s);
    auto m = fetch();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "cannot reach the update server: error sending request for url (" +
                             s.download_base + "manifest.json)");
}

// A non-JSON body from the server is refused with the same text that envelope parsing gives.
TEST_F(FetchTest, BadBodyIsRefusedAfterTheRequest) {
    server_.handle("/live/manifest.json",
                   [](const test::TestRequest&) { return test::TestResponse::text("<html>"); });
    auto m = fetch();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), "error decoding response body");
}

}  // namespace
}  // namespace velkor
