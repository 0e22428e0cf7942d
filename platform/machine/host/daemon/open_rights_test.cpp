// Who may open what, and what an open does, as the platform's I/O manager and
// FAT rule it: no right and every right alone, every disposition and delete
// on close, on the VXFS by each of its names and on files of C: another user
// holds with each share mode; as a plain user and as root, over a kernel.sock
// connection, its one-op request and the in-process kernel. Each row's
// answer is the rule's, and what the row did to the files is checked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>

#include "fat_tools.h"
#include "kernel_server.h"
#include "machine/fat_file_system.h"
#include "machine/file_ops.h"
#include "machine/kernel_client.h"
#include "machine/kernel_connection.h"
#include "support/child_as_user.h"
#include "support/driver_fixture.h"
#include "support/vault_tries.h"
#include "vxfs_volume.h"
#include "win32/errors.h"
#include "win32/file_names.h"
#include "win32/files.h"
#include "win32/find.h"
#include "win32/security.h"
#include "win32/text.h"

namespace machine {
namespace {

constexpr std::uint32_t plain_uid = 65533;
constexpr ULONG share_all = test_support::share_all;

// The disk of DriverFixture: C: is partition 1; the VXFS image lies on
// partition 2, its FAT volume from image sector 64.
constexpr std::uint64_t c_first = 2048, c_count = 40960;
constexpr std::uint64_t vault_first = 43008, vault_count = 20480;
constexpr std::uint32_t vault_fat_sector = 64;

struct Right {
    const char* name;
    ACCESS_MASK mask;
};
constexpr Right rights[] = {
    {"no access", 0},
    {"read data", FILE_READ_DATA},
    {"write data", FILE_WRITE_DATA},
    {"append data", FILE_APPEND_DATA},
    {"read EA", FILE_READ_EA},
    {"write EA", FILE_WRITE_EA},
    {"execute", FILE_EXECUTE},
    {"read attributes", FILE_READ_ATTRIBUTES},
    {"write attributes", FILE_WRITE_ATTRIBUTES},
    {"delete", DELETE},
    {"read control", READ_CONTROL},
    {"write DAC", WRITE_DAC},
    {"write owner", WRITE_OWNER},
    {"synchronize", SYNCHRONIZE},
    {"maximum allowed", MAXIMUM_ALLOWED},
};

struct Way {
    const char* name;
    ULONG disposition, options;
};
constexpr Way ways[] = {
    {"supersede", FILE_SUPERSEDE, 0},
    {"open", FILE_OPEN, 0},
    {"create", FILE_CREATE, 0},
    {"open if", FILE_OPEN_IF, 0},
    {"overwrite", FILE_OVERWRITE, 0},
    {"overwrite if", FILE_OVERWRITE_IF, 0},
    {"delete on close", FILE_OPEN, FILE_DELETE_ON_CLOSE},
};

bool deletes(const Way& w) { return w.options & FILE_DELETE_ON_CLOSE; }
bool replaces(const Way& w) {
    return w.disposition == FILE_SUPERSEDE || w.disposition == FILE_OVERWRITE ||
           w.disposition == FILE_OVERWRITE_IF;
}
bool makes(const Way& w) { return w.disposition != FILE_OPEN && w.disposition != FILE_OVERWRITE; }

// ---- The rule

// What a name reaches on a FAT volume.
enum class Kind { file, folder, root, volume, absent, bad_name, no_share };

// The rights an open asks of a file: its access (the most: all a file has)
// and what its way does to the file: delete on close and supersede delete,
// overwrite writes.
ACCESS_MASK asked_of_file(ACCESS_MASK access, const Way& w) {
    ACCESS_MASK asked = access == MAXIMUM_ALLOWED ? FILE_ALL_ACCESS : access;
    if (deletes(w) || w.disposition == FILE_SUPERSEDE) asked |= DELETE;
    if (w.disposition == FILE_OVERWRITE || w.disposition == FILE_OVERWRITE_IF)
        asked |= FILE_WRITE_DATA;
    return asked;
}

// Whether an open asking `asked` meets a holder that reads and shares `share`.
bool conflicts(ACCESS_MASK asked, ULONG share) {
    return ((asked & (FILE_READ_DATA | FILE_EXECUTE)) && !(share & FILE_SHARE_READ)) ||
           ((asked & (FILE_WRITE_DATA | FILE_APPEND_DATA)) && !(share & FILE_SHARE_WRITE)) ||
           ((asked & DELETE) && !(share & FILE_SHARE_DELETE));
}

// The answer to an open that the device's DACL let through; `held` is the
// share mode of another's open of the file (share_all: nobody holds it).
NTSTATUS rule(Kind kind, ACCESS_MASK access, const Way& w, ULONG held) {
    constexpr ACCESS_MASK device_itself =
        SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC | WRITE_OWNER;
    switch (kind) {
        case Kind::no_share:
            return STATUS_BAD_NETWORK_PATH;
        case Kind::bad_name:
            return STATUS_OBJECT_NAME_INVALID;
        case Kind::volume:
            // Attributes alone reach the device itself, which takes any way.
            if (!deletes(w) && !(access & ~device_itself)) return STATUS_SUCCESS;
            if (w.disposition != FILE_OPEN && w.disposition != FILE_OPEN_IF)
                return STATUS_ACCESS_DENIED;
            return deletes(w) ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
        case Kind::root:
        case Kind::folder:
            if (w.disposition == FILE_CREATE || replaces(w)) return STATUS_OBJECT_NAME_COLLISION;
            if (deletes(w))
                return kind == Kind::root ? STATUS_CANNOT_DELETE : STATUS_DIRECTORY_NOT_EMPTY;
            return STATUS_SUCCESS;
        case Kind::absent:
            return makes(w) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
        case Kind::file:
            if (w.disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
            return conflicts(asked_of_file(access, w), held) ? STATUS_SHARING_VIOLATION
                                                             : STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

// What an open that succeeded leaves of a file once every handle closed.
enum class Fate { intact, emptied, gone, made };
Fate fate_of(Kind kind, const Way& w) {
    if (kind == Kind::absent) return Fate::made;
    if (kind != Kind::file) return Fate::intact;
    if (deletes(w)) return Fate::gone;
    return replaces(w) ? Fate::emptied : Fate::intact;
}

// The spellings' kinds, by their last name.
Kind kind_of(const std::u16string& path) {
    std::u16string last = path.substr(path.rfind(u'\\') + 1);
    for (char16_t& unit : last) unit = win32::to_upper(unit);
    if (path.find(u':', 4) != std::u16string::npos || (!last.empty() && last.back() == u'.'))
        return Kind::bad_name;
    if (last.empty()) return Kind::root;
    if (last == u"DATASTORE.DAT") return Kind::file;
    if (last == u"DATASTORE") return Kind::folder;
    if (last == u"NEW.DAT") return Kind::absent;
    return Kind::volume;
}

// ---- Running rows

struct Row {
    std::u16string path;
    const Right* right;
    const Way* way;
};

std::vector<Row> rows_of(const std::vector<std::u16string>& paths) {
    std::vector<Row> rows;
    for (const std::u16string& path : paths)
        for (const Right& r : rights)
            for (const Way& w : ways) rows.push_back({path, &r, &w});
    return rows;
}

std::string describe(const Row& row) {
    return win32::utf16_to_utf8(row.path) + ", " + row.right->name + ", " + row.way->name;
}

std::string hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(status));
    return text;
}

enum class Route { in_process, connection, one_op };
constexpr Route routes[] = {Route::in_process, Route::connection, Route::one_op};
const char* name_of(Route r) {
    return r == Route::in_process ? "in-process" : r == Route::connection ? "connection" : "one-op";
}

nt::OpenRequest request_of(const Row& row) {
    nt::OpenRequest request;
    request.path = row.path;
    request.access = row.right->mask;
    request.share = share_all;
    request.disposition = row.way->disposition;
    request.options = row.way->options;
    return request;
}

// The one-op route answers the op once the open succeeded: a query any
// handle may make, so an answer other than these is an open that succeeded.
NTSTATUS open_of_one_op(NTSTATUS status) {
    for (const NTSTATUS refusal :
         {STATUS_ACCESS_DENIED, STATUS_SHARING_VIOLATION, STATUS_OBJECT_NAME_COLLISION,
          STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_INVALID,
          STATUS_OBJECT_TYPE_MISMATCH, STATUS_BAD_NETWORK_PATH, STATUS_CANNOT_DELETE,
          STATUS_DIRECTORY_NOT_EMPTY, STATUS_DELETE_PENDING, STATUS_PRIVILEGE_NOT_HELD})
        if (status == refusal) return status;
    return STATUS_SUCCESS;
}

// Opens and closes `row`'s path through `client` (a KernelSession or a
// KernelConnection), or for the one-op route opens, queries and closes in
// one request.
template <class Client>
NTSTATUS try_open(Client& client, Route route, const Row& row) {
    if constexpr (std::is_same_v<Client, KernelConnection>) {
        if (route == Route::one_op) {
            return open_of_one_op(client
                                      .once(request_of(row),
                                            std::uint16_t(FileOp::query_information),
                                            FileStandardInformation, {}, 24)
                                      .status);
        }
    }
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    const NTSTATUS status = client.open(request_of(row), handle, information);
    if (NT_SUCCESS(status)) client.close(handle);
    return status;
}

std::string statuses_text(const std::vector<NTSTATUS>& statuses) {
    std::string text;
    for (const NTSTATUS s : statuses) text += hex(s) + " ";
    return text;
}

std::vector<NTSTATUS> statuses_of(const std::string& text) {
    std::vector<NTSTATUS> out;
    for (std::size_t at = 0; at + 9 <= text.size(); at += 9) {
        const std::string word = text.substr(at, 8);
        char* end = nullptr;
        const unsigned long value = std::strtoul(word.c_str(), &end, 16);
        if (end != word.c_str() + 8 || text[at + 8] != ' ') break;
        out.push_back(static_cast<NTSTATUS>(value));
    }
    if (out.size() * 9 != text.size()) ADD_FAILURE() << "not a list of answers: " << text;
    return out;
}

// A line for each row whose answer is not `want`'s.
std::string mismatches(const std::vector<Row>& rows, const std::vector<NTSTATUS>& got,
                       const std::function<NTSTATUS(const Row&)>& want) {
    if (got.size() != rows.size())
        return "answers for " + std::to_string(got.size()) + " of " + std::to_string(rows.size()) +
               " rows\n";
    std::string lines;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (got[i] != want(rows[i]))
            lines += describe(rows[i]) + ": " + hex(got[i]) + ", the rule says " +
                     hex(want(rows[i])) + "\n";
    return lines;
}

std::unique_ptr<KernelSession> session_as(std::uint32_t uid) {
    return std::make_unique<KernelSession>(
        KernelSession::caller_of(win32::Identity{uid, uid, {}, 1}));
}

class OpenRights : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        if (HasFatalFailure()) return;
        std::string log;
        const auto image = machine().path("disks/disk0.img");
        ASSERT_TRUE(test_support::format_fat(image, c_first, c_count, {16, 1, "C", 7}, &log))
            << log;
        ASSERT_TRUE(test_support::format_fat(image, vault_first + vault_fat_sector,
                                             vault_count - vault_fat_sector, {16, 1, "VXFS", 7},
                                             &log))
            << log;
        fs_ = FatFileSystem::install(kernel());
        ASSERT_TRUE(fs_);
        disk_ = filter(0);
        ASSERT_NE(disk_, nullptr);
        register_kernel(&kernel());
        ASSERT_EQ(mount("\\VaultrixFs", 1), 0u);
        ASSERT_TRUE(CreateDirectoryW(u"\\\\.\\VaultrixFs\\DataStore", nullptr)) << GetLastError();
        put(datastore, key_store);
        // A name only the kernel makes, leading to the volume another way.
        UNICODE_STRING link, target;
        RtlInitUnicodeString(&link, u"\\??\\Elsewhere");
        RtlInitUnicodeString(&target, u"\\Device\\VaultrixFSVolumes\\Disk0");
        ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
        server_ = SocketServer::start(socket(), 0666, {}, begin_kernel_connection);
        ASSERT_NE(server_, nullptr);
    }
    void TearDown() override {
        server_.reset();
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\??\\Elsewhere");
        IoDeleteSymbolicLink(&link);
        if (disk_) vxdrv_dismount_volume(disk_, TRUE);
        register_kernel(nullptr);
        DriverFixture::TearDown();
        fs_.reset();
    }

    ULONG mount(const char* name, UCHAR device_link) {
        std::vector<UCHAR> entry(16, 0);
        for (int i = 0; i < 8; ++i) entry[4 + i] = static_cast<UCHAR>(vault_first >> (8 * i));
        for (int i = 0; i < 4; ++i) entry[12 + i] = static_cast<UCHAR>(vault_count >> (8 * i));
        return vxdrv_mount_volume(disk_, name, vault_fat_sector, 1, entry.data(), device_link);
    }

    std::filesystem::path socket() { return machine().path("kernel.sock"); }

    // The answers to `rows` as `uid` gets them over `route`: a plain user's
    // socket routes from a child of that user, as the host learns a peer.
    // `after` runs after each row in this process (not for a child's rows).
    std::vector<NTSTATUS> answers(std::uint32_t uid, Route route, const std::vector<Row>& rows,
                                  const std::function<void(std::size_t)>& after = {}) {
        if (route == Route::in_process) {
            auto session = session_as(uid);
            return run(*session, route, rows, after);
        }
        const auto path = socket();
        const auto root = machine().root();
        const auto over_socket = [&, path, root]() -> std::string {
            std::unique_ptr<KernelConnection> c;
            if (const NTSTATUS s = KernelConnection::connect(path, root, c))
                return "connect: " + hex(s);
            return statuses_text(
                run(*c, route, rows, uid == 0 ? after : std::function<void(std::size_t)>{}));
        };
        return statuses_of(uid == 0 ? over_socket()
                                    : test_support::in_child_as(uid, uid, over_socket));
    }

    template <class Client>
    static std::vector<NTSTATUS> run(Client& client, Route route, const std::vector<Row>& rows,
                                     const std::function<void(std::size_t)>& after) {
        std::vector<NTSTATUS> out;
        out.reserve(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            out.push_back(try_open(client, route, rows[i]));
            if (after) after(i);
        }
        return out;
    }

    // ---- Files as root reads and writes them, through the Win32 route

    static std::optional<std::vector<std::uint8_t>> contents(const std::u16string& path) {
        HANDLE h =
            CreateFileW(path.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::nullopt;
        std::vector<std::uint8_t> bytes(4096);
        DWORD done = 0;
        const BOOL read =
            ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(h);
        if (!read) return std::nullopt;
        bytes.resize(done);
        return bytes;
    }
    static void put(const std::u16string& path, const std::vector<std::uint8_t>& bytes) {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << win32::utf16_to_utf8(path) << ": " << GetLastError();
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
        CloseHandle(h);
    }
    // "" when `path` is as `fate` leaves a file that held `bytes`, else what it is.
    static std::string check_fate(const std::u16string& path, Fate fate,
                                  const std::vector<std::uint8_t>& bytes) {
        const auto now = contents(path);
        if (fate == Fate::gone) return now ? "still there" : "";
        if (!now) return "gone";
        if (fate == Fate::emptied) return now->empty() ? "" : "not empty";
        return *now == bytes ? "" : "changed to " + std::to_string(now->size()) + " bytes";
    }

    // The vault as the table found it: the key store whole, its folder
    // holding it alone, nothing made.
    std::string vault_changes() {
        std::string lines;
        if (const std::string fate = check_fate(datastore, Fate::intact, key_store); !fate.empty())
            lines += "the key store: " + fate + "\n";
        if (GetFileAttributesW(new_file) != INVALID_FILE_ATTRIBUTES) lines += "NEW.DAT made\n";
        if (GetFileAttributesW(u"\\\\.\\VaultrixFs\\DataStore") != FILE_ATTRIBUTE_DIRECTORY)
            lines += "the key store's folder changed\n";
        return lines;
    }

    static constexpr char16_t datastore[] = u"\\\\.\\VaultrixFs\\DataStore\\DATASTORE.DAT";
    static constexpr char16_t new_file[] = u"\\\\.\\VaultrixFs\\DataStore\\NEW.DAT";
    const std::vector<std::uint8_t> key_store = std::vector<std::uint8_t>(1500, 0x5A);
    vxdrv_device_extension* disk_ = nullptr;
    std::shared_ptr<FatFileSystem> fs_;
    std::unique_ptr<SocketServer> server_;
};

// Every spelling of the vault the plain user's tries use, and the kernel's
// own link to it.
std::vector<std::u16string> vault_names() {
    std::vector<std::u16string> names = test_support::vault_spellings();
    names.push_back(u"\\??\\Elsewhere\\DataStore\\DATASTORE.DAT");
    return names;
}

// The vault's DACL gives a plain user nothing: every open is refused before
// any name is looked at, asking for nothing and asking for the most alike,
// and nothing of the vault changes.
TEST_F(OpenRights, rights_APlainUserOpensNothingOfTheVaultWhateverItAsks) {
    const std::vector<Row> rows = rows_of(vault_names());
    for (const Route route : routes) {
        SCOPED_TRACE(name_of(route));
        EXPECT_EQ(mismatches(rows, answers(plain_uid, route, rows),
                             [](const Row&) { return STATUS_ACCESS_DENIED; }),
                  "");
        EXPECT_EQ(vault_changes(), "");
    }
    // In process a name may also be relative to a directory of the namespace.
    std::string opened;
    {
        nt::ScopedCaller as(nt::user_caller(win32::Identity{plain_uid, plain_uid, {}, 1}));
        for (const Right& r : rights) {
            for (const Way& w : ways) {
                const NTSTATUS status =
                    test_support::open_vault_relative(r.mask, w.disposition, w.options);
                if (status != STATUS_ACCESS_DENIED)
                    opened += std::string(r.name) + ", " + w.name + ": " + hex(status) + "\n";
            }
        }
    }
    EXPECT_EQ(opened, "");
    EXPECT_EQ(vault_changes(), "");
}

// Root is granted all the vault's DACL holds, so FAT's own rules answer:
// every name, right and way gets what the file system gives, and does to the
// key store and the name that is not there what that way does, no more.
TEST_F(OpenRights, rights_RootOpensTheVaultAsItsFileSystemRules) {
    const std::vector<Row> rows = rows_of(vault_names());
    const auto want = [](const Row& row) {
        return rule(kind_of(row.path), row.right->mask, *row.way, share_all);
    };
    for (const Route route : routes) {
        SCOPED_TRACE(name_of(route));
        std::string changes;
        const auto after = [&](std::size_t i) {
            const Row& row = rows[i];
            const Kind kind = kind_of(row.path);
            const bool acted =
                want(row) == STATUS_SUCCESS && (kind == Kind::file || kind == Kind::absent);
            const std::string key_store_fate = check_fate(
                datastore, acted && kind == Kind::file ? fate_of(kind, *row.way) : Fate::intact,
                key_store);
            const bool made = GetFileAttributesW(new_file) != INVALID_FILE_ATTRIBUTES;
            const bool to_make = acted && kind == Kind::absent;
            if (!key_store_fate.empty() || made != to_make)
                changes += describe(row) + ": the key store " +
                           (key_store_fate.empty() ? "as it should be" : key_store_fate) +
                           (made ? ", NEW.DAT made" : ", no NEW.DAT") + "\n";
            if (made) DeleteFileW(new_file);
            if (contents(datastore) != key_store) put(datastore, key_store);
        };
        EXPECT_EQ(mismatches(rows, answers(0, route, rows, after), want), "");
        EXPECT_EQ(changes, "");
        EXPECT_EQ(vault_changes(), "");
    }
}

// The size of each file in a folder of C: (-1: a folder), by name upper-cased.
std::map<std::u16string, long> sizes_in(const std::u16string& folder) {
    std::map<std::u16string, long> sizes;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((u"\\\\.\\C:" + folder + u"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return sizes;
    do {
        std::u16string name = found.cFileName;
        for (char16_t& unit : name) unit = win32::to_upper(unit);
        sizes[name] =
            (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? -1 : long(found.nFileSizeLow);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return sizes;
}

// Files of C: (where FAT keeps no rights, so the plain user and root
// alike) held open by another user with each share mode: an open that
// would read, write or delete what the holder does not share is refused,
// whatever right it names or none, and once the holder closes each file is
// what the open's way made of it. A file a row, so each row's deed shows.
TEST_F(OpenRights, rights_AFileAnotherHoldsIsOpenedAsItsShareModeAllows) {
    const std::vector<std::byte> bytes(64, std::byte{0xC3});
    struct Prober {
        std::uint32_t uid, holder;
    };
    for (const Prober who : {Prober{plain_uid, 0}, Prober{0, plain_uid}}) {
        for (const Route route : routes) {
            SCOPED_TRACE(std::string(name_of(route)) + (who.uid ? ", plain user" : ", root"));
            const std::u16string folder =
                u"\\H" +
                win32::utf8_to_utf16(std::to_string(who.uid) + name_of(route)).substr(0, 7);
            ASSERT_TRUE(CreateDirectoryW((u"\\\\.\\C:" + folder).c_str(), nullptr))
                << GetLastError();
            std::vector<Row> rows;
            std::vector<ULONG> held;
            auto holder = session_as(who.holder);
            for (ULONG share = 0; share <= share_all; ++share) {
                // A folder a share mode, so that no folder grows long.
                const std::u16string shared =
                    folder + u"\\S" + win32::utf8_to_utf16(std::to_string(share));
                ASSERT_TRUE(CreateDirectoryW((u"\\\\.\\C:" + shared).c_str(), nullptr))
                    << GetLastError();
                for (const Right& r : rights) {
                    for (const Way& w : ways) {
                        // The holder makes the file, writes it and keeps it open.
                        nt::OpenRequest hold;
                        hold.path = u"\\??\\C:" + shared + u"\\F" +
                                    win32::utf8_to_utf16(std::to_string(rows.size())) + u".DAT";
                        hold.access = GENERIC_READ | GENERIC_WRITE;
                        hold.share = share;
                        hold.disposition = FILE_CREATE;
                        std::uint32_t handle = 0;
                        std::uint64_t information = 0;
                        ASSERT_EQ(holder->open(hold, handle, information), STATUS_SUCCESS);
                        NTSTATUS written = STATUS_UNSUCCESSFUL;
                        holder->with_handle(handle, [&](HANDLE file) {
                            written = execute_file_op(file, std::uint16_t(FileOp::write), 0,
                                                      offset_payload(0, bytes), 0)
                                          .status;
                        });
                        ASSERT_EQ(written, STATUS_SUCCESS);
                        rows.push_back({hold.path, &r, &w});
                        held.push_back(share);
                    }
                }
            }
            const auto share_of = [&](const Row& row) {
                return held[std::size_t(&row - rows.data())];
            };
            const auto want = [&](const Row& row) {
                return rule(Kind::file, row.right->mask, *row.way, share_of(row));
            };
            EXPECT_EQ(mismatches(rows, answers(who.uid, route, rows), want), "");
            holder.reset();  // every hold closes: a delete on close happens now
            std::map<std::u16string, long> sizes;
            for (ULONG share = 0; share <= share_all; ++share)
                sizes.merge(
                    sizes_in(folder + u"\\S" + win32::utf8_to_utf16(std::to_string(share))));
            std::string fates;
            for (const Row& row : rows) {
                const Fate fate =
                    want(row) == STATUS_SUCCESS ? fate_of(Kind::file, *row.way) : Fate::intact;
                const auto found = sizes.find(row.path.substr(row.path.rfind(u'\\') + 1));
                const long size = found == sizes.end() ? -2 : found->second;
                const long should = fate == Fate::gone      ? -2
                                    : fate == Fate::emptied ? 0
                                                            : long(bytes.size());
                if (size != should)
                    fates += describe(row) + ", held sharing " + std::to_string(share_of(row)) +
                             ": " + (size == -2 ? "gone" : std::to_string(size) + " bytes") + "\n";
            }
            EXPECT_EQ(fates, "");
        }
    }
}

// Names that lead to no file system answer by what they lead to, for every
// caller and route: the registry's keys and the other objects that are no
// device are the wrong type, a share form of a name no provider serves is a
// bad network path, a device that is not there is not found.
TEST_F(OpenRights, rights_NamesThatLeadToNoFileAnswerByWhatTheyAre) {
    struct Name {
        const char16_t* path;
        NTSTATUS status;
    };
    const Name names[] = {
        {u"\\Registry", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\Registry\\Machine", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\REGISTRY\\MACHINE\\System\\CurrentControlSet", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\Registry\\Machine\\NoSuchKey", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\Device\\PhysicalMemory", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
        {u"\\DosDevices", STATUS_OBJECT_TYPE_MISMATCH},
        // The vault's device name is no share: its share form is a share
        // name's only (below), so this names a server nobody serves.
        {u"\\??\\UNC\\VaultrixFs\\DataStore\\DATASTORE.DAT", STATUS_BAD_NETWORK_PATH},
        {u"\\??\\NoSuchDevice\\x", STATUS_OBJECT_PATH_NOT_FOUND},
        // The driver's control device has no names below it.
        {u"\\??\\VAULTRIX\\DataStore\\DATASTORE.DAT", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device\\Vaultrix\\x", STATUS_OBJECT_PATH_NOT_FOUND},
    };
    std::vector<std::u16string> paths;
    for (const Name& n : names) paths.push_back(n.path);
    const std::vector<Row> rows = rows_of(paths);
    const auto want = [&](const Row& row) {
        for (const Name& n : names)
            if (row.path == n.path) return n.status;
        return STATUS_UNSUCCESSFUL;
    };
    for (const std::uint32_t uid : {plain_uid, 0u}) {
        for (const Route route : routes) {
            SCOPED_TRACE(std::string(name_of(route)) + (uid ? ", plain user" : ", root"));
            EXPECT_EQ(mismatches(rows, answers(uid, route, rows), want), "");
        }
    }
    EXPECT_EQ(vault_changes(), "");
}

// The security log's right is the security privilege's to grant, never a
// DACL's: the plain user, who lacks it, is refused it on a file, a folder, a
// volume and a device, DACL or none; root, the local system, holds it and
// gets it on each, the devices whose DACL names only System and
// Administrators included.
TEST_F(OpenRights, rights_TheSystemSecurityRightIsTheSecurityPrivilegesAlone) {
    put(u"\\\\.\\C:\\AUDITED.DAT", std::vector<std::uint8_t>(512, 0x22));
    const std::vector<std::u16string> paths = {
        u"\\??\\C:\\AUDITED.DAT", u"\\??\\C:\\", u"\\??\\C:", u"\\??\\VAULTRIX",
        u"\\??\\VaultrixFs\\DataStore\\DATASTORE.DAT", u"\\Device\\VaultrixFSVolumes\\Disk0"};
    const Right audited[] = {{"system security", ACCESS_SYSTEM_SECURITY},
                             {"system security and read control", ACCESS_SYSTEM_SECURITY | READ_CONTROL}};
    const Way open_way{"open", FILE_OPEN, 0};
    std::vector<Row> rows;
    for (const std::u16string& path : paths)
        for (const Right& r : audited) rows.push_back({path, &r, &open_way});
    for (const std::uint32_t uid : {plain_uid, 0u}) {
        for (const Route route : routes) {
            SCOPED_TRACE(std::string(name_of(route)) + (uid ? ", plain user" : ", root"));
            EXPECT_EQ(mismatches(rows, answers(uid, route, rows),
                                 [&](const Row&) {
                                     return uid ? STATUS_PRIVILEGE_NOT_HELD : STATUS_SUCCESS;
                                 }),
                      "");
        }
    }
    EXPECT_EQ(vault_changes(), "");
}

// The driver's control device moves no data and takes no file-system
// control: a handle on it answers a read, a write and every file-system
// control STATUS_INVALID_DEVICE_REQUEST, never a success with nothing done.
TEST_F(OpenRights, rights_TheControlDeviceMovesNoData) {
    for (const std::uint32_t uid : {plain_uid, 0u}) {
        SCOPED_TRACE(uid ? "plain user" : "root");
        auto session = session_as(uid);
        nt::OpenRequest request;
        request.path = u"\\??\\VAULTRIX";
        request.access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
        request.share = share_all;
        request.options = FILE_SYNCHRONOUS_IO_NONALERT;
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        ASSERT_EQ(session->open(request, handle, information), STATUS_SUCCESS);
        const std::vector<std::byte> sector(512, std::byte{0x5A});
        std::string answered;
        session->with_handle(handle, [&](HANDLE device) {
            for (const auto& [what, op, payload] :
                 {std::tuple{"read", FileOp::read, offset_payload(0)},
                  std::tuple{"write", FileOp::write, offset_payload(0, sector)}}) {
                const FileOpReply reply = execute_file_op(device, std::uint16_t(op), 0, payload, 512);
                if (reply.status != STATUS_INVALID_DEVICE_REQUEST)
                    answered += std::string(what) + ": " + hex(reply.status) + "\n";
            }
        });
        for (const ULONG code : {ULONG(FSCTL_LOCK_VOLUME), ULONG(FSCTL_GET_RETRIEVAL_POINTERS), 0x00093FF8u}) {
            const ControlReply reply =
                session->control(handle, ControlMajor::file_system, code, std::vector<std::byte>(64), 4096);
            if (reply.status != STATUS_INVALID_DEVICE_REQUEST)
                answered += "FSCTL " + hex(NTSTATUS(code)) + ": " + hex(reply.status) + "\n";
        }
        EXPECT_EQ(answered, "");
        session->close(handle);
    }
}

// Lock, unlock and dismount belong to the volume's own open, as its file
// system rules: through a file's or folder's handle they are
// STATUS_INVALID_PARAMETER whatever the handle's access (none, attributes
// alone, read), through the volume's open they need the volume opened to
// read or write it (the attributes alone reach the device itself, which no
// file system sees).
TEST_F(OpenRights, rights_LockUnlockAndDismountAreTheVolumesOwnOpensAlone) {
    put(u"\\\\.\\C:\\LOCKER.DAT", std::vector<std::uint8_t>(512, 0x33));
    struct Case {
        const char* name;
        const char16_t* path;
        ACCESS_MASK access;
        ULONG options;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"a file, no access", u"\\??\\C:\\LOCKER.DAT", 0, 0, STATUS_INVALID_PARAMETER},
        {"a file, attributes only", u"\\??\\C:\\LOCKER.DAT", FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
         STATUS_INVALID_PARAMETER},
        {"a file, to read", u"\\??\\C:\\LOCKER.DAT", GENERIC_READ, 0, STATUS_INVALID_PARAMETER},
        {"the root folder, no access", u"\\??\\C:\\", 0, FILE_DIRECTORY_FILE, STATUS_INVALID_PARAMETER},
        {"the volume, attributes only", u"\\??\\C:", FILE_READ_ATTRIBUTES | SYNCHRONIZE, 0,
         STATUS_ACCESS_DENIED},
    };
    const ULONG codes[] = {FSCTL_LOCK_VOLUME, FSCTL_UNLOCK_VOLUME, FSCTL_DISMOUNT_VOLUME};
    for (const std::uint32_t uid : {plain_uid, 0u}) {
        auto session = session_as(uid);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (uid ? ", plain user" : ", root"));
            nt::OpenRequest request;
            request.path = c.path;
            request.access = c.access;
            request.share = share_all;
            request.options = c.options;
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            ASSERT_EQ(session->open(request, handle, information), STATUS_SUCCESS);
            for (const ULONG code : codes)
                EXPECT_EQ(hex(session->control(handle, ControlMajor::file_system, code, {}, 0).status),
                          hex(c.status))
                    << hex(NTSTATUS(code));
            session->close(handle);
        }
    }
    // Root's open of the volume for more than its attributes but neither to
    // read nor to write reaches the file system, which refuses it the volume.
    auto root = session_as(0);
    nt::OpenRequest request;
    request.path = u"\\??\\C:";
    request.access = FILE_WRITE_ATTRIBUTES;
    request.share = share_all;
    std::uint32_t handle = 0;
    std::uint64_t information = 0;
    ASSERT_EQ(root->open(request, handle, information), STATUS_SUCCESS);
    for (const ULONG code : codes)
        EXPECT_EQ(hex(root->control(handle, ControlMajor::file_system, code, {}, 0).status),
                  hex(STATUS_ACCESS_DENIED))
            << hex(NTSTATUS(code));
    root->close(handle);
}

// The vault mounted under a share name: its share form is one more spelling
// of it, closed to the plain user whatever it asks and the vault's own to root.
TEST_F(OpenRights, rights_TheVaultsShareFormIsTheVault) {
    ASSERT_EQ(vxdrv_dismount_volume(disk_, FALSE), 0u);
    ASSERT_EQ(mount("\\Vaultrix\\VxFs", 0), 0u);
    const std::vector<Row> rows =
        rows_of({u"\\??\\UNC\\Vaultrix\\VxFs\\DataStore\\DATASTORE.DAT",
                 u"\\??\\unc\\vaultrix\\vxfs\\datastore", u"\\??\\UNC\\Vaultrix\\VxFs"});
    const auto root_want = [](const Row& row) {
        return rule(kind_of(row.path), row.right->mask, *row.way, share_all);
    };
    for (const Route route : routes) {
        SCOPED_TRACE(name_of(route));
        EXPECT_EQ(mismatches(rows, answers(plain_uid, route, rows),
                             [](const Row&) { return STATUS_ACCESS_DENIED; }),
                  "");
        const std::vector<NTSTATUS> got = answers(0, route, rows, [&](std::size_t) {
            if (contents(u"\\\\Vaultrix\\VxFs\\DataStore\\DATASTORE.DAT") != key_store)
                put(u"\\\\Vaultrix\\VxFs\\DataStore\\DATASTORE.DAT", key_store);
        });
        EXPECT_EQ(mismatches(rows, got, root_want), "");
    }
}

// An open asking for the most is handed what it was granted: root reads the
// volume and the vault's key store through it, a plain user a file of C:,
// and the plain user's handle on the volume itself holds only its
// attributes.
TEST_F(OpenRights, rights_TheMostAllowedIsWhatTheHandleMayUse) {
    put(u"\\\\.\\C:\\PLAIN.DAT", std::vector<std::uint8_t>(512, 0x11));
    struct Case {
        const char* name;
        std::uint32_t uid;
        const char16_t* path;
        NTSTATUS opened, read;
    };
    const Case cases[] = {
        {"root, C: itself", 0, u"\\??\\C:", STATUS_SUCCESS, STATUS_SUCCESS},
        {"root, a file of C:", 0, u"\\??\\C:\\PLAIN.DAT", STATUS_SUCCESS, STATUS_SUCCESS},
        {"root, the key store", 0, u"\\??\\VaultrixFs\\DataStore\\DATASTORE.DAT", STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"plain user, C: itself", plain_uid, u"\\??\\C:", STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {"plain user, a file of C:", plain_uid, u"\\??\\C:\\PLAIN.DAT", STATUS_SUCCESS,
         STATUS_SUCCESS},
        {"plain user, the key store", plain_uid, u"\\??\\VaultrixFs\\DataStore\\DATASTORE.DAT",
         STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    const auto offset = offset_payload(0, {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nt::OpenRequest request;
        request.path = c.path;
        request.access = MAXIMUM_ALLOWED;
        request.share = share_all;
        const auto read_over = [&](auto& client, bool once) -> std::string {
            std::uint32_t handle = 0;
            std::uint64_t information = 0;
            if (once) {
                const NTSTATUS s =
                    client.once(request, std::uint16_t(FileOp::read), 0, offset, 512).status;
                return hex(NT_SUCCESS(c.opened) ? STATUS_SUCCESS : c.opened) + " " + hex(s);
            }
            const NTSTATUS opened = client.open(request, handle, information);
            if (!NT_SUCCESS(opened)) return hex(opened) + " " + hex(opened);
            const NTSTATUS read =
                client.request(std::uint16_t(FileOp::read), handle, 0, offset, 512).status;
            client.close(handle);
            return hex(opened) + " " + hex(read);
        };
        const std::string want =
            hex(c.opened) + " " + hex(NT_SUCCESS(c.opened) ? c.read : c.opened);
        // In process: the session's handle runs the op as the route does.
        auto session = session_as(c.uid);
        std::uint32_t handle = 0;
        std::uint64_t information = 0;
        const NTSTATUS opened = session->open(request, handle, information);
        NTSTATUS read = opened;
        if (NT_SUCCESS(opened)) {
            session->with_handle(handle, [&](HANDLE file) {
                read = execute_file_op(file, std::uint16_t(FileOp::read), 0, offset, 512).status;
            });
        }
        EXPECT_EQ(hex(opened) + " " + hex(read), want) << "in-process";
        session.reset();
        const auto path = socket();
        const auto root = machine().root();
        for (const bool once : {false, true}) {
            const auto over_socket = [&]() -> std::string {
                std::unique_ptr<KernelConnection> k;
                if (const NTSTATUS s = KernelConnection::connect(path, root, k))
                    return "connect: " + hex(s);
                return read_over(*k, once);
            };
            EXPECT_EQ(c.uid ? test_support::in_child_as(c.uid, c.uid, over_socket) : over_socket(),
                      want)
                << (once ? "one-op" : "connection");
        }
    }
}

}  // namespace
}  // namespace machine
