#include "hub/supervision/output_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quorvan {
namespace {

// Feeds `reads` one per call (each at most the buffer size), then the end of the stream or a failure.
std::vector<std::string> capture(const std::vector<std::string>& reads, bool fails_at_end = false,
                                 std::vector<std::size_t>* batch_sizes = nullptr,
                                 std::size_t newest_kept = std::numeric_limits<std::size_t>::max()) {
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
        newest_kept);
    return lines;
}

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
        {{"good\n", "bad \xff\n", "after\n"}, {"good"}},
        {{"good\nunfinished \xe2\x82"}, {"good"}},
        {{"a\nb\nc\n"}, {"a", "b", "c"}},
    };
    for (const Case& c : cases) EXPECT_EQ(capture(c.reads), c.lines);
}

TEST(CaptureLines, KeepsLinesLongerThanTheBufferWhole) {
    const std::string long_line(3 * capture_read_size + 17, 'x');
    std::vector<std::string> reads;
    const std::string stream = long_line + "\nshort\n";
    for (std::size_t at = 0; at < stream.size(); at += capture_read_size)
        reads.push_back(stream.substr(at, capture_read_size));
    EXPECT_EQ(capture(reads), (std::vector<std::string>{long_line, "short"}));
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
// read; a read that is not all ASCII still has every line checked, so an invalid one still ends the capture.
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

}  // namespace
}  // namespace quorvan
