// Reading a child's pipe: the watch of the child's end reported from the reading thread, and a reader told to stop.

#include "os/supervision.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "linux/supervision_fixture.hpp"

namespace quorvan::os {
namespace {

using namespace supervision_testing;

class LinuxChildEndWatch : public SupervisionFixture {};

// The watch reports the child's end when it comes, on the thread that reads its pipe, even while a descendant still
// holds the pipe; and once the pipe has ended, a child that runs on is still waited for.
TEST_F(LinuxChildEndWatch, TheEndWatchReportsTheEndWhenItComes) {
    struct Case {
        const char* name;
        const char* arg;
        bool pipe_ends_first;
    };
    for (const Case c : {Case{"a grandchild keeps the pipe", "grandchild:watch", false},
                         Case{"the pipe ends while the child runs", "waits", true}}) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = descriptors_of("self");
        Launch launch = launch_copy("child", QUORVAN_TEST_CHILD, c.arg);
        ASSERT_EQ(launch.launched.error, std::error_code());
        int ends[2] = {-1, -1};
        NativeHandle pipe = std::exchange(launch.launched.stderr_reader, no_handle);
        if (c.pipe_ends_first) {
            // A pipe of the test's own in place of the child's, which ends at once; the child's is closed once it
            // has written all it writes, so that no write of it meets the closed pipe.
            bool ended = false;
            std::string seen;
            while (seen.find("argv[1]=") == std::string::npos || seen.back() != '\n')
                if (seen += read_until_end_or(pipe, std::chrono::milliseconds(100), ended); ended) break;
            ASSERT_FALSE(ended) << seen;
            close_handle(pipe);
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            pipe = ends[0];
            ::close(ends[1]);
        }
        std::atomic<int> reports = 0;
        std::optional<ChildExit> reported;
        std::atomic<bool> pipe_ended = false;
        auto watch = std::make_unique<ChildEndWatch>();
        ASSERT_EQ(watch->open(launch.launched.child.process,
                              [&](const ChildExit& exit) {
                                  reported = exit;
                                  ++reports;
                              }),
                  std::error_code());
        auto reader = std::make_unique<PipeReader>();
        ASSERT_EQ(reader->open(pipe, watch.get()), std::error_code());
        std::thread reading([&] {
            char buffer[4096];
            while (reader->read(buffer, sizeof buffer) > 0) {
            }
            pipe_ended = true;
            watch->wait_reported();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(reports, 0) << "an end reported before it came";
        EXPECT_EQ(pipe_ended, c.pipe_ends_first);
        // The child alone, not its group: what it started goes on writing to the pipe.
        ::kill(std::stoi(pid_of(launch.launched.child.process)), SIGKILL);
        for (int waited = 0; reports == 0 && waited < 200; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(reports, 1);
        ASSERT_TRUE(reported);
        EXPECT_TRUE(reported->by_signal);
        EXPECT_EQ(reported->code, static_cast<std::uint32_t>(SIGKILL));
        EXPECT_EQ(pipe_ended, c.pipe_ends_first) << "the grandchild still holds the pipe";
        terminate_and_wait(launch.launched.child);
        reading.join();
        EXPECT_EQ(reports, 1) << "reported once";
        reader.reset();
        watch.reset();
        close_child(std::exchange(launch.launched.child, {}));
        EXPECT_EQ(descriptors_of("self"), before) << "the watch's pidfd, the pipe and the reader's eventfd are closed";
    }
}

// A writer that never closes the pipe (a descendant of an ended child) cannot keep its reader waiting: told to
// stop, the reader takes what the pipe holds and then reports the end.
TEST(LinuxPipeReader, ToldToStopReadsWhatThePipeHoldsAndEnds) {
    struct Case {
        const char* name;
        bool waiting_when_stopped;
    };
    for (const Case c : {Case{"stopped while it waits", true}, Case{"stopped before it reads", false}}) {
        SCOPED_TRACE(c.name);
        const std::set<std::string> before = descriptors_of("self");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        auto reader = std::make_unique<PipeReader>();
        ASSERT_EQ(reader->open(ends[0]), std::error_code());
        ASSERT_EQ(::write(ends[1], "first\n", 6), 6);
        std::string text;
        char buffer[4];  // smaller than what is held, so that the rest comes in more than one read
        if (c.waiting_when_stopped) {
            ASSERT_EQ(reader->read(buffer, sizeof buffer), 4);
            ASSERT_EQ(reader->read(buffer, sizeof buffer), 2);
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ(::write(ends[1], "second line\n", 12), 12);
                reader->stop_waiting();
            });
            for (std::ptrdiff_t got; (got = reader->read(buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            stopper.join();
            EXPECT_EQ(text, "second line\n");
        } else {
            reader->stop_waiting();
            for (std::ptrdiff_t got; (got = reader->read(buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(got));
            EXPECT_EQ(text, "first\n");
        }
        EXPECT_EQ(reader->read(buffer, sizeof buffer), 0) << "the end, and it stays the end";
        reader.reset();
        ::close(ends[1]);
        EXPECT_EQ(descriptors_of("self"), before) << "the pipe and the reader's eventfd are closed";
    }
}

}  // namespace
}  // namespace quorvan::os
