// What fsck.fat may say about a sound VXFS image.

#include "vxfs_extractor.h"

#include <sstream>

namespace test_support {

// Filters fsck.fat's output line by line and returns, each ended by a newline, the lines that
// match none of the expected forms.
std::string vxfs_fsck_findings(const std::string& fsck_output) {
    std::string findings, line;
    std::istringstream lines(fsck_output);
    while (std::getline(lines, line)) {
        // The banner is matched by its start and the summary by a fragment, since the rest of both
        // varies; the other forms must match whole.
        const bool expected =
            line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos || line.empty() ||
            line == "Volume label 'VAULTIX FS' stored in root directory and label 'VXFS DISK' "
                    "stored in boot sector and different." ||
            line == "  Auto-copying volume label from root directory to boot sector.";
        if (!expected) findings += line + "\n";
    }
    return findings;
}

}  // namespace test_support
