#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "com/guid.h"
#include "com/server_module.h"

// One class's registrar script: the ProgID `<progid>.1` and the
// version-independent `progid` (with CurVer), both with `class_name` and the
// CLSID, and the class key under CLSID (removed whole on unregistration;
// CLSID itself never) with both ProgIDs, Programmable, the server's own
// lines `server_items` (indented into the class key) and TypeLib `libid`.
std::u16string VXLX_class_script(REFCLSID clsid, std::u16string_view progid,
                                std::u16string_view class_name, std::u16string_view server_items,
                                REFGUID libid);

// One class of a server's table: what its script and its map entry come from.
struct VXLX_scripted_class {
    const CLSID* clsid;
    com::CreatorFunction create;
    std::u16string_view progid;
    std::u16string_view class_name;
    bool aggregatable = false;
};

// A server's class map with the registrar scripts of its classes, made once
// in place (the map points into the texts, so it is neither copied nor moved).
template <std::size_t N>
class VXLX_class_table {
public:
    VXLX_class_table(const std::array<VXLX_scripted_class, N>& classes,
                     std::u16string_view server_items, REFGUID libid) {
        for (std::size_t i = 0; i < N; ++i) {
            const VXLX_scripted_class& c = classes[i];
            text_[i] = VXLX_class_script(*c.clsid, c.progid, c.class_name, server_items, libid);
            map_[i] = {c.clsid, c.create, text_[i].c_str(), c.aggregatable};
        }
    }
    VXLX_class_table(const VXLX_class_table&) = delete;
    VXLX_class_table& operator=(const VXLX_class_table&) = delete;

    std::span<const com::ClassEntry> map() const { return map_; }

private:
    std::array<std::u16string, N> text_;
    std::array<com::ClassEntry, N> map_{};
};
