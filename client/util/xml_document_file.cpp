// Loading and saving XML documents through files. A file is read whole:
// UTF-16LE after a byte-order mark, else text of the ANSI code page; it is
// written as UTF-16LE with the mark in one write. Sizes are checked in 64
// bits and capped, so no size can wrap the buffer arithmetic.

#include "vxlx/xml_document.h"

#include <string>
#include <vector>

#include "util/xml_text.h"
#include "win32/errors.h"
#include "win32/files.h"
#include "win32/text.h"

using namespace vxlx::xml;

namespace {

// Closes the handle it was given on every path out of a load or save.
class OpenFile {
public:
    explicit OpenFile(HANDLE handle) : handle_(handle) {}
    ~OpenFile() {
        if (valid()) CloseHandle(handle_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// The last error of a failed call, never 0 even when the call left none.
DWORD last_error_or(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != ERROR_SUCCESS ? error : fallback;
}

// The whole file from its start; 0, or the error that stopped the read.
DWORD read_whole(HANDLE file, std::vector<BYTE>& bytes) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return last_error_or(ERROR_READ_FAULT);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return last_error_or(ERROR_READ_FAULT);
    if (size.QuadPart <= 0) return error_malformed;
    if (static_cast<ULONGLONG>(size.QuadPart) > VXLX_xml_document::max_file_size) {
        return ERROR_FILE_TOO_LARGE;
    }
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        const DWORD want = static_cast<DWORD>(bytes.size() - done);
        if (!ReadFile(file, bytes.data() + done, want, &read, nullptr)) {
            return last_error_or(ERROR_READ_FAULT);
        }
        if (read == 0) return ERROR_HANDLE_EOF;  // the file shrank under us
        done += read;
    }
    return ERROR_SUCCESS;
}

// The text of the file's bytes. An odd last byte of UTF-16 is dropped.
std::u16string text_of(const std::vector<BYTE>& bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::u16string text((bytes.size() - 2) / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) {
            text[i] = static_cast<WCHAR>(bytes[2 + 2 * i] | (bytes[3 + 2 * i] << 8));
        }
        return text;
    }
    return win32::ansi_to_utf16(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// One write of the whole text, as readers of these files expect.
DWORD write_all(HANDLE file, const std::vector<BYTE>& bytes) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return last_error_or(ERROR_WRITE_FAULT);
    }
    return written == bytes.size() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

}  // namespace

bool VXLX_xml_document::load_file_name(const WCHAR* path) {
    try {
        return load_path_or_throw(path) == ERROR_SUCCESS;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

bool VXLX_xml_document::load_file(HANDLE file) {
    try {
        return load_file_or_throw(file) == ERROR_SUCCESS;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

bool VXLX_xml_document::save_file_name(const WCHAR* path) {
    if (!root_) return false;
    try {
        return save_path_or_throw(path) == ERROR_SUCCESS;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

bool VXLX_xml_document::save_file(HANDLE file) {
    try {
        return save_file_or_throw(file) == ERROR_SUCCESS;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

DWORD VXLX_xml_document::load_path_or_throw(const WCHAR* path) {
    OpenFile file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error_or(ERROR_FILE_NOT_FOUND);
    return load_file_or_throw(file.get());
}

DWORD VXLX_xml_document::load_file_or_throw(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return ERROR_INVALID_HANDLE;
    std::vector<BYTE> bytes;
    if (DWORD error = read_whole(file, bytes)) return error;
    const std::u16string text = text_of(bytes);
    bytes.clear();
    return load_text_or_throw(text.c_str()) ? ERROR_SUCCESS : error_malformed;
}

// The text is written out before the file is created, so a document that
// cannot be written (too deep, no memory) leaves an existing file intact.
DWORD VXLX_xml_document::save_path_or_throw(const WCHAR* path) {
    std::vector<BYTE> bytes;
    if (DWORD error = saved_bytes(bytes)) return error;
    OpenFile file(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return last_error_or(ERROR_CANNOT_MAKE);
    return write_all(file.get(), bytes);
}

DWORD VXLX_xml_document::save_file_or_throw(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return ERROR_INVALID_HANDLE;
    std::vector<BYTE> bytes;
    if (DWORD error = saved_bytes(bytes)) return error;
    return write_all(file, bytes);
}

DWORD VXLX_xml_document::saved_bytes(std::vector<BYTE>& bytes) {
    if (!root_) return error_missing;
    VXLX_xml_string text(VXLX_xml_string::writer_step);
    text.append(WCHAR(0xFEFF));
    if (!write_tree(text)) return error_malformed;
    if (text.length() > 0xFFFFFFFFu / 2) return ERROR_FILE_TOO_LARGE;
    bytes.resize(text.length() * 2);
    for (std::size_t i = 0; i < text.length(); ++i) {
        bytes[2 * i] = static_cast<BYTE>(text.c_str()[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<BYTE>(text.c_str()[i] >> 8);
    }
    return ERROR_SUCCESS;
}
