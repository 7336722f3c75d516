// The sample companion the service is built to allow: it greets on standard error with its argument, writes a
// few lines, and then waits until it is ended (by the service's stop, or the next start).

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    std::fprintf(stderr, "quorvan-companion started with argument: %s\n", argc > 1 ? argv[1] : "");
    for (int step = 1; step <= 3; ++step) {
        std::fprintf(stderr, "working, step %d of 3\n", step);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::fputs("waiting until stopped\n", stderr);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
