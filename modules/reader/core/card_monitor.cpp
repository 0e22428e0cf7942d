// The reader object's card monitor: a thread per reader object that waits
// for status changes of its reader on a context of its own and reports card
// insertion and removal to the event sink.

#include <chrono>
#include <cstring>
#include <system_error>

#include "pcsc_reader.h"
#include "reader_errors.h"
#include "vxlx/error.h"

namespace {

// The reader whose monitor runs on this thread, so that a sink that calls
// back into it is recognised.
thread_local const VXRDR_pcsc_reader* monitored_reader = nullptr;

// A cancel reaches only a wait that has begun; until the monitor has seen
// the stop flag, it is sent again at this pace.
constexpr auto cancel_repeat = std::chrono::milliseconds(20);

constexpr DWORD monitor_trace_level = 1;

}  // namespace

void VXRDR_pcsc_reader::set_event_sink(DWORD mask, VXLX_event_sink* sink, DWORD context) {
    std::unique_lock start_lock(monitor_mutex_);
    const bool start = !monitor_started_;
    if (start) {
        VXLX_scard_context own = 0;
        if (api_.establish_context(&own) != VXLX_SCARD_S_SUCCESS) VXLX_throw(VXRDR_ERROR_NO_CONTEXT);
        monitor_context_ = own;
    }
    // Stored before the monitor starts: its first report may come at once.
    std::unique_lock sink_lock(sink_mutex_);
    sink_ = sink;
    event_mask_ = mask;
    event_context_ = context;
    sink_lock.unlock();
    if (start) {
        try {
            monitor_running_ = true;
            monitor_ = std::thread(&VXRDR_pcsc_reader::card_monitor_thread, this);
            monitor_started_ = true;
        } catch (const std::system_error&) {
            // No monitor, so nothing reports to the values just stored.
            monitor_running_ = false;
            api_.release_context(monitor_context_);
            monitor_context_ = 0;
            VXLX_throw(VXLX_ERROR_OUT_OF_MEMORY);
        }
    }
    start_lock.unlock();
    // A sink calling in from its report would wait for itself.
    if (monitored_reader == this) return;
    sink_lock.lock();
    sink_idle_.wait(sink_lock, [this] { return sink_calls_ == 0; });
}

void VXRDR_pcsc_reader::card_monitor_thread() noexcept {
    monitored_reader = this;
    try {
        watch_card_events();
    } catch (const VXLX_error& error) {
        if (host_) host_->trace(monitor_trace_level, "Card monitor of %s ended: error %08x\n", name_,
                                static_cast<unsigned>(error.code()));
    } catch (...) {
        if (host_) host_->trace(monitor_trace_level, "Card monitor of %s ended: unexpected exception\n",
                                name_);
    }
    std::lock_guard lock(monitor_mutex_);
    monitor_running_ = false;
    monitor_ended_.notify_all();
}

void VXRDR_pcsc_reader::watch_card_events() {
    VXLX_scard_reader_state state;
    state.reader = full_name_.c_str();
    bool card_known = false;
    while (!stopping_) {
        const std::uint32_t result =
            api_.get_status_change(monitor_context_, VXLX_SCARD_INFINITE, &state, 1);
        if (stopping_) return;
        // pcsc-lite tells of an unplugged reader in any of these three ways.
        if (result == VXLX_SCARD_E_NO_READERS_AVAILABLE || result == VXLX_SCARD_E_UNKNOWN_READER ||
            (result == VXLX_SCARD_S_SUCCESS && (state.event_state & VXLX_SCARD_STATE_UNKNOWN))) {
            notify_card_event(VXLX_CARD_REMOVED);
            return;
        }
        if (result != VXLX_SCARD_S_SUCCESS) return;
        if (!card_known && (state.event_state & VXLX_SCARD_STATE_PRESENT)) {
            card_known = true;
            notify_card_event(VXLX_CARD_INSERTED);
        }
        if (card_known && (state.event_state & VXLX_SCARD_STATE_EMPTY)) {
            card_known = false;
            notify_card_event(VXLX_CARD_REMOVED);
        }
        // Whole, event count included: pcsc-lite waits for the next change
        // after the one it counted.
        state.current_state = state.event_state;
    }
}

void VXRDR_pcsc_reader::notify_card_event(DWORD bits) {
    VXRDR_card_event record{};
    VXLX_event_sink* sink = nullptr;
    {
        std::lock_guard lock(sink_mutex_);
        if (!sink_ || (bits & event_mask_) == 0) return;
        sink = sink_;
        record.event_bits = bits & event_mask_;
        record.context = event_context_;
        ++sink_calls_;
    }
    std::memcpy(record.reader_name, name_, sizeof record.reader_name);
    struct CallDone {
        VXRDR_pcsc_reader& reader;
        ~CallDone() {
            std::lock_guard lock(reader.sink_mutex_);
            --reader.sink_calls_;
            reader.sink_idle_.notify_all();
        }
    } done{*this};
    sink->on_event(VXRDR_EVENT_CARD, &record, sizeof record);
}

void VXRDR_pcsc_reader::stop_monitor() noexcept {
    std::unique_lock lock(monitor_mutex_);
    if (!monitor_started_) return;
    stopping_ = true;
    while (monitor_running_) {
        api_.cancel(monitor_context_);
        monitor_ended_.wait_for(lock, cancel_repeat, [this] { return !monitor_running_; });
    }
    lock.unlock();
    monitor_.join();
    api_.release_context(monitor_context_);
    monitor_context_ = 0;
    monitor_started_ = false;
}
