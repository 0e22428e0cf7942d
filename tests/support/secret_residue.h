#pragma once
// The residue check: looks for copies of known secrets in memory the program
// gives up. Under the address sanitizer a free hook scans every heap block
// just before it is released (the hook runs before the block is poisoned) and,
// on request, the stack region a call has just vacated. Other builds have no
// such hook; available() says so and tests of freed blocks skip. The stack
// scan and scan() need no hook: they work in every build, so a stack check
// also runs in the release preset, on the code users run.
//
// Checking a new path a secret takes: plant the secret, run the path as its
// caller would, then expect no hit: hits() for blocks freed meanwhile,
// scan_vacated_stack() right after the call for what its frames left (short
// texts inside string objects, register saves), scan() for what it wrote.
// Name the case residue_* and see it fail without the wipe it proves.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One check at a time, process-wide. Blocks freed on any thread while it lives
// are scanned. Each secret is looked for as its bytes, their UTF-16 and UTF-32
// widening, lower- and upper-case hexadecimal and Base64 (at the three
// alignments it can have inside longer data), each of the text forms also in
// UTF-16 and UTF-32.
class SecretResidue {
public:
    // Whether freed heap blocks are scanned (hits() counts them).
    static bool available();

    SecretResidue();
    ~SecretResidue();
    SecretResidue(const SecretResidue&) = delete;
    SecretResidue& operator=(const SecretResidue&) = delete;

    // Registers a secret under `label`; from now on its forms are looked for.
    void plant(std::string_view label, std::span<const std::uint8_t> secret);
    // A password: its UTF-8 bytes, and its UTF-16 text as it stands.
    void plant(std::string_view label, std::u16string_view password);

    // Scans the `size` bytes below the caller's stack pointer, left there by
    // the calls it has just returned from; returns the hits found there.
    std::size_t scan_vacated_stack(std::size_t size = 16 * 1024);
    // Scans bytes the test holds (an output, a file's content); returns the hits.
    std::size_t scan(const void* bytes, std::size_t size, const char* where);

    // Hits so far, heap and stack together.
    std::size_t hits() const;
    // One line per hit: the secret, its form, where (heap block size, or the
    // region), and the allocation site of a heap block.
    std::string report() const;
};

// The forms the check looks for, for searches of a caller's own (another
// process's memory, a file): raw, hex in both cases and Base64 at its three
// alignments, each also widened to UTF-16 (UTF-32 is left to the check).
// Secrets past 512 bytes are looked for by their first 512.
struct SecretForm {
    std::string form;
    std::vector<std::uint8_t> bytes;
};
std::vector<SecretForm> secret_forms(std::span<const std::uint8_t> secret);
// A password's forms: those of its UTF-8 bytes, and its UTF-16 text.
std::vector<SecretForm> password_forms(std::u16string_view password);
