// What the control API decides on a request's head alone, and in which order: the web page gate, a trusted page's
// preflight, the route, then for a start its content type and the room in the start queue, all before a byte of the
// body is read. An order swapped lets a web page learn which routes exist, or makes a start's body cost memory
// that a busy queue then refuses.

#include "hub/api/request_handling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "allowed_digest.hpp"
#include "hub/service_events.hpp"
#include "hub/supervision/child_control.hpp"
#include "hub/supervision/log_buffer.hpp"
#include "trusted_origins.hpp"

namespace quorvan {
namespace {

const std::string trusted_origin(TrustedOrigins.front());

struct Field {
    std::string name;
    std::string value;
};

RequestHead head_of(const std::string& method, const std::string& target, const std::vector<Field>& fields) {
    RequestHead head;
    head.reset();
    head.set_method(method);
    head.set_target(target);
    for (const Field& field : fields) head.add_field(field.name, field.value);
    return head;
}

// The decision in a few words: "body" (the start reads its body), "work" (a stop, carried out off the HTTP
// threads), or the status of the answer made at once, with what it carries besides.
std::string decision_text(const HeadDecision& decision) {
    if (decision.reads_start_body()) return "body";
    const Answer& answer = *decision.answer;
    if (!answer.ready())
        return "work" + (answer.allowed_origin.empty() ? "" : " origin=" + std::string(answer.allowed_origin));
    const Reply& reply = *answer.reply;
    std::string text = std::to_string(reply.status());
    if (reply.status() == 200 && reply.body() == AllowedDigest) text += " digest";
    if (!reply.preflight_allowed_method().empty()) text += " allows " + std::string(reply.preflight_allowed_method());
    if (reply.retry_after().count() != 0) text += " retry-after=" + std::to_string(reply.retry_after().count());
    if (!reply.allowed_origin().empty()) text += " origin=" + std::string(reply.allowed_origin());
    return text;
}

// The control API over supervision that the head alone never reaches, and a start queue of one place that the
// test can fill with a start that waits.
class HeadPlan : public ::testing::Test {
protected:
    static Limits one_place() {
        Limits limits;
        limits.concurrent_starts = 1;
        limits.queued_starts = 0;
        return limits;
    }

    ~HeadPlan() override {
        release();
        // The work ends once its start was answered.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !holding_ || answered_; });
    }

    std::string decide(const std::string& method, const std::string& target, const std::vector<Field>& fields) {
        const RequestHead head = head_of(method, target, fields);
        return decision_text(api_.answer_request_head(head));
    }

    ControlApi& api() { return api_; }

    // Takes the start queue's one place until release().
    void fill_start_queue() {
        holding_ = true;
        work_.run(Answer::start(
                      [this](const std::atomic<bool>&, VerifyingThread&) -> StartStep {
                          std::unique_lock lock(mutex_);
                          changed_.wait(lock, [&] { return released_; });
                          return {Reply::fixed(200, {}), {}};
                      },
                      [](std::chrono::milliseconds) { return Reply::fixed(200, {}); }),
                  [this](Reply) {
                      const std::lock_guard lock(mutex_);
                      answered_ = true;
                      changed_.notify_all();
                  });
        ASSERT_TRUE(work_.start_queue_full());
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static ServiceEvents& events() {
        // Its writer thread is never ended, as the hub's is not.
        static ServiceEvents* const made = new ServiceEvents;
        return *made;
    }

    const Limits limits_ = one_place();
    LogBuffer log_;
    Supervisor supervisor_{log_, events(), limits_.supervision()};
    BlockingWork work_{limits_};
    ControlApi api_{supervisor_, log_, work_};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    bool answered_ = false;
};

struct PlanCase {
    const char* name;
    std::string method;
    std::string target;
    std::vector<Field> fields;
    std::string with_room;   // the decision while the start queue has room
    std::string queue_full;  // and while it is full
};

const std::vector<Field> json = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
const Field from_trusted_page{"Origin", trusted_origin};
const Field cross_site{"Sec-Fetch-Site", "cross-site"};
const Field preflight_of_post{"Access-Control-Request-Method", "POST"};

const PlanCase plan_cases[] = {
    {"Ping", "GET", "/ping", {{"Host", "127.0.0.1"}}, "200 digest", "200 digest"},
    {"PingWithAQuery", "GET", "/ping?x=1", {}, "200 digest", "200 digest"},
    {"Logs", "GET", "/logs", {}, "200", "200"},
    {"StopIsWorkAndNeverBusy", "POST", "/stop", {}, "work", "work"},
    {"StartReadsItsBody", "POST", "/start", json, "body", "503 retry-after=1"},
    {"StartWithoutAContentTypeReadsItsBody", "POST", "/start", {}, "body", "503 retry-after=1"},
    {"StartOfAnotherContentTypeIsRefusedBeforeTheQueueIsAsked",
     "POST",
     "/start",
     {{"Content-Type", "text/plain"}},
     "415",
     "415"},
    {"AbsoluteFormStart", "POST", "http://127.0.0.1:47890/start", json, "body", "503 retry-after=1"},
    {"WrongMethod", "GET", "/start", {}, "405", "405"},
    {"UnknownPath", "GET", "/", {}, "405", "405"},
    {"OptionsWithoutATrustedOrigin", "OPTIONS", "/start", {preflight_of_post}, "405", "405"},
    // The gate comes first: a web page learns nothing of the routes, their methods or the queue.
    {"WebPageStart", "POST", "/start", {cross_site, {"Content-Type", "application/json"}}, "403", "403"},
    {"WebPageWrongMethod", "GET", "/start", {cross_site}, "403", "403"},
    {"WebPageWrongContentType",
     "POST",
     "/start",
     {{"Origin", "http://evil.test"}, {"Content-Type", "text/plain"}},
     "403",
     "403"},
    {"ForeignHost", "GET", "/ping", {{"Host", "evil.test"}}, "403", "403"},
    {"ForeignAbsoluteForm", "GET", "http://evil.test/ping", {{"Host", "127.0.0.1"}}, "403", "403"},
    {"UntrustedPreflight", "OPTIONS", "/start", {{"Origin", "http://evil.test"}, preflight_of_post}, "403", "403"},
    // A trusted page passes the gate, whatever its fetch metadata says, but never for another host.
    {"TrustedPageStart",
     "POST",
     "/start",
     {from_trusted_page, cross_site, {"Content-Type", "application/json"}},
     "body",
     "503 retry-after=1 origin=" + trusted_origin},
    {"TrustedPagePing",
     "GET",
     "/ping",
     {from_trusted_page},
     "200 digest origin=" + trusted_origin,
     "200 digest origin=" + trusted_origin},
    {"TrustedPageStop",
     "POST",
     "/stop",
     {from_trusted_page},
     "work origin=" + trusted_origin,
     "work origin=" + trusted_origin},
    {"TrustedPageWrongMethod",
     "GET",
     "/stop",
     {from_trusted_page},
     "405 origin=" + trusted_origin,
     "405 origin=" + trusted_origin},
    {"TrustedPageWrongContentType",
     "POST",
     "/start",
     {from_trusted_page, {"Content-Type", "text/plain"}},
     "415 origin=" + trusted_origin,
     "415 origin=" + trusted_origin},
    {"TrustedPageForeignHost", "GET", "/ping", {from_trusted_page, {"Host", "evil.test"}}, "403", "403"},
    {"TwoOriginsAreNoTrustedOne", "GET", "/ping", {from_trusted_page, from_trusted_page}, "403", "403"},
    // A trusted page's preflight names the route's method, whatever method it asks for, and never meets the queue.
    {"TrustedPreflight",
     "OPTIONS",
     "/start",
     {from_trusted_page, preflight_of_post},
     "204 allows POST origin=" + trusted_origin,
     "204 allows POST origin=" + trusted_origin},
    {"TrustedPreflightOfPing",
     "OPTIONS",
     "/ping",
     {from_trusted_page, {"Access-Control-Request-Method", "POST"}},
     "204 allows GET origin=" + trusted_origin,
     "204 allows GET origin=" + trusted_origin},
    {"TrustedPreflightOfNoRoute",
     "OPTIONS",
     "/nothing",
     {from_trusted_page, preflight_of_post},
     "405 origin=" + trusted_origin,
     "405 origin=" + trusted_origin},
    {"TrustedOptionsThatIsNoPreflight",
     "OPTIONS",
     "/start",
     {from_trusted_page},
     "405 origin=" + trusted_origin,
     "405 origin=" + trusted_origin},
};

TEST_F(HeadPlan, DecidesEachHeadInOrderWithRoomInTheQueueAndWithout) {
    for (const PlanCase& c : plan_cases) EXPECT_EQ(decide(c.method, c.target, c.fields), c.with_room) << c.name;
    fill_start_queue();
    for (const PlanCase& c : plan_cases)
        EXPECT_EQ(decide(c.method, c.target, c.fields), c.queue_full) << c.name << ", the start queue full";
}

TEST_F(HeadPlan, AStartBodyIsDecodedOnlyOnceWholeAndItsRefusalCarriesTheTrustedOrigin) {
    const RequestHead head = head_of("POST", "/start", {from_trusted_page, {"Content-Type", "application/json"}});
    ControlApi& api = this->api();
    const Answer refused = api.answer_start_body(head, "{\"path\":");
    ASSERT_TRUE(refused.ready());
    EXPECT_EQ(refused.reply->status(), 400);
    EXPECT_TRUE(std::string(refused.reply->body()).starts_with("Request body deserialize error: "));
    EXPECT_EQ(refused.reply->allowed_origin(), trusted_origin);
    const Answer start = api.answer_start_body(head, R"({"path":"/nowhere","arg":"x"})");
    EXPECT_FALSE(start.ready()) << "a decoded start is work for the start threads";
    EXPECT_TRUE(start.withdrawn_at_end_of_input);
    EXPECT_EQ(start.allowed_origin, trusted_origin);
    const Reply unreadable = api.answer_unreadable_start_body(head, "the body is cut short");
    EXPECT_EQ(unreadable.status(), 400);
    EXPECT_EQ(unreadable.body(), "Request body read error: the body is cut short");
    EXPECT_EQ(unreadable.allowed_origin(), trusted_origin);
}

}  // namespace
}  // namespace quorvan
