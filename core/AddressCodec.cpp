/*
 * Turns a plain video address into a hex text that ends in a tag derived from a key, and reads
 * such a text back. Scrambling XORs each byte, writes two hex digits per byte and appends the tag.
 * Unscrambling first checks that the text ends in the same key's tag, then reverses the hex and
 * the XOR. The digest and hex helpers serve both directions, and videoAddressOfCell applies the
 * reader to one list cell with the shared key.
 */
#include "core/AddressCodec.h"

#include "text/Codepage.h"
#include "text/Decode.h"

#include <openssl/evp.h>

#include <memory>

namespace {

// Each address byte is XOR-ed with 0x10 (the low eight bits of 5791); doing it twice
// gives the byte back.
constexpr std::uint8_t addressXor = 0x10;
// Length in characters of the tag appended after the hex digits; the reader strips exactly this
// many.
constexpr std::size_t tagLength = 9;

void xorEachByte(ByteBuffer& bytes) {
    for (auto& byte : bytes)
        byte ^= addressXor;
}

// Nine upper-case characters of the key's MD5 digest, from the 3rd to the 11th; empty
// when the digest cannot be computed.
std::string tagForKey(std::string_view key) {
    // The digest is asked for in lower case and then upper-cased; only the nine characters taken
    // from position 3 are kept.
    const std::string digest = md5Hex(textToBytes(key), false, false);
    return textUpperCase(textBytesFrom(digest, 3, static_cast<int>(tagLength)));
}

} // namespace

// The hex part is always twice the address length in bytes, and the tag follows it, so a two-byte
// address gives 4 digits plus 9 tag characters.
std::string scrambleAddress(std::string_view address, std::string_view key) {
    ByteBuffer bytes = textToBytes(address);
    xorEachByte(bytes);
    return bytesToHex(bytes) + tagForKey(key);
}

std::string unscrambleAddress(std::string_view scrambled, std::string_view key) {
    const std::string tag = tagForKey(key);
    // A text shorter than the tag cannot end in it and is refused here, so the substr below never
    // runs on fewer than nine characters. A key whose tag is empty refuses every text.
    if (tag.empty() || textLastBytes(scrambled, static_cast<int>(tagLength)) != tag)
        return {};
    // A bare tag leaves no digits, so it reads as an empty address.
    ByteBuffer bytes = hexToBytes(scrambled.substr(0, scrambled.size() - tagLength));
    xorEachByte(bytes);
    return bytesToText(bytes);
}

std::string md5Hex(const ByteBuffer& bytes, bool upperCase, bool middle16) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // Any failing step, or a digest that is not 16 bytes, gives the empty text instead of a
    // partial digest.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &digestLength) != 1 || digestLength != 16)
        return {};
    std::string hex = bytesToHex(ByteBuffer(digest, digest + digestLength));
    if (!upperCase)
        hex = textLowerCase(hex);
    // Keeps the characters from index 8 to 23 of the 32.
    if (middle16)
        hex = hex.substr(8, 16);
    return hex;
}

std::string bytesToHex(const ByteBuffer& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // High nibble first: the byte 0x3A gives "3A".
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

ByteBuffer hexToBytes(std::string_view digits) {
    ByteBuffer bytes;
    // Five digits give three bytes: "ABCDE" reads as AB, CD and the single digit E.
    bytes.reserve((digits.size() + 1) / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(hexToNumber(digits.substr(i, 2)) & 0xFF));
    return bytes;
}

std::string failureMarker() {
    static const std::string marker = utf8ToCp936("解析失败");
    return marker;
}

std::string videoAddressOfCell(const std::string& cell) {
    std::string address = unscrambleAddress(cell, addressTagKey);
    // A text that unscrambles to the failure marker stands for no address, the same as a refused
    // text.
    return address == failureMarker() ? std::string() : address;
}
