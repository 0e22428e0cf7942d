// The masked edit's line rules and the control around them.

#include "recovery/masked_edit.h"

#include "recovery/recovery_codes.h"
#include "ui/controls.h"
#include "ui/keys.h"

namespace {

// Lets the edit control apply a key first and then corrects the outcome. OnKeyDown and OnChar note
// the key and filter characters, the control changes its own text, and the reflected EN_UPDATE
// brings OnUpdate to masked_update, which works out the one position concerned. `line_.current`
// stays the authority: show writes it back over whatever the control made of the key. Should that
// write raise another update, the text already equals the current one and the exchange ends.
bool editable(char16_t mask) { return mask == u'#' || mask == u'?'; }

// ASCII only and independent of the locale, so an accented letter is refused.
bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// A fixed mask character matches neither branch, so nothing can be typed into a separator.
bool accepts(char16_t mask, char16_t c) {
    return (mask == u'#' && is_code_char(c)) || (mask == u'?' && ascii_letter(c));
}

// What an emptied position shows: the placeholder, or a fixed character.
char16_t emptied(const MaskedLine& line, std::size_t at) {
    return editable(line.mask[at]) ? line.placeholder : line.mask[at];
}

int end_of(const MaskedLine& line) { return static_cast<int>(line.mask.size()); }

// The first editable position at or after `from`, else the end.
int editable_from(const MaskedLine& line, int from) {
    // For the mask "####-#", starting at 4 skips the dash and gives 5.
    for (int at = std::max(from, 0); at < end_of(line); ++at)
        if (editable(line.mask[at])) return at;
    return end_of(line);
}

// Just after the nearest editable position before `before`, else 0.
int after_editable_before(const MaskedLine& line, int before) {
    // For "####-#" and `before` 5, the dash at 4 is passed over and the result is 4, just after
    // the fourth character.
    for (int at = std::min(before, end_of(line)) - 1; at >= 0; --at)
        if (editable(line.mask[at])) return at + 1;
    return 0;
}

// The current text padded to `length` with what empty positions show.
void grow(MaskedLine& line, std::size_t length) {
    while (line.current.size() < length) line.current += emptied(line, line.current.size());
}

}  // namespace

// Reads only the mask and placeholder, not the current text. Each position is tested before it is
// overwritten, so `shown` can serve as mask and result at once: "##-#" with "ab" gives "ab-_".
std::u16string masked_fill(const MaskedLine& line, std::u16string_view text) {
    std::u16string shown = line.mask;
    std::size_t next = 0;
    for (std::size_t at = 0; at < shown.size(); ++at)
        if (editable(shown[at])) shown[at] = next < text.size() ? text[next++] : line.placeholder;
    return shown;
}

// The placeholder must not be a recovery code character itself, or empty positions would count as
// typed.
std::u16string masked_plain_text(const MaskedLine& line) {
    std::u16string text;
    for (std::size_t at = 0; at < line.current.size() && at < line.mask.size(); ++at)
        if (editable(line.mask[at]) && is_code_char(line.current[at])) text += line.current[at];
    return text;
}

std::optional<int> masked_update(MaskedLine& line, std::u16string_view window_text,
                                 int selection_start, MaskedKey last_key) {
    if (window_text == line.current) return std::nullopt;
    const int s = std::max(selection_start, 0);
    if (last_key != MaskedKey::other) {
        // Returned before any indexing; the unchanged text is shown again.
        if (s >= end_of(line)) return end_of(line);
        // Both keys leave the caret at the position they removed, so that one is emptied and the
        // later characters keep their places: Delete at 2 in "1234" gives "12_4". Growing first
        // makes sure index `s` exists.
        grow(line, static_cast<std::size_t>(s) + 1);
        line.current[s] = emptied(line, s);
        return last_key == MaskedKey::back ? after_editable_before(line, s)
                                           : editable_from(line, s + 1);
    }
    if (s == 0) return std::nullopt;
    // The control has already inserted the character, so it lies just before the caret. Only this
    // one is taken from the window text.
    const int at = s - 1;
    if (at >= end_of(line)) return end_of(line);
    // A caret beyond the text gives 0, which no mask position accepts.
    const char16_t typed = static_cast<std::size_t>(at) < window_text.size() ? window_text[at] : 0;
    if (accepts(line.mask[at], typed)) {
        grow(line, static_cast<std::size_t>(s));
        line.current[at] = typed;
    }
    // The caret moves on even when the character was refused.
    return editable_from(line, s);
}

IMPLEMENT_DYNAMIC(CMaskedEdit, CEdit)

BEGIN_MESSAGE_MAP(CMaskedEdit, CEdit)
    ON_WM_CHAR()
    ON_WM_KEYDOWN()
    ON_CONTROL_REFLECT(EN_UPDATE, &CMaskedEdit::OnUpdate)
END_MESSAGE_MAP()

void CMaskedEdit::SetMask(std::u16string_view mask, char16_t placeholder) {
    // masked_fill reads the mask and placeholder, so both must be set first.
    line_.mask = mask;
    line_.placeholder = placeholder;
    line_.current = masked_fill(line_, u"");
    show(0);
}

void CMaskedEdit::SetText(std::u16string_view text) {
    line_.current = masked_fill(line_, text);
    show(editable_from(line_, 0));
}

std::u16string CMaskedEdit::GetText() const { return masked_plain_text(line_); }

void CMaskedEdit::OnChar(UINT character, UINT, UINT) {
    const auto c = static_cast<char16_t>(character);
    if (c >= 0x20) {
        // A typed character is no Backspace or Delete, whatever key came before.
        last_key_ = MaskedKey::other;
        // Dropped before the edit sees it, so its text doesn't change.
        if (!is_code_char(c)) return;
    }
    Default();
}

void CMaskedEdit::OnKeyDown(UINT key, UINT, UINT) {
    // Noted before Default, because the edit may change its text, and so call OnUpdate, while
    // handling this very message.
    last_key_ = key == VK_DELETE ? MaskedKey::del : key == VK_BACK ? MaskedKey::back : MaskedKey::other;
    Default();
}

void CMaskedEdit::OnUpdate() {
    std::u16string window_text;
    GetWindowText(window_text);
    int start = 0, end = 0;
    GetSel(start, end);
    const MaskedKey key = last_key_;
    // Cleared before show, so that an update raised by its SetWindowText isn't read as another
    // deletion.
    last_key_ = MaskedKey::other;
    if (const std::optional<int> caret = masked_update(line_, window_text, start, key)) show(*caret);
}

void CMaskedEdit::show(int caret) {
    // Without a window the line is still kept in `line_`, just not displayed.
    if (!m_hWnd) return;
    SetWindowText(line_.current.c_str());
    // Comes after the text, since setting the text resets the selection.
    SetSel(caret, caret);
    SendMessage(EM_SCROLLCARET);
}
