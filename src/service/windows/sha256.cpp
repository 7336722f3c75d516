#include "windows/sha256.hpp"

// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quorvan::os {

namespace {

// A CNG call that failed, with its status: one category per call, so that the report names it.
class CngFaultCategory final : public FaultCategory {
public:
    explicit CngFaultCategory(const char* call) : call_(call) {}
    const char* name() const noexcept override { return "CNG"; }
    std::string message(int status) const override {
        char text[128];
        std::snprintf(text, sizeof text, "%s failed with status 0x%08lx", call_,
                      static_cast<unsigned long>(static_cast<NTSTATUS>(status)));
        return text;
    }

private:
    const char* call_;
};

const CngFaultCategory open_provider_failed("BCryptOpenAlgorithmProvider(SHA256)");
const CngFaultCategory create_hash_failed("BCryptCreateHash");
const CngFaultCategory hash_data_failed("BCryptHashData");
const CngFaultCategory finish_hash_failed("BCryptFinishHash");

std::error_code cng_fault(const CngFaultCategory& call, NTSTATUS status) { return {static_cast<int>(status), call}; }

const Result<BCRYPT_ALG_HANDLE>& sha256_provider() {
    // Loading a provider is costly and its handle serves any number of threads, so one is opened for the
    // lifetime of the process.
    static const Result<BCRYPT_ALG_HANDLE> provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) return Result<BCRYPT_ALG_HANDLE>{cng_fault(open_provider_failed, status)};
        return Result<BCRYPT_ALG_HANDLE>{{}, opened};
    }();
    return provider;
}

}  // namespace

// ERROR_FILE_TOO_LARGE is never a read's error: it is about writing past what a volume takes.
constexpr DWORD longer_error = ERROR_FILE_TOO_LARGE;

std::error_code longer_than_its_size() { return system_error(static_cast<int>(longer_error)); }

Result<Sha256Digest> digest_file(HANDLE file, std::uint64_t size, const std::atomic<bool>* withdrawn,
                                 CallWatch* watch) {
    const Result<BCRYPT_ALG_HANDLE>& provider = sha256_provider();
    if (provider.error) return {provider.error};
    BCRYPT_HASH_HANDLE hash = nullptr;
    NTSTATUS status = ::BCryptCreateHash(provider.value, &hash, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) return {cng_fault(create_hash_failed, status)};
    Result<Sha256Digest> result;
    std::array<std::uint8_t, 4096> buffer{};
    std::uint64_t done = 0;
    while (true) {
        if (withdrawn != nullptr && withdrawn->load(std::memory_order_relaxed)) {
            result.error = system_error(ERROR_OPERATION_ABORTED);
            break;
        }
        // Up to the size, then one byte, which must find the end.
        const DWORD wanted = done == size ? 1 : static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), size - done));
        DWORD count = 0;
        BOOL read = FALSE;
        {
            const WatchedCall call(watch);
            read = ::ReadFile(file, buffer.data(), wanted, &count, nullptr);
        }
        if (!read) {
            result.error = last_system_error();
            break;
        }
        if (count == 0) break;
        if (done == size) {
            result.error = longer_than_its_size();
            break;
        }
        done += count;
        status = ::BCryptHashData(hash, buffer.data(), count, 0);
        if (!BCRYPT_SUCCESS(status)) {
            result.error = cng_fault(hash_data_failed, status);
            break;
        }
    }
    // None of the file's bytes outlive the computation.
    ::SecureZeroMemory(buffer.data(), buffer.size());
    if (!result.error) {
        status = ::BCryptFinishHash(hash, result.value.data(), static_cast<ULONG>(result.value.size()), 0);
        if (!BCRYPT_SUCCESS(status)) result.error = cng_fault(finish_hash_failed, status);
    }
    ::BCryptDestroyHash(hash);
    return result;
}

}  // namespace quorvan::os
