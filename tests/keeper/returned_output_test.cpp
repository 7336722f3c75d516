/*
 * Checks how output handed back over a connection, a header with a byte count and then the bytes,
 * ends up in a HeldOutput. The helpers build such messages, sound or deliberately wrong, and split
 * them at chosen offsets. Each case passes its pieces to receive() in order and calls end() once,
 * as when the connection closes, before it compares the held text. The last test reuses one
 * receiver for two messages.
 */
#include "keeper/returned_output.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linux/keeper_protocol.hpp"

namespace quorvan::keeper {
namespace {

using Header = os::keeper_protocol::ReturnHeader;

// A message as a run sends it: the header announcing `announced` bytes, then `payload` (which may differ from it).
std::string message(std::uint64_t announced, const std::string& payload, Header header = {}) {
    // Only the count is overwritten, so a magic or version set by the caller survives into the
    // message.
    header.output_bytes = announced;
    std::string bytes(sizeof header, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes + payload;
}

// The array of 9 accepts only literals of eight characters plus the NUL, and the other fields keep
// their defaults, so the magic alone can cause the refusal.
Header with_magic(const char (&magic)[9]) {
    Header header;
    std::memcpy(header.magic.data(), magic, header.magic.size());
    return header;
}

Header with_version(std::uint32_t version) {
    Header header;
    header.version = version;
    return header;
}

// The connection's bytes cut at the given offsets.
std::vector<std::string> cut(const std::string& bytes, std::vector<std::size_t> at) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    // The end is added as a last offset, so five offsets give six pieces. Offsets must ascend and
    // stay within the bytes: otherwise to - from wraps around or substr throws.
    at.push_back(bytes.size());
    for (const std::size_t to : at) {
        pieces.push_back(bytes.substr(from, to - from));
        from = to;
    }
    return pieces;
}

TEST(ReturnedOutput, TakesTheAnnouncedBytesHoweverTheConnectionCutsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> received;  // each a receive; the connection then ends
        std::string held;
    };
    constexpr std::size_t bound = 64;
    const Case cases[] = {
        {"one receive", {message(4, "a\nb\n")}, "a\nb\n"},
        {"the header and the bytes in pieces", cut(message(4, "a\nb\n"), {1, 8, 23, 24, 26}), "a\nb\n"},
        {"a line begun and sent whole stays begun, for the pipe to go on", {message(5, "a\nbeg")}, "a\nbeg"},
        {"a message cut short inside a line ends that line", {message(10, "a\nbeg")}, "a\nbeg\n"},
        {"a message cut short at a line's end adds nothing", {message(10, "a\n")}, "a\n"},
        {"a header cut short takes nothing", {message(4, "a\nb\n").substr(0, 10)}, ""},
        {"bytes beyond the announced ones are dropped", {message(2, "a\njunk")}, "a\n"},
        {"another magic is not this message", {message(4, "a\nb\n", with_magic("QVKEEPER"))}, ""},
        {"another version is not this message", {message(4, "a\nb\n", with_version(2))}, ""},
        {"more than the bound announced is not taken", {message(bound + 1, std::string(bound + 1, 'x'))}, ""},
        {"the bound itself is taken",
         {message(bound, std::string(bound - 1, 'x') + "\n")},
         std::string(bound - 1, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Far roomier than the 64-byte bound, so any missing text was dropped by the receiver and
        // not trimmed here.
        HeldOutput held(100, 1024);
        ReturnedOutput<Header> returned(bound);
        for (const std::string& bytes : c.received) returned.receive(bytes, held);
        returned.end(held);
        EXPECT_EQ(held.text(), c.held);
    }
}

// Each run that holds the connection sends its own message: what one left unfinished does not swallow the next.
TEST(ReturnedOutput, StartsAfreshForTheNextRun) {
    HeldOutput held(100, 1024);
    ReturnedOutput<Header> returned(64);
    // Announces 20 bytes but brings 9. If the 11 still due outlived end(), they would be taken out
    // of the second message, starting with its header.
    returned.receive(message(20, "first\nbeg"), held);
    returned.end(held);
    // Goes straight into the buffer and starts on a new line only because end() closed the
    // unfinished "beg" with an LF.
    held.append("from the pipe\n");
    returned.receive(message(7, "second\n"), held);
    returned.end(held);
    EXPECT_EQ(held.text(), "first\nbeg\nfrom the pipe\nsecond\n");
}

}  // namespace
}  // namespace quorvan::keeper
