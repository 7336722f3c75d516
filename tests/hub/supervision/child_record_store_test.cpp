// The stored record of the child: only exactly the text the service writes is read back as a process; anything
// else (a truncated write, a file someone else put there) names no process at all.

#include "hub/supervision/child_record_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvan {
namespace {

TEST(ChildRecordText, ReadsBackWhatIsWrittenAndNothingElse) {
    const os::ProcessIdentity largest{4294967295u, 18446744073709551615u};
    for (const os::ProcessIdentity identity :
         {os::ProcessIdentity{1, 0}, os::ProcessIdentity{4242, 123456789}, largest}) {
        EXPECT_EQ(decode_child_record(encode_child_record(identity)), identity) << encode_child_record(identity);
    }
    EXPECT_EQ(encode_child_record({4242, 77}), "pid=4242\nstart=77\n");

    const char* const not_records[] = {
        "",
        "pid=4242\n",                              // cut short
        "pid=4242\nstart=77",                      // no final line feed
        "pid=4242\nstart=\n",                      // an empty number
        "pid=0\nstart=77\n",                       // no process has id 0
        "pid=4294967296\nstart=77\n",              // beyond any process id
        "pid=4242\nstart=18446744073709551616\n",  // beyond 64 bits
        "pid=-1\nstart=77\n",
        "pid=+4242\nstart=77\n",
        "pid= 4242\nstart=77\n",
        "pid=4242\r\nstart=77\r\n",
        "start=77\npid=4242\n",         // another order
        "pid=4242\nstart=77\npid=1\n",  // more than a record
        "pid=4242\nstart=77\n\n",
        "PID=4242\nstart=77\n",
        "pid=0x10\nstart=77\n",
    };
    for (const char* text : not_records) EXPECT_EQ(decode_child_record(text), std::nullopt) << text;
    EXPECT_EQ(decode_child_record(std::string("pid=4242\0\nstart=77\n", 19)), std::nullopt);
    EXPECT_EQ(decode_child_record("pid=4242\nstart=" + std::string(os::child_record_size_limit, '7') + "\n"),
              std::nullopt)
        << "longer than a record may be";
}

}  // namespace
}  // namespace quorvan
