// The shared bounds that connections wait on: the request body budget, the answer memory and the connection gate,
// and who gives way when one is reached.

#include "hub/http/admission.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvan {
namespace {

TEST(MemoryBudget, AWaiterIsResumedOnceWhenBytesComeBackAndThenTakesThem) {
    MemoryBudget budget(100);
    ASSERT_TRUE(budget.take_or_wait(80, [] {}));
    int resumed = 0;
    EXPECT_FALSE(budget.take_or_wait(30, [&] { ++resumed; }));
    EXPECT_FALSE(budget.try_take(21));
    // 80 of 100 are taken, so 21 does not fit but 20 does, even though a waiter for 30 is
    // registered: try_take does not queue behind it.
    EXPECT_TRUE(budget.try_take(20));
    EXPECT_EQ(resumed, 0);

    budget.give_back(50);
    EXPECT_EQ(resumed, 1);
    // Resuming reserves nothing: 50 bytes are free here. Had the waiter's 30 been set aside, only
    // 20 would be left and this would fail.
    EXPECT_TRUE(budget.take_or_wait(30, [] {}));
    budget.give_back(10);
    EXPECT_EQ(resumed, 1) << "a waiter is resumed once, then must ask again";
}

TEST(MemoryBudget, AShareGivesItsBytesBackOnceWhenReleasedOrDestroyed) {
    MemoryBudget budget(10);
    ASSERT_TRUE(budget.try_take(10));
    {
        BudgetShare share;
        // The budget is already fully taken: add only hands the share 6 of those bytes to give
        // back later.
        share.add(budget, 6);
        share.release();
        EXPECT_EQ(share.bytes(), 0u);
        EXPECT_TRUE(budget.try_take(6));
        share.add(budget, 6);
    }
    EXPECT_TRUE(budget.try_take(6));
    // Destruction returned just the second 6; giving back the released 6 again would leave room
    // for this byte.
    EXPECT_FALSE(budget.try_take(1));
}

TEST(ConnectionGate, ResumesTheWaitingAcceptorWhenAConnectionLeaves) {
    ConnectionGate gate(2);
    EXPECT_TRUE(gate.enter_or_wait([] {}));
    EXPECT_TRUE(gate.enter_or_wait([] {}));
    int resumed = 0;
    EXPECT_FALSE(gate.enter_or_wait([&] { ++resumed; }));
    gate.leave();
    EXPECT_EQ(resumed, 1);
    EXPECT_TRUE(gate.enter_or_wait([] {}));
    gate.leave();
    EXPECT_EQ(resumed, 1);
}

// Members for the gate's choices: only their identity matters there.
struct NamedMember final : ConnectionGate::Member {
    std::shared_ptr<Member> claim() override { return {}; }
    void close_for_room(ConnectionGate::Ticks) override {}
    void close_to_relieve() override {}
};

using Ticks = ConnectionGate::Ticks;
constexpr Ticks ms =
    std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(1)).count();
const SlownessRule rule{std::chrono::seconds(1), 1000};  // 1 s of grace, 1,000 bytes a second
constexpr Ticks now = 100'000 * ms;

// A connection that has been `age_ms` in `phase`, moved `bytes` in it, the last of them `quiet_ms` ago.
struct Shape {
    const char* name;
    ConnectionPhase phase;
    Ticks age_ms;
    std::uint64_t bytes;
    Ticks quiet_ms;
    Ticks idle_ms = 0;  // idle for so long (phase idle)
};

std::vector<ConnectionGate::Candidate> candidates_of(const std::vector<Shape>& shapes,
                                                     std::vector<std::unique_ptr<NamedMember>>& members) {
    std::vector<ConnectionGate::Candidate> candidates;
    for (const Shape& shape : shapes) {
        members.push_back(std::make_unique<NamedMember>());
        const Ticks since = now - shape.age_ms * ms;
        candidates.push_back({members.back().get(), shape.phase, shape.idle_ms == 0 ? 0 : now - shape.idle_ms * ms,
                              since, now - shape.quiet_ms * ms, 0, shape.bytes, 0});
    }
    return candidates;
}

std::vector<std::string> names_of(const std::vector<Shape>& shapes,
                                  const std::vector<std::unique_ptr<NamedMember>>& members,
                                  const std::vector<ConnectionGate::Member*>& chosen) {
    std::vector<std::string> names;
    for (ConnectionGate::Member* member : chosen)
        for (std::size_t i = 0; i < members.size(); ++i)
            if (members[i].get() == member) names.emplace_back(shapes[i].name);
    return names;
}

struct RoomCase {
    const char* title;
    std::vector<Shape> shapes;
    std::size_t most;
    std::vector<std::string> chosen;  // in order
};

class RoomChoice : public ::testing::TestWithParam<RoomCase> {};

// Room goes to a new client from those that idle (longest first), then from the slow (nothing moved for longest,
// then the lowest rate). Within the grace, within its rate, and while the service works, a connection is never
// chosen.
TEST_P(RoomChoice, ClosesIdleThenSlowestAndNeverThoseThatProgress) {
    const RoomCase& c = GetParam();
    std::vector<std::unique_ptr<NamedMember>> members;
    std::vector<ConnectionGate::Member*> chosen;
    for (const auto& choice : ConnectionGate::choose_for_room(candidates_of(c.shapes, members), now, rule, c.most))
        chosen.push_back(choice.member);
    EXPECT_EQ(names_of(c.shapes, members, chosen), c.chosen) << c.title;
}

using P = ConnectionPhase;
INSTANTIATE_TEST_SUITE_P(Gate, RoomChoice,
                         ::testing::Values(RoomCase{"idle first, the longest idle first, then the slow",
                                                    {{"trickle", P::request, 30'000, 10, 5'000},
                                                     {"idle_short", P::idle, 5'000, 0, 0, 100},
                                                     {"idle_long", P::idle, 5'000, 0, 0, 9'000}},
                                                    3,
                                                    {"idle_long", "idle_short", "trickle"}},
                                           RoomCase{"stalled before merely slow; the longest stalled first",
                                                    {{"slow_rate", P::request, 10'000, 5'000, 100},
                                                     {"stalled_short", P::answer, 10'000, 2'000'000, 2'000},
                                                     {"stalled_long", P::request, 10'000, 30, 8'000}},
                                                    3,
                                                    {"stalled_long", "stalled_short", "slow_rate"}},
                                           RoomCase{"within the grace, fast, or waiting for the service: never",
                                                    {{"young_silent", P::request, 900, 0, 900},
                                                     {"fast_answer", P::answer, 5'000, 50'000'000, 10},
                                                     {"working", P::service, 60'000, 0, 60'000}},
                                                    32,
                                                    {}},
                                           RoomCase{"a request within its rate is never taken, however old",
                                                    {{"request_newer", P::request, 3'000, 30'000, 10},
                                                     {"request_older", P::request, 8'000, 80'000, 10},
                                                     {"fast_answer", P::answer, 9'000, 90'000'000, 10}},
                                                    32,
                                                    {}},
                                           RoomCase{"a slow one is taken before an old request within its rate",
                                                    {{"request_old_fast", P::request, 9'000, 90'000, 10},
                                                     {"slow", P::request, 2'000, 100, 10}},
                                                    1,
                                                    {"slow"}}));

TEST(BodyBudgetRelief, TheLargestHoldersWithoutProgressGiveWay) {
    const struct {
        std::size_t held;
        Ticks quiet_ms;
    } holders[] = {{900'000, 500}, {600'000, 5'000}, {600'000, 9'000}, {0, 30'000}};
    std::vector<std::unique_ptr<NamedMember>> members;
    std::vector<ConnectionGate::Candidate> candidates;
    for (const auto& holder : holders) {
        members.push_back(std::make_unique<NamedMember>());
        candidates.push_back(
            {members.back().get(), P::request, 0, now - 60'000 * ms, now, now - holder.quiet_ms * ms, 0, holder.held});
    }
    // The largest moved within the grace; of the two equal ones, the one stalled longer goes first, and only as many
    // go as the waiters want.
    EXPECT_EQ(ConnectionGate::choose_body_holders(candidates, now, rule, SIZE_MAX, 16),
              (std::vector<ConnectionGate::Member*>{members[2].get(), members[1].get()}));
    EXPECT_EQ(ConnectionGate::choose_body_holders(candidates, now, rule, 1, 16),
              (std::vector<ConnectionGate::Member*>{members[2].get()}));
    candidates[1].body_bytes_held = candidates[2].body_bytes_held = 0;
    EXPECT_TRUE(ConnectionGate::choose_body_holders(candidates, now, rule, SIZE_MAX, 16).empty())
        << "a holder that progresses stays";
}

TEST(AnswerMemoryRelief, TheOldestSlowReadersAreClosedAndNoOther) {
    const std::vector<Shape> shapes = {{"reads_fast", P::answer, 20'000, 40'000'000, 10},
                                       {"slow_newer", P::answer, 5'000, 100, 4'000},
                                       {"slow_older", P::answer, 9'000, 100, 8'000},
                                       {"slow_request", P::request, 9'000, 0, 9'000}};
    std::vector<std::unique_ptr<NamedMember>> members;
    const auto candidates = candidates_of(shapes, members);
    EXPECT_EQ(names_of(shapes, members, ConnectionGate::choose_slow_readers(candidates, now, rule, 8)),
              (std::vector<std::string>{"slow_older", "slow_newer"}));
    EXPECT_EQ(names_of(shapes, members, ConnectionGate::choose_slow_readers(candidates, now, rule, 1)),
              (std::vector<std::string>{"slow_older"}));
}

// A shared body counts once however many answers hold it; one that does not fit waits and is resumed once some is
// released; the connections' own bytes count too.
TEST(AnswerMemory, CountsASharedBodyOnceAndResumesAWaiterWhenMemoryIsReleased) {
    AnswerMemory memory(1000);
    int relieved = 0;
    memory.set_relief([&] { ++relieved; });
    const auto log_a = std::make_shared<const std::string>(600, 'a');
    const auto log_b = std::make_shared<const std::string>(600, 'b');
    ASSERT_TRUE(memory.hold_or_wait(log_a, [] {}));
    ASSERT_TRUE(memory.hold_or_wait(log_a, [] {})) << "a body held already costs nothing more";
    EXPECT_EQ(memory.used(), 600u);
    int resumed = 0;
    EXPECT_FALSE(memory.hold_or_wait(log_b, [&] { ++resumed; }));
    EXPECT_EQ(relieved, 1) << "a spent memory asks for relief";

    memory.release(log_a);
    EXPECT_EQ(resumed, 0) << "the body is still held by another answer";
    memory.release(log_a);
    EXPECT_EQ(resumed, 1);
    EXPECT_EQ(memory.used(), 0u);

    memory.own_bytes_changed(0, 1000);
    EXPECT_TRUE(memory.spent());
    memory.own_bytes_changed(1000, 10);
    EXPECT_FALSE(memory.spent());
    EXPECT_EQ(memory.used(), 10u);
}

// Clients that come and go while the budget is spent leave no waiter behind: neither in what the relief is asked
// for, nor among those a release resumes.
TEST(MemoryBudget, DropsTheWaitersOfConnectionsThatEnded) {
    MemoryBudget budget(10);
    std::vector<std::size_t> asked;
    budget.set_relief([&](std::size_t wanted) { asked.push_back(wanted); });
    ASSERT_TRUE(budget.take_or_wait(10, [] {}));
    auto gone = std::make_shared<int>(0);
    int gone_resumed = 0, live_resumed = 0;
    EXPECT_FALSE(budget.take_or_wait(
        6, [&] { ++gone_resumed; }, gone));
    gone.reset();
    EXPECT_FALSE(budget.take_or_wait(4, [&] { ++live_resumed; }));
    EXPECT_EQ(asked.back(), 4u) << "the ended connection's 6 bytes are not wanted any more";
    budget.give_back(4);
    EXPECT_EQ(gone_resumed, 0);
    EXPECT_EQ(live_resumed, 1);
}

TEST(MemoryBudget, ASpentBudgetAsksForReliefWithWhatItsWaitersWant) {
    MemoryBudget budget(10);
    std::vector<std::size_t> asked;
    budget.set_relief([&](std::size_t wanted) { asked.push_back(wanted); });
    ASSERT_TRUE(budget.take_or_wait(8, [] {}));
    int first = 0, second = 0;
    EXPECT_FALSE(budget.take_or_wait(5, [&] { ++first; }));
    EXPECT_FALSE(budget.take_or_wait(4, [&] { ++second; }));
    EXPECT_EQ(asked, (std::vector<std::size_t>{3, 7}));
    // What comes back resumes only the waiters it can serve, in order.
    budget.give_back(3);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    budget.relieve();
    EXPECT_EQ(asked.size(), 2u) << "what is left covers the waiter still waiting: no relief";
}

}  // namespace
}  // namespace quorvan
