// The entry of the endpoint's tests: one hub host serves every test file of the program, started before the first
// test and stopped after the last, or a server that is already running (see support/endpoint_server.hpp).

#include <gtest/gtest.h>

#include "support/endpoint_server.hpp"
#include "support/http_client.hpp"

namespace quorvan::testing {
namespace {

class EndpointEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (external_server()) {
            use_endpoint_port(external_server_port());
            ASSERT_TRUE(wait_until_serving(0)) << "no server answers on 127.0.0.1:" << endpoint_port();
            return;
        }
        const HubHost host = start_hub_host();
        pid_ = host.pid;
        use_endpoint_host(host.pid);
        ASSERT_NE(host.port, 0) << "the hub host did not start serving";
        use_endpoint_port(host.port);
    }
    void TearDown() override {
        if (pid_ > 0) stop_process(pid_);
    }

private:
    pid_t pid_ = -1;
};

}  // namespace
}  // namespace quorvan::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new quorvan::testing::EndpointEnvironment);
    return RUN_ALL_TESTS();
}
