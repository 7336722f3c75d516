// quorvan-winhttp-client: a native Windows client of the service, on WinHTTP, for the runs under Wine. It makes the
// round trip a desktop client makes and prints one line per answer, for the script to check:
//
//   quorvan-winhttp-client <program path> <argument as hex of its UTF-8> <expected log line as hex of its UTF-8>
//
//   ping status=<code> body=<text>
//   start status=<code> body_hex=<hex>          the start names the program with that argument (a JSON body)
//   logs status=<code> found=<0|1> line_hex=<hex> polled until the expected line is in GET /logs (10 s at most)
//   stop status=<code> body_hex=<hex>
//
// The argument travels as hex so that no code page between the script and this program touches it; the request
// carries it as UTF-8 JSON, as any client would. Exit status: 0 when every request was answered, 1 otherwise.

#include <windows.h>
// winhttp.h needs the types of windows.h.
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "console_tool.hpp"
#include "support/hex_text.hpp"
#include "support/start_body.hpp"

namespace {

using quorvan::testing::hex;
using quorvan::testing::start_body;

constexpr INTERNET_PORT service_port = 47890;

struct Answer {
    DWORD status = 0;
    std::string body;
};

struct CloseInternetHandle {
    void operator()(HINTERNET handle) const { ::WinHttpCloseHandle(handle); }
};
using Handle = quorvan::testing::ClosedOnExit<HINTERNET, CloseInternetHandle>;

std::optional<Answer> request(HINTERNET connection, const wchar_t* method, const wchar_t* target,
                              const std::string& json_body) {
    const Handle call(
        ::WinHttpOpenRequest(connection, method, target, nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0));
    if (!call) return std::nullopt;
    const wchar_t* headers = json_body.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : L"Content-Type: application/json";
    const DWORD headers_length = json_body.empty() ? 0 : static_cast<DWORD>(-1);
    void* body = json_body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(json_body.data());
    const auto body_length = static_cast<DWORD>(json_body.size());
    if (!::WinHttpSendRequest(call.get(), headers, headers_length, body, body_length, body_length, 0) ||
        !::WinHttpReceiveResponse(call.get(), nullptr))
        return std::nullopt;
    Answer answer;
    DWORD size = sizeof answer.status;
    if (!::WinHttpQueryHeaders(call.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    for (;;) {
        DWORD available = 0;
        if (!::WinHttpQueryDataAvailable(call.get(), &available)) return std::nullopt;
        if (available == 0) break;
        std::string piece(available, '\0');
        DWORD read = 0;
        if (!::WinHttpReadData(call.get(), piece.data(), available, &read)) return std::nullopt;
        answer.body.append(piece, 0, read);
    }
    return answer;
}

std::optional<std::string> unhex(const wchar_t* text) {
    std::string bytes;
    const auto value = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    for (; text[0] != L'\0'; text += 2) {
        if (text[1] == L'\0' || value(text[0]) < 0 || value(text[1]) < 0) return std::nullopt;
        bytes += static_cast<char>(value(text[0]) << 4 | value(text[1]));
    }
    return bytes;
}

std::string utf8(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();
    return out;
}

// The log line that equals `line` exactly, if the log holds it.
std::optional<std::string> line_in(const std::string& log, const std::string& line) {
    std::size_t from = 0;
    while (from <= log.size()) {
        const std::size_t end = std::min(log.find('\n', from), log.size());
        if (log.compare(from, end - from, line) == 0) return log.substr(from, end - from);
        from = end + 1;
    }
    return std::nullopt;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: quorvan-winhttp-client <program path> <argument hex> <expected log line hex>\n", stderr);
        return 2;
    }
    const std::string program = utf8(argv[1]);
    const std::optional<std::string> argument = unhex(argv[2]);
    const std::optional<std::string> expected_line = unhex(argv[3]);
    if (!argument || !expected_line) {
        std::fputs("the argument and the expected line are lowercase hex\n", stderr);
        return 2;
    }
    const Handle session(::WinHttpOpen(L"quorvan-winhttp-client", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return 1;
    const Handle connection(::WinHttpConnect(session.get(), L"127.0.0.1", service_port, 0));
    if (!connection) return 1;
    bool answered = true;
    const auto report = [&answered](const char* name, const std::optional<Answer>& answer, bool as_text) {
        if (!answer) {
            std::printf("%s failed error=%lu\n", name, ::GetLastError());
            answered = false;
        } else {
            std::printf("%s status=%lu %s=%s\n", name, answer->status, as_text ? "body" : "body_hex",
                        as_text ? answer->body.c_str() : hex(answer->body).c_str());
        }
        std::fflush(stdout);
    };

    report("ping", request(connection.get(), L"GET", L"/ping", {}), true);
    const std::string body = start_body(program, *argument);
    report("start", request(connection.get(), L"POST", L"/start", body), false);

    std::optional<Answer> logs;
    std::optional<std::string> found;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        logs = request(connection.get(), L"GET", L"/logs", {});
        if (!logs) break;
        if ((found = line_in(logs->body, *expected_line))) break;
    }
    if (!logs) {
        std::printf("logs failed error=%lu\n", ::GetLastError());
        answered = false;
    } else {
        std::printf("logs status=%lu found=%d line_hex=%s\n", logs->status, found ? 1 : 0,
                    found ? hex(*found).c_str() : "");
    }
    std::fflush(stdout);

    // An empty body with its length: WinHTTP sends Content-Length: 0 for a POST without data.
    report("stop", request(connection.get(), L"POST", L"/stop", {}), false);
    return answered ? 0 : 1;
}
