#include "hub/supervision/log_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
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

TEST(LogBuffer, ConcurrentWritersKeepEachWritersOrder) {
    LogBuffer log;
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
        start = end + 2;
        const int writer = entry[0] - '0';
        EXPECT_EQ(entry.substr(2), std::to_string(next[writer]++));
    }
    EXPECT_EQ(next[0], per_writer);
    EXPECT_EQ(next[1], per_writer);
}

}  // namespace
}  // namespace quorvan
