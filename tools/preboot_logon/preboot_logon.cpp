// The stand-in's logon, step by step as the boot code takes them: raw boot
// disk, vault file system, logon, key check, boot information, hook record.
// Every refusal leaves the disk as it was, but for what the token itself
// records about a failed logon.

#include "preboot_logon.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <exception>
#include <memory>

#include "vxlx/token_manager.h"
#include "machine/fat_file_system.h"
#include "machine/kernel_client.h"
#include "machine/preboot_disk.h"
#include "machine/preboot_writer.h"
#include "machine/simdisk.h"
#include "machine/volume.h"
#include "nt/kernel.h"
#include "nt/object_namespace.h"
#include "vaultrix/boot_info_record.h"
#include "vaultrix/key_check.h"
#include "vxlx/attribute_id.h"
#include "vxlx/datastore.h"
#include "vxlx/datastore_user.h"
#include "vxlx/environment.h"
#include "vxlx/error.h"
#include "vxlx/machine_object.h"
#include "vxlx/token.h"
#include "vxlx/token_logon.h"
#include "win32/files.h"

namespace preboot_logon {

namespace pb = machine::preboot;

namespace {

// Takes a halted machine's disk image from its first sector to a finished hook record.
// read_boot_disk collects the locations, check value and runs that the later steps depend on, and
// VxfsServer mounts those runs as a volume behind the link below, so that the hook flags and the
// datastore can be opened by path. One route takes the key from a recovery file, the other from a
// token logon, and both pass it through check_key before a record is built. The password reaches
// the token's callback through the variable pending. Refusals travel as exceptions and become exit
// codes in run.
constexpr char16_t vxfs_link[] = u"\\??\\VaultrixPreboot";
// The same link as vxfs_link in its Win32 form, for CreateFileW and the datastore; the two names
// have to change together.
constexpr char16_t vxfs_root[] = u"\\\\.\\VaultrixPreboot";
// Image sector where the FAT volume begins, used both as the partition start in the table
// VxfsStore makes up and as the lower bound on the image size.
constexpr std::uint32_t vxfs_first_fat_sector = 64;

// Thrown by refuse and turned into an Outcome by run. It does not derive from std::exception, so
// run needs a handler of its own for it.
struct Refusal {
    int code;
    std::string message;
};

[[noreturn]] void refuse(int code, std::string message) { throw Refusal{code, std::move(message)}; }

// The prefix, eight digits and the terminator take 11 of the 16 bytes; 5 becomes 0x00000005.
std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// ---- the raw boot disk ----------------------------------------------------

struct BootDisk {
    // Kept beside source because VxfsServer opens the image a second time, as a sector store that
    // can also be written.
    std::filesystem::path image;
    pb::SectorSource source;
    pb::DiskInformation info;
    pb::VxfsMap map;
    std::string banner;
};

// Takes the first entry of the configured disks. A relative image path counts from the machine's
// root, not from the working directory.
std::filesystem::path boot_disk_image(const machine::Machine& machine) {
    const auto& disks = machine.config().disks;
    if (disks.empty()) refuse(exit_no_boot_record, "no boot record: the machine has no disk");
    const std::filesystem::path image = disks.begin()->second.image;
    return image.is_relative() ? machine.root() / image : image;
}

// Follows a chain of locations: sector 0 names the boot chain and the information sector, and the
// disk information names the map's sector and count. Each stage is checked before its values are
// used to find the next, so damaged data stops here with the exit code of the stage that failed.
BootDisk read_boot_disk(const machine::Machine& machine) {
    BootDisk disk;
    disk.image = boot_disk_image(machine);
    disk.source = pb::image_file_source(disk.image);
    pb::SectorBytes sector0{};
    if (!disk.source(0, sector0)) refuse(exit_failure, "cannot read the boot disk");
    const pb::BootRecordFields record = pb::read_boot_record(sector0);
    if (!record.present) refuse(exit_no_boot_record, "no boot record");
    if (record.major != 5 || record.minor != 2 || record.build != 0)
        refuse(exit_bad_boot_record, "boot record version " + std::to_string(record.major) + "." +
                                         std::to_string(record.minor) + "." +
                                         std::to_string(record.build) + " is not 5.2.0");
    const pb::BootChain chain = pb::read_boot_chain_at(disk.source, record.chain);
    if (!chain.error.empty()) refuse(exit_bad_boot_record, "boot image: " + chain.error);
    disk.banner = chain.display;
    disk.info = pb::read_disk_information(disk.source, record.info_sector);
    if (!disk.info.error.empty()) refuse(exit_bad_disk_info, disk.info.error);
    disk.map = pb::read_vxfs_map(disk.source, disk.info.map_sector, disk.info.map_count);
    if (!disk.map.error.empty()) refuse(exit_bad_disk_info, "VXFS map: " + disk.map.error);
    // Equality is refused too: an image of exactly 64 sectors would leave a partition of length
    // zero in the made-up table.
    if (disk.map.image_sectors <= vxfs_first_fat_sector)
        refuse(exit_bad_disk_info, "VXFS map: the image is too small");
    return disk;
}

// ---- the vault file system, served from a kernel of this process ----------

// The VXFS image laid over the boot disk's runs, behind a partition table of
// one partition from the image's first FAT sector, so the FAT driver mounts
// it as a volume of a disk of its own. Sector 0 is that table; the image's
// own sectors 1 to 63 hold nothing the file system reads.
class VxfsStore : public machine::SectorStore {
public:
    // The table starts out zeroed, so the other three partition entries stay empty. The one entry
    // begins at byte 446, with the type at +4, the first sector at +8 and the length at +12; 1000
    // image sectors give a length of 936. The subtraction needs sectors to be above 64, which
    // read_boot_disk has checked.
    VxfsStore(std::shared_ptr<machine::SectorStore> disk, std::vector<pb::VxfsRun> runs,
              std::uint64_t sectors)
        : disk_(std::move(disk)), runs_(std::move(runs)), sectors_(sectors) {
        mbr_[446 + 4] = 0x0C;  // FAT32 with LBA; the driver reads the boot sector itself
        put32(mbr_.data() + 446 + 8, vxfs_first_fat_sector);
        put32(mbr_.data() + 446 + 12, std::uint32_t(sectors - vxfs_first_fat_sector));
        mbr_[510] = 0x55;
        mbr_[511] = 0xAA;
    }
    std::uint64_t sector_count() const override { return sectors_; }
    // Image sector 0 comes from mbr_, the others from the disk at their translated place. The walk
    // looks up a run for sector 0 as well, so the map must cover it even though its bytes on the
    // disk are not read.
    NTSTATUS read(std::uint64_t first, std::span<std::byte> out) override {
        return each(first, out.size(), [&](std::uint64_t image_sector, std::size_t at,
                                           std::uint64_t disk_sector) {
            auto sector = out.subspan(at, 512);
            if (image_sector == 0) {
                std::memcpy(sector.data(), mbr_.data(), 512);
                return STATUS_SUCCESS;
            }
            return disk_->read(disk_sector, sector);
        });
    }
    // Sector 0 exists only in memory, so writing it is denied. It can only be the first sector of
    // a request, and the walk stops there, so nothing of such a request reaches the disk.
    NTSTATUS write(std::uint64_t first, std::span<const std::byte> in) override {
        return each(first, in.size(), [&](std::uint64_t image_sector, std::size_t at,
                                          std::uint64_t disk_sector) {
            if (image_sector == 0) return STATUS_ACCESS_DENIED;
            return disk_->write(disk_sector, in.subspan(at, 512));
        });
    }
    NTSTATUS flush() override { return disk_->flush(); }

private:
    // Low byte first, as partition tables store numbers: 64 becomes 40 00 00 00.
    static void put32(std::uint8_t* at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(v >> (8 * i));
    }
    // Walks a request one sector at a time, so it may cross from one run into another that lies
    // elsewhere on the disk. With image sectors 0 to 7 at disk sector 100 and 8 to 15 at 500, a
    // request for sectors 7 and 8 touches disk sectors 107 and 500. The byte count must be a
    // multiple of 512, because step handles a whole sector each time. After a failure the earlier
    // sectors have already been transferred.
    template <class Step>
    NTSTATUS each(std::uint64_t first, std::size_t bytes, Step step) {
        for (std::size_t at = 0; at < bytes; at += 512) {
            const std::uint64_t image_sector = first + at / 512;
            const pb::VxfsRun* run = nullptr;
            for (const pb::VxfsRun& r : runs_)
                if (image_sector >= r.image_sector && image_sector < r.image_sector + r.count) run = &r;
            // A sector that no run covers fails as a bad request; one whose run points past the
            // end of the disk fails below as a device error.
            if (!run) return STATUS_INVALID_PARAMETER;
            const std::uint64_t disk_sector = run->disk_sector + (image_sector - run->image_sector);
            if (disk_sector >= disk_->sector_count()) return STATUS_DEVICE_DATA_ERROR;
            if (const NTSTATUS s = step(image_sector, at, disk_sector); !NT_SUCCESS(s)) return s;
        }
        return STATUS_SUCCESS;
    }

    std::shared_ptr<machine::SectorStore> disk_;
    std::vector<pb::VxfsRun> runs_;
    std::uint64_t sectors_;
    std::array<std::uint8_t, 512> mbr_{};
};

// One kernel with the simulated disk driver and the FAT driver, no disk
// encryption driver: the VXFS is stored in the clear below the encryption.
class VxfsServer {
public:
    // The FAT driver is installed before the disk is attached, and the link is made once the
    // volume has a name to point to. Registering the kernel for the whole process comes last: a
    // constructor that throws gets no destructor call, so a refusal on the way must not leave a
    // registered kernel behind.
    explicit VxfsServer(const BootDisk& disk) {
        std::unique_ptr<machine::SectorStore> opened;
        if (machine::open_image_store(disk.image, opened) != STATUS_SUCCESS)
            refuse(exit_failure, "cannot open the boot disk");
        std::shared_ptr<machine::SectorStore> raw = std::move(opened);
        nt::BootRecord record;
        record.registry = nullptr;
        kernel_ = std::make_unique<nt::Kernel>(std::move(record));
        bus_ = std::make_unique<machine::DiskBus>(*kernel_);
        fat_ = machine::FatFileSystem::install(*kernel_);
        machine::DiskSpec spec;
        spec.backing = std::make_shared<VxfsStore>(raw, disk.map.runs, disk.map.image_sectors);
        spec.number = 0;
        if (!fat_ || bus_->attach_disk(std::move(spec)) != STATUS_SUCCESS)
            refuse(exit_bad_vxfs, "the VXFS volume does not start");
        machine::SimDisk* vxfs = bus_->disk(0);
        if (!vxfs || vxfs->volumes().empty()) refuse(exit_bad_vxfs, "the VXFS map names no volume");
        std::u16string link = vxfs_link, target = vxfs->volumes().front()->name();
        // Both lengths count bytes, not characters, and leave out the terminator: the 19
        // characters of the link give 38.
        UNICODE_STRING link_name{USHORT(link.size() * 2), USHORT(link.size() * 2), link.data()};
        UNICODE_STRING target_name{USHORT(target.size() * 2), USHORT(target.size() * 2),
                                   target.data()};
        if (!NT_SUCCESS(IoCreateSymbolicLink(&link_name, &target_name)))
            refuse(exit_failure, "cannot name the VXFS volume");
        machine::install_kernel_client();
        machine::register_kernel(kernel_.get());
    }
    // The registration goes first, so that client calls no longer find a kernel that is shutting
    // down. The bus was built on a reference to the kernel and therefore has to go before it.
    ~VxfsServer() {
        machine::register_kernel(nullptr);
        kernel_->halt();
        bus_.reset();
        kernel_.reset();
    }
    VxfsServer(const VxfsServer&) = delete;
    VxfsServer& operator=(const VxfsServer&) = delete;

private:
    std::unique_ptr<nt::Kernel> kernel_;
    std::unique_ptr<machine::DiskBus> bus_;
    std::shared_ptr<machine::FatFileSystem> fat_;
};

// Reads one byte and keeps only the bits in form_mask. A missing file, a failed or empty read and
// a byte without form bits all give default_forms, so callers have no error to handle.
std::uint8_t read_forms(const std::u16string& root) {
    const std::u16string path = root + u"\\Boot\\HookFlags.dat";
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return default_forms;
    BYTE flags = 0;
    DWORD got = 0;
    const BOOL ok = ReadFile(file, &flags, 1, &got, nullptr);
    CloseHandle(file);
    const std::uint8_t forms = flags & pb::form_mask;
    return ok && got == 1 && forms != 0 ? forms : default_forms;
}

// ---- the logon --------------------------------------------------------------

// The callback of the token's logon: the name and password once, then cancel.
struct PendingLogon {
    DWORD user_id = 0;
    // Borrowed from the Request, and set only while logon_user is inside the token's logon.
    const vxlx::SecureBytes* password = nullptr;
    bool given = false;
};
// Lives at namespace scope because the callback makes no use of its host argument and has no other
// way to reach the logon's data. Two logons in one process must therefore not overlap.
PendingLogon pending;

// A second request within the same logon is answered with cancel, so a token that asks again after
// a refusal is not fed the same password over and over.
int give_password_once(VXTOK_host*, VXTOK_logon_request* request) {
    if (pending.given || !pending.password) return VXTOK_LOGON_CANCEL;
    pending.given = true;
    request->user_id = pending.user_id;
    // Two bytes make one character, and one place is held back for the terminator: 12 bytes give 6
    // characters and a zero at index 6. A longer password is cut to what fits.
    const std::size_t units =
        std::min<std::size_t>(pending.password->size() / 2, VXTOK_LOGON_PASSWORD_CHARS - 1);
    for (std::size_t i = 0; i < units; ++i)
        request->password[i] = char16_t((*pending.password)[2 * i] | (*pending.password)[2 * i + 1] << 8);
    request->password[units] = 0;
    return 1;
}

void install_environment_checks(VXLX_environment& env) {
    DWORD on = 1;
    env.control(3, &on, sizeof on, nullptr, nullptr);
}

std::string code_text(DWORD code) { return hex(code); }

// Both routes pass through here before a hook record is built, and the password route before it
// writes to the machine object. key_check_value gives 0 for an empty key, so such a key cannot
// match a recorded value.
void check_key(VXLX_host& host, const pb::DiskInformation& info, VXLX_auth_data& key) {
    if (info.key_check == 0) return;  // the disk records no key yet
    if (key_check_value(host, info.algorithm_id, key) != info.key_check)
        refuse(exit_key_mismatch, "the key does not unlock this disk");
}

// The boot information record of the user who logged on, in the machine
// object under the disk key.
void write_boot_information(VXLX_datastore& store, VXLX_auth_data& disk_key, DWORD user_id) {
    std::array<std::uint8_t, VXBI_RECORD_SIZE> record{};
    record[VXBI_VERSION_AT] = VXBI_VERSION;
    std::copy(VXBI_SIGNATURE.begin(), VXBI_SIGNATURE.end(), record.begin() + VXBI_SIGNATURE_AT);
    // Stored low byte first: user id 258 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) record[VXBI_USER_ID_AT + i] = std::uint8_t(user_id >> (8 * i));
    VXLX_machine_object machine(store);
    machine.open_machine(true);
    // The key has to be in place before write_attribute, which is handed only the plain record.
    machine.set_machine_key(&disk_key);
    machine.write_attribute(VXDS_ATTR_BOOT_INFO, record.data(), DWORD(record.size()));
    machine.close();
}

// Returns the user's id and fills disk_key, or refuses. The name is looked up first, so an unknown
// user is reported before any token is created. Lookup and logon run inside VXLX_run_boundary,
// whose code selects the refusal here; a VXLX_error from the other calls goes up to run and ends
// as exit_bad_vxfs.
DWORD logon_user(VXLX_environment& env, VXLX_datastore& store, Request& request,
                 VXLX_auth_data& disk_key) {
    VXLX_datastore_user user(store);
    DWORD user_id = 0;
    const DWORD found = VXLX_run_boundary([&] { user_id = user.find_by_name(request.user.c_str()); });
    if (found != 0 || user_id == 0) refuse(exit_unknown_user, "no such user");
    VXLX_token_manager tokens(env.get_token_host());
    tokens.load_token_modules();
    VXTOK_token* token = tokens.create_token(VXTOK_TYPE_MULTI_FACTOR);
    if (!token) refuse(exit_failure, "the installation has no token module");
    static_cast<VXTOK_logon_token*>(token)->set_logon_callback(give_password_once);
    // Set just before the logon and reset before its result is judged, so no pointer to the
    // password is left behind when refuse throws.
    pending = {user_id, &request.password, false};
    DWORD logged_on = 0;
    const DWORD code = VXLX_run_boundary([&] { logged_on = token->logon(&user, 0); });
    pending = {};
    tokens.delete_token(token);
    // A zero code alone is not enough: the token must also return the id that was looked up, so a
    // logon that yields 0 or another user is refused.
    if (code != 0 || logged_on != user_id) refuse(exit_logon_refused, "logon refused (" + code_text(code) + ")");
    user.get_user_disk_key(&disk_key);
    if (disk_key.get_length() == 0) refuse(exit_logon_refused, "the user holds no disk key");
    return user_id;
}

// The recovery route passes user id 0 with the emergency flag, the password route the real id with
// no flag. The hand-over block is the marker followed by the id, low byte first: user 7 gives V X
// P B 07 00 00 00, the eight bytes handover_length announces. Algorithm id and key length are
// narrowed to one byte each, so both must stay below 256. The caller wipes the returned record.
std::vector<std::uint8_t> hook_record(DWORD algorithm_id, VXLX_auth_data& key, DWORD user_id,
                                      std::uint8_t flags) {
    pb::HookValues values;
    values.major = 5;
    values.minor = 2;
    values.algorithm_id = std::uint8_t(algorithm_id);
    values.key.assign(key.get_data(), key.get_data() + key.get_length());
    values.key_length = std::uint8_t(key.get_length());
    values.handover_block.assign(std::begin(handover_marker), std::end(handover_marker));
    for (int i = 0; i < 4; ++i) values.handover_block.push_back(std::uint8_t(user_id >> (8 * i)));
    values.handover_length = handover_length;
    values.boot_flags_byte = flags;
    std::vector<std::uint8_t> record = pb::build_record(values);
    // A vector frees its memory without clearing it, so this plain copy of the key is wiped by
    // hand once the record is built.
    vxlx::secure_zero(values.key.data(), values.key.size());
    return record;
}

// The file holds its length at byte 0, the tag at 4 and the key record at 20. The caller's key is
// set only after every check has passed.
void read_recovery_key(const std::filesystem::path& file, VXLX_auth_data& key) {
    std::ifstream in(file, std::ios::binary);
    if (!in) refuse(exit_bad_recovery, "cannot read the recovery file");
    // One byte more than a valid file, so that a longer one shows: a 700-byte file yields 637
    // bytes here and is refused.
    vxlx::SecureBytes bytes(recovery_file_size + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (std::size_t(in.gcount()) != recovery_file_size)
        refuse(exit_bad_recovery, "the recovery file is not 636 bytes");
    const std::uint32_t length = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                                 std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    // The stored length counts the whole file, itself included, so it reads 7C 02 00 00. The tag's
    // 15 characters are compared together with their terminating zero.
    if (length != recovery_file_size || std::memcmp(bytes.data() + 4, recovery_tag, 16) != 0)
        refuse(exit_bad_recovery, "not a recovery file");
    VXLX_auth_record record;
    std::memcpy(&record, bytes.data() + 20, sizeof record);
    if (record.length == 0 || record.length > VXLX_auth_data::capacity) {
        // refuse throws past the wipe at the end, so this path needs its own.
        vxlx::secure_zero(&record, sizeof record);
        refuse(exit_bad_recovery, "the recovery file holds no machine key");
    }
    key.set_record(record);
    vxlx::secure_zero(&record, sizeof record);
}

// The recovery route checks its key before it mounts anything and does not open the datastore. The
// password route needs the volume first, because the user's key comes out of the datastore on it.
Outcome run_steps(const machine::Machine& machine, Request& request) {
    Outcome outcome;
    const BootDisk disk = read_boot_disk(machine);
    outcome.banner = disk.banner;
    VXLX_environment env(request.install_folder, nullptr, nullptr);
    install_environment_checks(env);
    VXLX_auth_data key;
    std::vector<std::uint8_t> record;
    if (!request.recovery.empty()) {
        read_recovery_key(request.recovery, key);
        check_key(env, disk.info, key);
        std::uint8_t forms = default_forms;
        {
            // The inner scope shuts the server down once the flags are read; nothing later on this
            // route needs the volume.
            VxfsServer served(disk);
            forms = read_forms(vxfs_root);
        }
        record = hook_record(disk.info.algorithm_id, key, 0, emergency_boot_flag);
        outcome.output = pb::encode_output(forms, record);
    } else {
        // Declared before the datastore so that it is destroyed after it, on a refusal as well:
        // the store's files lie on the volume this kernel serves.
        VxfsServer served(disk);
        const std::uint8_t forms = read_forms(vxfs_root);
        VXLX_datastore store(env);
        const std::u16string folder = std::u16string(vxfs_root) + u"\\DataStore";
        if (VXLX_run_boundary([&] { store.open(folder.c_str(), true); }) != 0)
            refuse(exit_bad_vxfs, "the VXFS holds no datastore");
        const DWORD user_id = logon_user(env, store, request, key);
        check_key(env, disk.info, key);
        // Comes after check_key, so nothing is written to the machine object under a key the disk
        // rejects.
        write_boot_information(store, key, user_id);
        store.close();
        record = hook_record(disk.info.algorithm_id, key, user_id, 0);
        outcome.output = pb::encode_output(forms, record);
    }
    // The output has been encoded by now, so the working record, which was built from the key, can
    // be cleared.
    vxlx::secure_zero(record.data(), record.size());
    key.clear();
    outcome.code = exit_ok;
    outcome.message = request.recovery.empty() ? "logged on" : "recovery key accepted";
    return outcome;
}

}  // namespace

// An empty key gives 0 without asking the host for a handle. Otherwise the work buffer is wiped
// and the handle released before a failure is thrown on, so the error path cleans up like the
// normal one.
std::uint64_t key_check_value(VXLX_host& host, DWORD algorithm_id, VXLX_auth_data& key) {
    if (key.get_length() == 0) return 0;
    const DWORD handle = host.create_algorithm_key(algorithm_id, &key);
    std::uint8_t work[vxproto::key_check_work_size];
    std::uint64_t check = 0;
    DWORD failure = 0;
    vxproto::key_check_value(key.get_data(), key.get_length(), work,
                             [&](std::uint32_t value, std::uint32_t length, std::uint8_t* buffer) {
                                 // The boundary turns an exception from the host into a code. It
                                 // is kept in failure, so that the calculation can stop on an
                                 // ordinary return value and the error is raised again only after
                                 // the cleanup below.
                                 failure = VXLX_run_boundary([&] {
                                     host.algorithm_crypt_bytes(algorithm_id, 1, value, handle,
                                                                buffer, length);
                                 });
                                 return failure;
                             },
                             check);
    vxlx::secure_zero(work, sizeof work);
    host.release_algorithm_key(algorithm_id, handle);
    if (failure != 0) VXLX_throw(failure);
    return check;
}

// Each handler starts a fresh Outcome, so a failed run returns neither banner nor output, even if
// the boot image had been read. Library errors not already turned into a refusal share
// exit_bad_vxfs, with their code in the message.
Outcome run(const machine::Machine& machine, Request& request) {
    try {
        return run_steps(machine, request);
    } catch (const Refusal& refusal) {
        Outcome outcome;
        outcome.code = refusal.code;
        outcome.message = refusal.message;
        return outcome;
    } catch (const VXLX_error& error) {
        Outcome outcome;
        outcome.code = exit_bad_vxfs;
        outcome.message = "the VXFS could not be read (" + hex(error.code()) + ")";
        return outcome;
    } catch (const std::exception& error) {
        Outcome outcome;
        outcome.code = exit_failure;
        outcome.message = std::string("failed: ") + error.what();
        return outcome;
    }
}

}  // namespace preboot_logon
