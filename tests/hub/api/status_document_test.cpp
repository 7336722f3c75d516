#include "hub/api/status_document.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvan {
namespace {

using namespace std::chrono;
using State = ChildStatus::State;

// 2027-01-04T01:16:20.123Z
const system_clock::time_point launched =
    sys_days{year{2027} / January / 4} + hours(1) + minutes(16) + seconds(20) + milliseconds(123);
const system_clock::time_point ended = launched + seconds(61) + milliseconds(877);

ChildStatus this_runs(State state) {
    ChildStatus status;
    status.process_id = 4321;
    status.path = std::make_shared<const std::string>("/opt/quorvan/quorvan-companion");
    status.launched_at = launched;
    status.state = state;
    return status;
}

// How the document begins for the child of this_runs(), up to its state.
const std::string this_runs_document =
    R"({"status_version":1,"service_version":"1.0.0","child":{"pid":4321,"launched_by":"this run",)"
    R"("path":"/opt/quorvan/quorvan-companion","launched_at":"2027-01-04T01:16:20.123Z",)";
// How the document begins for pid 99 of an earlier run, up to its state.
const std::string earlier_runs_document =
    R"({"status_version":1,"service_version":"1.0.0","child":{"pid":99,"launched_by":"earlier run",)";

TEST(StatusDocument, WithoutAChild) {
    EXPECT_EQ(render_status_document(std::nullopt, "1.0.0"),
              R"({"status_version":1,"service_version":"1.0.0","child":null})");
}

TEST(StatusDocument, ARunningChildHasItsPathAndLaunchButNoEnd) {
    EXPECT_EQ(render_status_document(this_runs(State::running), "1.0.0"),
              this_runs_document + R"("state":"running"}})");
}

TEST(StatusDocument, AnEndingChildHasNoEndYet) {
    ChildStatus status = this_runs(State::ending);
    // Whatever it holds, an end is shown only once the child has exited.
    status.exit = os::ChildExit{false, 3};
    status.ended_at = ended;
    EXPECT_EQ(render_status_document(status, "1.0.0"), this_runs_document + R"("state":"ending"}})");
}

TEST(StatusDocument, AnExitedChildHasItsExitCodeOrSignalAndItsEnd) {
    ChildStatus status = this_runs(State::exited);
    status.exit = os::ChildExit{false, 7};
    status.ended_at = ended;
    EXPECT_EQ(render_status_document(status, "1.0.0"),
              this_runs_document + R"("state":"exited","exit_code":7,"ended_at":"2027-01-04T01:17:22.000Z"}})");
    status.exit = os::ChildExit{true, 9};
    EXPECT_EQ(render_status_document(status, "1.0.0"),
              this_runs_document + R"("state":"exited","signal":9,"ended_at":"2027-01-04T01:17:22.000Z"}})");
    // A Windows exit code is a DWORD.
    status.exit = os::ChildExit{false, 0xC0000005u};
    EXPECT_NE(render_status_document(status, "1.0.0").find(R"("exit_code":3221225477,)"), std::string::npos);
}

TEST(StatusDocument, AnEarlierRunsChildHasNeitherPathNorLaunchNorAnUnseenExit) {
    ChildStatus status;
    status.process_id = 99;
    status.launched_by_earlier_run = true;
    EXPECT_EQ(render_status_document(status, "1.0.0"), earlier_runs_document + R"("state":"running"}})");
    status.state = State::exited;
    EXPECT_EQ(render_status_document(status, "1.0.0"), earlier_runs_document + R"("state":"exited"}})");
    status.ended_at = ended;
    EXPECT_EQ(render_status_document(status, "1.0.0"),
              earlier_runs_document + R"("state":"exited","ended_at":"2027-01-04T01:17:22.000Z"}})");
}

TEST(StatusDocument, APathIsAJsonString) {
    ChildStatus status = this_runs(State::running);
    status.path = std::make_shared<const std::string>("C:\\Program Files\\\"q\"\n\x01\xe2\x82\xac\xff");
    const std::string document = render_status_document(status, "1.0.0");
    EXPECT_NE(document.find(R"("path":"C:\\Program Files\\\"q\"\n\u0001)"
                            "\xe2\x82\xac\xef\xbf\xbd\","),
              std::string::npos)
        << document;
}

TEST(Rfc3339, IsUtcToTheMillisecond) {
    EXPECT_EQ(rfc3339_utc(launched), "2027-01-04T01:16:20.123Z");
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_utc(sys_days{year{2028} / February / 29} + hours(23) + minutes(59) + seconds(59) +
                          milliseconds(999) + microseconds(999)),
              "2028-02-29T23:59:59.999Z");
}

}  // namespace
}  // namespace quorvan
