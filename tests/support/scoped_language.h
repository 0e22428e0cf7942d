#pragma once
// The user's interface language for one test: the platform takes it from
// LANG (e.g. "en_GB.UTF-8" for 0x0809); the value before comes back after.

#include <cstdlib>
#include <optional>
#include <string>

class ScopedLanguage {
public:
    explicit ScopedLanguage(const char* value) {
        if (const char* old = std::getenv("LANG")) previous_ = old;
        ::setenv("LANG", value, 1);
    }
    ~ScopedLanguage() {
        if (previous_) ::setenv("LANG", previous_->c_str(), 1);
        else ::unsetenv("LANG");
    }
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

private:
    std::optional<std::string> previous_;
};
