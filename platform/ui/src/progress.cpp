// The progress bar: a position kept inside its range.

#include <algorithm>
#include <utility>

#include "control_state.h"

namespace ui::detail {

namespace {

// Keeps a progress bar's range, position and step, and answers the PBM messages that read or
// change them. The window procedure hands each message it handles to a small lambda that runs on
// the control's ProgressData. Set, delta and step messages, and range changes too, write the
// position through move_to, so it stays between the two ends.
struct ProgressData final : ControlData {
    int low = 0, high = 100, position = 0, step = 10;
    std::u16string describe(const Window&) const override {
        return u"position " + number_text(position) + u" of " + number_text(low) + u"-" +
               number_text(high);
    }
    void view(const Window&, ControlView& out) const override {
        out.low = low;
        out.high = high;
        out.position = position;
    }
    // Sets the position inside the range; answers the previous one.
    LRESULT move_to(long long wanted) {
        const int previous = position;
        // The ends are sorted first because a caller may set low above high, and std::clamp needs
        // its lower bound first.
        position = static_cast<int>(std::clamp<long long>(wanted, std::min(low, high), std::max(low, high)));
        return previous;
    }
    LRESULT set_range(int new_low, int new_high) {
        // Packed before the fields change. Each end keeps only its low 16 bits, so a low of 70000
        // comes back as 4464.
        const LRESULT previous = MAKELONG(static_cast<WORD>(low), static_cast<WORD>(high));
        low = new_low;
        high = new_high;
        // Pulls the old position into the new range: 80 becomes 50 when the range shrinks to 0-50.
        move_to(position);
        return previous;
    }
};

}  // namespace

LRESULT progress_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto use = [&](auto change) {
        return with_control<ProgressData>(window, LRESULT{0},
                                          [&](ProgressData& data, Window&) -> LRESULT {
                                              return change(data);
                                          });
    };
    const auto packed = static_cast<DWORD>(lparam);
    switch (message) {
    case WM_CREATE: return use([](ProgressData&) { return 0; });
    case PBM_SETRANGE:
        return use([&](ProgressData& d) {
            // Going through SHORT keeps the sign, so a word of 0xFFF6 means -10, not 65526.
            return d.set_range(static_cast<SHORT>(LOWORD(packed)), static_cast<SHORT>(HIWORD(packed)));
        });
    case PBM_SETRANGE32:
        return use([&](ProgressData& d) {
            return d.set_range(static_cast<INT>(wparam), static_cast<INT>(lparam));
        });
    case PBM_GETRANGE:
        return use([&](ProgressData& d) -> LRESULT {
            if (auto* range = reinterpret_cast<PBRANGE*>(lparam)) *range = PBRANGE{d.low, d.high};
            return wparam ? d.low : d.high;
        });
    case PBM_SETPOS: return use([&](ProgressData& d) { return d.move_to(static_cast<INT>(wparam)); });
    case PBM_DELTAPOS:
        return use([&](ProgressData& d) {
            // Added as long long, so a large delta cannot overflow int before move_to clamps it.
            return d.move_to(static_cast<long long>(d.position) + static_cast<INT>(wparam));
        });
    case PBM_SETSTEP:
        return use([&](ProgressData& d) -> LRESULT {
            return std::exchange(d.step, static_cast<INT>(wparam));
        });
    case PBM_STEPIT:
        // Past the end the bar starts over from the beginning.
        return use([](ProgressData& d) -> LRESULT {
            const long long next = static_cast<long long>(d.position) + d.step;
            const int previous = d.position;
            // With range 0-100 and step 10, 90 goes to 100 and stays there until the next step
            // gives 110 and wraps to 0. A negative step does not wrap; it stops at the lower end.
            d.move_to(next > std::max(d.low, d.high) ? std::min(d.low, d.high) : next);
            return previous;
        });
    case PBM_GETPOS: return use([](ProgressData& d) -> LRESULT { return d.position; });
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace ui::detail
