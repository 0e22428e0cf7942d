// vxmemscan MACHINE [--allow "SECRET@PROGRAM"]...
//
// Reads the memory of every process of the running machine MACHINE and
// counts the secrets given on standard input, one a line: "text NAME...
// VALUE", "hex NAME... VALUE" or "base64 NAME... VALUE" (the name is the
// words between). Prints one line, "memory: <summary>", and exits 0 when
// every copy found is one --allow names (a secret in a program), 1 when
// not (each copy then listed on standard error), 2 on bad use.

#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process_memory.h"
#include "vxlx/base64.h"
#include "vxlx/secure.h"

namespace {

int usage() {
    std::cerr << "usage: vxmemscan MACHINE [--allow SECRET@PROGRAM]... (secrets on standard input)\n";
    return 2;
}

bool hex_value(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return true;
}

// One line of standard input; false when it is not one.
bool read_secret(const std::string& line, std::vector<SecretToFind>& secrets) {
    std::istringstream words(line);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    if (parts.size() < 3) return false;
    std::string name = parts[1];
    for (std::size_t i = 2; i + 1 < parts.size(); ++i) name += " " + parts[i];
    const std::string& value = parts.back();
    vxlx::SecureBytes bytes;
    if (parts[0] == "text") {
        secrets.push_back({name, password_forms(std::u16string(value.begin(), value.end()))});
        return true;
    }
    std::vector<std::uint8_t> decoded;
    if (parts[0] == "hex") {
        if (!hex_value(value, decoded)) return false;
    } else if (parts[0] == "base64") {
        decoded.resize(value.size());
        decoded.resize(Base64::decode_base_64(std::u16string(value.begin(), value.end()), decoded.data(),
                                              decoded.size()));
    } else {
        return false;
    }
    if (decoded.empty()) return false;
    secrets.push_back({name, secret_forms(decoded)});
    vxlx::secure_zero(decoded.data(), decoded.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::filesystem::path root = argv[1];
    std::set<std::pair<std::string, std::string>> allowed;  // secret, program
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--allow" || i + 1 >= argc) return usage();
        const std::string pair = argv[++i];
        const std::size_t at = pair.rfind('@');
        if (at == std::string::npos) return usage();
        allowed.insert({pair.substr(0, at), pair.substr(at + 1)});
    }
    std::vector<SecretToFind> secrets;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) continue;
        if (!read_secret(line, secrets)) {
            std::cerr << "vxmemscan: not a secret line (text|hex|base64 NAME VALUE)\n";
            return 2;
        }
    }
    if (secrets.empty()) return usage();
    std::vector<ProcessMemory> processes;
    for (const pid_t pid : machine_processes(root)) processes.push_back(read_process_memory(pid, secrets));
    std::cout << "memory: " << memory_summary(processes, secrets) << "\n";
    bool clean = true;
    for (const ProcessMemory& p : processes) {
        for (const CopyFound& c : p.copies) {
            if (allowed.count({c.secret, p.program})) continue;
            clean = false;
        }
    }
    if (!clean) std::cerr << memory_details(processes);
    return clean ? 0 : 1;
}
