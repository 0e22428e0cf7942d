#pragma once
// The library's own XML document: reads the small UTF-16 or ANSI files of the
// installation (error texts, token information, the TPM policy) and writes
// indented UTF-16 files with a byte-order mark. The root is always the "?xml"
// declaration element; the document's elements are its children.
//
// The plain document answers failures with false or null; the strict
// VXLX_xml_doc throws VXLX_error codes instead. Neither is thread-safe: one
// document belongs to one thread at a time.

#include <vector>

#include "vxlx/xml_element.h"
#include "vxlx/xml_string.h"
#include "win32/types.h"

class VXLX_xml_document {
public:
    // Largest file the loader reads; installation files are far smaller.
    static constexpr ULONGLONG max_file_size = 16 * 1024 * 1024;

    VXLX_xml_document() = default;
    VXLX_xml_document(const VXLX_xml_document&) = delete;
    VXLX_xml_document& operator=(const VXLX_xml_document&) = delete;

    // The virtual operations keep the model's slot order (0 to 13).

    // Frees a text that save_text returned.
    virtual void free_text(WCHAR* text);
    // Clears and frees a document made with new.
    virtual void destroy();
    // Deletes the root and its tree.
    virtual void clear();
    // Clears, then makes the root "?xml" with version="1.0".
    virtual bool new_document();
    // Parses the text (a leading U+FEFF skipped) into a new document; a
    // null text gives an empty new document. A closing tag that closes
    // nothing fails like any malformed text; on a failure the elements
    // parsed before it stay. The text's own declaration becomes the root.
    virtual bool load_text(const WCHAR* text);
    // Opens an existing file for reading with shared read and loads it.
    virtual bool load_file_name(const WCHAR* path);
    // Loads a whole file from its start: UTF-16LE after the bytes FF FE,
    // else text of the ANSI code page. Empty files and files over
    // max_file_size give false.
    virtual bool load_file(HANDLE file);
    // A new text (free with free_text): U+FEFF and the written tree; null
    // when there is no root, no memory, or the tree nests too deep.
    virtual WCHAR* save_text();
    // Creates (always, unshared, read and write) the file and saves to it;
    // a document that cannot be written leaves an existing file alone.
    virtual bool save_file_name(const WCHAR* path);
    // Writes save_text as UTF-16LE in one write.
    virtual bool save_file(HANDLE file);
    // The root, null when the document is empty.
    virtual VXLX_xml_element* root();
    // The target gets new_document and copies of this root's children.
    virtual bool copy_to(VXLX_xml_document& target);
    // Parses elements from the text into the parent; the position after
    // the parsed part (the end, or a closing tag the parent must match), or
    // null on failure. Elements parsed before a failure stay appended.
    virtual const WCHAR* parse(VXLX_xml_element* parent, const WCHAR* text);
    // A new element (the caller owns it until appended; free with
    // destroy()), null when memory runs out.
    virtual VXLX_xml_element* create_element(const WCHAR* name);

    virtual ~VXLX_xml_document();

protected:
    // The work behind the plain slots, with memory failures thrown as
    // VXLX_error 0xE0000001 so each class can report them its own way.
    // load_text_or_throw answers whether the text parsed; the others give
    // 0, the Win32 error code of the file (223 for one over max_file_size),
    // 0xE0800003 for an empty file, text that does not parse or a tree too
    // deep to write, or 0xE0800002 for a save without a root.
    bool load_text_or_throw(const WCHAR* text);
    DWORD load_path_or_throw(const WCHAR* path);
    DWORD load_file_or_throw(HANDLE file);
    DWORD save_path_or_throw(const WCHAR* path);
    DWORD save_file_or_throw(HANDLE file);

private:
    // Appends the written tree; false without a root or when it nests too
    // deep. Memory failures throw.
    bool write_tree(VXLX_xml_string& out);
    // The file image: U+FEFF and the tree as UTF-16LE; 0 or an error code.
    DWORD saved_bytes(std::vector<BYTE>& bytes);

    VXLX_xml_element* root_ = nullptr;
};

// The strict document: load_text throws 0xE0800003 where the plain one
// returns false; load_from_file and write_to_file throw the Win32 error code
// of the file (223 for a file over max_file_size, 0xE0800003 for text that
// does not parse or a tree nested too deep to write); root throws
// 0xE0800002 when the document is empty; create_element makes strict
// elements. Loads, saves and create_element throw 0xE0000001 when memory
// runs out.
class VXLX_xml_doc : public VXLX_xml_document {
public:
    bool load_text(const WCHAR* text) override;
    bool load_file_name(const WCHAR* path) override;  // as load_from_file
    bool save_file_name(const WCHAR* path) override;  // as write_to_file
    VXLX_xml_element* root() override;
    VXLX_xml_element* create_element(const WCHAR* name) override;

    void load_from_file(const WCHAR* path);
    // No root throws 0xE0800002.
    void write_to_file(const WCHAR* path);
};
