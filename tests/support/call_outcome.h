#pragma once
// What a call under test ended with, as one number a table row can expect:
// the code of the error it threw, else the value it returned (0 for void).
// `thrown` reads only the error: 0 whenever the call returned.

#include <type_traits>

#include "vxlx/error.h"
#include "win32/types.h"

template <class Call>
DWORD outcome(Call&& call) {
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            return 0;
        } else {
            return static_cast<DWORD>(call());
        }
    } catch (const VXLX_error& error) {
        return error.code();
    }
}

template <class Call>
DWORD thrown(Call&& call) {
    return outcome([&] { static_cast<void>(call()); });
}
