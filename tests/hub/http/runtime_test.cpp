#include "hub/http/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorvan {
namespace {

// Connections go to the workers in turn, one worker per processor within the bound and at least one, on either I/O
// model: the platform's completion loop where it has one, Asio's where it does not.
TEST(Runtime, GivesConnectionsToEachOfItsWorkersInTurn) {
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    const char* const chosen = std::getenv("QUORVAN_IO_MODEL");
    const std::optional<std::string> chosen_before = chosen ? std::optional<std::string>(chosen) : std::nullopt;
    for (const char* model : {"auto", "epoll"}) {
        ::setenv("QUORVAN_IO_MODEL", model, 1);
        for (const unsigned max_workers : {0U, 1U, 2U, processors + 3}) {
            const std::size_t workers = std::max(1U, std::min(processors, max_workers));
            Runtime runtime(max_workers);
            std::vector<ConnectionWorker*> given;
            for (std::size_t i = 0; i < 2 * workers; ++i) given.push_back(&runtime.next_worker());
            EXPECT_EQ(std::set<ConnectionWorker*>(given.begin(), given.end()).size(), workers)
                << model << ", at most " << max_workers;
            for (std::size_t i = workers; i < given.size(); ++i)
                EXPECT_EQ(given[i], given[i - workers]) << model << ", at most " << max_workers << ", turn " << i;
        }
    }
    if (chosen_before)
        ::setenv("QUORVAN_IO_MODEL", chosen_before->c_str(), 1);
    else
        ::unsetenv("QUORVAN_IO_MODEL");
}

}  // namespace
}  // namespace quorvan
