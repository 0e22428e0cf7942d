// The plain XML document: the declaration root, loading from text, writing
// to text and copying. File loading and saving live in xml_document_file.cpp.

#include "vxlx/xml_document.h"

#include "util/xml_reader.h"
#include "util/xml_text.h"
#include "util/xml_writer.h"

using namespace vxlx::xml;

namespace {

// Runs a body that may throw memory failures and turns those into `failed`.
template <class Result, class Body>
Result memory_failure_as(Result failed, Body&& body) {
    try {
        return body();
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return failed;
    }
}

}  // namespace

VXLX_xml_document::~VXLX_xml_document() { clear(); }

void VXLX_xml_document::free_text(WCHAR* text) { delete[] text; }

void VXLX_xml_document::destroy() { delete this; }

void VXLX_xml_document::clear() {
    if (root_) root_->destroy();
    root_ = nullptr;
}

bool VXLX_xml_document::new_document() {
    clear();
    VXLX_xml_element* root = create_element(u"?xml");
    if (!root) return false;
    if (!root->set_attribute(u"version", u"1.0")) {
        root->destroy();
        return false;
    }
    root_ = root;
    return true;
}

bool VXLX_xml_document::load_text(const WCHAR* text) {
    return memory_failure_as(false, [&] { return load_text_or_throw(text); });
}

bool VXLX_xml_document::load_text_or_throw(const WCHAR* text) {
    if (!new_document()) throw_error(error_no_memory);
    if (!text) return true;
    if (*text == 0xFEFF) ++text;
    // The parse stops early only at a closing tag that closes nothing; the
    // text after it would be lost, so that is a failure too.
    const WCHAR* end = parse_into(*this, *root_, text);
    if (!end || *end != 0) return false;
    // The text's own declaration replaces the one made above.
    VXLX_xml_element* first = root_->first_child();
    if (first && is_declaration(first->name())) {
        root_->remove_child(first);
        root_->destroy();
        root_ = first;
    }
    return true;
}

WCHAR* VXLX_xml_document::save_text() {
    if (!root_) return nullptr;
    return memory_failure_as(static_cast<WCHAR*>(nullptr), [&]() -> WCHAR* {
        VXLX_xml_string out(VXLX_xml_string::writer_step);
        out.append(WCHAR(0xFEFF));
        if (!write_tree(out)) return nullptr;
        return out.release();
    });
}

bool VXLX_xml_document::write_tree(VXLX_xml_string& out) {
    return root_ && write_element(out, *root_, 0);
}

VXLX_xml_element* VXLX_xml_document::root() { return root_; }

bool VXLX_xml_document::copy_to(VXLX_xml_document& target) {
    if (&target == this) return root_ != nullptr;
    if (!target.new_document()) return false;
    return !root_ || target.root_->copy_children(root_, nullptr);
}

const WCHAR* VXLX_xml_document::parse(VXLX_xml_element* parent, const WCHAR* text) {
    if (!parent || !text) return nullptr;
    return memory_failure_as(static_cast<const WCHAR*>(nullptr),
                             [&] { return parse_into(*this, *parent, text); });
}

VXLX_xml_element* VXLX_xml_document::create_element(const WCHAR* name) {
    return VXLX_xml_element::make(name);
}
