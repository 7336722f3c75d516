/*
 * Checks the log that holds the child's output lines: a ring of the newest hundred entries, read
 * back in two forms. The rendered body puts an empty line between entries, while the stream form
 * gives plain consecutive lines, bounded by a count and a byte size. Each test fills a log of its
 * own, one line at a time or in a batch, and compares the whole text, so a lost, doubled or
 * misplaced entry shows. The last tests cover sharing of the rendered body between readers and
 * pushes from two threads.
 */
#include "hub/supervision/log_buffer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

std::string lines_joined(int first, int last) {
    std::string body;
    for (int i = first; i <= last; ++i) {
        if (i != first) body += '\n';
        body += "line " + std::to_string(i) + "\n";
    }
    return body;
}

TEST(LogBuffer, RendersEntriesOldestFirstSeparatedByAnEmptyLine) {
    struct Case {
        std::vector<std::string> pushed;
        std::string body;
    };
    // With an empty entry in the middle, the four LFs are alpha's own, a separator, the empty
    // entry's own and another separator.
    const Case cases[] = {
        {{}, ""},
        {{"x"}, "x\n"},
        {{"alpha", "beta", "gamma"}, "alpha\n\nbeta\n\ngamma\n"},
        // An empty line is an entry of its own.
        {{"alpha", "", "beta"}, "alpha\n\n\n\nbeta\n"},
        // Control characters are kept; only the LF is added.
        {{"carriage\r", "tab\tbell\a"}, "carriage\r\n\ntab\tbell\a\n"},
    };
    for (const Case& c : cases) {
        LogBuffer log;
        for (const std::string& line : c.pushed) log.push(line);
        EXPECT_EQ(log.render(), c.body);
        EXPECT_EQ(log.render(), c.body) << "rendering must not change the log";
    }
}

TEST(LogBuffer, KeepsTheNewestHundredEntries) {
    LogBuffer log;
    for (int i = 1; i <= 100; ++i) log.push("line " + std::to_string(i));
    EXPECT_EQ(log.render(), lines_joined(1, 100));
    log.push("line 101");
    EXPECT_EQ(log.render(), lines_joined(2, 101));
    for (int i = 102; i <= 350; ++i) log.push("line " + std::to_string(i));
    EXPECT_EQ(log.render(), lines_joined(251, 350));
}

// The newest entries as the stream they came from: what a run gives back to the child's keeper as it ends.
TEST(LogBuffer, GivesItsNewestEntriesAsTheStreamTheyCameFrom) {
    const auto stream = [](int first, int last) {
        std::string text;
        for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    };
    struct Case {
        int pushed;
        std::size_t asked;
        std::string text;
        // Unbounded by default, so that only the count, or what the log holds, limits the other
        // cases. Where both are given, the tighter one decides: 27 bytes fit three entries of 9,
        // 26 only two, and 8 not even the newest.
        std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
    };
    const Case cases[] = {
        {0, 5, ""},
        {3, 0, ""},
        {3, 2, stream(2, 3)},
        {3, 3, stream(1, 3)},
        {3, 50, stream(1, 3)},
        // Once the ring has wrapped, its oldest slot is not its first.
        {150, 100, stream(51, 150)},
        {150, 7, stream(144, 150)},
        {150, 1000, stream(51, 150)},
        // Only whole entries, the newest, within the byte bound ("line 148\n" is 9 bytes).
        {150, 100, stream(148, 150), 27},
        {150, 100, stream(149, 150), 26},
        {150, 2, stream(149, 150), 1000},
        {150, 100, "", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pushed) + " pushed, " + std::to_string(c.asked) + " asked");
        LogBuffer log;
        for (int i = 1; i <= c.pushed; ++i) log.push("line " + std::to_string(i));
        EXPECT_EQ(log.newest(c.asked, c.max_bytes), c.text);
    }
}

TEST(LogBuffer, ABatchAppendsEachLineAsItsOwnEntryInOrder) {
    std::vector<std::string> texts;
    for (int i = 1; i <= 173; ++i) texts.push_back("line " + std::to_string(i));
    // The views point into the strings of `texts`, so they are taken only after its last
    // push_back, which could move them.
    const std::vector<std::string_view> lines(texts.begin(), texts.end());
    const std::span<const std::string_view> all(lines);
    LogBuffer log;
    for (const std::string_view line : all.first(50)) log.push(line);
    log.push_lines(all.subspan(50, 120));  // more than the ring holds
    EXPECT_EQ(log.render(), lines_joined(71, 170));
    log.push_lines(all.subspan(170));
    EXPECT_EQ(log.render(), lines_joined(74, 173));
    // Storage reused from a long line still renders only the new, shorter one.
    log.push(std::string(10000, 'x'));
    for (int i = 174; i <= 273; ++i) log.push("line " + std::to_string(i));
    EXPECT_EQ(log.render(), lines_joined(174, 273));
}

TEST(LogBuffer, ReadersOfAnUnchangedLogShareOneBody) {
    LogBuffer log;
    log.push(std::string(100 * 1024, 'x'));
    const auto first = log.snapshot();
    EXPECT_EQ(log.snapshot().get(), first.get()) << "a second reader must not cost a second copy";
    log.push("y");
    const auto after_append = log.snapshot();
    // `first` still holds the old body, so the new one cannot have reused its address.
    EXPECT_NE(after_append.get(), first.get());
    EXPECT_EQ(*first, std::string(100 * 1024, 'x') + "\n") << "a body already handed out never changes";
    EXPECT_EQ(*after_append, *first + "\ny\n");
}

TEST(LogBuffer, ConcurrentWritersKeepEachWritersOrder) {
    LogBuffer log;
    // Two writers make 80 entries, fewer than the hundred kept, so none is dropped and each
    // writer's numbers must run from 0 without a gap.
    constexpr int per_writer = 40;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&log, w] {
            for (int i = 0; i < per_writer; ++i) log.push(std::to_string(w) + ":" + std::to_string(i));
        });
    for (std::thread& writer : writers) writer.join();

    const std::string body = log.render();
    int next[2] = {0, 0};
    for (std::size_t start = 0; start < body.size();) {
        const std::size_t end = body.find('\n', start);
        const std::string entry = body.substr(start, end - start);
        // Skips the entry's LF and the separator's; after the last entry this lands one past the
        // body's size, which ends the loop.
        start = end + 2;
        const int writer = entry[0] - '0';
        EXPECT_EQ(entry.substr(2), std::to_string(next[writer]++));
    }
    EXPECT_EQ(next[0], per_writer);
    EXPECT_EQ(next[1], per_writer);
}

}  // namespace
}  // namespace quorvan
