// Reads an event log back for people and tests: the header line of each
// record, then its insertion strings and data, each on a line of its own.

#include "eventlog_command.h"

#include <iostream>

#include "win32/eventlog.h"
#include "win32/text.h"

namespace machine {
namespace {

// An event type without a name shows as "?", and a record without a sid as user "-", so the header
// line keeps the same fields.
void print(const win32::EventRecord& r) {
    const char* type = win32::event_type_name(r.type);
    std::cout << r.time << " " << (type ? type : "?") << " " << win32::utf16_to_utf8(r.source)
              << " category=" << r.category << " id=" << r.event_id
              << " user=" << (r.sid ? win32::utf16_to_utf8(*r.sid) : "-") << "\n";
    for (const std::u16string& s : r.strings) std::cout << "  " << win32::utf16_to_utf8(s) << "\n";
    if (r.data.empty()) return;
    static constexpr char digits[] = "0123456789abcdef";
    std::cout << "  data ";
    // High nibble first, two digits a byte with no separator: 0x5A prints as "5a".
    for (const BYTE b : r.data) std::cout << digits[b >> 4] << digits[b & 0xF];
    std::cout << "\n";
}

}  // namespace

int eventlog_main(const Machine& machine, const std::vector<std::string>& args) {
    std::string log = "Application", source;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A flag given last has no value to take, so it falls through to the usage message and
        // status 2. When a flag is repeated, the later value wins.
        if (i + 1 < args.size() && args[i] == "--log") log = args[++i];
        else if (i + 1 < args.size() && args[i] == "--source") source = args[++i];
        else {
            std::cerr << "usage: vxmachine [--machine DIR] eventlog [--log NAME] [--source S]\n";
            return 2;
        }
    }
    // Refused before any reading: an empty name, or one with a slash or a dot, such as "../x".
    if (log.empty() || log.find_first_of("/.") != std::string::npos) {
        std::cerr << "vxmachine eventlog: bad log name " << log << "\n";
        return 2;
    }
    std::size_t bad = 0;
    const std::u16string wanted = win32::utf8_to_utf16(source);
    // Without --source, `wanted` is empty and lets every record through.
    for (const auto& r : win32::read_event_log(machine.eventlog_dir(), log, &bad))
        if (wanted.empty() || win32::equals_ignore_case(r.source, wanted)) print(r);
    // Damaged lines are counted on standard error and leave the status 0.
    if (bad) std::cerr << "vxmachine eventlog: " << bad << " damaged line(s) skipped\n";
    return 0;
}

}  // namespace machine
