// vxui: a host of the system on screen against a machine. See tools/README.md.

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "fake_obgw_host.h"
#include "machine/kernel_client.h"
#include "machine/machine.h"
#include "plugin_classes.h"
#include "stand_in_recovery.h"
#include "ui/screen.h"
#include "win32/module.h"
#include "win32/text.h"
#include "windows_form.h"

namespace {

using vxui_tool::windows_form;

// Shows the pages of a console plug-in, or a recovery wizard, as windows on screen. main checks
// the mode and options, prepares the machine and its kernel client, and loads the plug-in; the
// plug-in then hands its property pages to a site object, and those pages are shown as one sheet.
// The recovery mode branches off early and passes a library and a user name to run_recovery. Bad
// arguments return 2, while a missing plug-in or one without pages returns 1.
int usage() {
    std::cerr << "usage: vxui console [--user] | setup  [--machine DIR] [--module FILE]\n"
                 "       vxui recovery [--user NAME] [--machine DIR] [--library FILE]\n";
    return 2;
}

// The recovery wizard for vxui's stand-in recovery client.
int recovery(int argc, char** argv) {
    std::filesystem::path library;
    std::u16string user;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // The value is skipped here because require_machine gets the whole argv. An option without
        // its value matches no branch and ends in usage, as does an empty user name.
        if (a == "--machine" && i + 1 < argc) ++i;
        else if (a == "--user" && i + 1 < argc && argv[i + 1][0] != '\0')
            user = win32::utf8_to_utf16(argv[++i]);
        else if (a == "--library" && i + 1 < argc) library = argv[++i];
        else return usage();
    }
    // The last argument 0 keeps a value that is already set, which is why screen_chosen is still
    // asked below.
    setenv("VX_UI", "screen", 0);
    const machine::Machine& machine = machine::require_machine(argc, argv);
    machine::install_kernel_client();  // the machine's GUID, for a plain user too
    if (library.empty()) library = machine.root() / "install" / "lib" / "libVxUILib.so";
    if (!ui::screen_chosen()) std::cerr << "vxui: VX_UI is not screen; nothing is shown\n";
    return vxui_tool::run_recovery(library, user);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string what = argv[1];
    if (what == "recovery") return recovery(argc, argv);
    if (what != "console" && what != "setup") return usage();
    std::filesystem::path module;
    bool user = false;  // the user's console instead of the administrator's
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--machine" && i + 1 < argc) ++i;
        else if (a == "--user" && what == "console") user = true;
        else if (a == "--module" && i + 1 < argc) module = argv[++i];
        else return usage();
    }
    // On screen unless the caller chose otherwise.
    setenv("VX_UI", "screen", 0);
    const machine::Machine& machine = machine::require_machine(argc, argv);
    machine::install_kernel_client();
    if (module.empty()) module = machine.root() / "install" / "VxLxKrd.dll";
    // Checked before loading, so a wrong path gets a message that points to --module instead of a
    // bare HRESULT.
    if (!std::filesystem::exists(module)) {
        std::cerr << "vxui: no console plug-in at " << module.string() << " (--module names one)\n";
        return 1;
    }
    // The plug-in's dialogs come from the user interface library beside it,
    // which stays loaded for the process.
    LoadLibraryW(windows_form(module.parent_path() / "lib" / "libVxUILib.so").c_str());

    const bool console = what == "console";
    obgw_fake::Loader loader;
    com::ComPtr<IOBGWPropertyPages> pages;
    const HRESULT made = loader.create_from(
        windows_form(module), console ? CLSID_VxLxKrdIOBGWInterface : CLSID_VxLxKrdIOBGWWizInterface,
        IID_IOBGWPropertyPages, reinterpret_cast<void**>(pages.put()));
    if (FAILED(made)) {
        std::cerr << "vxui: the plug-in " << module.string() << " gives no pages (0x" << std::hex
                  << static_cast<unsigned long>(made) << ")\n";
        return 1;
    }
    obgw_fake::PageSite site;
    // The site's parameters must be in place before AddPages, which receives the site. Setup uses
    // the category Data; the administrator's console sets none.
    if (!console) site.parameters[OBGW_PARAMETER_CATEGORY] = std::u16string(u"Data");
    if (user) site.parameters[OBGW_PARAMETER_CATEGORY] = std::u16string(OBGW_CATEGORY_USER_CONSOLE);
    const HRESULT added = pages->AddPages(&site);
    const std::vector<HPROPSHEETPAGE> taken = site.taken_pages();
    // Success without a single page counts as a failure too, since there would be nothing to put
    // in the sheet.
    if (FAILED(added) || taken.empty()) {
        std::cerr << "vxui: the plug-in added no pages (0x" << std::hex << static_cast<unsigned long>(added)
                  << ")\n";
        return 1;
    }
    if (!ui::screen_chosen()) std::cerr << "vxui: VX_UI is not screen; nothing is shown\n";
    obgw_fake::show_sheet(taken, console ? u"Drive Encryption" : u"Setup", !console);
    // The plug-in's interface stays referenced while show_sheet runs and is released here, before
    // the loader that created it is destroyed.
    pages.reset();
    return 0;
}
