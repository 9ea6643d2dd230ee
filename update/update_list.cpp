#include "update/update_list.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "shell/settings.h"
#include "update/base64.h"

namespace velkor {

namespace {

constexpr const char* kNotSigned = "the update list is not signed by Velkor: refusing it";
constexpr const char* kBadPoint = "signature error: Cannot decompress Edwards point";

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// An Ed25519 public key is a valid point when x^2 = (y^2 - 1) / (d y^2 + 1) has a solution mod p,
// y being the low 255 bits (reduced mod p). The sign bit of x picks a root and never fails.
bool is_curve_point(const std::array<uint8_t, 32>& key) {
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    if (!ctx) return false;
    std::array<uint8_t, 32> y_bytes = key;
    y_bytes[31] &= 0x7F;
    Bn p(BN_new()), d(BN_new()), y(BN_lebin2bn(y_bytes.data(), 32, nullptr)), one(BN_new());
    Bn y2(BN_new()), u(BN_new()), v(BN_new()), vinv(BN_new()), w(BN_new()), e(BN_new()),
        r(BN_new());
    BIGNUM* dnum = d.get();
    BIGNUM* pnum = p.get();
    if (!p || !d || !y || !one || !y2 || !u || !v || !vinv || !w || !e || !r) return false;
    // p = 2^255 - 19; d = -121665 / 121666 mod p
    BN_set_bit(pnum, 255);
    BN_sub_word(pnum, 19);
    BN_one(one.get());
    Bn n121666(BN_new()), inv(BN_new());
    BN_set_word(n121666.get(), 121666);
    if (!BN_mod_inverse(inv.get(), n121666.get(), pnum, ctx.get())) return false;
    BN_set_word(dnum, 121665);
    BN_mod_mul(dnum, dnum, inv.get(), pnum, ctx.get());
    BN_mod_sub(dnum, pnum, dnum, pnum, ctx.get());
    BN_nnmod(y.get(), y.get(), pnum, ctx.get());
    BN_mod_sqr(y2.get(), y.get(), pnum, ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), pnum, ctx.get());
    BN_mod_mul(v.get(), dnum, y2.get(), pnum, ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), pnum, ctx.get());
    if (!BN_mod_inverse(vinv.get(), v.get(), pnum, ctx.get())) return false;
    BN_mod_mul(w.get(), u.get(), vinv.get(), pnum, ctx.get());
    if (BN_is_zero(w.get())) return true;
    // Euler's criterion: w^((p-1)/2) == 1
    BN_copy(e.get(), pnum);
    BN_sub_word(e.get(), 1);
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(r.get(), w.get(), e.get(), pnum, ctx.get());
    return BN_is_one(r.get());
}

std::expected<std::array<uint8_t, 32>, std::string> decode_key(std::string_view public_key_base64) {
    auto bytes = base64::decode(public_key_base64);
    if (!bytes) return std::unexpected("signature error: " + bytes.error());
    if (bytes->size() != 32)
        return std::unexpected(std::string("signature error: the public key is not 32 bytes"));
    std::array<uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// RFC 8032 pure Ed25519. OpenSSL refuses an S that is not below the group order and compares the
// encoding of [S]B - [k]A with R byte for byte; it makes no small-order test.
bool ed25519_verify(const std::array<uint8_t, 32>& key, const std::vector<uint8_t>& sig,
                    std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

std::expected<void, std::string> check_public_key(std::string_view public_key_base64) {
    auto key = decode_key(public_key_base64);
    if (!key) return std::unexpected(key.error());
    if (!is_curve_point(*key)) return std::unexpected(std::string(kBadPoint));
    return {};
}

std::expected<Manifest, std::string> verify_update_list(std::string_view response_body,
                                                        std::string_view public_key_base64) {
    auto envelope = read_signed(response_body);
    if (!envelope) return std::unexpected(std::string("error decoding response body"));

    auto key = decode_key(public_key_base64);
    if (!key) return std::unexpected(key.error());

    auto sig = base64::decode(envelope->sig);
    if (!sig) return std::unexpected(sig.error());
    if (sig->size() != 64) return std::unexpected(std::string("bad signature length"));

    if (!is_curve_point(*key)) return std::unexpected(std::string(kBadPoint));

    if (!ed25519_verify(*key, *sig, envelope->body))
        return std::unexpected(std::string(kNotSigned));

    return read_manifest(envelope->body);
}

std::expected<Manifest, std::string> verify_update_list(std::string_view response_body) {
    return verify_update_list(response_body, settings().public_key);
}

asio::awaitable<std::expected<Manifest, std::string>> fetch_update_list(HttpClient& client) {
    const std::string url = settings().download_base + "manifest.json";
    auto response = co_await client.get(url);
    if (!response) co_return std::unexpected("cannot reach the update server: " + response.error());
    if (auto status = (*response)->check_status(); !status)
        co_return std::unexpected(status.error());
    auto body = co_await (*response)->bytes(kUpdateListCap);
    if (!body) co_return std::unexpected(body.error());
    co_return verify_update_list(*body);
}

}  // namespace velkor
