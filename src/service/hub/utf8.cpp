/*
 * Validates UTF-8 with two helpers: a fast scan over runs of ASCII, and a decoder that classifies
 * the one sequence at a given position. The prefix search alternates between them until a sequence
 * is invalid or cut short, and full validity means that this prefix is the whole text. No state is
 * kept between calls, so a caller whose character is split across reads must join its bytes first.
 */
#include "hub/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvan {

namespace {

// The end of the run of ASCII bytes that starts at `i`, found eight bytes at a time: ASCII is most of any log.
std::size_t end_of_ascii(const unsigned char* bytes, std::size_t size, std::size_t i) {
    constexpr std::uint64_t high_bits = 0x8080808080808080;
    std::uint64_t eight;
    // The copy allows any alignment, and the mask works in either byte order. A block with a high
    // bit set is left to the byte loop, which finds the exact position.
    while (size - i >= sizeof eight && (std::memcpy(&eight, bytes + i, sizeof eight), (eight & high_bits) == 0))
        i += sizeof eight;
    while (i < size && bytes[i] < 0x80) ++i;
    return i;
}

Utf8Sequence sequence_at(const unsigned char* bytes, std::size_t size) {
    using Kind = Utf8Sequence::Kind;
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return {Kind::character, 1};
    std::size_t length = 0;
    // Bounds of the second byte, which rule out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char lowest = 0x80;
    unsigned char highest = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lowest = 0xA0;
        if (lead == 0xED) highest = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lowest = 0x90;
        if (lead == 0xF4) highest = 0x8F;
    } else {
        // Also reached by C0 and C1, which begin only overlong forms, and by a stray continuation
        // byte.
        return {Kind::invalid, 1};
    }
    // At each exit k counts the bytes accepted so far: E2 82 41 is invalid with length 2, E2 82
    // alone is cut short at 2.
    for (std::size_t k = 1; k < length; ++k) {
        if (k == size) return {Kind::cut_short, k};
        if (bytes[k] < lowest || bytes[k] > highest) return {Kind::invalid, k};
        lowest = 0x80;
        highest = 0xBF;
    }
    return {Kind::character, length};
}

}  // namespace

bool is_ascii(std::string_view text) {
    return end_of_ascii(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0) == text.size();
}

std::size_t valid_utf8_prefix(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        i = end_of_ascii(bytes, size, i);
        if (i == size) break;
        const Utf8Sequence sequence = sequence_at(bytes + i, size - i);
        if (sequence.kind != Utf8Sequence::Kind::character) break;
        i += sequence.length;
    }
    return i;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

Utf8Sequence utf8_sequence_at(std::string_view text) {
    return sequence_at(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

}  // namespace quorvan
