// TempMachine: a machine directory that lives for one test.

#include "support/temp_machine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "machine/machine.h"

// Builds a fresh directory with its machine.ini, points VX_MACHINE at it and swaps the process's
// current machine for one opened there; the destructor puts the former state back. Both settings
// belong to the whole process, so objects whose lives overlap must end in reverse order of their
// making.
TempMachine::TempMachine(std::string_view machine_ini) {
    char name[] = "/tmp/vxtest-machine-XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    root_ = name;
    ::chmod(name, 0755);
    if (const char* env = std::getenv("VX_MACHINE")) {
        had_env_ = true;
        previous_env_ = env;
    }
    ::setenv("VX_MACHINE", name, 1);
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before open() reads it.
    std::ofstream(root_ / "machine.ini", std::ios::binary) << machine_ini;
    previous_ = machine::install_machine(nullptr);
    open();
}

TempMachine::~TempMachine() {
    machine::install_machine(std::move(previous_));
    // A variable that was unset is removed again, not left empty.
    if (had_env_) ::setenv("VX_MACHINE", previous_env_.c_str(), 1);
    else ::unsetenv("VX_MACHINE");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// A failed open still installs its null machine, so after a bad reload() the earlier machine is
// not left in use.
void TempMachine::open() {
    auto opened = machine::Machine::open(root_);
    if (!opened.machine) ADD_FAILURE() << "machine did not open: " << opened.error;
    machine::install_machine(std::move(opened.machine));
}

void TempMachine::reload(std::string_view machine_ini) {
    std::ofstream(root_ / "machine.ini", std::ios::binary | std::ios::trunc) << machine_ini;
    open();
}

const machine::Machine* TempMachine::machine() const { return machine::current_machine(); }

void TempMachine::open_registry_to_others() const {
    for (const char* file : {"registry.db", "registry.db-wal", "registry.db-shm"}) {
        std::error_code absent;  // the log and index exist only while a writer has the store
        std::filesystem::permissions(root_ / file, std::filesystem::perms(0644), absent);
    }
}

std::u16string TempMachine::wide(std::string_view relative) const {
    const std::string text = relative.empty() ? root_.string() : (root_ / relative).string();
    return std::u16string(text.begin(), text.end());  // test paths are ASCII
}
