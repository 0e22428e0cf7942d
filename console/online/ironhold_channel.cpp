// The request worker of the online recovery service: settings per request,
// the exchange, the reply queued before its window is told, and a stop that
// never waits on the server.

#include "online/ironhold_channel.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "online/recovery_settings.h"
#include "ui/messages.h"
#include "win32/errors.h"
#include "vxlx/secure.h"
#include "win32/text.h"

namespace {

// Documents that carry the login, account password, memorable answers, the
// activation code or the account's address.
bool carries_credentials(VXLX_xml_document& document) {
    VXLX_xml_element* root = document.root();
    VXLX_xml_element* subscription = root ? root->child(0, u"IronholdSubscription") : nullptr;
    VXLX_xml_element* body = subscription ? subscription->child(0, u"Document") : nullptr;
    VXLX_xml_element* type = body ? body->child(0, u"ContentType") : nullptr;
    if (!type) return false;
    const std::u16string_view text = type->text();
    for (const std::u16string_view secret :
         {u"RequestLogin", u"RequestNewAccount", u"RequestUserInfo", u"RequestActivation",
          u"RequestUserExists"}) {
        if (win32::equals_ignore_case(text, secret)) return true;
    }
    return false;
}

// A request's passwords are wiped once it is sent or refused: the reply is
// loaded in its place, or a failed exchange frees the document.
class WipedRequest {
public:
    explicit WipedRequest(CIronholdMessage& message) : message_(message) {}
    ~WipedRequest() { wipe_message_texts(message_); }
    WipedRequest(const WipedRequest&) = delete;
    WipedRequest& operator=(const WipedRequest&) = delete;

private:
    CIronholdMessage& message_;
};

// The saved text of a document, freed by that document.
class SavedText {
public:
    explicit SavedText(VXLX_xml_document& document)
        : document_(document), text_(document.save_text()) {}
    // Request documents carry passwords: wiped before the heap has them back.
    ~SavedText() {
        if (!text_) return;
        vxlx::secure_zero(text_, win32::text_length(text_, SIZE_MAX) * sizeof(WCHAR));
        document_.free_text(text_);
    }
    SavedText(const SavedText&) = delete;
    SavedText& operator=(const SavedText&) = delete;
    // After the byte-order mark; null when the document could not be saved.
    const WCHAR* body() const { return text_ && text_[0] == 0xFEFF ? text_ + 1 : text_; }

private:
    VXLX_xml_document& document_;
    WCHAR* text_;
};

}  // namespace

CIronholdChannel::~CIronholdChannel() {
    stop();
    requests_.clear();
    replies_.clear();
}

bool CIronholdChannel::start() {
    if (running_) return true;
    if (worker_.joinable()) worker_.join();
    run_ = true;
    // Marked before the thread exists, so a stop right after this call
    // always finds a worker to wait for.
    running_ = true;
    try {
        worker_ = std::thread(ironhold_worker, this);
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    return true;
}

void CIronholdChannel::stop() {
    {
        const std::lock_guard<std::mutex> hold(wake_lock_);
        run_ = false;
    }
    wake_.notify_all();
    // Handles are never reused, so closing one the worker closed meanwhile
    // only fails.
    if (HINTERNET session = in_flight_.exchange(nullptr)) InternetCloseHandle(session);
    if (worker_.joinable()) worker_.join();
}

bool CIronholdChannel::pause() {
    std::unique_lock<std::mutex> hold(wake_lock_);
    return !wake_.wait_for(hold, std::chrono::milliseconds(poll_ms), [this] { return !run_; });
}

bool CIronholdChannel::post_cancellable() {
    // Published before the run flag is tested again: either stop sees the
    // handle and closes it, or this thread sees the flag cleared.
    in_flight_ = internet_handle();
    const bool sent = run_ && post();
    in_flight_ = nullptr;
    return sent;
}

bool CIronholdChannel::exchange(CIronholdMessagePtr message) {
    if (!message) return false;
    const VXLX_recovery_settings settings = VXLX_read_recovery_settings();
    set_request_flags(settings.tls ? request_flags() | INTERNET_FLAG_SECURE
                                   : request_flags() & ~INTERNET_FLAG_SECURE);
    set_port(settings.tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);

    std::u16string reply;
    {
        const WipedRequest wiped(*message);
        if (!settings.tls && carries_credentials(*message)) {
            report(credentials_need_tls, ERROR_ACCESS_DENIED);
            return false;
        }
        const SavedText text(*message);
        if (!text.body()) return false;
        set_request_text(text.body());
        set_server(settings.server, settings.path);
        set_store_kind(store_personal);
        if (open(u"POST") && post_cancellable()) reply = read_response();
        set_request_text(nullptr);
        close();
    }
    // A NUL would cut the text short of what the server sent; text the
    // loader takes without finding any element is no document either.
    if (reply.empty() || reply.find(u'\0') != std::u16string::npos ||
        !message->load_text(reply.c_str()) || !message->root() || !message->root()->first_child()) {
        return false;
    }
    const HWND window = message->window();
    if (!queue_reply(std::move(message))) return false;
    PostMessageW(window, WM_IRONHOLD_REPLY, 0, 0);
    return true;
}

DWORD ironhold_worker(CIronholdChannel* channel) {
    while (channel->run_ && channel->pause()) {
        if (CIronholdMessagePtr request = channel->take_request())
            channel->exchange(std::move(request));
    }
    channel->running_ = false;
    return 0;
}
