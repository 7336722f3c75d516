// The sample companion the service is built to allow: it greets on standard error with its argument, writes a
// few lines, and then waits until it is ended (by the service's stop, or the next start). Its lines are UTF-8 on
// every platform: on Windows the argument is read as UTF-16 (wmain) and converted, so that any argument reaches
// the service's log intact, not through the ANSI code page.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// One line to standard error at once: its last line must not wait in a buffer while the companion waits.
void say(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

int run(const std::string& argument) {
    say("quorvan-companion started with argument: " + argument);
    for (int step = 1; step <= 3; ++step) {
        say("working, step " + std::to_string(step) + " of 3");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    say("waiting until stopped");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

#ifdef _WIN32
// Built with -municode: the arguments as the runtime parsed the UTF-16 command line.
int wmain(int argc, wchar_t** argv) {
    std::string argument;
    if (argc > 1) {
        const int size = ::WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
        if (size > 1) {
            argument.resize(static_cast<std::size_t>(size));
            ::WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, argument.data(), size, nullptr, nullptr);
            argument.pop_back();  // the terminating NUL
        }
    }
    return run(argument);
}
#else
int main(int argc, char** argv) { return run(argc > 1 ? argv[1] : ""); }
#endif
