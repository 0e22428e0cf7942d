// Elements and attributes of the XML model: ownership of attributes and
// children, lookups by name, path and attribute, and subtree copies.

#include "vxlx/xml_element.h"

#include <new>

#include "util/xml_text.h"

namespace {

using namespace vxlx::xml;

// A null name matches everything, while an empty one matches only an empty name. Callers that need
// one particular name must therefore not pass null through.
bool name_matches(const VXLX_xml_string& actual, const WCHAR* wanted) {
    return wanted == nullptr || actual.equals_ignore_case(wanted);
}

bool is_path_separator(WCHAR c) { return c == u'/'; }

}  // namespace

const WCHAR* VXLX_xml_attribute::name() { return name_.c_str(); }
const WCHAR* VXLX_xml_attribute::value() { return value_.c_str(); }

// Gives null when memory runs out, either for the element or for its name. Otherwise the caller
// owns the element until append_child hands it to a parent.
VXLX_xml_element* VXLX_xml_element::make(const WCHAR* name) {
    auto* element = new (std::nothrow) VXLX_xml_element;
    if (element && !element->init_name(name)) {
        element->destroy();
        return nullptr;
    }
    return element;
}

// Turns a lack of memory into false so that make can return null; any other exception goes on to
// the caller.
bool VXLX_xml_element::init_name(const WCHAR* name) {
    try {
        name_.assign(name);
        return true;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

// Frees the subtree without recursion: each child's own children are
// spliced into the list still to be freed before the child goes, so a deep
// tree built with add_child cannot exhaust the stack.
VXLX_xml_element::~VXLX_xml_element() {
    VXLX_xml_element* pending = first_child_;
    first_child_ = nullptr;
    last_child_ = nullptr;
    while (pending) {
        VXLX_xml_element* element = pending;
        pending = element->next_sibling_;
        if (VXLX_xml_element* children = element->first_child_) {
            // With children A and B, where A holds x and y, the list A, B becomes x, y, B before A
            // is freed. The join takes one step because last_child_ is the end of the list
            // whenever first_child_ is set.
            element->last_child_->next_sibling_ = pending;
            pending = children;
            // The child must no longer point at the spliced elements, or its own destructor would
            // free them a second time.
            element->first_child_ = nullptr;
            element->last_child_ = nullptr;
        }
        element->next_sibling_ = nullptr;
        element->destroy();
    }
    while (first_attribute_) {
        VXLX_xml_attribute* attribute = first_attribute_;
        first_attribute_ = attribute->next_;
        delete attribute;
    }
}

const WCHAR* VXLX_xml_element::name() { return name_.c_str(); }

// The index counts matching attributes only: index 1 with a name gives the second attribute of
// that name, and with null the second of all. Past the last match the result is null.
VXLX_xml_attribute* VXLX_xml_element::attribute(std::size_t index, const WCHAR* name) {
    for (VXLX_xml_attribute* a = first_attribute_; a; a = a->next_) {
        if (!name_matches(a->name_, name)) continue;
        if (index-- == 0) return a;
    }
    return nullptr;
}

bool VXLX_xml_element::set_attribute(const WCHAR* name, const WCHAR* value) {
    try {
        // A null name becomes an empty one here; passed on as null it would match the first
        // attribute and overwrite its value.
        if (VXLX_xml_attribute* existing = attribute(0, name ? name : u"")) {
            // Only the value changes. The attribute keeps its place and the spelling of its name,
            // so setting "B" on an existing "b" leaves "b" with the new value.
            existing->value_.assign(value);
            return true;
        }
        auto* added = new (std::nothrow) VXLX_xml_attribute;
        if (!added) return false;
        // Name and value are filled in before linking, so a failure leaves the list as it was. The
        // new attribute has no owner yet and must be deleted here before the outer handler chooses
        // between false and rethrowing.
        try {
            added->name_.assign(name);
            added->value_.assign(value);
        } catch (...) {
            delete added;
            throw;
        }
        VXLX_xml_attribute** link = &first_attribute_;
        VXLX_xml_attribute* previous = nullptr;
        while (*link) {
            previous = *link;
            link = &previous->next_;
        }
        // Stays null for the first attribute, which is how remove_attribute knows to move the head
        // of the list.
        added->previous_ = previous;
        *link = added;
        return true;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

void VXLX_xml_element::remove_attribute(const WCHAR* name) {
    VXLX_xml_attribute* a = attribute(0, name ? name : u"");
    if (!a) return;
    if (a->previous_) {
        a->previous_->next_ = a->next_;
    } else {
        first_attribute_ = a->next_;
    }
    if (a->next_) a->next_->previous_ = a->previous_;
    delete a;
}

// A missing attribute gives an empty string rather than null, so the result can be compared
// directly, but it looks the same as an attribute with an empty value.
const WCHAR* VXLX_xml_element::attribute_value(const WCHAR* name) {
    VXLX_xml_attribute* a = attribute(0, name ? name : u"");
    return a ? a->value() : u"";
}

const WCHAR* VXLX_xml_element::text() { return text_.c_str(); }

void VXLX_xml_element::set_text(const WCHAR* text) { text_.assign(text); }

// Decodes after storing, so "a&amp;b" is kept as "a&b"; set_text would keep the entity as written.
void VXLX_xml_element::set_decoded_text(const WCHAR* text) {
    text_.assign(text);
    text_.decode_entities();
}

bool VXLX_xml_element::has_children() { return first_child_ != nullptr; }

VXLX_xml_element* VXLX_xml_element::child(std::size_t index, const WCHAR* name) {
    for (VXLX_xml_element* c = first_child_; c; c = c->next_sibling_) {
        if (!name_matches(c->name_, name)) continue;
        if (index-- == 0) return c;
    }
    return nullptr;
}

// The new element belongs to this one and the returned pointer is only for use. Null means there
// was no memory and the child list is unchanged.
VXLX_xml_element* VXLX_xml_element::add_child(const WCHAR* name) {
    VXLX_xml_element* element = make(name);
    if (element) append_child(element);
    return element;
}

// Takes ownership. The element must not be in another list: clearing its next_sibling_ would cut
// off the siblings behind it there.
void VXLX_xml_element::append_child(VXLX_xml_element* element) {
    if (!element || element == this) return;
    element->next_sibling_ = nullptr;
    if (last_child_) {
        last_child_->next_sibling_ = element;
    } else {
        first_child_ = element;
    }
    last_child_ = element;
}

// Only unlinks: the caller owns the element afterwards and must append it elsewhere or destroy it.
// An element that is not a child is left alone.
void VXLX_xml_element::remove_child(VXLX_xml_element* element) {
    VXLX_xml_element* previous = nullptr;
    for (VXLX_xml_element* c = first_child_; c; previous = c, c = c->next_sibling_) {
        if (c != element) continue;
        if (previous) {
            previous->next_sibling_ = c->next_sibling_;
        } else {
            first_child_ = c->next_sibling_;
        }
        // Falls back to the sibling before it, or to null when the only child goes, so that the
        // next append links correctly.
        if (last_child_ == c) last_child_ = previous;
        c->next_sibling_ = nullptr;
        return;
    }
}

VXLX_xml_element* VXLX_xml_element::find_child_by_attribute(const WCHAR* name,
                                                            const WCHAR* value) {
    for (VXLX_xml_element* c = first_child_; c; c = c->next_sibling_) {
        // A child without the attribute reads as empty, so searching for an empty value also finds
        // such a child.
        if (equals_ignore_case(c->attribute_value(name), value)) return c;
    }
    return nullptr;
}

// Takes the first matching child at each level and does not go back: if the first "a" has no "b",
// then "a/b" gives null even when a second "a" has one. An empty or null path gives this element.
VXLX_xml_element* VXLX_xml_element::find_path(const WCHAR* path) {
    VXLX_xml_element* element = this;
    const WCHAR* piece = path ? path : u"";
    while (element && *piece) {
        const WCHAR* end = piece;
        while (*end && !is_path_separator(*end)) ++end;
        // Empty pieces are skipped, so a leading, trailing or doubled "/" changes nothing.
        if (end != piece) {
            VXLX_xml_element* found = nullptr;
            for (VXLX_xml_element* c = element->first_child_; c && !found; c = c->next_sibling_) {
                const VXLX_xml_string& n = c->name_;
                // The piece is not null-terminated inside the path, so both lengths are passed.
                if (equals_ignore_case(n.c_str(), n.length(), piece, end - piece)) found = c;
            }
            element = found;
        }
        piece = *end ? end + 1 : end;
    }
    return element;
}

// A null source counts as nothing to copy and succeeds. On false, the copies already made stay
// attached to this element.
bool VXLX_xml_element::copy_children(VXLX_xml_element* source, const WCHAR* name) {
    if (!source) return true;
    try {
        // Counted first: the source may be this element or contain it, and
        // the copies must not be copied again.
        std::size_t count = source->child_count();
        // Copying an element with three children into itself stops after three and leaves six;
        // following the list to its end would keep meeting new copies.
        for (VXLX_xml_element* c = source->first_child_; count-- > 0; c = c->next_sibling_) {
            if (!name_matches(c->name_, name)) continue;
            if (!copy_child(*c, 1)) return false;
        }
        return true;
    } catch (...) {
        if (!is_no_memory(std::current_exception())) throw;
        return false;
    }
}

// Copies one child of another tree, at the given depth below the element
// that copy_children was called on.
bool VXLX_xml_element::copy_child(VXLX_xml_element& source, int depth) {
    // This copy is recursive, so the limit bounds the stack it uses. Depth counts from the element
    // being copied into, not from the root of its document.
    if (depth > max_depth) return false;
    // The copy is attached before it is filled, so after a failure further down the parent still
    // owns it and nothing leaks.
    VXLX_xml_element* copy = add_child(source.name());
    if (!copy) return false;
    for (VXLX_xml_attribute* a = source.first_attribute_; a; a = a->next_) {
        if (!copy->set_attribute(a->name(), a->value())) return false;
    }
    copy->text_.assign(source.text_.c_str(), source.text_.length());
    std::size_t count = source.child_count();
    for (VXLX_xml_element* c = source.first_child_; count-- > 0; c = c->next_sibling_) {
        if (!copy->copy_child(*c, depth + 1)) return false;
    }
    return true;
}

std::size_t VXLX_xml_element::child_count() const {
    std::size_t count = 0;
    for (const VXLX_xml_element* c = first_child_; c; c = c->next_sibling_) ++count;
    return count;
}

// Does not unlink: an element still in a parent's list must go through remove_child first, or the
// parent would free it again.
void VXLX_xml_element::destroy() { delete this; }

void VXLX_xml_element::escaped_text(VXLX_xml_string& out) { text_.escape_into(out); }

// Turns the base class's null into an exception, so calls can be chained without checks.
VXLX_xml_element* VXLX_xml_strict_element::add_child(const WCHAR* name) {
    VXLX_xml_element* element = VXLX_xml_element::add_child(name);
    if (!element) throw_error(error_no_memory);
    return element;
}

VXLX_xml_element* VXLX_xml_strict_element::find_path(const WCHAR* path) {
    VXLX_xml_element* element = VXLX_xml_element::find_path(path);
    if (!element) throw_error(error_missing);
    return element;
}

// Follows the same steps as the base make but allocates the strict type. Low memory is still null
// here; add_child does the throwing.
VXLX_xml_strict_element* VXLX_xml_strict_element::make(const WCHAR* name) {
    auto* element = new (std::nothrow) VXLX_xml_strict_element;
    if (element && !element->init_name(name)) {
        element->destroy();
        return nullptr;
    }
    return element;
}
