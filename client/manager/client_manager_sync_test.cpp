// Mirroring installation folders into the VXFS, on temporary folders: what
// is copied, what is deleted, what is left alone, and paths that would not
// fit the platform's 260 characters.

#include "manager/client_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/client_manager_fakes.h"
#include "support/host_double.h"
#include "support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

// Runs the mirror on real files in a temporary machine, with "inst" as the source and "vxfs" as
// the target, and judges it by the files left behind and the host's trace lines. Most tests mirror
// one folder through the fixture's sync; one runs the whole list, which takes the target root from
// the fake disk manager. File times are set by hand, so the outcome does not hang on how quickly
// files were written. A last test covers the two free path helpers.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ClientManagerSync : public ::testing::Test {
protected:
    ClientManagerSync() {
        fs::create_directories(machine_.path("vxfs"));
        fs::create_directories(machine_.path("inst"));
        // Members are built before this body runs, so manager_ already exists by now and must not
        // need the root in its constructor.
        fakes_.disk.vxfs_root = machine_.wide("vxfs");
    }

    fs::path source(const std::string& relative = {}) const {
        return machine_.path("inst") / relative;
    }
    fs::path target(const std::string& relative = {}) const {
        return machine_.path("vxfs") / relative;
    }
    void sync(const char* folder, const char16_t* pattern) {
        const std::string f(folder);
        manager_.sync_vxfs_folder(machine_.wide("inst/" + f).c_str(),
                                  machine_.wide("vxfs/" + f).c_str(), pattern);
    }
    // Whether a trace line holds `text`.
    bool traced(const std::string& text) const {
        for (const auto& line : host_.traces()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Positive seconds make the file older and negative ones newer: -100 moves its time 100
    // seconds ahead.
    static void age(const fs::path& path, int seconds) {
        fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(seconds));
    }

    // The order matters: host_ takes its folder from machine_, and manager_ takes host_ and
    // fakes_, so each must stand above its user.
    TempMachine machine_;
    HostDouble host_{machine_.wide("inst")};
    ClientManagerFakes fakes_;
    VXLX_client_manager manager_{host_, host_, fakes_};
};

TEST_F(ClientManagerSync, CopiesWhatIsMissingDifferentOrNewer) {
    struct Case {
        const char* name;
        std::string target_text;  // empty: no target file
        int target_age;           // seconds the target is older than the source
        bool copied;
    };
    // "OLD" and "NEW" are both three bytes, so time alone decides those cases. The longer text is
    // 16 bytes and gets replaced although that target is 100 seconds newer.
    const Case cases[] = {
        {"missing", "", 0, true},
        {"size differs", "old, longer text", -100, true},
        {"source newer", "OLD", 100, true},
        {"equal", "OLD", 0, false},
        {"target newer", "OLD", -100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the last case's result, so "missing" means no target folder either and the sync
        // has to create it.
        fs::remove_all(target("Boot"));
        write_file(source("Boot/A.BIN"), "NEW");
        if (!c.target_text.empty()) {
            write_file(target("Boot/A.BIN"), c.target_text);
            // Starts both files at the same time; without this the later write would make the
            // target newer in each case.
            fs::last_write_time(target("Boot/A.BIN"), fs::last_write_time(source("Boot/A.BIN")));
            age(target("Boot/A.BIN"), c.target_age);
        }
        sync("Boot", u"*.*");
        EXPECT_EQ(file_text(target("Boot/A.BIN")), c.copied ? "NEW" : c.target_text);
    }
    EXPECT_TRUE(traced("Updating VXFS file \"A.BIN\""));
}

TEST_F(ClientManagerSync, ExtrasAreDeletedButBootCodeIniIsKept) {
    write_file(source("Boot/A.BIN"), "a");
    write_file(target("Boot/STALE.BIN"), "gone");
    // The lower-case name also checks that the exception for this file ignores case.
    write_file(target("Boot/bootcode.ini"), "[TokenSelect]\r\n");
    // An empty folder the source does not have; the cleanup removes files only.
    fs::create_directories(target("Boot/Sub"));
    sync("Boot", u"*.*");
    EXPECT_FALSE(fs::exists(target("Boot/STALE.BIN")));
    EXPECT_TRUE(traced("Deleting VXFS file \"STALE.BIN\""));
    EXPECT_TRUE(fs::exists(target("Boot/bootcode.ini")));
    EXPECT_TRUE(fs::is_directory(target("Boot/Sub")));
    // A file the pattern does not take but the source holds stays too.
    write_file(source("VxAlgs/NOTES.TXT"), "n");
    write_file(source("VxAlgs/X.DLM"), "x");
    write_file(target("VxAlgs/NOTES.TXT"), "kept");
    sync("VxAlgs", u"*.DLM");
    EXPECT_EQ(file_text(target("VxAlgs/NOTES.TXT")), "kept");
}

TEST_F(ClientManagerSync, NoMatchLeavesTheTargetAsItIs) {
    // The source folder exists but nothing in it matches, so the run ends before the cleanup and
    // OLD.DLM survives, though the source lacks it.
    write_file(source("VxTokens/README.TXT"), "no modules");
    write_file(target("VxTokens/OLD.DLM"), "stale");
    sync("VxTokens", u"*.DLM");
    EXPECT_EQ(file_text(target("VxTokens/OLD.DLM")), "stale");
    sync("Graphics", u"*.*");  // no such source folder
    EXPECT_FALSE(fs::exists(target("Graphics")));
}

TEST_F(ClientManagerSync, OnlyMatchingSubfoldersAreEntered) {
    write_file(source("VxDrivers/D.DLM"), "d");
    write_file(source("VxDrivers/Data/MAP.BIN"), "m");
    sync("VxDrivers", u"*.DLM");
    EXPECT_TRUE(fs::exists(target("VxDrivers/D.DLM")));
    EXPECT_FALSE(fs::exists(target("VxDrivers/Data")));
    // "*.*" also takes names without a dot, so "Data" is entered this time and its file arrives.
    sync("VxDrivers", u"*.*");
    EXPECT_EQ(file_text(target("VxDrivers/Data/MAP.BIN")), "m");
}

TEST_F(ClientManagerSync, WholeListMirrorsAndASecondRunCopiesNothing) {
    write_file(source("Boot/BOOTCODE.BIN"), "boot");
    write_file(source("Locale/Locale.ini"), "[LanguageIdMap]\r\n");
    write_file(source("VxAlgs/VXALG12.DLM"), "alg");
    // Sits beside the DLM to show that the list's pattern for this folder leaves the DLL out.
    write_file(source("VxAlgs/VXALG12.DLL"), "host module");
    write_file(source("VxTokens/VXTOKEN.DLM"), "token");
    write_file(source("VxTokens/Data/T.BIN"), "t");
    manager_.sync_vxfs_files();
    EXPECT_TRUE(fs::exists(target("Boot/BOOTCODE.BIN")));
    EXPECT_TRUE(fs::exists(target("Locale/Locale.ini")));
    EXPECT_TRUE(fs::exists(target("VxAlgs/VXALG12.DLM")));
    EXPECT_FALSE(fs::exists(target("VxAlgs/VXALG12.DLL")));
    EXPECT_TRUE(fs::exists(target("VxTokens/Data/T.BIN")));
    // The fixture gave the root to the fake disk manager, so the run without arguments has to go
    // through it.
    EXPECT_TRUE(fakes_.called("disk.open"));

    // Marks where the second run's traces begin, as the first run's "Updating" lines are still in
    // the list.
    const std::size_t before = host_.traces().size();
    manager_.sync_vxfs_files();
    for (std::size_t i = before; i < host_.traces().size(); ++i) {
        EXPECT_EQ(host_.traces()[i].find("Updating"), std::string::npos) << host_.traces()[i];
    }
}

TEST_F(ClientManagerSync, PathsPastTheLimitAreSkippedNeverCut) {
    // "<target>\<long name>" is over 260 characters; cut at 259 it would be
    // "<target>\<short name>", a file of its own that must stay as it is.
    const std::u16string folder = machine_.wide("vxfs/Boot");
    // 259 characters plus the NUL fill the limit, and one goes to the separator. A folder of 40
    // leaves 218 for the name; 20 more make a path of 279.
    const std::size_t room = 259 - folder.size() - 1;
    const std::string short_name(room, 'S');
    const std::string long_name = short_name + std::string(20, 'L');
    // Common file systems allow 255 bytes for one name, so a longer one could not be created for
    // the test at all.
    ASSERT_LT(long_name.size(), 255u);
    write_file(source("Boot/" + short_name), "same");
    write_file(target("Boot/" + short_name), "same");
    // With equal size and time the short file has no reason to be copied, so a change in it could
    // come only from a cut path.
    fs::last_write_time(target("Boot/" + short_name),
                        fs::last_write_time(source("Boot/" + short_name)));
    write_file(source("Boot/" + long_name), "long one");
    sync("Boot", u"*.*");
    EXPECT_EQ(file_text(target("Boot/" + short_name)), "same");
    EXPECT_FALSE(fs::exists(target("Boot/" + long_name)));
    // 0xCE is 206, ERROR_FILENAME_EXCED_RANGE, which join_path traces when it refuses a path.
    EXPECT_TRUE(traced("Error [000000ce]"));
}

TEST(ClientManagerFiles, FindFileDataSkipsFoldersAndModuleDirCutsTheName) {
    TempMachine machine;
    write_file(machine.path("dir/a/x"), "");
    fs::create_directories(machine.path("dir/aa"));
    WIN32_FIND_DATAW data{};
    // A stale value that must be back to zero after the failed lookup.
    data.nFileSizeLow = 99;
    EXPECT_FALSE(find_file_data(machine.wide("dir/aa").c_str(), data));
    EXPECT_EQ(data.nFileSizeLow, 0u);
    write_file(machine.path("dir/ab"), "12345");
    // The pattern matches the folders "a" and "aa" as well as the file "ab"; only the file may be
    // returned.
    EXPECT_TRUE(find_file_data(machine.wide("dir/a*").c_str(), data));
    EXPECT_EQ(std::u16string(data.cFileName), u"ab");
    EXPECT_EQ(data.nFileSizeLow, 5u);

    WCHAR folder[260] = {};
    module_dir(folder, 260);
    const std::u16string text(folder);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find(u"client_manager_test"), std::u16string::npos);
    // Filled without a NUL, so the length check below relies on module_dir ending the text within
    // four characters, at most three plus the NUL.
    WCHAR tiny[4] = {u'x', u'x', u'x', u'x'};
    module_dir(tiny, 4);
    EXPECT_LT(std::u16string(tiny).size(), 4u);
}

}  // namespace
