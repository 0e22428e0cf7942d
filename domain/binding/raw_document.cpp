// Where the run time stands in a document read for the trace, and the raw
// text of a text field: its start tag is found by the run time's own lexer,
// run again over what it read while it looked for the tag, so that what
// stood before the tag (blanks, comments, processing instructions) is told
// apart from the tag exactly as the reader told it.

#include "raw_document.h"

#include "binding_text.h"

#include "soapH.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vx_binding {
namespace {

// What the run time's character reader returns for a '<' opening a start tag.
constexpr soap_wchar xml_lt = -2;

// The bytes a lexing context reads, and how many it has taken.
struct LexerInput {
    std::string_view text;
    std::size_t fetched = 0;
};

std::size_t lexer_fetch(struct soap* soap, char* into, std::size_t room) {
    LexerInput& input = *static_cast<LexerInput*>(soap->user);
    const std::size_t n = std::min(room, input.text.size() - input.fetched);
    std::memcpy(into, input.text.data() + input.fetched, n);
    input.fetched += n;
    return n;
}

}  // namespace

// A context that only lexes, kept for the document's text fields and wiped
// when it ends: its buffer holds the document's bytes.
class RawDocument::Lexer {
public:
    Lexer() : soap_(new_context()) {
        if (!soap_) throw std::bad_alloc();
        soap_->user = &input_;
        soap_->frecv = lexer_fetch;
        soap_->recvfd = -1;
    }
    ~Lexer() { delete_context(soap_); }
    Lexer(const Lexer&) = delete;
    Lexer& operator=(const Lexer&) = delete;

    // The offset in `text` just past the '<' of its first start tag and the
    // blanks after it, when nothing but blanks and markup the run time
    // skips comes before; else npos.
    std::size_t past_first_start_tag_open(std::string_view text) {
        input_ = LexerInput{text};
        soap_->bufidx = soap_->buflen = 0;
        soap_->ahead = 0;
        soap_->cdata = 0;
        soap_->error = SOAP_OK;
        soap_wchar c;
        do {
            c = soap_getutf8(soap_);
        } while (c >= 0 && c <= ' ');
        if (c != xml_lt) return std::string_view::npos;
        return input_.fetched - (soap_->buflen - soap_->bufidx);
    }

private:
    LexerInput input_;
    struct soap* soap_;
};

RawDocument::RawDocument(struct soap* soap, std::string_view document)
    : soap_(soap), document_(document), own_fetch_(soap->frecv) {
    store_of(soap_).raw = this;
    soap_->frecv = fetch;
}

RawDocument::~RawDocument() {
    lexer_.reset();
    soap_->frecv = own_fetch_;
    store_of(soap_).raw = nullptr;
}

std::size_t RawDocument::offset() const { return fetched_ - (soap_->buflen - soap_->bufidx); }

void RawDocument::element_may_start() {
    if (soap_->peeked) return;
    searching_ = true;
    // A character put back would stand before the offset.
    search_begin_ = soap_->ahead ? unknown : offset();
}

void RawDocument::element_ended() { searching_ = false; }

std::size_t RawDocument::fetch(struct soap* soap, char* into, std::size_t room) {
    RawDocument& raw = *store_of(soap).raw;
    // The run time marks the element peeked from the moment it begins to
    // look for a start tag until a member takes the tag.
    if (!soap->peeked) {
        raw.searching_ = false;
    } else if (!raw.searching_) {
        raw.searching_ = true;
        raw.search_begin_ = raw.fetched_;
    }
    if (room == 0 || raw.fetched_ >= raw.document_.size()) return 0;
    *into = raw.document_[raw.fetched_++];
    return 1;
}

std::size_t RawDocument::start_tag_begin(std::size_t tag_end) {
    if (search_begin_ == unknown || search_begin_ >= tag_end) return unknown;
    if (!lexer_) lexer_ = std::make_unique<Lexer>();
    const std::size_t past =
        lexer_->past_first_start_tag_open(document_.substr(search_begin_, tag_end - search_begin_));
    if (past == std::string_view::npos) return unknown;
    // Only blanks stand between the '<' and where the lexer stopped.
    return document_.rfind('<', search_begin_ + past - 1);
}

bool RawDocument::holds_markup(std::size_t tag_end, bool body) {
    std::size_t end = tag_end;
    if (body) {
        // The end tag's '<': only blanks and its '/' were read after it.
        end = document_.rfind('<', offset() - 1);
        if (end == std::string_view::npos || end < tag_end) return true;
    }
    const std::size_t open = start_tag_begin(tag_end);
    if (open == unknown) return true;
    return document_.substr(open + 1, end - open - 1).find('<') != std::string_view::npos;
}

}  // namespace vx_binding
