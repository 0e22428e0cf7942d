// machine.ini parsing and how a program finds its machine directory.

#include "machine/machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace machine {
namespace {

// Feeds ini text to parse_machine_ini and checks the MachineConfig it fills or the error it gives,
// then checks how a command line, the environment and a folder on disk become a machine. The
// parser tests pass three inputs: the text, the file name that errors begin with, and the root
// "/m" that relative paths are joined to. They need no machine folder, since the text is handed
// over in memory. The root tests do touch shared state: they set or clear VX_MACHINE for the whole
// process, and those that make a folder under /tmp remove it at their end.
const char* const kFullIni =
    "; a two-disk machine\n"
    "[machine]\n"
    "ComputerName = LAB-PC\n"
    "Version = 5.1.2600\n"
    "ServicePack = Service Pack 3\n"
    "SystemDrive = d:\n"
    "MachineSid = 1-2-3\n"
    "[identity]\n"
    "LocalSystemUids = 0, 998\n"
    "AdminGroup = 27\n"
    "GuestUids = 65534\n"
    "[folders]\n"
    "D:\\Program Files\\Vaultrix\\ = install\n"
    "D:\\Windows = /srv/win\n"
    "[disk.0]\n"
    "Image = disks/disk0.img\n"
    "Bus = 3\n"
    "[disk.1]\n"
    "Image = /images/usb.img\n"
    "Removable = yes\n"
    "WriteCache = Volatile\n"
    "[letter.d]\n"
    "Disk = 0\n"
    "Partition = 2\n"
    "FileSystem = NTFS\n";

// The text is deliberately uneven, to pin what the parser evens out: drive "d:" comes back as
// "D:", the section [letter.d] is found under 'D', and the folder written with a closing backslash
// comes back without it.
TEST(MachineIni, ReadsEverySection) {
    MachineConfig c;
    std::string error;
    ASSERT_TRUE(parse_machine_ini(kFullIni, "machine.ini", "/m", c, error)) << error;
    EXPECT_EQ(c.computer_name, "LAB-PC");
    EXPECT_EQ(c.version.major, 5u);
    EXPECT_EQ(c.version.minor, 1u);
    EXPECT_EQ(c.version.build, 2600u);
    EXPECT_EQ(c.version.service_pack, "Service Pack 3");
    EXPECT_EQ(c.system_drive, "D:");
    EXPECT_EQ(c.machine_sid, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(c.identity.local_system_uids, (std::vector<std::uint32_t>{0, 998}));
    EXPECT_TRUE(c.identity.has_admin_group);
    EXPECT_EQ(c.identity.admin_group, 27u);
    // A relative image is joined to the root, so disks/disk0.img under /m gives
    // /m/disks/disk0.img.
    EXPECT_EQ(c.disks.at(0).image, "/m/disks/disk0.img");
    EXPECT_EQ(c.disks.at(0).bus, 3u);
    EXPECT_TRUE(c.disks.at(1).removable);
    // Disk 0 names no WriteCache and gets false; the word Volatile turns it on for disk 1. A plain
    // yes is no value for this key, as the rejection table shows.
    EXPECT_FALSE(c.disks.at(0).write_cache);
    EXPECT_TRUE(c.disks.at(1).write_cache);
    EXPECT_EQ(c.letters.at('D').partition, 2u);
    EXPECT_EQ(c.letters.at('D').file_system, "NTFS");
    // Written folders keep their real directory; the defaults fill the rest
    // on the configured system drive.
    ASSERT_EQ(c.folders.size(), 5u);
    // The written folders come first, in file order, and the default ProgramData follows directly
    // at index 2. A relative real directory is joined to the root (install gives /m/install), an
    // absolute one such as /srv/win stays as it is.
    EXPECT_EQ(c.folders[0].windows, "D:\\Program Files\\Vaultrix");
    EXPECT_EQ(c.folders[0].real, "/m/install");
    EXPECT_EQ(c.folders[1].real, "/srv/win");
    EXPECT_EQ(c.folders[2].windows, "D:\\ProgramData");
    EXPECT_EQ(c.folders[3].windows, "D:\\Users");
}

TEST(MachineIni, ReadsTheBootSection) {
    MachineConfig c;
    std::string error;
    // A memory range is base+bytes, not base and end, each number in hex or decimal:
    // 0x1000+0x9E000 covers 0x1000 up to, but not including, 0x9F000.
    ASSERT_TRUE(parse_machine_ini("[boot]\nSafeMode = 2\nMemory = 0x1000+0x9E000, 1048576+4096\n"
                                  "LowMemory = eventlog/low.bin\nAlg0a = builtin:test\n"
                                  "Alg = module:/x/VxAlgs/A.DLL\n",
                                  "machine.ini", "/m", c, error))
        << error;
    EXPECT_EQ(c.boot.safe_mode, 2u);
    ASSERT_EQ(c.boot.memory_ranges.size(), 2u);
    EXPECT_EQ(c.boot.memory_ranges[0].base, 0x1000u);
    EXPECT_EQ(c.boot.memory_ranges[0].bytes, 0x9E000u);
    EXPECT_EQ(c.boot.memory_ranges[1].base, 1048576u);
    EXPECT_EQ(c.boot.low_memory, "/m/eventlog/low.bin");
    // What follows Alg in the key is the map's key in upper case, so Alg0a is found under "0A" and
    // a bare Alg under the empty string. The value keeps its case, which matters for a module's
    // path.
    EXPECT_EQ(c.boot.alg_drivers.at("0A"), "builtin:test");
    EXPECT_EQ(c.boot.alg_drivers.at(""), "module:/x/VxAlgs/A.DLL");
    // The text above has no [services] section, so this is the default wait.
    EXPECT_EQ(c.services.shutdown_wait_ms, 10000u);
    MachineConfig services;
    ASSERT_TRUE(parse_machine_ini("[services]\nShutdownWait = 500\n", "machine.ini", "/m", services,
                                  error))
        << error;
    EXPECT_EQ(services.services.shutdown_wait_ms, 500u);
}

TEST(MachineIni, ReadsTheUiBackEnd) {
    MachineConfig screen, headless, defaults;
    std::string error;
    ASSERT_TRUE(parse_machine_ini("[ui]\nBackend = Screen\n", "machine.ini", "/m", screen, error)) << error;
    // Section, key and value are matched whatever their case. As headless is also the default,
    // this line proves that the word is accepted, not that it changes anything.
    ASSERT_TRUE(parse_machine_ini("[UI]\nbackend = headless\n", "machine.ini", "/m", headless, error)) << error;
    ASSERT_TRUE(parse_machine_ini("", "machine.ini", "/m", defaults, error)) << error;
    EXPECT_TRUE(screen.ui.screen);
    EXPECT_FALSE(headless.ui.screen);
    EXPECT_FALSE(defaults.ui.screen);
}

TEST(MachineIni, ReadsTheHttpsSection) {
    MachineConfig c;
    std::string error;
    // An entry is host:port:target:port. An IPv6 address stands in brackets so that its own colons
    // do not split the entry, and the blank after a comma is not kept.
    ASSERT_TRUE(parse_machine_ini("[https]\nCaFile = ca/test-ca.crt\nCertStore = /srv/certs\n"
                                  "ConnectTo = vault.test:443:127.0.0.1:40123, [::2]:80:[::1]:8080,"
                                  " x.test:8443:localhost:1\n",
                                  "machine.ini", "/m", c, error))
        << error;
    EXPECT_EQ(c.https.ca_file, "/m/ca/test-ca.crt");
    EXPECT_EQ(c.https.cert_store, "/srv/certs");
    EXPECT_EQ(c.https.connect_to, (std::vector<std::string>{"vault.test:443:127.0.0.1:40123",
                                                             "[::2]:80:[::1]:8080",
                                                             "x.test:8443:localhost:1"}));
    // With nothing written, the certificate store still has a place under the root, while the CA
    // file and the redirections stay empty.
    MachineConfig defaults;
    ASSERT_TRUE(parse_machine_ini("", "machine.ini", "/m", defaults, error));
    EXPECT_EQ(defaults.https.cert_store, "/m/certs");
    EXPECT_TRUE(defaults.https.ca_file.empty());
    EXPECT_TRUE(defaults.https.connect_to.empty());
}

TEST(MachineIni, EmptyFileMeansDefaults) {
    MachineConfig c;
    std::string error;
    ASSERT_TRUE(parse_machine_ini("", "machine.ini", "/m", c, error));
    EXPECT_EQ(c.version.major, 6u);
    EXPECT_EQ(c.version.minor, 0u);
    EXPECT_EQ(c.system_drive, "C:");
    EXPECT_TRUE(c.letters.empty());
    EXPECT_EQ(c.folders.at(0).windows, "C:\\Windows");
    EXPECT_EQ(c.folders.at(0).real, "/m/windows");
}

TEST(MachineIni, RejectsBadFilesNamingTheLine) {
    struct Case { const char* name; const char* text; const char* error; };
    // The wrapping range starts 0x1000 below 2^64 and is 0x2000 long, so its end would pass 2^64
    // and come out as 0x1000. For ConnectTo, one bad target refuses the whole list, even after a
    // good entry.
    const Case cases[] = {
        {"unknown key", "[machine]\nColour = red\n", "m.ini:2: unknown key colour"},
        {"unknown section", "[machine]\n\n[printer]\n", "m.ini:3: unknown section"},
        {"bad version", "[machine]\nVersion = six\n", "m.ini:2: bad value for version"},
        {"bad drive", "[machine]\nSystemDrive = CC\n", "m.ini:2: bad value"},
        {"duplicate letter", "[disk.0]\n[letter.C]\nDisk=0\n[letter.c]\n",
         "m.ini:4: duplicate section"},
        {"duplicate key", "[machine]\nVersion=5.1\nversion=6.0\n", "m.ini:3: duplicate key"},
        {"letter without disk", "[letter.E]\nDisk = 4\n", "m.ini:1: letter E: no [disk.4]"},
        {"two-letter drive", "[letter.CD]\n", "m.ini:1: drive letter"},
        {"bad uid list", "[identity]\nGuestUids = 1,,2\n", "m.ini:2: bad value"},
        {"no equals", "[machine]\nComputerName\n", "m.ini:2: expected key"},
        {"key before section", "Version = 5.1\n", "m.ini:1: key outside"},
        {"unterminated header", "[machine\n", "m.ini:1: section header"},
        {"folder not Windows form", "[folders]\n/opt = /opt\n", "m.ini:2: folder must"},
        {"bad removable", "[disk.0]\nRemovable = maybe\n", "m.ini:2: bad value"},
        {"unknown write cache", "[disk.0]\nWriteCache = yes\n", "m.ini:2: bad value"},
        {"binary junk", "[machine]\n\x01\x02\xff\n", "m.ini:2: expected key"},
        {"safe mode out of range", "[boot]\nSafeMode = 3\n", "m.ini:2: bad value"},
        {"range without bytes", "[boot]\nMemory = 0x1000\n", "m.ini:2: bad value"},
        {"empty range", "[boot]\nMemory = 0x1000+0\n", "m.ini:2: bad value"},
        {"wrapping range", "[boot]\nMemory = 0xFFFFFFFFFFFFF000+0x2000\n", "m.ini:2: bad value"},
        {"algorithm suffix not hex", "[boot]\nAlgZZ = builtin:test\n", "m.ini:2: unknown key"},
        {"algorithm backend unknown", "[boot]\nAlg00 = magic\n", "m.ini:2: bad value"},
        {"shutdown wait not a number", "[services]\nShutdownWait = soon\n", "m.ini:2: bad value"},
        {"unknown services key", "[services]\nAutoStart = no\n", "m.ini:2: unknown key"},
        {"connect-to elsewhere", "[https]\nConnectTo = a.test:443:127.0.0.1:4000, b.test:443:10.0.0.1:443\n",
         "m.ini:2: ConnectTo target 10.0.0.1 is not a loopback address"},
        {"connect-to to a name", "[https]\nConnectTo = a.test:443:example.test:443\n",
         "m.ini:2: ConnectTo target example.test"},
        {"connect-to without target port", "[https]\nConnectTo = a.test:443:127.0.0.1\n",
         "m.ini:2: bad ConnectTo entry"},
        {"connect-to port 0", "[https]\nConnectTo = a.test:0:127.0.0.1:80\n", "m.ini:2: bad ConnectTo"},
        {"connect-to trailing field", "[https]\nConnectTo = a.test:1:127.0.0.1:80:9\n",
         "m.ini:2: bad ConnectTo"},
        {"empty CA file", "[https]\nCaFile =\n", "m.ini:2: bad value for cafile"},
        {"unknown https key", "[https]\nVerify = no\n", "m.ini:2: unknown key verify"},
        {"unknown ui back end", "[ui]\nBackend = web\n", "m.ini:2: bad value for backend"},
        {"unknown ui key", "[ui]\nTheme = dark\n", "m.ini:2: unknown key theme"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig config;
        std::string error;
        EXPECT_FALSE(parse_machine_ini(c.text, "m.ini", "/m", config, error));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: a message may go on with more detail, but file and line must open it.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(MachineIni, KeyboardLayoutIsEightHexDigits) {
    struct Case { const char* name; const char* value; bool ok; std::uint32_t layout; };
    // The nine-digit value equals the first good one, so the length is what refuses it. The values
    // with 0x, a sign, a blank or a G are eight characters long and pass a length check; each
    // character must be a hex digit too.
    const Case cases[] = {
        {"United States", "00000409", true, 0x409},
        {"a variant, either case", "0001040c", true, 0x1040C},
        {"all digits used", "FFFFFFFF", true, 0xFFFFFFFF},
        {"four digits", "0409", false, 0},
        {"nine digits", "000000409", false, 0},
        {"with 0x", "0x000409", false, 0},
        {"not hex", "0000040G", false, 0},
        {"sign", "+0000409", false, 0},
        {"inner blank", "0000 409", false, 0},
        {"empty", "", false, 0},
    };
    MachineConfig defaults;
    EXPECT_EQ(defaults.keyboard_layout, 0x409u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig config;
        std::string error;
        const std::string text = std::string("[machine]\nKeyboardLayout = ") + c.value + "\n";
        ASSERT_EQ(parse_machine_ini(text, "m.ini", "/m", config, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(config.keyboard_layout, c.layout);
        } else {
            // The whole message is compared here, with the key in lower case although the text
            // writes KeyboardLayout.
            EXPECT_EQ(error, "m.ini:2: bad value for keyboardlayout");
        }
    }
}

TEST(MachineRoot, CommandLineWinsOverEnvironmentAndNeitherIsAnError) {
    ::setenv("VX_MACHINE", "/from/env", 1);
    std::string error;
    // Writable arrays, because an argument vector holds char* and a string literal does not
    // convert to that.
    char prog[] = "prog", flag[] = "--machine", dir[] = "/from/args", eq[] = "--machine=/eq";
    char* both[] = {prog, flag, dir};
    EXPECT_EQ(machine_root_from(both, error), "/from/args");
    char* joined[] = {prog, eq};
    EXPECT_EQ(machine_root_from(joined, error), "/eq");
    char* none[] = {prog};
    EXPECT_EQ(machine_root_from(none, error), "/from/env");
    ::unsetenv("VX_MACHINE");
    // The same arguments as just before, now with the variable gone: no root comes back, and the
    // error must name both ways to give one.
    EXPECT_FALSE(machine_root_from(none, error));
    EXPECT_NE(error.find("--machine"), std::string::npos);
    EXPECT_NE(error.find("VX_MACHINE"), std::string::npos);
    // The flag is last and has no folder after it, which gives no root.
    char* dangling[] = {prog, flag};
    EXPECT_FALSE(machine_root_from(dangling, error));
}

TEST(MachineRoot, ProgramsStopWithoutAMachineOrWithABadOne) {
    ::unsetenv("VX_MACHINE");
    char prog[] = "prog";
    char* none[] = {prog, nullptr};
    // The call ends the process, so it runs in a child; the exit code and the text on standard
    // error are checked from here.
    EXPECT_EXIT(require_machine(1, none), ::testing::ExitedWithCode(2), "--machine DIR or set VX_MACHINE");
    // mkdtemp writes the folder's real name over the X's, so the array must be writable and holds
    // the path afterwards.
    char templ[] = "/tmp/vxmachine-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(std::filesystem::path(templ) / "machine.ini") << "[machine]\nVersion = x\n";
    char flag[] = "--machine";
    char* bad[] = {prog, flag, templ, nullptr};
    EXPECT_EXIT(require_machine(3, bad), ::testing::ExitedWithCode(2), "machine.ini:2: bad value");
    std::filesystem::remove_all(templ);
}

TEST(MachineRoot, OpenMakesTheWorkingFoldersAndRefusesABadIni) {
    char templ[] = "/tmp/vxmachine-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    const std::filesystem::path root = templ;
    // The folder is still empty: a missing machine.ini is no error, and the working folders are
    // made by the call.
    auto opened = Machine::open(root);
    ASSERT_TRUE(opened.machine) << opened.error;
    for (const char* dir : {"disks", "run", "eventlog", "windows", "programdata"})
        EXPECT_TRUE(std::filesystem::is_directory(root / dir)) << dir;

    std::ofstream(root / "machine.ini") << "[machine]\nVersion = 5.1\n[bogus]\n";
    opened = Machine::open(root);
    EXPECT_FALSE(opened.machine);
    EXPECT_EQ(opened.error, (root / "machine.ini").string() + ":3: unknown section [bogus]");
    // A root that does not exist is refused, not created.
    EXPECT_FALSE(Machine::open(root / "missing").machine);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace machine
