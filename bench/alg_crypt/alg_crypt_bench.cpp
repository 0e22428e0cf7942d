// Sector throughput: 1 MiB as 2,048 sectors of 512 bytes, one key, through
// (a) the shipped module loaded by file name (VXALG_crypt_blocks, the 1 MiB
// in one call or in calls of 64 or 4 KiB), (b) each block layer's sector path
// through the core, and (c) OpenSSL doing the same transform: AES-256-ECB of
// the sector's initial value, then AES-256-CBC from it, with two contexts
// made once and reused. After the runs it prints our throughput divided by
// OpenSSL's, per direction and path.

#include <dlfcn.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/aes_engine.h"
#include "core/aes_modes.h"
#include "vxlx/alg.h"

namespace {

constexpr DWORD kSector = 512;
constexpr DWORD kSectors = 2048;
constexpr std::size_t kBytes = std::size_t(kSector) * kSectors;

struct Shared {
    std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32);
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kBytes);
    Shared() {
        RAND_bytes(key.data(), int(key.size()));
        RAND_bytes(data.data(), int(data.size()));
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

// The module, loaded once by its file name as the library loads it.
struct Module {
    void* handle = nullptr;
    VXALG_interface table{};
    DWORD key = 0;
    Module() {
        handle = dlopen(VX_ALG_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        auto get = reinterpret_cast<VXALG_get_interface_fn>(dlsym(handle, "VXALG_get_interface"));
        if (get == nullptr || get(&table) != VXALG_OK ||
            table.set_key(VXALG_KEY_FLAGS_STRICT, 32, shared().key.data(), &key) != VXALG_OK) {
            key = 0;
        }
    }
};

Module& module() {
    static Module instance;
    return instance;
}

// `sectors` a call: all 2,048, 128 (64 KiB, the filter's large requests) or
// 8 (4 KiB, its small ones), which shows what a call costs besides the
// cipher and how the sector path does with few sectors side by side.
void BM_Module(benchmark::State& state) {
    const WORD mode = WORD(state.range(0));
    const DWORD sectors = DWORD(state.range(1));
    Module& m = module();
    if (m.key == 0) {
        state.SkipWithError("the module did not load");
        return;
    }
    std::vector<std::uint8_t> data = shared().data;
    for (auto _ : state) {
        for (DWORD first = 0; first < kSectors; first += sectors) {
            m.table.crypt_blocks(mode, m.key, first, kSector, sectors,
                                 data.data() + std::size_t(first) * kSector);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

// The block layers by path: 0 portable, 1 AES-NI, 2 512-bit vector AES.
const vxalg::AesPath kPaths[] = {vxalg::AesPath::portable, vxalg::AesPath::aes_ni,
                                 vxalg::AesPath::vaes};

void BM_Layer(benchmark::State& state) {
    const std::uint16_t mode = std::uint16_t(state.range(0));
    const vxalg::AesEngine* engine = vxalg::aes_engine(kPaths[state.range(1)]);
    if (engine == nullptr) {
        state.SkipWithError("this processor lacks the layer's instructions");
        return;
    }
    VXALG_key key{};
    vxalg::aes_set_keys(key.encrypt_schedule, key.decrypt_schedule, shared().key.data());
    std::vector<std::uint8_t> data = shared().data;
    for (auto _ : state) {
        vxalg::aes_crypt_sectors(*engine, mode, key, 0, kSector, kSectors, data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void BM_OpenSsl(benchmark::State& state) {
    const int encrypt = state.range(0) == VXALG_MODE_ENCRYPT ? 1 : 0;
    EVP_CIPHER_CTX* ecb = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* cbc = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ecb, EVP_aes_256_ecb(), nullptr, shared().key.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ecb, 0);
    EVP_CipherInit_ex(cbc, EVP_aes_256_cbc(), nullptr, shared().key.data(), nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(cbc, 0);
    std::vector<std::uint8_t> data = shared().data;
    for (auto _ : state) {
        for (DWORD k = 0; k < kSectors; ++k) {
            std::uint8_t iv[16];
            vxalg::aes_sector_iv(k, iv);
            int out = 0;
            EVP_EncryptUpdate(ecb, iv, &out, iv, int(sizeof iv));
            std::uint8_t* sector = data.data() + std::size_t(k) * kSector;
            EVP_CipherInit_ex(cbc, nullptr, nullptr, nullptr, iv, -1);
            EVP_CipherUpdate(cbc, sector, &out, sector, int(kSector));
        }
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(cbc);
    EVP_CIPHER_CTX_free(ecb);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

BENCHMARK(BM_Module)
    ->ArgsProduct({{VXALG_MODE_ENCRYPT, VXALG_MODE_DECRYPT}, {kSectors, 128, 8}})
    ->ArgNames({"encrypt", "sectors"});
BENCHMARK(BM_Layer)
    ->ArgsProduct({{VXALG_MODE_ENCRYPT, VXALG_MODE_DECRYPT}, {0, 1, 2}})
    ->ArgNames({"encrypt", "path"});
BENCHMARK(BM_OpenSsl)->Arg(VXALG_MODE_ENCRYPT)->Arg(VXALG_MODE_DECRYPT)->ArgName("encrypt");

// The console report, then the ratios from the runs it saw.
// With repetitions the median stands for the benchmark, else its one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            const std::string name = run.run_name.str();
            if (median || medians_.count(name) == 0) rates_[name] = rate->second.value;
            if (median) medians_.insert(name);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const char* directions[][2] = {{"encrypt", "encrypt:1"}, {"decrypt", "encrypt:0"}};
        const char* layers[] = {"portable", "aes-ni", "vaes"};
        std::printf("\nours / OpenSSL (bytes/s ratio; goal >= 1.0 for the module):\n");
        for (const auto& d : directions) {
            ratio("module (" + std::string(vxalg::aes_active_engine().name) + ")",
                  std::string("BM_Module/") + d[1] + "/sectors:2048", d);
            for (int path = 0; path < 3; ++path) {
                ratio(layers[path],
                      std::string("BM_Layer/") + d[1] + "/path:" + std::to_string(path), d);
            }
        }
    }

private:
    void ratio(const std::string& label, const std::string& ours, const char* const* d) {
        const auto us = rates_.find(ours);
        const auto them = rates_.find(std::string("BM_OpenSsl/") + d[1]);
        if (us == rates_.end() || them == rates_.end() || them->second <= 0) {
            std::printf("  %-8s %-20s n/a\n", d[0], label.c_str());
            return;
        }
        std::printf("  %-8s %-20s %.2f\n", d[0], label.c_str(), us->second / them->second);
    }

    std::map<std::string, double> rates_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
