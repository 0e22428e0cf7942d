#pragma once
// The raw bytes of a document read for the trace, and where the run time
// stands in them. A text field is judged by the bytes it was read from, not
// by what the run time made of them: a comment, processing instruction or
// declaration can swallow a start tag and CDATA turns markup into text, so
// the text read is no witness of the markup that was there.

#include <cstddef>
#include <memory>
#include <string_view>

struct soap;

namespace vx_binding {

class RawDocument {
public:
    // Puts `soap` (whose user is a BinderStore) on `document`, read one byte
    // at a time so that each byte fetched shows whether the run time was
    // reading a start tag; the destructor gives the context back its own
    // reading. Both are borrowed and outlive this object.
    RawDocument(struct soap* soap, std::string_view document);
    ~RawDocument();
    RawDocument(const RawDocument&) = delete;
    RawDocument& operator=(const RawDocument&) = delete;

    // The offset of the next byte the run time takes.
    std::size_t offset() const;

    // Called where a reader of ours is about to look for its element, and
    // where one has read its element to the end: the next start tag read
    // begins after this point.
    void element_may_start();
    void element_ended();

    // Whether the text field whose start tag ended at `tag_end` holds a '<'
    // in its raw text beyond the '<' of its own tags: in the start tag (an
    // attribute) or between the tags (an element, CDATA, a comment, a
    // processing instruction, a declaration). Called right after the start
    // tag when the element has no `body`, else with the content read up to
    // the end tag's "</". When the start tag's own '<' cannot be told, the
    // field counts as holding markup.
    bool holds_markup(std::size_t tag_end, bool body);

private:
    static constexpr std::size_t unknown = std::string_view::npos;
    class Lexer;

    // The context's frecv while this object lives.
    static std::size_t fetch(struct soap* soap, char* into, std::size_t room);

    std::size_t start_tag_begin(std::size_t tag_end);

    struct soap* soap_;
    std::string_view document_;
    std::size_t (*own_fetch_)(struct soap*, char*, std::size_t);
    std::size_t fetched_ = 0;
    // Where the run time began to look for the start tag it reads now.
    std::size_t search_begin_ = 0;
    bool searching_ = false;
    std::unique_ptr<Lexer> lexer_;
};

}  // namespace vx_binding
