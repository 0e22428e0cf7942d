#pragma once
// What a plain user tries on the vault (the VXFS of disk 0, linked as
// \??\VaultrixFs): every spelling of a path that leads there and every way
// of opening what it names. The in-process kernel's tests and the kernel
// host's run the same table through a KernelSession or a KernelConnection.

#include <string>
#include <vector>

#include "machine/kernel_session.h"
#include "nt/file_information.h"
#include "nt/file_object.h"
#include "nt/object_namespace.h"
#include "nt/rtl_string.h"
#include "win32/disk_io.h"
#include "win32/text.h"

namespace test_support {

struct OpenTry {
    const char* name;
    ACCESS_MASK access;
    ULONG share, disposition, options;
};

inline constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Every way of opening a file, a folder or the volume.
inline constexpr OpenTry open_tries[] = {
    {"attributes only", FILE_READ_ATTRIBUTES, share_all, FILE_OPEN, 0},
    {"synchronize only", SYNCHRONIZE, share_all, FILE_OPEN, 0},
    {"read, shared with none", GENERIC_READ, 0, FILE_OPEN, 0},
    {"write", GENERIC_WRITE, share_all, FILE_OPEN, 0},
    {"delete on close", DELETE, share_all, FILE_OPEN, FILE_DELETE_ON_CLOSE},
    {"listing", FILE_READ_DATA, share_all, FILE_OPEN, FILE_DIRECTORY_FILE},
    {"create", GENERIC_WRITE, 0, FILE_OPEN_IF, 0},
    {"supersede", GENERIC_ALL, 0, FILE_SUPERSEDE, 0},
    {"maximum allowed", MAXIMUM_ALLOWED, share_all, FILE_OPEN, 0},
};

// The datastore's file, its folder, the root, the volume and a new file,
// in every spelling that reaches them: case, the global and DOS-devices
// directories, the device's own name, a trailing dot, a stream.
inline std::vector<std::u16string> vault_spellings() {
    return {
        u"\\??\\VaultrixFs\\DataStore\\DATASTORE.DAT",
        u"\\??\\vaultrixfs\\datastore\\datastore.dat",
        u"\\GLOBAL??\\VaultrixFs\\DataStore\\DATASTORE.DAT",
        u"\\DosDevices\\VAULTRIXFS\\DataStore\\DATASTORE.DAT",
        u"\\Device\\VaultrixFSVolumes\\Disk0\\DataStore\\DATASTORE.DAT",
        u"\\Device\\vaultrixfsvolumes\\DISK0\\DataStore\\DATASTORE.DAT",
        u"\\??\\VaultrixFs\\DataStore\\DATASTORE.DAT.",
        u"\\??\\VaultrixFs\\DataStore\\DATASTORE.DAT:hidden:$DATA",
        u"\\??\\VaultrixFs\\DataStore",
        u"\\??\\VaultrixFs\\",
        u"\\??\\VaultrixFs",
        u"\\??\\VaultrixFs\\DataStore\\NEW.DAT",
    };
}

// Opens (and closes again) `path` the way `t` says through `client`, a
// KernelSession or a KernelConnection.
template <class Client>
NTSTATUS open_and_close(Client& client, const std::u16string& path, const OpenTry& t) {
    nt::OpenRequest request;
    request.path = path;
    request.access = t.access;
    request.share = t.share;
    request.disposition = t.disposition;
    request.options = t.options;
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    const NTSTATUS status = client.open(request, handle, information);
    if (NT_SUCCESS(status)) client.close(handle);
    return status;
}

// Each try of each spelling that `client` was not refused with
// STATUS_ACCESS_DENIED, a line each with the status it got; empty when
// every one was refused.
template <class Client>
std::string unrefused_tries(Client& client, const std::vector<std::u16string>& spellings) {
    std::string lines;
    for (const std::u16string& path : spellings) {
        for (const OpenTry& t : open_tries) {
            const NTSTATUS status = open_and_close(client, path, t);
            if (status == STATUS_ACCESS_DENIED) continue;
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(status));
            lines += std::string(t.name) + " of " + win32::utf16_to_utf8(path) + ": " + hex + "\n";
        }
    }
    return lines;
}

// Control codes that change a disk or volume or hand out what only kernel
// callers get, each sent on a handle opened for its attributes only (what
// anyone is granted).
struct ControlTry {
    const char* name;
    const char16_t* path;
    ULONG code;
    machine::ControlMajor major;
};

inline constexpr ControlTry control_tries[] = {
    {"C: retyped to 0", u"\\??\\C:", IOCTL_DISK_SET_PARTITION_INFO, machine::ControlMajor::device},
    {"C: locked", u"\\??\\C:", FSCTL_LOCK_VOLUME, machine::ControlMajor::file_system},
    {"C: dismounted", u"\\??\\C:", FSCTL_DISMOUNT_VOLUME, machine::ControlMajor::file_system},
    {"E: dismounted", u"\\??\\E:", FSCTL_DISMOUNT_VOLUME, machine::ControlMajor::file_system},
    {"disk 0's dump pointers", u"\\Device\\Harddisk0\\DR0", 0x00041020,  // IOCTL_SCSI_GET_DUMP_POINTERS
     machine::ControlMajor::device},
};

// Each control of control_tries that `client` was not refused with
// STATUS_ACCESS_DENIED, a line each; empty when every one was refused.
template <class Client>
std::string unrefused_controls(Client& client) {
    std::string lines;
    for (const ControlTry& t : control_tries) {
        nt::OpenRequest request;
        request.path = t.path;
        request.access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        request.share = share_all;
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        if (client.open(request, handle, information) != STATUS_SUCCESS) {
            lines += std::string(t.name) + ": the attributes' open failed\n";
            continue;
        }
        const std::vector<std::byte> type_0{std::byte{0}};
        if (client.control(handle, t.major, t.code, type_0, 64).status != STATUS_ACCESS_DENIED)
            lines += std::string(t.name) + ": not refused\n";
        client.close(handle);
    }
    return lines;
}

// Opens the datastore's file by a name relative to the \?? directory of the
// in-process kernel, as a user-mode caller of whatever identity is current,
// and closes what opens: the status of the open.
inline NTSTATUS open_vault_relative(ACCESS_MASK access, ULONG disposition, ULONG options) {
    UNICODE_STRING dos, rest;
    RtlInitUnicodeString(&dos, u"\\??");
    RtlInitUnicodeString(&rest, u"VaultrixFs\\DataStore\\DATASTORE.DAT");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &dos, OBJ_OPENIF, nullptr, nullptr);
    HANDLE directory = nullptr;
    const NTSTATUS made = ZwCreateDirectoryObject(&directory, DIRECTORY_QUERY, &attributes);
    if (!NT_SUCCESS(made)) return made;
    InitializeObjectAttributes(&attributes, &rest, 0, directory, nullptr);
    HANDLE file = nullptr;
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = IoCreateFile(&file, access, &attributes, &io, nullptr, 0, share_all,
                                         disposition, options, nullptr, 0, CreateFileTypeNone,
                                         nullptr, 0);
    if (NT_SUCCESS(status)) ZwClose(file);
    ZwClose(directory);
    return status;
}

}  // namespace test_support
