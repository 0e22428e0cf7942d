// vxbootcode: writes the placeholder BOOTCODE.BIN that test machines and the
// demo install beside the library. The pre-boot environment lies outside the
// system; this image only has to be a deterministic file of a realistic size
// (more than one 64 KB host file piece) whose first bytes halt if run.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kDefaultSize = 100000;
constexpr std::size_t kMaxSize = 655199;  // the most a boot image chain holds

std::vector<std::uint8_t> placeholder(std::size_t size) {
    std::vector<std::uint8_t> image(size);
    const std::uint8_t halt[] = {0xF4, 0xEB, 0xFD};  // hlt; jmp back to it
    const char text[] = "Placeholder pre-boot image";
    std::uint32_t state = 0x2545F491u;
    for (auto& byte : image) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = std::uint8_t(state >> 24);
    }
    std::memcpy(image.data(), halt, std::min(size, sizeof halt));
    if (size >= sizeof halt + sizeof text) std::memcpy(image.data() + sizeof halt, text, sizeof text);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: vxbootcode <out file> [size, 1 to " << kMaxSize << "]\n";
        return 2;
    }
    char* end = nullptr;
    const unsigned long size = argc == 3 ? std::strtoul(argv[2], &end, 10) : kDefaultSize;
    if (argc == 3 && (*end != '\0' || size == 0 || size > kMaxSize)) {
        std::cerr << "vxbootcode: bad size " << argv[2] << "\n";
        return 2;
    }
    const std::vector<std::uint8_t> image = placeholder(size);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    out.close();
    if (!out) {
        std::cerr << "vxbootcode: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
