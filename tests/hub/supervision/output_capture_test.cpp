#include "hub/supervision/output_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hub/supervision/log_buffer.hpp"
#include "hub/utf8.hpp"
#include "os/output_keeper.hpp"

namespace quorvan {
namespace {

// Feeds `reads` one per call (each at most the buffer size), then the end of the stream or a failure.
std::vector<std::string> capture(const std::vector<std::string>& reads, bool fails_at_end = false,
                                 std::vector<std::size_t>* batch_sizes = nullptr,
                                 std::size_t newest_kept = std::numeric_limits<std::size_t>::max(),
                                 std::size_t line_max = log_line_max_bytes) {
    std::size_t next = 0;
    std::vector<std::string> lines;
    capture_lines(
        [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
            if (next == reads.size()) return fails_at_end ? -1 : 0;
            const std::string& piece = reads[next++];
            EXPECT_LE(piece.size(), size);
            std::memcpy(buffer, piece.data(), piece.size());
            return static_cast<std::ptrdiff_t>(piece.size());
        },
        [&](LineBatch batch) {
            lines.insert(lines.end(), batch.begin(), batch.end());
            if (batch_sizes != nullptr) batch_sizes->push_back(batch.size());
        },
        newest_kept, line_max);
    return lines;
}

std::vector<std::string> capture_cut_at(std::size_t line_max, const std::vector<std::string>& reads) {
    return capture(reads, false, nullptr, std::numeric_limits<std::size_t>::max(), line_max);
}

const std::string replacement = "\xef\xbf\xbd";

TEST(CaptureLines, SplitsLinesAcrossReadsByTheRules) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{}, {}},
        {{"hello\r\nworld\n"}, {"hello", "world"}},
        {{"hel", "lo\r", "\nwor", "ld"}, {"hello", "world"}},
        {{"abc\r"}, {"abc\r"}},
        {{"abc\r\r\n"}, {"abc\r"}},
        {{"\n", "\r\n"}, {"", ""}},
        {{"\xc3", "\xa9t\xc3", "\xa9\n"}, {"\xc3\xa9t\xc3\xa9"}},
        {{"a\nb\nc\n"}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) EXPECT_EQ(capture(c.reads), c.lines);
}

// Each maximal subpart of an invalid sequence becomes one U+FFFD, and the capture reads on: no line is lost.
TEST(CaptureLines, ReplacesInvalidSequencesAndGoesOn) {
    const std::string r = replacement;
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"good\n", "bad \xff line\n", "after\n"}, {"good", "bad " + r + " line", "after"}},
        {{"\x80\x80\n"}, {r + r}},                  // continuation bytes alone
        {{"\xc0\xaf\n"}, {r + r}},                  // overlong: C0 cannot begin anything
        {{"\xe0\x80\xaf\n"}, {r + r + r}},          // E0 needs A0..BF next
        {{"\xed\xa0\x80\n"}, {r + r + r}},          // a surrogate
        {{"\xf4\x90\x80\x80\n"}, {r + r + r + r}},  // past U+10FFFF
        {{"\xf5\n"}, {r}},
        {{"\xe2\x82x\n"}, {r + "x"}},  // a sequence cut short is one subpart
        {{"\xe2\x82\n"}, {r}},         // cut short by the line's end
        {{"\xe2\x82\r\n"}, {r}},       // the CR before the LF still goes
        {{"a\r\xff\r\n"}, {"a\r" + r}},
        {{"end \xf0\x9f\x98"}, {"end " + r}},  // cut short by the stream's end
        {{"good\nunfinished \xe2\x82"}, {"good", "unfinished " + r}},
        {{"\xe2", "\x82\xac\n"}, {"\xe2\x82\xac"}},  // a character across reads
        {{"\xe2", "\x82", "\xac\n"}, {"\xe2\x82\xac"}},
        {{"\xf0\x9f", "\x98\x80!\n"}, {"\xf0\x9f\x98\x80!"}},
        {{"\xe2", "\x28\n"}, {r + "("}},  // the byte that breaks it is read again
        {{"\xe2\x82", "\n"}, {r}},
    };
    for (const Case& c : cases) EXPECT_EQ(capture(c.reads), c.lines) << ::testing::PrintToString(c.reads);
}

// A line longer than the bound becomes several entries, each as long as it can be without cutting a character.
TEST(CaptureLines, CutsLinesLongerThanTheBoundAtCharacterBoundaries) {
    const std::string r = replacement;
    const std::string euro = "\xe2\x82\xac";
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"abcd\n"}, {"abcd"}},
        {{"abcdefgh\n"}, {"abcd", "efgh"}},
        {{"abcdefghi\nxy\n"}, {"abcd", "efgh", "i", "xy"}},
        {{"ab", "cdef", "\n"}, {"abcd", "ef"}},
        {{"abcd", "\n"}, {"abcd"}},
        {{"abcde"}, {"abcd", "e"}},  // the last line, without LF
        {{"abcd\r\n"}, {"abcd"}},    // the CR that did not fit is removed with the LF
        {{"abcd\r", "\n"}, {"abcd"}},
        {{"abc\r\r\n"}, {"abc\r"}},
        {{"abcd\rx\n"}, {"abcd", "\rx"}},
        {{"abcd\r"}, {"abcd", "\r"}},          // a final CR without LF is kept
        {{"ab" + euro + "\n"}, {"ab", euro}},  // never half a character
        {{"abc" + euro + "d\n"}, {"abc", euro + "d"}},
        {{"a\xf0\x9f\x98\x80\n"}, {"a", "\xf0\x9f\x98\x80"}},
        {{"ab\xe2", "\x82\xac\n"}, {"ab", euro}},
        {{"ab\xff\xffz\n"}, {"ab", r, r + "z"}},  // replacements count as they are logged
        {{"\n"}, {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(capture_cut_at(4, c.reads), c.lines) << ::testing::PrintToString(c.reads);
}

TEST(CaptureLines, KeepsLinesUpToTheBoundWholeAcrossReads) {
    const std::string long_line(3 * capture_read_size + 17, 'x');
    std::vector<std::string> reads;
    const std::string stream = long_line + "\nshort\n";
    for (std::size_t at = 0; at < stream.size(); at += capture_read_size)
        reads.push_back(stream.substr(at, capture_read_size));
    EXPECT_EQ(capture(reads, false, nullptr, std::numeric_limits<std::size_t>::max(), long_line.size()),
              (std::vector<std::string>{long_line, "short"}));
    const std::vector<std::string> cut = capture(reads);
    ASSERT_EQ(cut.size(), long_line.size() / log_line_max_bytes + 2);
    EXPECT_EQ(cut[0], std::string(log_line_max_bytes, 'x'));
    EXPECT_EQ(cut.back(), "short");
}

// The lines of a stream as the rules make them, found the plain way: the whole stream split at LF, each line's CR
// before its LF removed, its faults replaced, then cut greedily at character boundaries.
std::vector<std::string> expected_lines(const std::string& stream, std::size_t line_max) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stream.size()) {
        const std::size_t end = stream.find('\n', start);
        std::string_view line(stream.data() + start, (end == std::string::npos ? stream.size() : end) - start);
        if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string piece;
        bool cut = false;
        while (!line.empty()) {
            const Utf8Sequence sequence = utf8_sequence_at(line);
            const std::string_view character = sequence.kind == Utf8Sequence::Kind::character
                                                   ? line.substr(0, sequence.length)
                                                   : std::string_view(replacement_character);
            if (piece.size() + character.size() > line_max) {
                lines.push_back(piece);
                piece.clear();
                cut = true;
            }
            piece += character;
            line.remove_prefix(sequence.length);
        }
        if (!piece.empty() || !cut) lines.push_back(piece);
        start = end == std::string::npos ? stream.size() : end + 1;
    }
    return lines;
}

// Streams of ASCII, characters of every length, invalid bytes, CRs and LFs, read in pieces of random sizes: the
// capture gives the same lines as the plain rules, each within the bound and valid.
TEST(CaptureLines, GivesThePlainRulesLinesWhateverTheReads) {
    const std::vector<std::string> atoms = {
        "a",    "b",    "\r",       "\n",       "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\xff", "\x80", "\xe2\x82", "\xf0\x9f", "\xed\xa0\x80", "\r\n"};
    std::uint32_t state = 2463534242U;
    const auto next = [&state](std::uint32_t below) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state % below;
    };
    for (int round = 0; round < 300; ++round) {
        const std::size_t line_max = 4 + next(9);
        std::string stream;
        const std::uint32_t length = next(120);
        for (std::uint32_t i = 0; i < length; ++i) {
            // Mostly text, so that long lines are cut.
            const std::uint32_t pick = next(3) == 0 ? next(static_cast<std::uint32_t>(atoms.size())) : next(2);
            stream += atoms[pick];
        }
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t size = 1 + next(12);
            reads.push_back(stream.substr(at, size));
            at += size;
        }
        const std::vector<std::string> lines = capture_cut_at(line_max, reads);
        ASSERT_EQ(lines, expected_lines(stream, line_max))
            << "line_max " << line_max << ", stream " << ::testing::PrintToString(stream);
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), line_max);
            EXPECT_TRUE(is_valid_utf8(line));
        }
    }
}

// The log takes the lines of one read under one acquisition of its lock; a line that an earlier read began goes
// first, and the part line left at the end waits for the next read.
TEST(CaptureLines, GivesTheLinesThatOneReadCompletesAsOneBatch) {
    std::vector<std::size_t> batch_sizes;
    EXPECT_EQ(capture({"a\nb\nc", "c\nd\ne\n", "f"}, false, &batch_sizes),
              (std::vector<std::string>{"a", "b", "cc", "d", "e", "f"}));
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{2, 3, 1}));
}

// A log that keeps its newest lines ends the same whether or not the capture leaves out the older lines of an ASCII
// read; a read that is not all ASCII still has every line checked, so an invalid one is still replaced.
TEST(CaptureLines, LeavingOutLinesALogWouldNotKeepChangesNothingItKeeps) {
    const std::vector<std::vector<std::string>> streams = {
        {"a\nb\nc\nd\ne\n"},
        {"a\nb\n"},
        {"\n\n\nx\n"},
        {"par", "t\nb\nc\nd\n", "tail"},
        {"one\r\ntwo\r\nthree\r\nfour\r\n"},
        {"a\nb\nc\n", "\xc3\xa9\nbad \xff\nd\ne\n"},
        {"\xc3", "\xa9\nb\nc\nd\n"},
        {"x\n\n"},
    };
    for (const std::size_t kept : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        for (const auto& reads : streams) {
            std::vector<std::string> all = capture(reads);
            std::vector<std::string> some = capture(reads, false, nullptr, kept);
            all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(std::min(kept, all.size())));
            some.erase(some.begin(), some.end() - static_cast<std::ptrdiff_t>(std::min(kept, some.size())));
            EXPECT_EQ(some, all) << "kept " << kept << ", first read " << ::testing::PrintToString(reads[0]);
        }
    }
    std::vector<std::size_t> batch_sizes;
    capture({"a\nb\nc\nd\ne\nf\n"}, false, &batch_sizes, 2);
    EXPECT_EQ(batch_sizes, (std::vector<std::size_t>{2})) << "the older lines of an ASCII read are not looked at";
}

TEST(CaptureLines, AReadFailureDropsThePartLine) {
    EXPECT_EQ(capture({"whole\npart"}, true), (std::vector<std::string>{"whole"}));
}

// A capture taken over from a keeper logs what the keeper held first, by the log's own rules: a held last line
// without LF goes on with the pipe's first bytes, invalid UTF-8 is replaced, and of more lines than the log keeps the
// newest stay.
TEST(AdoptedCapture, LogsWhatTheKeeperHeldThenThePipe) {
    std::string many;
    std::string newest;
    for (int i = 1; i <= 150; ++i) {
        many += "line " + std::to_string(i) + "\n";
        if (i > 50) newest += (i > 51 ? "\n" : "") + std::string("line ") + std::to_string(i) + "\n";
    }
    struct Case {
        const char* name;
        std::string held;
        std::string piped;
        std::string log;
    };
    const Case cases[] = {
        {"held lines, then the pipe's", "held 1\nheld 2\n", "piped\n", "held 1\n\nheld 2\n\npiped\n"},
        {"a held line goes on in the pipe", "held 1\nhalf", " and the rest\n", "held 1\n\nhalf and the rest\n"},
        {"nothing held", "", "piped\n", "piped\n"},
        {"invalid UTF-8 held is replaced", "bad \xff\n", "", "bad \xef\xbf\xbd\n"},
        {"more lines than the log keeps", many, "", newest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        os::KeeperHandover handover;
        handover.stderr_reader = ends[0];
        handover.held_output = c.held;
        LogBuffer log;
        OutputCapture capture;
        ASSERT_EQ(capture.adopt(std::move(handover), log), std::error_code());
        ASSERT_EQ(::write(ends[1], c.piped.data(), c.piped.size()), static_cast<ssize_t>(c.piped.size()));
        ::close(ends[1]);
        for (int attempt = 0; attempt < 200 && log.render() != c.log; ++attempt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log.render(), c.log);
        capture.finish();
    }
}

}  // namespace
}  // namespace quorvan
