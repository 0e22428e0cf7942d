// Strings of a module's resources.

#include "mfc/strings.h"

#include "ui/resources.h"

namespace mfc {

std::u16string load_string(HINSTANCE resources, UINT id) {
    // A size of 0 gives the text where it lies in the resources.
    const WCHAR* text = nullptr;
    const int length = LoadStringW(resources, id, reinterpret_cast<LPWSTR>(&text), 0);
    return length > 0 && text ? std::u16string(text, static_cast<std::size_t>(length))
                              : std::u16string();
}

}  // namespace mfc
