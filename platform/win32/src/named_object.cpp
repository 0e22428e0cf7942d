// Named object files: creating (written whole under a temporary name, then
// linked into place so nobody sees half a record), opening with the checks
// a record from another process needs, and removal by the last holder (whose
// file may wait, under a name of its own, for the next object the process
// creates there).

#include "named_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "machine/machine.h"
#include "machine/run_trust.h"
#include "machine/session_folders.h"
#include "win32/errors.h"
#include "win32/session_folder_route.h"
#include "win32/text.h"

namespace win32 {
namespace {

constexpr int max_probes = 8;
constexpr int max_attempts = 100;

bool has_prefix(std::u16string_view name, std::u16string_view prefix) {
    return name.size() >= prefix.size() && equals_ignore_case(name.substr(0, prefix.size()), prefix);
}

std::u16string strip_namespace(std::u16string_view name) {
    for (const std::u16string_view prefix : {std::u16string_view(u"Global\\"), std::u16string_view(u"Local\\")})
        if (has_prefix(name, prefix)) return std::u16string(name.substr(prefix.size()));
    return std::u16string(name);
}

// The right to make objects in the global namespace: LocalSystem,
// Administrators, and the machine's owner (who runs its services when the
// machine is not root's).
bool may_create_global(const Identity& who, const machine::Machine& m) {
    const Principal p = principal_of(who);
    return p.local_system || p.administrator || machine::trusted_uid(who.uid, m.root());
}

// Where a name lives. Global names are run/objects/, which only root or the
// machine's owner can write. Everyone else's session-local names are in
// run/sessions/<uid>/, their own; a process with the create-global right
// runs where services do, whose session-local names are the global ones.
struct Namespace {
    std::string dir;
    bool global = true;
    std::uint32_t owner = 0;  // session folders: the user they belong to
};

Namespace namespace_of(std::u16string_view name, const machine::Machine& m) {
    const Identity me = process_identity();
    if (has_prefix(name, u"Global\\") || may_create_global(me, m))
        return {(m.run_dir() / "objects").string(), true, 0};
    return {machine::session_folder(m, me.uid).string(), false, me.uid};
}

void trace_refused(const std::string& path, const struct stat& st) {
    std::fprintf(stderr, "named object %s refused: owner uid %u, mode %04o\n", path.c_str(),
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
}

// Whoever may have made a file or folder of the namespace: root or the
// machine's owner, or for a session the user it belongs to; and nobody else
// may write it.
bool trusted_in(const Namespace& ns, const struct stat& st, const machine::Machine& m) {
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return machine::trusted_uid(st.st_uid, m.root()) || (!ns.global && st.st_uid == ns.owner);
}

std::atomic<SessionFolderRoute> session_folder_route{nullptr};

// The folder as found can serve the namespace: the global one root's or the
// machine owner's, a session's its user's own.
bool usable_dir(const Namespace& ns, const struct stat& st, const machine::Machine& m) {
    return ns.global ? S_ISDIR(st.st_mode) && trusted_in(ns, st, m) : machine::own_session_folder(st, ns.owner);
}

// Makes the namespace's folder when `create` and it is missing, and checks
// it either way. A session folder that is not its user's (another user
// made it first, or it is no folder, or others may write it) is remade by
// the kernel host for the caller, when one serves.
DWORD prepare_dir(const Namespace& ns, bool create, const machine::Machine& m) {
    struct stat st{};
    if (::lstat(ns.dir.c_str(), &st) != 0) {
        if (!create) return ERROR_FILE_NOT_FOUND;
        if (!ns.global) machine::make_sessions_dir(m.run_dir());
        if (::mkdir(ns.dir.c_str(), ns.global ? 0755 : 0700) != 0 && errno != EEXIST)
            return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
        if (::lstat(ns.dir.c_str(), &st) != 0) return error_from_errno(errno);
    }
    const SessionFolderRoute remake = session_folder_route.load();
    if (!usable_dir(ns, st, m) && !ns.global && remake && remake() == ERROR_SUCCESS &&
        ::lstat(ns.dir.c_str(), &st) != 0)
        return error_from_errno(errno);
    if (!usable_dir(ns, st, m)) {
        trace_refused(ns.dir, st);
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

std::u16string folded(std::u16string_view name) {
    std::u16string out(name);
    for (auto& c : out) c = to_upper(c);
    return out;
}

std::string file_stem(const std::u16string& folded_name, int probe) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a: stable across processes
    for (const char16_t c : folded_name) {
        h = (h ^ (c & 0xFF)) * 1099511628211ULL;
        h = (h ^ (c >> 8)) * 1099511628211ULL;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%016llx-%d", static_cast<unsigned long long>(h), probe);
    return text;
}

// What others (not root, not the creator) may do through the file itself;
// the layer's own check comes first, the mode is the backstop. A global
// object's file is never writable by others, whatever its descriptor
// grants: an unprivileged holder gets a mapping it may only read. A
// session's objects are their user's alone.
mode_t mode_for(const StoredDacl& dacl, const ObjectRequest& r, bool global) {
    if (!global) return 0600;
    ACCESS_MASK others = 0;
    const Principal anyone = principal_of(Identity{65534, 65534, {}, 0});
    if (!check_access(dacl, anyone, MAXIMUM_ALLOWED, *r.mapping, others)) others = 0;
    const bool waits_write = r.kind == ObjectKind::mutex || !r.manual;
    const bool writes = (others & 0x0002 && r.kind == ObjectKind::event) ||
                        (others & SYNCHRONIZE && waits_write);
    return writes || others & (SYNCHRONIZE | 0x0001) ? 0644 : 0600;
}

void fill_header(ObjectRecord& rec, const ObjectRequest& r, const std::u16string& name,
                 const StoredDacl& dacl) {
    std::memcpy(rec.magic, object_magic, sizeof rec.magic);
    rec.version = object_version;
    rec.kind = static_cast<std::uint32_t>(r.kind);
    rec.size = sizeof(ObjectRecord);
    rec.name_length = static_cast<std::uint32_t>(name.size());
    if (!name.empty()) std::memcpy(rec.name, name.data(), name.size() * sizeof(char16_t));
    rec.dacl_restricts = dacl.restricts;
    rec.dacl_size = static_cast<std::uint32_t>(dacl.acl.size());
    if (!dacl.acl.empty()) std::memcpy(rec.dacl, dacl.acl.data(), dacl.acl.size());
    r.initialise(rec, r);
}

DWORD dacl_for_create(const ObjectRequest& r, StoredDacl& dacl) {
    DWORD error = ERROR_SUCCESS;
    const auto given = dacl_of(r.descriptor, error);
    if (error) return error;
    dacl = given ? *given : default_dacl(principal_of(caller_identity()).user, 0);
    if (dacl.acl.size() > sizeof(ObjectRecord::dacl)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

ObjectRecord* map_record(int fd, bool writable) {
    void* p = ::mmap(nullptr, sizeof(ObjectRecord), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                     MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<ObjectRecord*>(p);
}

// Checks a record someone else wrote before it is mapped, its head read
// into `head`: size first (`st`, the file's), so nothing is ever read past
// the file's end.
DWORD check_record(int fd, const struct stat& st, const ObjectRequest& r, const std::u16string& name,
                   ObjectRecord& head, bool& other_name) {
    if (st.st_size != static_cast<off_t>(sizeof(ObjectRecord))) return ERROR_INVALID_HANDLE;
    if (::pread(fd, &head, offsetof(ObjectRecord, mutex), 0) != static_cast<ssize_t>(offsetof(ObjectRecord, mutex)))
        return ERROR_INVALID_HANDLE;
    if (std::memcmp(head.magic, object_magic, 8) || head.version != object_version ||
        head.size != sizeof(ObjectRecord) || head.name_length > max_object_name ||
        head.dacl_size > sizeof head.dacl)
        return ERROR_INVALID_HANDLE;
    other_name = std::u16string_view(head.name, head.name_length) != name;
    if (other_name) return ERROR_SUCCESS;
    if (head.kind != static_cast<std::uint32_t>(r.kind)) return ERROR_INVALID_HANDLE;
    if (head.dacl_restricts && !acl_is_valid({head.dacl, head.dacl_size})) return ERROR_INVALID_HANDLE;
    return ERROR_SUCCESS;
}

// The open file still has `path` for a name; `held` gets the file's facts.
bool same_file(int fd, const std::string& path, struct stat& held) {
    struct stat named{};
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

// Nobody holds it: the object is gone; remove what is left of it.
bool clear_stale(int fd, const std::string& path) {
    struct stat held{};
    if (!same_file(fd, path, held)) return true;
    return ::unlink(path.c_str()) == 0;
}

// Forks this process has made so far (see UnnamedRecords). A record mapped
// before a fork may be in a child's hands: its file is never kept, nor one
// kept before a fork handed back.
std::uint64_t forks_so_far();

// True when no open of the file is left but `fd`'s, in any process: a write
// lease is granted only then. A process forked since shares `fd`'s open, so
// this cannot see it (forks_so_far() can).
bool opened_by_nobody_else(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

struct Attempt {
    enum { done, retry, next_probe } what = done;
    SharedObject::Opened result;
};

// The files of events that ended in this process, each moved to a name no
// object has and held by nothing, for the next object the process creates in
// the same folder: a request that makes an object and ends it again (the
// service's pipe requests do, one at a time) then neither makes, sizes, maps
// and fills a new file nor unmaps one, which flushes the address caches of
// every processor the process runs on. Kept files have their own names, so
// whoever opens an object by its name never meets one; they go when the
// process exits, and what an ended process left without exiting in order goes
// when the next process keeps one in that folder (or at the next boot). A
// file kept before a fork is never handed back: the child holds its
// descriptor and mapping whatever user it becomes.
class EndedFiles {
public:
    struct File {
        int fd = -1;
        ObjectRecord* record = nullptr;
        std::string dir, path;  // the folder it serves and its name there
        uid_t owner = 0;
        std::uint64_t generation = 0;  // the fork generation it was kept in
    };

    static EndedFiles& get() {
        static EndedFiles* files = [] {
            auto* made = new EndedFiles;
            std::atexit([] { get().drop_all(); });
            return made;
        }();
        return *files;
    }

    // Moves the ended object's file away from `path` (held by the caller
    // alone, locked exclusively, mapped in fork generation `generation`, the
    // current one) and keeps it; false when it stays, for the caller to
    // remove.
    bool keep(int fd, ObjectRecord* record, const std::string& path, const struct stat& st,
              std::uint64_t generation) {
        const std::lock_guard lock(mutex_);
        forget_parent();
        if (kept_.size() >= most_kept) drop_unusable(generation);
        if (kept_.size() >= most_kept) return false;
        const std::string dir = path.substr(0, path.rfind('/'));
        if (swept_.insert(dir).second) sweep(dir);
        const std::string moved =
            dir + "/.ended-" + std::to_string(own_process_id()) + "-" + std::to_string(counter_++);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) != 0) return false;
        // Whoever waits to hold it now finds the name gone and looks again.
        ::flock(fd, LOCK_UN);
        kept_.push_back({fd, record, dir, moved, st.st_uid, generation});
        return true;
    }

    // A kept file for an object this process (its owner) creates in `dir`,
    // kept in this fork generation; the older ones go.
    std::optional<File> take(const std::string& dir) {
        const std::lock_guard lock(mutex_);
        forget_parent();
        const std::uint64_t now = forks_so_far();
        std::optional<File> found;
        std::erase_if(kept_, [&](const File& file) {
            if (file.generation == now && (found || file.dir != dir)) return false;
            if (file.generation == now && file.owner == ::geteuid()) found = file;
            else drop(file);
            return true;
        });
        return found;
    }

    static void drop(const File& file) {
        ::unlink(file.path.c_str());
        ::munmap(file.record, sizeof(ObjectRecord));
        ::close(file.fd);
    }

private:
    static constexpr std::size_t most_kept = 8;

    // Drops what no object may take any more: files of an earlier fork
    // generation, and those whose folder has gone (a machine removed, run/
    // cleared at a boot), which would otherwise hold their places for good.
    void drop_unusable(std::uint64_t generation) {
        std::erase_if(kept_, [&](const File& file) {
            struct stat st{};
            if (file.generation == generation && ::lstat(file.path.c_str(), &st) == 0) return false;
            drop(file);
            return true;
        });
    }
    // A forked child keeps none of its parent's: they are the parent's to
    // use and remove.
    void forget_parent() {
        if (pid_ == own_process_id()) return;
        kept_.clear();
        swept_.clear();
        pid_ = own_process_id();
    }
    // Removes the files kept by processes that have ended (a killed one
    // could not remove its own), this process's number included (it keeps
    // none yet); a live process of a reused number keeps them.
    static void sweep(const std::string& dir) {
        DIR* folder = ::opendir(dir.c_str());
        if (!folder) return;
        while (const dirent* entry = ::readdir(folder)) {
            const char* name = entry->d_name;
            constexpr std::string_view prefix = ".ended-";
            if (std::strncmp(name, prefix.data(), prefix.size()) != 0) continue;
            const long pid = std::strtol(name + prefix.size(), nullptr, 10);
            if (pid <= 0) continue;
            if (pid == own_process_id() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
                ::unlinkat(::dirfd(folder), name, 0);
        }
        ::closedir(folder);
    }
    void drop_all() {
        const std::lock_guard lock(mutex_);
        forget_parent();
        for (const File& file : kept_) drop(file);
        kept_.clear();
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    unsigned counter_ = 0;
    std::vector<File> kept_;
    std::set<std::string> swept_;  // folders swept by this process
};

class Opener {
public:
    Opener(const ObjectRequest& r, Namespace ns, std::u16string name, const machine::Machine& m)
        : r_(r), ns_(std::move(ns)), name_(std::move(name)), machine_(m) {}

    Attempt try_create(const std::string& path, const StoredDacl& dacl);
    Attempt try_open(const std::string& path);
    // Another handle to an object this process holds: the checks try_open
    // makes, on the file already open; retry when its name no longer leads
    // to it (run/ is cleared at a boot).
    Attempt try_held(const std::shared_ptr<SharedObject>& held);

private:
    // The object made afresh in a file an earlier object of this process
    // left (see EndedFiles); nullopt when the file is no use.
    std::optional<Attempt> try_reuse(EndedFiles::File file, const std::string& path, const StoredDacl& dacl);
    Attempt finish(int fd, const std::string& path, bool existed, ACCESS_MASK granted, bool writable);
    // The record's own checks and the caller's access (`st`: the file's
    // facts); done when refused.
    std::optional<ACCESS_MASK> check_file(int fd, const struct stat& st, Attempt& refused);

    const ObjectRequest& r_;
    Namespace ns_;
    std::u16string name_;
    const machine::Machine& machine_;
};

}  // namespace

// Separate from the anonymous namespace: SharedObject's constructor is private.
struct ObjectFactory {
    static std::shared_ptr<SharedObject> make(ObjectRecord* rec, int fd, bool writable, std::string path,
                                              std::uint64_t mapped_in = 0) {
        std::shared_ptr<SharedObject> object(new SharedObject(rec, fd, writable, std::move(path)));
        object->mapped_in_ = mapped_in;
        return object;
    }
};

namespace {

Attempt Opener::finish(int fd, const std::string& path, bool existed, ACCESS_MASK granted, bool writable) {
    Attempt a;
    ObjectRecord* rec = map_record(fd, writable);
    if (!rec) {
        a.result.error = error_from_errno(errno);
        ::close(fd);
        return a;
    }
    a.result.object = ObjectFactory::make(rec, fd, writable, path, forks_so_far());
    a.result.existed = existed;
    a.result.granted = granted;
    return a;
}

// Written whole while no name leads to it, then moved into place only if
// the name is still free, as a new file is linked. Only a file nobody else
// holds open is written: while its old object's descriptor let others in
// (mode 0644), another user may have opened it and kept the descriptor, which
// would show the new object whatever its own descriptor says. Closed to
// others first, so nobody opens it between the check and the write.
std::optional<Attempt> Opener::try_reuse(EndedFiles::File file, const std::string& path, const StoredDacl& dacl) {
    if (::fchmod(file.fd, 0600) != 0 || !opened_by_nobody_else(file.fd)) {
        EndedFiles::drop(file);
        return std::nullopt;
    }
    std::memset(static_cast<void*>(file.record), 0, sizeof(ObjectRecord));
    fill_header(*file.record, r_, name_, dacl);
    ::fchmod(file.fd, mode_for(dacl, r_, ns_.global));
    ::flock(file.fd, LOCK_SH);
    if (::renameat2(AT_FDCWD, file.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        EndedFiles::drop(file);
        // Made meanwhile by someone else: that one is opened.
        if (error == EEXIST) return Attempt{Attempt::retry, {}};
        return std::nullopt;
    }
    // Tagged with the generation it was kept in: a fork since it was taken
    // keeps it from being kept again.
    Attempt a;
    a.result.object = ObjectFactory::make(file.record, file.fd, true, path, file.generation);
    a.result.granted = r_.desired | r_.mapping->all;
    return a;
}

Attempt Opener::try_create(const std::string& path, const StoredDacl& dacl) {
    if (auto file = EndedFiles::get().take(ns_.dir))
        if (auto reused = try_reuse(std::move(*file), path, dacl)) return std::move(*reused);
    static std::atomic<unsigned> counter{0};
    const std::string temp = ns_.dir + "/.new-" + std::to_string(own_process_id()) + "-" + std::to_string(counter++);
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Attempt{Attempt::done, {nullptr, error_from_errno(errno)}};
    ObjectRecord* rec = nullptr;
    if (::ftruncate(fd, sizeof(ObjectRecord)) == 0) rec = map_record(fd, true);
    if (!rec) {
        const DWORD e = error_from_errno(errno);
        ::unlink(temp.c_str());
        ::close(fd);
        return Attempt{Attempt::done, {nullptr, e}};
    }
    fill_header(*rec, r_, name_, dacl);
    ::fchmod(fd, mode_for(dacl, r_, ns_.global));
    ::flock(fd, LOCK_SH);
    const bool linked = ::link(temp.c_str(), path.c_str()) == 0;
    const int link_error = errno;
    ::unlink(temp.c_str());
    if (!linked) {
        ::munmap(rec, sizeof(ObjectRecord));
        ::close(fd);
        return Attempt{link_error == EEXIST ? Attempt::retry : Attempt::done, {nullptr, error_from_errno(link_error)}};
    }
    // The mapping the record was written through is the handle's.
    Attempt a;
    a.result.object = ObjectFactory::make(rec, fd, true, path, forks_so_far());
    a.result.granted = r_.desired | r_.mapping->all;
    return a;
}

Attempt Opener::try_open(const std::string& path) {
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) {
        writable = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) {
        const DWORD e = errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno);
        return Attempt{errno == ENOENT && r_.create ? Attempt::retry : Attempt::done, {nullptr, e}};
    }
    // Nothing someone else could have planted or can rewrite under us is mapped.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !trusted_in(ns_, st, machine_)) {
        trace_refused(path, st);
        ::close(fd);
        return Attempt{Attempt::done, {nullptr, ERROR_ACCESS_DENIED}};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // No holder anywhere: what is there is left over from ended processes.
        const bool cleared = clear_stale(fd, path);
        ::close(fd);
        // One who may not remove it (a global object's last waiter, say) finds it gone.
        if (!cleared) return Attempt{Attempt::done, {nullptr, r_.create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND}};
        return Attempt{r_.create ? Attempt::retry : Attempt::done, {nullptr, ERROR_FILE_NOT_FOUND}};
    }
    ::flock(fd, LOCK_SH);
    if (!same_file(fd, path, st)) {
        ::close(fd);
        return Attempt{Attempt::retry, {}};
    }
    Attempt refused;
    const std::optional<ACCESS_MASK> granted = check_file(fd, st, refused);
    if (!granted) {
        ::close(fd);
        return refused;
    }
    return finish(fd, path, true, *granted, writable);
}

std::optional<ACCESS_MASK> Opener::check_file(int fd, const struct stat& st, Attempt& refused) {
    bool other_name = false;
    ObjectRecord head;
    if (const DWORD e = check_record(fd, st, r_, name_, head, other_name); e || other_name) {
        refused = Attempt{other_name ? Attempt::next_probe : Attempt::done, {nullptr, e}};
        return std::nullopt;
    }
    const StoredDacl dacl{head.dacl_restricts != 0, std::vector<BYTE>(head.dacl, head.dacl + head.dacl_size)};
    ACCESS_MASK granted = 0;
    const ACCESS_MASK wanted = r_.create ? r_.mapping->all : r_.desired;
    if (!check_access(dacl, principal_of(caller_identity()), wanted, *r_.mapping, granted)) {
        refused = Attempt{Attempt::done, {nullptr, ERROR_ACCESS_DENIED}};
        return std::nullopt;
    }
    return granted;
}

Attempt Opener::try_held(const std::shared_ptr<SharedObject>& held) {
    struct stat st{};
    if (!same_file(held->fd(), held->path(), st)) return Attempt{Attempt::retry, {}};
    if (!trusted_in(ns_, st, machine_)) {
        trace_refused(held->path(), st);
        return Attempt{Attempt::done, {nullptr, ERROR_ACCESS_DENIED}};
    }
    Attempt a;
    const std::optional<ACCESS_MASK> granted = check_file(held->fd(), st, a);
    if (!granted) return a;
    a.result = {held, ERROR_SUCCESS, true, *granted};
    return a;
}

// The named objects this process holds, by namespace folder and name: a
// second handle to one shares its mapping and its hold on the file.
class HeldObjects {
public:
    std::shared_ptr<SharedObject> find(const std::string& dir, const std::u16string& name) {
        const std::lock_guard lock(mutex_);
        forget_parent();
        const auto it = held_.find({dir, name});
        return it == held_.end() ? nullptr : it->second.lock();
    }
    void keep(const std::string& dir, const std::u16string& name, const std::shared_ptr<SharedObject>& object) {
        const std::lock_guard lock(mutex_);
        forget_parent();
        std::erase_if(held_, [](const auto& entry) { return entry.second.expired(); });
        held_[{dir, name}] = object;
    }

private:
    // A forked child holds nothing through its parent's entries.
    void forget_parent() {
        if (pid_ == own_process_id()) return;
        held_.clear();
        pid_ = own_process_id();
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    std::map<std::pair<std::string, std::u16string>, std::weak_ptr<SharedObject>> held_;
};

HeldObjects& held_objects() {
    static HeldObjects* held = new HeldObjects;
    return *held;
}

// Unnamed records (shared memory, so that a forked child shares what it
// inherited) are kept when their object ends, for the next one: mapping a
// record and unmapping it cost two system calls, a page fault and a flush of
// the address caches of every processor the process runs on, at every
// overlapped I/O. A record mapped before a fork may be in the child's hands:
// it is never kept, and one kept before a fork is never handed back (the
// parent drops it); a forked child keeps none of its parent's.
class UnnamedRecords {
public:
    static UnnamedRecords& get() {
        static UnnamedRecords* records = [] {
            now_ = new UnnamedRecords;
            // No fork between a record's generation check and its keeping.
            ::pthread_atfork([] { now_->mutex_.lock(); ++now_->generation_; },
                             [] { now_->mutex_.unlock(); },
                             [] {
                                 new (&now_->mutex_) std::mutex;
                                 new (&now_->kept_) std::vector<Kept>;
                             });
            return now_;
        }();
        return *records;
    }

    // A record's memory and the generation it is mapped in; null when none.
    void* take(std::uint64_t& generation) {
        std::vector<Kept> stale;
        {
            const std::lock_guard lock(mutex_);
            generation = generation_;
            set_aside_stale(stale);
            if (!kept_.empty()) {
                void* p = kept_.back().record;
                kept_.pop_back();
                return p;
            }
        }
        for (const Kept& k : stale) ::munmap(k.record, sizeof(ObjectRecord));
        void* p = ::mmap(nullptr, sizeof(ObjectRecord), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }

    std::uint64_t generation() {
        const std::lock_guard lock(mutex_);
        return generation_;
    }

    void give(void* record, std::uint64_t generation) {
        std::vector<Kept> stale;
        {
            const std::lock_guard lock(mutex_);
            set_aside_stale(stale);
            if (generation == generation_ && kept_.size() < most_kept) {
                kept_.push_back({record, generation});
                record = nullptr;
            }
        }
        for (const Kept& k : stale) ::munmap(k.record, sizeof(ObjectRecord));
        if (record) ::munmap(record, sizeof(ObjectRecord));
    }

private:
    struct Kept {
        void* record;
        std::uint64_t generation;
    };

    // Moves the kept records into `stale` (for unmapping) once they are of an
    // earlier generation: a child forked since shares them. They are kept in
    // order, so the last one being older means all are. Under the lock.
    void set_aside_stale(std::vector<Kept>& stale) {
        if (!kept_.empty() && kept_.back().generation != generation_) stale.swap(kept_);
    }

    // A page each; what a burst leaves beyond these is unmapped.
    static constexpr std::size_t most_kept = 16;
    static inline UnnamedRecords* now_ = nullptr;
    std::mutex mutex_;
    std::vector<Kept> kept_;
    std::uint64_t generation_ = 0;  // forks so far
};

std::uint64_t forks_so_far() { return UnnamedRecords::get().generation(); }

SharedObject::Opened open_unnamed(const ObjectRequest& r) {
    std::uint64_t generation = 0;
    void* p = UnnamedRecords::get().take(generation);
    if (!p) return {nullptr, ERROR_NOT_ENOUGH_MEMORY};
    auto* rec = new (p) ObjectRecord{};
    fill_header(*rec, r, u"", StoredDacl{});
    return {ObjectFactory::make(rec, -1, true, {}, generation), ERROR_SUCCESS, false, r.desired | r.mapping->all};
}

}  // namespace

void register_session_folder_route(SessionFolderRoute route) { session_folder_route.store(route); }

SharedObject::Opened SharedObject::open(const ObjectRequest& r) {
    if (r.name.size() > max_object_name) return {nullptr, ERROR_INVALID_PARAMETER};
    if (r.name.empty()) return open_unnamed(r);
    const machine::Machine* m = machine::current_machine();
    if (!m) return {nullptr, ERROR_PATH_NOT_FOUND};
    Namespace ns = namespace_of(r.name, *m);
    if (r.create && ns.global && !may_create_global(caller_identity(), *m)) return {nullptr, ERROR_ACCESS_DENIED};
    if (const DWORD e = prepare_dir(ns, r.create, *m)) return {nullptr, e};
    StoredDacl dacl;
    if (r.create)
        if (const DWORD e = dacl_for_create(r, dacl)) return {nullptr, e};
    const std::u16string name = folded(strip_namespace(r.name));
    const std::string dir = ns.dir;
    Opener opener(r, std::move(ns), name, *m);
    if (const auto held = held_objects().find(dir, name)) {
        Attempt a = opener.try_held(held);
        if (a.what == Attempt::done) return std::move(a.result);
    }
    int probe = 0;
    for (int attempt = 0; attempt < max_attempts && probe < max_probes; ++attempt) {
        const std::string path = dir + "/" + file_stem(name, probe);
        Attempt a = opener.try_open(path);
        if (a.what == Attempt::retry && r.create) a = opener.try_create(path, dacl);
        if (a.what == Attempt::next_probe) ++probe;
        if (a.what != Attempt::done) continue;
        if (a.result.object) held_objects().keep(dir, name, a.result.object);
        return std::move(a.result);
    }
    return {nullptr, ERROR_GEN_FAILURE};
}

SharedObject::~SharedObject() {
    if (fd_ < 0) {
        UnnamedRecords::get().give(record_, mapped_in_);
        return;
    }
    // The last holder anywhere removes the object, so the name starts afresh
    // (unless a boot cleared run/ already). An event's file may serve the
    // process's next object; a mutex's record may still be on the robust
    // list of a thread that left it owned, so it is never written again; a
    // file a forked child may still map is not either.
    struct stat held{};
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && same_file(fd_, path_, held)) {
        const bool event = record_->kind == static_cast<std::uint32_t>(ObjectKind::event);
        const bool unforked = mapped_in_ == forks_so_far();
        if (writable_ && event && unforked && EndedFiles::get().keep(fd_, record_, path_, held, mapped_in_)) return;
        ::unlink(path_.c_str());
    }
    ::munmap(record_, sizeof(ObjectRecord));
    ::close(fd_);
}

}  // namespace win32
