// Whole-file helpers over CreateFileW, ReadFile and WriteFile.

#include "platform_file_io.h"

#include "win32/files.h"
#include "win32/handles.h"

namespace {

HANDLE open_for_reading(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool write_platform_file(const std::u16string& path, std::span<const std::uint8_t> bytes) {
    // Share mode 0 keeps others from opening the file while it is written, and CREATE_ALWAYS drops
    // the old content first.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // With no bytes there is nothing to write, since creation already left a zero-length file.
    // Otherwise a short count is a failure even when WriteFile succeeds.
    const bool whole = bytes.empty() ||
                       (WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                        written == bytes.size());
    CloseHandle(file);
    return whole;
}

std::vector<std::uint8_t> read_platform_file(const std::u16string& path) {
    const HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) return {};
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    std::vector<std::uint8_t> data(std::size_t(size.QuadPart));
    DWORD read = 0;
    // A failed read sets the count back to 0, so the resize below returns an empty vector rather
    // than zero bytes. A short read is trimmed: 60 of 100 bytes read gives 60.
    if (!data.empty() && !ReadFile(file, data.data(), DWORD(data.size()), &read, nullptr)) read = 0;
    CloseHandle(file);
    data.resize(read);
    return data;
}

std::uint64_t platform_file_size(const std::u16string& path) {
    const HANDLE file = open_for_reading(path);
    // Callers can't tell this 0 from that of an empty file.
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    CloseHandle(file);
    return std::uint64_t(size.QuadPart);
}
