#pragma once
// A document of the online recovery service on its way through the request
// channel: the request the session built and, once the worker has its
// answer, the reply loaded in its place, with the window that waits for it
// and the session's number of the request, which the reply keeps.
// Made with new (make) and ended with destroy(), like every document; the
// queues own the messages they hold. However a message ends (sent, answered,
// refused, or dropped unsent when a queue is cleared or its session ends),
// the texts of its document are wiped first: a request carries passwords.

#include <memory>
#include <new>

#include "vxlx/xml_document.h"
#include "win32/types.h"

class CIronholdMessage : public VXLX_xml_document {
public:
    // A new empty message; null when memory runs out.
    static CIronholdMessage* make() { return new (std::nothrow) CIronholdMessage; }

    HWND window() const { return window_; }
    void set_window(HWND window) { window_ = window; }
    DWORD request_number() const { return request_number_; }
    void set_request_number(DWORD number) { request_number_ = number; }

protected:
    CIronholdMessage() = default;

private:
    HWND window_ = nullptr;
    DWORD request_number_ = 0;
};

// Zeroes every element text and attribute value of the message's document in
// place; the tree stays as it is.
void wipe_message_texts(CIronholdMessage& message) noexcept;

struct CIronholdMessageDestroy {
    void operator()(CIronholdMessage* message) const {
        wipe_message_texts(*message);
        message->destroy();
    }
};
using CIronholdMessagePtr = std::unique_ptr<CIronholdMessage, CIronholdMessageDestroy>;
