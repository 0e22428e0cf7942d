#pragma once
// Elements and attributes of the library's own XML model. An element keeps a
// name, one text, its attributes in order and its children in order, and owns
// all of them. The virtual operations keep the model's slot order.

#include <cstddef>

#include "vxlx/xml_string.h"
#include "win32/types.h"

class VXLX_xml_attribute {
public:
    virtual const WCHAR* name();
    virtual const WCHAR* value();

    VXLX_xml_attribute* next_attribute() const { return next_; }
    const VXLX_xml_string& value_string() const { return value_; }

private:
    friend class VXLX_xml_element;
    VXLX_xml_attribute() = default;
    virtual ~VXLX_xml_attribute() = default;

    VXLX_xml_string name_;
    VXLX_xml_string value_;
    VXLX_xml_attribute* next_ = nullptr;
    VXLX_xml_attribute* previous_ = nullptr;
};

// Texts handed out are owned by the element and stay valid until it changes.
// Names given as "none" (null) match every element or attribute; names are
// compared ignoring letter case. Elements are made by a document's
// create_element or by add_child and freed by destroy(), never by delete.
//
// Memory: operations with a result return false or null when memory runs
// out; set_text, set_decoded_text and escaped_text have none and throw
// VXLX_error 0xE0000001 like the string they fill, leaving it unchanged.
class VXLX_xml_element {
public:
    VXLX_xml_element(const VXLX_xml_element&) = delete;
    VXLX_xml_element& operator=(const VXLX_xml_element&) = delete;

    // The virtual operations keep the model's slot order (0 to 17).
    virtual const WCHAR* name();
    // The index-th attribute (from 0), counting only those of the given name.
    virtual VXLX_xml_attribute* attribute(std::size_t index, const WCHAR* name);
    // Replaces the value of the attribute of that name, else appends one.
    virtual bool set_attribute(const WCHAR* name, const WCHAR* value);
    virtual void remove_attribute(const WCHAR* name);
    // The value, or an empty text when the attribute is absent.
    virtual const WCHAR* attribute_value(const WCHAR* name);
    virtual const WCHAR* text();
    virtual void set_text(const WCHAR* text);
    virtual void set_decoded_text(const WCHAR* text);
    virtual bool has_children();
    // The index-th child (from 0), counting only those of the given name.
    virtual VXLX_xml_element* child(std::size_t index, const WCHAR* name);
    // A new plain element appended as the last child; null when no memory.
    virtual VXLX_xml_element* add_child(const WCHAR* name);
    // Takes ownership of an element that belongs to no tree.
    virtual void append_child(VXLX_xml_element* element);
    // Unlinks a child without freeing it; the caller owns it afterwards.
    virtual void remove_child(VXLX_xml_element* element);
    // The first child whose attribute of that name has the value, ignoring
    // case; an absent attribute counts as an empty value.
    virtual VXLX_xml_element* find_child_by_attribute(const WCHAR* name,
                                                      const WCHAR* value);
    // Follows "/"-separated names (empty pieces skipped), taking the first
    // child of each name; null when a piece is missing.
    virtual VXLX_xml_element* find_path(const WCHAR* path);
    // Appends copies (name, attributes, text, descendants) of the source's
    // children, only those of the given name when one is given. False when
    // memory runs out or the copy would nest deeper than the model allows;
    // what was copied until then stays.
    virtual bool copy_children(VXLX_xml_element* source, const WCHAR* name);
    // Frees the element, its attributes and its whole subtree.
    virtual void destroy();
    // Appends the text with the markup characters escaped.
    virtual void escaped_text(VXLX_xml_string& out);

    // Read-only walks for the reader and writer of the model.
    VXLX_xml_element* first_child() const { return first_child_; }
    VXLX_xml_element* next_sibling() const { return next_sibling_; }
    VXLX_xml_attribute* first_attribute() const { return first_attribute_; }
    const VXLX_xml_string& name_string() const { return name_; }
    const VXLX_xml_string& text_string() const { return text_; }

protected:
    VXLX_xml_element() = default;
    // Only destroy() ends an element; subclasses follow suit.
    virtual ~VXLX_xml_element();
    // Fills a fresh element's name; false when memory runs out.
    bool init_name(const WCHAR* name);

private:
    friend class VXLX_xml_document;
    friend class VXLX_xml_doc;
    // A new element of that name, or null when memory runs out.
    static VXLX_xml_element* make(const WCHAR* name);
    bool copy_child(VXLX_xml_element& source, int depth);
    std::size_t child_count() const;

    VXLX_xml_element* first_child_ = nullptr;
    VXLX_xml_element* last_child_ = nullptr;  // appending stays cheap for long lists
    VXLX_xml_element* next_sibling_ = nullptr;
    VXLX_xml_string name_;
    VXLX_xml_string text_;
    VXLX_xml_attribute* first_attribute_ = nullptr;
};

// The strict element throws where the plain one answers with null: add_child
// throws VXLX_error 0xE0000001, find_path 0xE0800002. The children that
// add_child makes are plain elements.
class VXLX_xml_strict_element : public VXLX_xml_element {
public:
    VXLX_xml_element* add_child(const WCHAR* name) override;
    VXLX_xml_element* find_path(const WCHAR* path) override;

protected:
    VXLX_xml_strict_element() = default;
    ~VXLX_xml_strict_element() override = default;

private:
    friend class VXLX_xml_doc;
    // A new strict element of that name, or null when memory runs out.
    static VXLX_xml_strict_element* make(const WCHAR* name);
};
