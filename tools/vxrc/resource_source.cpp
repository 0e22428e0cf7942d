// The resource source parser: one statement per line, blocks closed by
// "end", '#' starts a comment outside strings.

#include "resource_source.h"

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "item_encoders.h"
#include "ui/dialogs.h"
#include "win32/resources.h"
#include "win32/text.h"

namespace vxrc {
namespace {

// Turns a resource source into encoded items in one pass. run reads a statement, picks a branch by
// its first word, and hands block statements to a method that goes on reading the same stream up
// to the block's own "end". The methods share line_, which fail puts in its message; the dialog
// and image methods set it back to their opening line while they register an item. Items pass
// through add, which refuses duplicates, while strings are gathered by id and encoded after the
// last line. The first mistake throws SourceError, so a caller gets all items or none.
struct Token {
    std::string text;  // UTF-8, escapes resolved
    // Keeps "12" apart from 12 once the quotes are gone: number refuses the quoted form, and id
    // takes it as a name.
    bool quoted = false;
};

// The style names a source may use beside numbers.
const std::map<std::string, DWORD>& style_names() {
    // Built on the first call and shared afterwards. A name that is absent here goes on to number
    // in flags, so a misspelt style is reported as "is no number".
    static const std::map<std::string, DWORD> names = {
        {"WS_OVERLAPPED", WS_OVERLAPPED}, {"WS_POPUP", WS_POPUP}, {"WS_CHILD", WS_CHILD},
        {"WS_VISIBLE", WS_VISIBLE}, {"WS_DISABLED", WS_DISABLED}, {"WS_CAPTION", WS_CAPTION},
        {"WS_BORDER", WS_BORDER}, {"WS_DLGFRAME", WS_DLGFRAME}, {"WS_SYSMENU", WS_SYSMENU},
        {"WS_THICKFRAME", WS_THICKFRAME}, {"WS_GROUP", WS_GROUP}, {"WS_TABSTOP", WS_TABSTOP},
        {"WS_OVERLAPPEDWINDOW", WS_OVERLAPPEDWINDOW},
        {"WS_EX_CONTROLPARENT", WS_EX_CONTROLPARENT},
        {"DS_MODALFRAME", DS_MODALFRAME}, {"DS_SETFONT", DS_SETFONT}, {"DS_CONTROL", DS_CONTROL},
        {"BS_PUSHBUTTON", BS_PUSHBUTTON}, {"BS_DEFPUSHBUTTON", BS_DEFPUSHBUTTON},
        {"BS_CHECKBOX", BS_CHECKBOX}, {"BS_AUTOCHECKBOX", BS_AUTOCHECKBOX},
        {"BS_RADIOBUTTON", BS_RADIOBUTTON}, {"BS_GROUPBOX", BS_GROUPBOX},
        {"BS_AUTORADIOBUTTON", BS_AUTORADIOBUTTON},
        {"ES_MULTILINE", ES_MULTILINE}, {"ES_WANTRETURN", ES_WANTRETURN},
    };
    return names;
}

// Holds the state of a single parse. run moves items_ out when it ends, and line_ and strings_ are
// not reset, so each source needs a Parser of its own, as parse_source makes.
class Parser {
public:
    Parser(const std::filesystem::path& file, std::vector<std::filesystem::path>* inputs)
        : file_(file), inputs_(inputs) {}

    std::vector<Item> run(const std::string& text);

private:
    // Throws, so code after a check may assume that the check held. The position is line_ as it
    // stands, normally the line read last.
    [[noreturn]] void fail(const std::string& what) const {
        throw SourceError(file_.string() + ":" + std::to_string(line_) + ": " + what);
    }

    std::vector<Token> tokenize(std::string_view line) const;
    bool next_line(std::istringstream& in, std::vector<Token>& tokens);

    std::u16string text(const Token& token) const;
    std::u16string word(const Token& token) const;
    long number(const Token& token, long low, long high) const;
    // Names or numbers joined by '|'; "~NAME" clears what `value` had.
    DWORD flags(const Token& token, DWORD value = 0) const;
    ItemId id(const Token& token) const;
    void expect(const std::vector<Token>& tokens, std::size_t low, std::size_t high) const;

    void add(Item item);
    void parse_dialog(std::istringstream& in, const std::vector<Token>& head);
    void parse_version(std::istringstream& in);
    void parse_binary(const std::vector<Token>& tokens);
    std::vector<std::byte> parse_picture(std::istringstream& in, LONG cx, LONG cy);
    void parse_image(std::istringstream& in, const std::vector<Token>& head);

    std::filesystem::path file_;
    // May be null, when the caller does not want the list; parse_binary is the one that appends to
    // it.
    std::vector<std::filesystem::path>* inputs_;
    // The number of lines read so far, so it is the 1-based number of the current line once
    // next_line has returned.
    int line_ = 0;
    std::vector<Item> items_;
    // Strings wait here because up to 16 of them share one item, and their statements may come in
    // any order.
    std::map<WORD, std::u16string> strings_;
    // Set when a version block opens, so a second one is refused at its first line instead of
    // after its contents are parsed.
    bool has_version_ = false;
};

// Scans the line once from left to right. The line: caption "A # b" # note gives two tokens, the
// word caption and the quoted text A # b, because '#' counts as a comment only between tokens.
std::vector<Token> Parser::tokenize(std::string_view line) const {
    std::vector<Token> tokens;
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++at;
        } else if (c == '#') {
            break;
        } else if (c == '"') {
            Token token{{}, true};
            // Only the closing quote leaves this loop normally. Reaching the end of the line
            // fails, so a string cannot run over several lines.
            for (++at;; ++at) {
                if (at >= line.size()) fail("unterminated string");
                if (line[at] == '"') break;
                if (line[at] != '\\') {
                    token.text.push_back(line[at]);
                    continue;
                }
                // Needs its own check: a backslash may be the last character, and line[at] would
                // then be read past the end.
                if (++at >= line.size()) fail("unterminated string");
                switch (line[at]) {
                case 'n': token.text.push_back('\n'); break;
                case 'r': token.text.push_back('\r'); break;
                case 't': token.text.push_back('\t'); break;
                case '"': token.text.push_back('"'); break;
                case '\\': token.text.push_back('\\'); break;
                default: fail(std::string("unknown escape \\") + line[at]);
                }
            }
            // Steps over the closing quote. The token is stored even when its text is empty, so ""
            // counts as a value and can be used for an empty caption.
            ++at;
            tokens.push_back(std::move(token));
        } else {
            // A quote or '#' ends a word just as a blank does: 12#x leaves the token 12, and 12"x"
            // gives two tokens.
            const std::size_t end = line.find_first_of(" \t\r\"#", at);
            tokens.push_back({std::string(line.substr(at, end - at)), false});
            at = end == std::string_view::npos ? line.size() : end;
        }
    }
    return tokens;
}

// Blank and comment lines are skipped but still counted. A true result promises at least one
// token, which lets the callers use t[0] unchecked; false means the input has ended.
bool Parser::next_line(std::istringstream& in, std::vector<Token>& tokens) {
    std::string line;
    while (std::getline(in, line)) {
        ++line_;
        // Malformed bytes do not come back the same from UTF-16, so comparing the round trip finds
        // them before any token is made from the line.
        if (win32::utf16_to_utf8(win32::utf8_to_utf16(line)) != line) fail("the line is not UTF-8");
        tokens = tokenize(line);
        if (!tokens.empty()) return true;
    }
    return false;
}

std::u16string Parser::text(const Token& token) const {
    if (!token.quoted) fail("a quoted text is expected, not '" + token.text + "'");
    return win32::utf8_to_utf16(token.text);
}

std::u16string Parser::word(const Token& token) const {
    if (token.text.empty()) fail("a name is expected");
    return win32::utf8_to_utf16(token.text);
}

// Accepts an optional '-', then decimal digits or 0x and hexadecimal digits: -0x10 is -16, and 010
// is decimal 10. The bounds are inclusive, and callers choose them to fit the type they cast to.
long Parser::number(const Token& token, long low, long high) const {
    std::string_view digits = token.text;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    int base = 10;
    // from_chars does not take a 0x prefix, so it is cut off here. A bare "0x" is left alone and
    // then fails, as parsing stops at the x.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // from_chars stops quietly at the first character it cannot use; comparing end with the end of
    // the digits is what refuses "12ab".
    if (token.quoted || digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        fail("'" + token.text + "' is no number");
    const long result = negative ? -static_cast<long>(value) : static_cast<long>(value);
    // The test on value itself catches numbers that change in the cast: 0xFFFFFFFFFFFFFFFF would
    // become -1, which a control id's range allows.
    if (value > 0xFFFFFFFFul || result < low || result > high)
        fail("'" + token.text + "' is out of range");
    return result;
}

// Applies the parts from left to right on top of `value`. Starting from WS_VISIBLE,
// "WS_TABSTOP|~WS_VISIBLE" leaves just WS_TABSTOP. An empty part, as in "A||B", reaches number and
// fails.
DWORD Parser::flags(const Token& token, DWORD value) const {
    std::string_view rest = token.text;
    while (true) {
        const std::size_t bar = rest.find('|');
        std::string part(rest.substr(0, bar));
        const bool clear = !part.empty() && part[0] == '~';
        if (clear) part.erase(0, 1);
        const auto named = style_names().find(part);
        const DWORD bits = named != style_names().end()
                               ? named->second
                               : static_cast<DWORD>(number(Token{part, token.quoted}, 0, 0xFFFFFFFFl));
        value = clear ? value & ~bits : value | bits;
        if (bar == std::string_view::npos) return value;
        rest.remove_prefix(bar + 1);
    }
}

// A leading digit commits the token to being a number, so 12ab is an error and not a name. Number
// 0 is refused because it marks an id that goes by name.
ItemId Parser::id(const Token& token) const {
    if (!token.quoted && !token.text.empty() && token.text[0] >= '0' && token.text[0] <= '9')
        return ItemId{static_cast<WORD>(number(token, 1, 0xFFFF)), {}};
    return ItemId{0, word(token)};
}

// low and high count the keyword as well, while the message leaves it out: expect(t, 9, 10)
// reports "8 to 9 values". tokens must not be empty.
void Parser::expect(const std::vector<Token>& tokens, std::size_t low, std::size_t high) const {
    if (tokens.size() < low || tokens.size() > high)
        fail("'" + tokens[0].text + "' takes " +
             (low == high ? std::to_string(low - 1) : std::to_string(low - 1) + " to " + std::to_string(high - 1)) +
             " values");
}

// Type and name together must be unique, so a dialog and an icon may both have id 1. The error
// names the line in line_, which callers set beforehand if it should be the block's opening line.
void Parser::add(Item item) {
    for (const Item& other : items_)
        if (other.type == item.type && other.name == item.name) fail("duplicate id");
    items_.push_back(std::move(item));
}

void Parser::parse_dialog(std::istringstream& in, const std::vector<Token>& head) {
    expect(head, 6, 6);
    const ItemId name{static_cast<WORD>(number(head[1], 1, 0xFFFF)), {}};
    const int start = line_;
    ui::DialogTemplate dialog;
    const auto coordinate = [&](const Token& t) { return static_cast<SHORT>(number(t, -32768, 32767)); };
    dialog.x = coordinate(head[2]);
    dialog.y = coordinate(head[3]);
    dialog.cx = coordinate(head[4]);
    dialog.cy = coordinate(head[5]);
    std::vector<Token> t;
    while (true) {
        if (!next_line(in, t)) {
            // The input is used up here, so the error is moved from the last line to the one that
            // opened the dialog.
            line_ = start;
            fail("dialog without 'end'");
        }
        const std::string& keyword = t[0].text;
        if (keyword == "end" && !t[0].quoted) {
            expect(t, 1, 1);
            break;
        } else if (keyword == "caption") {
            expect(t, 2, 2);
            dialog.caption = text(t[1]);
        } else if (keyword == "style") {
            expect(t, 2, 2);
            // Builds on the style so far, so several style lines add up and '~' can clear an
            // earlier bit. exstyle starts from 0 each time, so its last line wins.
            dialog.style = flags(t[1], dialog.style);
        } else if (keyword == "exstyle") {
            expect(t, 2, 2);
            dialog.ex_style = flags(t[1]);
        } else if (keyword == "font") {
            expect(t, 3, 3);
            dialog.point_size = static_cast<WORD>(number(t[1], 1, 0xFFFF));
            dialog.font_face = text(t[2]);
            dialog.style |= DS_SETFONT;
        } else if (keyword == "control") {
            expect(t, 9, 10);
            ui::DialogControl c;
            // -1 becomes 0xFFFF in the cast. That id may be repeated within a dialog; the loop
            // below refuses repeats of the others.
            c.id = static_cast<WORD>(number(t[1], -1, 0xFFFF));
            for (const ui::DialogControl& other : dialog.controls)
                if (c.id != 0xFFFF && other.id == c.id) fail("duplicate control id");
            c.class_name = word(t[2]);
            c.text = text(t[3]);
            c.style = flags(t[4], WS_VISIBLE);  // shown unless "~WS_VISIBLE"
            c.x = coordinate(t[5]);
            c.y = coordinate(t[6]);
            c.cx = coordinate(t[7]);
            c.cy = coordinate(t[8]);
            if (t.size() == 10) c.ex_style = flags(t[9]);
            // The dialog template counts its controls in 16 bits, so 65535 is the most it can
            // describe.
            if (dialog.controls.size() == 0xFFFF) fail("too many controls");
            dialog.controls.push_back(std::move(c));
        } else {
            fail("unknown statement '" + keyword + "' in a dialog");
        }
    }
    const int end = line_;
    // A duplicate id is reported at the dialog's opening line, where the id stands; afterwards
    // line_ must return to the block's end or later errors would name wrong lines.
    line_ = start;
    add(Item{ItemId{5, {}}, name, encode_dialog(dialog)});
    line_ = end;
}

void Parser::parse_version(std::istringstream& in) {
    if (has_version_) fail("duplicate version block");
    has_version_ = true;
    const int start = line_;
    VersionInfo version;
    const auto four_parts = [&](const Token& token, DWORD& ms, DWORD& ls) {
        std::array<WORD, 4> parts{};
        std::string_view rest = token.text;
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t dot = rest.find('.');
            // The first three parts must be followed by a dot and the fourth must not, so both
            // 1.2.3 and 1.2.3.4.5 fail here.
            if ((dot == std::string_view::npos) != (i == 3)) fail("a version is a.b.c.d");
            parts[i] = static_cast<WORD>(number(Token{std::string(rest.substr(0, dot)), false}, 0, 0xFFFF));
            rest.remove_prefix(i == 3 ? rest.size() : dot + 1);
        }
        ms = MAKELONG(parts[1], parts[0]);
        ls = MAKELONG(parts[3], parts[2]);
    };
    std::vector<Token> t;
    while (true) {
        if (!next_line(in, t)) {
            line_ = start;
            fail("version without 'end'");
        }
        const std::string& keyword = t[0].text;
        if (keyword == "end" && !t[0].quoted) {
            expect(t, 1, 1);
            break;
        } else if (keyword == "fileversion") {
            expect(t, 2, 2);
            four_parts(t[1], version.file_ms, version.file_ls);
        } else if (keyword == "productversion") {
            expect(t, 2, 2);
            four_parts(t[1], version.product_ms, version.product_ls);
        } else if (keyword == "translation") {
            expect(t, 3, 3);
            version.translations.emplace_back(static_cast<WORD>(number(t[1], 0, 0xFFFF)),
                                              static_cast<WORD>(number(t[2], 0, 0xFFFF)));
        } else if (keyword == "value") {
            expect(t, 4, 4);
            const std::u16string block = word(t[1]);
            if (block.size() != 8 || block.find_first_not_of(u"0123456789abcdefABCDEF") != std::u16string::npos)
                fail("a value's block is 8 hexadecimal digits (language and code page)");
            version.values.push_back({block, text(t[2]), text(t[3])});
        } else {
            fail("unknown statement '" + keyword + "' in a version block");
        }
    }
    std::vector<std::byte> block = encode_version(version);
    // The version block records its own length in a 16-bit field, so a larger one could not be
    // described.
    if (block.size() > 0xFFFF) fail("the version block is larger than 64 KiB");
    add(Item{ItemId{16, {}}, ItemId{1, {}}, std::move(block)});
}

void Parser::parse_binary(const std::vector<Token>& t) {
    expect(t, 4, 4);
    // Called for its check alone; the path below is built from the UTF-8 text.
    text(t[3]);  // a quoted file name
    const std::filesystem::path source = file_.parent_path() / std::filesystem::u8path(t[3].text);
    std::ifstream in(source, std::ios::binary);
    if (!in) fail("cannot read '" + source.string() + "'");
    // Recorded once the file has opened, so the list names files that were really read; main
    // writes them to the dependency file.
    if (inputs_) inputs_->push_back(source);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Item item{id(t[1]), id(t[2]), std::vector<std::byte>(bytes.size())};
    std::memcpy(item.data.data(), bytes.data(), bytes.size());
    add(std::move(item));
}

// The drawing of a picture, up to its "end": brush and pen colours
// (RRGGBB or none) and shapes in the picture's pixels.
std::vector<std::byte> Parser::parse_picture(std::istringstream& in, LONG cx, LONG cy) {
    const int start = line_;
    // Swaps the outer bytes to get 0x00BBGGRR: 112233 becomes 0x00332211. The result is at most
    // 0xFFFFFF, so -1 is free to mean none.
    const auto colour = [&](const Token& t) -> LONG {
        if (t.text == "none" && !t.quoted) return -1;
        unsigned long rgb = 0;
        const auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), rgb, 16);
        if (t.quoted || t.text.size() != 6 || ec != std::errc() || end != t.text.data() + t.text.size())
            fail("a colour is RRGGBB in hexadecimal digits, or none");
        return static_cast<LONG>(((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF));
    };
    const auto coordinates = [&](const std::vector<Token>& t, std::size_t from) {
        std::vector<LONG> values;
        for (std::size_t i = from; i < t.size(); ++i) values.push_back(static_cast<LONG>(number(t[i], -4096, 4096)));
        return values;
    };
    std::vector<PictureStep> steps;
    std::vector<Token> t;
    while (true) {
        if (!next_line(in, t)) {
            line_ = start;
            fail("picture without 'end'");
        }
        // A quoted first token becomes an empty keyword, which matches no statement; the error
        // below therefore prints t[0].text instead.
        const std::string& keyword = t[0].quoted ? std::string() : t[0].text;
        if (keyword == "end") {
            expect(t, 1, 1);
            break;
        } else if (keyword == "brush") {
            expect(t, 2, 2);
            steps.push_back({PictureStep::brush, {colour(t[1])}});
        } else if (keyword == "pen") {
            expect(t, 2, 3);
            steps.push_back({PictureStep::pen, {colour(t[1]), t.size() == 3 ? static_cast<LONG>(number(t[2], 1, 64)) : 1}});
        } else if (keyword == "rect" || keyword == "ellipse") {
            expect(t, 5, 5);
            steps.push_back({keyword == "rect" ? PictureStep::rectangle : PictureStep::ellipse, coordinates(t, 1)});
        } else if (keyword == "roundrect") {
            expect(t, 7, 7);
            steps.push_back({PictureStep::round_rectangle, coordinates(t, 1)});
        } else if (keyword == "polygon") {
            // The keyword and an x y pair for each point make an odd count: three points are 7
            // tokens.
            if (t.size() < 7 || t.size() % 2 == 0) fail("a polygon takes three points or more, x y each");
            steps.push_back({PictureStep::polygon, coordinates(t, 1)});
        } else {
            fail("unknown statement '" + t[0].text + "' in a picture");
        }
    }
    return encode_picture(cx, cy, steps);
}

// "icon|bitmap <id> <cx> <cy> [picture]" (a picture block follows) and
// "metafile <id> <cx> <cy>" (an enhanced metafile of type Metafiles, its
// block following).
void Parser::parse_image(std::istringstream& in, const std::vector<Token>& t) {
    const std::string& keyword = t[0].text;
    const bool metafile = keyword == "metafile";
    if (metafile) expect(t, 4, 4);
    else expect(t, 4, 5);
    if (t.size() == 5 && (t[4].quoted || t[4].text != "picture")) fail("'" + t[4].text + "' is not 'picture'");
    const ItemId name{static_cast<WORD>(number(t[1], 1, 0xFFFF)), {}};
    const auto cx = static_cast<DWORD>(number(t[2], 1, 0xFFFF)), cy = static_cast<DWORD>(number(t[3], 1, 0xFFFF));
    const int start = line_;
    std::vector<std::byte> picture;
    // Reads the block with a token vector of its own, so t and keyword still describe the opening
    // line afterwards.
    if (metafile || t.size() == 5) picture = parse_picture(in, static_cast<LONG>(cx), static_cast<LONG>(cy));
    const int end = line_;
    line_ = start;
    if (metafile) add(Item{ItemId{0, u"Metafiles"}, name, std::move(picture)});
    else add(Item{ItemId{static_cast<WORD>(keyword == "icon" ? 14 : 2), {}}, name, encode_image(cx, cy, picture)});
    line_ = end;
}

// Block methods consume their lines from the same stream, so this loop goes on after a block's
// "end". A stray "end" at this level is an unknown statement.
std::vector<Item> Parser::run(const std::string& source) {
    std::istringstream in(source);
    std::vector<Token> t;
    while (next_line(in, t)) {
        const std::string& keyword = t[0].quoted ? std::string() : t[0].text;
        if (keyword == "string") {
            expect(t, 3, 3);
            const WORD id = static_cast<WORD>(number(t[1], 0, 0xFFFF));
            if (strings_.count(id)) fail("duplicate string id " + t[1].text);
            strings_[id] = text(t[2]);
        } else if (keyword == "dialog") {
            parse_dialog(in, t);
        } else if (keyword == "version") {
            expect(t, 1, 1);
            parse_version(in);
        } else if (keyword == "icon" || keyword == "bitmap" || keyword == "metafile") {
            parse_image(in, t);
        } else if (keyword == "binary") {
            parse_binary(t);
        } else {
            fail("unknown statement '" + t[0].text + "'");
        }
    }
    // Serves as an ordered set of the bundles holding at least one string. Item names start at 1:
    // string 35 is in bundle 2, which is stored under name 3.
    std::map<WORD, bool> bundles;
    for (const auto& [id, text] : strings_) bundles[static_cast<WORD>(id / 16)] = true;
    for (const auto& [bundle, unused] : bundles)
        items_.push_back(Item{ItemId{6, {}}, ItemId{static_cast<WORD>(bundle + 1), {}},
                              encode_string_bundle(strings_, bundle)});
    // items_ is a member, so without std::move the return would copy every item's bytes.
    return std::move(items_);
}

}  // namespace

std::vector<Item> parse_source(const std::string& text, const std::filesystem::path& file,
                               std::vector<std::filesystem::path>* inputs) {
    return Parser(file, inputs).run(text);
}

}  // namespace vxrc
