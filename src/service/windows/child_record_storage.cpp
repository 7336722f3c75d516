// The child's record on Windows: the value Child (REG_SZ) of HKLM\SOFTWARE\Quorvan\QuorvanHelperService. Only
// administrators and LocalSystem may write there, so no other account can plant a record that makes the service
// end one of its processes; a less privileged service account must be given the right to set values there, or its
// launches are made without a record (the service says so once as it starts serving). Not under the service's own key:
// an upgrade by the MSI deletes the service, and with it its key, before the new version installs it again, while the
// child the old version launched keeps running. A value is replaced whole. Only the service keeps a record
// (keep_child_record).

#include "windows/child_record_storage.hpp"

#include <windows.h>

#include <atomic>
#include <string>
#include <utility>

#include "os/child_record.hpp"
#include "os/service_name.hpp"
#include "os/system_error.hpp"
#include "windows/text_conversion.hpp"

namespace quorvan::os {

namespace {

constexpr const wchar_t* value_name = L"Child";

std::atomic<bool> kept{false};

std::wstring record_key() { return L"SOFTWARE\\Quorvan\\" + lenient_utf16(ServiceName); }

class Key {
public:
    Key() = default;
    explicit Key(HKEY key) : key_(key) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    HKEY* receive() { return &key_; }
    HKEY get() const { return key_; }
    HKEY release() { return std::exchange(key_, nullptr); }

private:
    HKEY key_ = nullptr;
};

LSTATUS set_record_value(HKEY key, const std::wstring& text) {
    return ::RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

void keep_child_record() { kept.store(true); }

std::optional<std::string> read_child_record() {
    if (!kept.load()) return std::nullopt;
    // Room for one character more than a record may hold, and the terminating NUL.
    std::wstring text(child_record_size_limit + 2, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, record_key().c_str(), value_name, RRF_RT_REG_SZ, nullptr,
                                          text.data(), &bytes);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    // Longer than a record, or not a string: not a record.
    if (status == ERROR_MORE_DATA) return std::string(child_record_size_limit + 1, '?');
    if (status != ERROR_SUCCESS) return std::string();
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return lenient_utf8(text);
}

std::string child_record_unavailable() {
    if (!kept.load()) return "the process does not run as the service";
    // A less privileged service account (LocalService) may not write there unless an administrator granted it; its
    // launches are then made without a record, as where no place is named, rather than all refused.
    Key key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, record_key().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                          nullptr, key.receive(), nullptr) == ERROR_ACCESS_DENIED) {
        kept.store(false);
        return "the service's account may not set values in HKLM\\" + lenient_utf8(record_key());
    }
    return {};
}

void remove_child_record() {
    if (!kept.load()) return;
    Key key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, record_key().c_str(), 0, KEY_SET_VALUE, key.receive()) == ERROR_SUCCESS)
        ::RegDeleteValueW(key.get(), value_name);
}

Result<ChildRecordRoom> take_child_record_room() {
    if (!kept.load()) return {};
    Key key;
    if (const LSTATUS status =
            ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, record_key().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, key.receive(), nullptr);
        status != ERROR_SUCCESS)
        return {system_error(static_cast<int>(status))};
    // An empty text names no child: should the service end before the record replaces it, its next run removes it.
    if (const LSTATUS status = set_record_value(key.get(), L""); status != ERROR_SUCCESS)
        return {system_error(static_cast<int>(status))};
    return {{}, ChildRecordRoom(reinterpret_cast<NativeHandle>(key.release()), no_handle)};
}

std::error_code ChildRecordRoom::write(std::string_view text) {
    if (!kept()) return {};
    Key key(reinterpret_cast<HKEY>(std::exchange(place_, no_handle)));
    const LSTATUS status = set_record_value(key.get(), lenient_utf16(text));
    if (status == ERROR_SUCCESS) return {};
    ::RegDeleteValueW(key.get(), value_name);
    return system_error(static_cast<int>(status));
}

ChildRecordRoom::~ChildRecordRoom() {
    if (place_ == no_handle) return;
    // Unwritten (the launch failed): the empty text goes with the room.
    const Key key(reinterpret_cast<HKEY>(place_));
    ::RegDeleteValueW(key.get(), value_name);
}

}  // namespace quorvan::os
