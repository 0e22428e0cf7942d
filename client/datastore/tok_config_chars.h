#pragma once
// Character classes of the password rules, decided under one fixed C.UTF-8
// locale object so that every process classifies a password alike whatever
// its own locale. Surrogate units belong to no class. Thread-safe.

#include "win32/types.h"

namespace vxlx::policy {

bool is_letter(WCHAR unit);
bool is_upper(WCHAR unit);
bool is_lower(WCHAR unit);
bool is_digit(WCHAR unit);
bool is_punctuation(WCHAR unit);

}  // namespace vxlx::policy
