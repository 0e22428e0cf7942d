#pragma once
// The masked edit control that takes one response line: a fixed pattern of
// editable positions and separators that the user types over in place.
// Mask characters: "#" takes one recovery code character, "?" one letter,
// anything else is a fixed character shown as it is. The line's rules are
// plain functions over `MaskedLine` so they can be tested without a window;
// `CMaskedEdit` wires them to an edit control it subclasses.

#include <optional>
#include <string>
#include <string_view>

#include "mfc/controls.h"

// The mask, the placeholder shown at empty editable positions, and the
// current text (one character per mask position).
struct MaskedLine {
    std::u16string mask;
    char16_t placeholder = u'_';
    std::u16string current;
};

// The key that came last: Backspace and Delete change how a change of the
// control's text is read.
enum class MaskedKey { other, back, del };

// The text with every editable position taken, in order, from `text`
// (the placeholder once it runs out; the rest of a longer text ignored)
// and every fixed position showing its mask character.
std::u16string masked_fill(const MaskedLine& line, std::u16string_view text);

// The recovery code characters at the editable positions of the current
// text, in order (placeholders dropped).
std::u16string masked_plain_text(const MaskedLine& line);

// One change of the control's text, typed in overwrite mode: `window_text`
// is the control's new text and `selection_start` its selection's start.
// Updates the current text and returns where the caret goes once the
// control shows it, or nullopt when the change needs nothing (the text is
// the current one, or nothing lies before the caret). A position at or past
// the mask's end takes nothing: the current text shows again, the caret at
// its end.
std::optional<int> masked_update(MaskedLine& line, std::u16string_view window_text,
                                 int selection_start, MaskedKey last_key);

class CMaskedEdit : public CEdit {
    DECLARE_DYNAMIC(CMaskedEdit)
public:
    // Keeps the mask and shows it, its editable positions as the placeholder.
    void SetMask(std::u16string_view mask, char16_t placeholder = u'_');
    void SetText(std::u16string_view text);
    std::u16string GetText() const;

protected:
    // Recovery code characters and control characters reach the edit; the
    // rest are dropped.
    void OnChar(UINT character, UINT repeat_count, UINT flags);
    void OnKeyDown(UINT key, UINT repeat_count, UINT flags);
    void OnUpdate();

    DECLARE_MESSAGE_MAP()

private:
    void show(int caret);

    MaskedLine line_;
    MaskedKey last_key_ = MaskedKey::other;
};
