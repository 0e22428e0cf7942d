// The built-in United States layout, the dead keys and their compositions.
// Composition rows follow the standard Unicode compositions of each accent;
// a group of odd size starts with the space row, which types the accent
// itself.

#include "manager/key_map_tables.h"

#include <array>
#include <cstddef>

namespace vxlx::key_map {
namespace {

// Keeps the key map's fixed data as compile-time arrays and hands it out as read-only spans. The
// layout works in two steps: kScanCodes leads from a scan code to a virtual key, and kPlain,
// kShift and kAltGr lead from that key to a character. Scan code 0x10 gives 0x51, which types 'q'
// alone and 'Q' with Shift. Dead keys take two steps as well: a flag bit picks an accent in
// kDeadKeys, and the accent picks rows in kCompositions. Static assertions check table sizes and
// the grouping of the compositions, so an edit that upsets them does not compile.
constexpr VXLX_key_entry kScanCodes[] = {
    // Main block, set 1.
    {0x01, 0x1B}, {0x02, 0x31}, {0x03, 0x32}, {0x04, 0x33}, {0x05, 0x34}, {0x06, 0x35},
    {0x07, 0x36}, {0x08, 0x37}, {0x09, 0x38}, {0x0A, 0x39}, {0x0B, 0x30}, {0x0C, 0xBD},
    {0x0D, 0xBB}, {0x0E, 0x08}, {0x0F, 0x09}, {0x10, 0x51}, {0x11, 0x57}, {0x12, 0x45},
    {0x13, 0x52}, {0x14, 0x54}, {0x15, 0x59}, {0x16, 0x55}, {0x17, 0x49}, {0x18, 0x4F},
    {0x19, 0x50}, {0x1A, 0xDB}, {0x1B, 0xDD}, {0x1C, 0x0D}, {0x1D, 0xA2}, {0x1E, 0x41},
    {0x1F, 0x53}, {0x20, 0x44}, {0x21, 0x46}, {0x22, 0x47}, {0x23, 0x48}, {0x24, 0x4A},
    {0x25, 0x4B}, {0x26, 0x4C}, {0x27, 0xBA}, {0x28, 0xDE}, {0x29, 0xC0}, {0x2A, 0xA0},
    {0x2B, 0xDC}, {0x2C, 0x5A}, {0x2D, 0x58}, {0x2E, 0x43}, {0x2F, 0x56}, {0x30, 0x42},
    {0x31, 0x4E}, {0x32, 0x4D}, {0x33, 0xBC}, {0x34, 0xBE}, {0x35, 0xBF}, {0x36, 0xA1},
    {0x37, 0x6A}, {0x38, 0xA4}, {0x39, 0x20}, {0x3A, 0x14},
    // F1 to F10, the locks and the numeric pad as digits.
    {0x3B, 0x70}, {0x3C, 0x71}, {0x3D, 0x72}, {0x3E, 0x73}, {0x3F, 0x74}, {0x40, 0x75},
    {0x41, 0x76}, {0x42, 0x77}, {0x43, 0x78}, {0x44, 0x79}, {0x45, 0x90}, {0x46, 0x91},
    {0x47, 0x67}, {0x48, 0x68}, {0x49, 0x69}, {0x4A, 0x6D}, {0x4B, 0x64}, {0x4C, 0x65},
    {0x4D, 0x66}, {0x4E, 0x6B}, {0x4F, 0x61}, {0x50, 0x62}, {0x51, 0x63}, {0x52, 0x60},
    {0x53, 0x6E},
    // The 102nd key, F11, F12 and F13 to F24.
    {0x56, 0xE2}, {0x57, 0x7A}, {0x58, 0x7B}, {0x64, 0x7C}, {0x65, 0x7D}, {0x66, 0x7E},
    {0x67, 0x7F}, {0x68, 0x80}, {0x69, 0x81}, {0x6A, 0x82}, {0x6B, 0x83}, {0x6C, 0x84},
    {0x6D, 0x85}, {0x6E, 0x86}, {0x76, 0x87},
    // Keys with the extended prefix.
    {0x9C, 0x0D}, {0x9D, 0xA3}, {0xB5, 0x6F}, {0xB7, 0x2C}, {0xB8, 0xA5}, {0xC7, 0x24},
    {0xC8, 0x26}, {0xC9, 0x21}, {0xCB, 0x25}, {0xCD, 0x27}, {0xCF, 0x23}, {0xD0, 0x28},
    {0xD1, 0x22}, {0xD2, 0x2D}, {0xD3, 0x2E}, {0xDB, 0x5B}, {0xDC, 0x5C}, {0xDD, 0x5D},
};
// 58 rows of the main block, 25 for F1 to F10, the locks and the pad, 15 for the 102nd key and the
// later function keys, and 18 extended ones. An extended key is listed under its set 1 code plus
// 0x80, so the pad's Enter, E0 1C, becomes 0x9C. Enter is the only virtual key with two rows, 0x1C
// and 0x9C; left and right Shift, Ctrl and Alt have virtual keys of their own.
static_assert(std::size(kScanCodes) == 116);

// Backspace, Tab, Enter, Escape and Space type themselves with or without Shift.
#define VXLX_CONTROL_KEYS {0x08, 0x08}, {0x09, 0x09}, {0x0D, 0x0D}, {0x1B, 0x1B}, {0x20, 0x20}

// Virtual key to character with no modifier held. Some characters sit on two keys: '0' on 0x30 and
// the pad's 0x60, '.' on 0xBE and 0x6E, '\' on 0xDC and the 102nd key 0xE2. A character therefore
// does not lead back to a single key.
constexpr VXLX_key_entry kPlain[] = {
    VXLX_CONTROL_KEYS,
    {0x30, u'0'}, {0x31, u'1'}, {0x32, u'2'}, {0x33, u'3'}, {0x34, u'4'},
    {0x35, u'5'}, {0x36, u'6'}, {0x37, u'7'}, {0x38, u'8'}, {0x39, u'9'},
    {0x60, u'0'}, {0x61, u'1'}, {0x62, u'2'}, {0x63, u'3'}, {0x64, u'4'},
    {0x65, u'5'}, {0x66, u'6'}, {0x67, u'7'}, {0x68, u'8'}, {0x69, u'9'},
    {0x41, u'a'}, {0x42, u'b'}, {0x43, u'c'}, {0x44, u'd'}, {0x45, u'e'}, {0x46, u'f'},
    {0x47, u'g'}, {0x48, u'h'}, {0x49, u'i'}, {0x4A, u'j'}, {0x4B, u'k'}, {0x4C, u'l'},
    {0x4D, u'm'}, {0x4E, u'n'}, {0x4F, u'o'}, {0x50, u'p'}, {0x51, u'q'}, {0x52, u'r'},
    {0x53, u's'}, {0x54, u't'}, {0x55, u'u'}, {0x56, u'v'}, {0x57, u'w'}, {0x58, u'x'},
    {0x59, u'y'}, {0x5A, u'z'},
    {0x6A, u'*'}, {0x6B, u'+'}, {0x6D, u'-'}, {0x6E, u'.'}, {0x6F, u'/'},
    {0xBA, u';'}, {0xBB, u'='}, {0xBC, u','}, {0xBD, u'-'}, {0xBE, u'.'}, {0xBF, u'/'},
    {0xC0, u'`'}, {0xDB, u'['}, {0xDC, u'\\'}, {0xDD, u']'}, {0xDE, u'\''}, {0xE2, u'\\'},
};
// 5 control keys, 10 digits, 10 pad digits, 26 letters, 5 pad operators and 12 punctuation keys.
// The header states the number too, so both change together.
static_assert(std::size(kPlain) == 68);

// Virtual key to character with Shift held. The pad's digits, 0x60 to 0x69, and its decimal point,
// 0x6E, have no row here: on Windows, Shift turns them into navigation keys while Num Lock is on.
constexpr VXLX_key_entry kShift[] = {
    VXLX_CONTROL_KEYS,
    {0x30, u')'}, {0x31, u'!'}, {0x32, u'@'}, {0x33, u'#'}, {0x34, u'$'},
    {0x35, u'%'}, {0x36, u'^'}, {0x37, u'&'}, {0x38, u'*'}, {0x39, u'('},
    {0x41, u'A'}, {0x42, u'B'}, {0x43, u'C'}, {0x44, u'D'}, {0x45, u'E'}, {0x46, u'F'},
    {0x47, u'G'}, {0x48, u'H'}, {0x49, u'I'}, {0x4A, u'J'}, {0x4B, u'K'}, {0x4C, u'L'},
    {0x4D, u'M'}, {0x4E, u'N'}, {0x4F, u'O'}, {0x50, u'P'}, {0x51, u'Q'}, {0x52, u'R'},
    {0x53, u'S'}, {0x54, u'T'}, {0x55, u'U'}, {0x56, u'V'}, {0x57, u'W'}, {0x58, u'X'},
    {0x59, u'Y'}, {0x5A, u'Z'},
    {0x6A, u'*'}, {0x6B, u'+'}, {0x6D, u'-'}, {0x6F, u'/'},
    {0xBA, u':'}, {0xBB, u'+'}, {0xBC, u'<'}, {0xBD, u'_'}, {0xBE, u'>'}, {0xBF, u'?'},
    {0xC0, u'~'}, {0xDB, u'{'}, {0xDC, u'|'}, {0xDD, u'}'}, {0xDE, u'"'}, {0xE2, u'|'},
};
// 11 fewer than kPlain, for the ten pad digits and the pad's decimal point.
static_assert(std::size(kShift) == 57);

#undef VXLX_CONTROL_KEYS

// The row hangs on virtual key 0x45, so in this layout the euro sign is reached from scan code
// 0x12. The header gives this table's size as 1.
constexpr VXLX_key_entry kAltGr[] = {
    {0x45, u'\u20AC'},  // AltGr+E: the euro sign
};

// Accents, as the dead keys name them.
constexpr char16_t kAcute = u'\u00B4', kGrave = u'\u0060', kCircumflex = u'\u005E',
                   kDiaeresis = u'\u00A8', kTilde = u'\u007E', kCaron = u'\u02C7',
                   kApostrophe = u'\u0027', kCedilla = u'\u00B8', kBreve = u'\u02D8',
                   kOgonek = u'\u02DB', kDotAbove = u'\u02D9', kDoubleAcute = u'\u02DD',
                   kDegree = u'\u00B0', kTonos = u'\u0384', kMiddleDot = u'\u00B7',
                   kLowQuote = u'\u201A', kQuotationMark = u'\u0022',
                   kDialytikaTonos = u'\u0385', kPolishTilde = u'\u807E',
                   kRingAbove = u'\u02DA', kMacron = u'\u00AF';

// Joins the flags of a loaded map file to the accents, one bit to a row. The row order carries
// meaning, as the header gives it as the order of trial: 0x80000 stands before 0x40000, so sorting
// by bit would change it. An accent is also the key into kCompositions, and the separate value of
// kPolishTilde keeps its rows apart from those of kTilde: 'n' gives U+00F1 after kTilde but U+0144
// after kPolishTilde.
constexpr DeadKey kDeadKeys[] = {
    {0x4, kAcute},          {0x8, kGrave},          {0x10, kCircumflex},
    {0x20, kDiaeresis},     {0x40, kTilde},         {0x80, kCaron},
    {0x100, kApostrophe},   {0x200, kCedilla},      {0x400, kBreve},
    {0x800, kOgonek},       {0x1000, kDotAbove},    {0x2000, kDoubleAcute},
    {0x4000, kDegree},      {0x8000, kTonos},       {0x10000, kMiddleDot},
    {0x20000, kLowQuote},   {0x80000, kQuotationMark}, {0x40000, kDialytikaTonos},
    {0x100000, kPolishTilde}, {0x200000, kRingAbove}, {0x400000, kMacron},
};
// Bits 2 to 22, one row each; together they make 0x7FFFFC. Bits 0 and 1 name no dead key.
static_assert(std::size(kDeadKeys) == 21);

// Each row reads accent, base, composed character. The rows of an accent must stay together and in
// the order of kGroups, or the check below fails. A composed character can occur under several
// accents, such as U+00E9 under acute and apostrophe or U+0105 under ogonek and the Polish tilde,
// so it does not tell which dead key is meant. A base need not be in the built-in layout either:
// the Greek rows, and the tilde rows on U+00E2 and U+00F4, build on characters that kPlain and
// kShift do not have.
constexpr Composition kCompositions[] = {
    // acute
    {kAcute, u' ', u'\u00B4'},
    {kAcute, u'a', u'\u00E1'}, {kAcute, u'A', u'\u00C1'}, {kAcute, u'e', u'\u00E9'},
    {kAcute, u'E', u'\u00C9'}, {kAcute, u'i', u'\u00ED'}, {kAcute, u'I', u'\u00CD'},
    {kAcute, u'o', u'\u00F3'}, {kAcute, u'O', u'\u00D3'}, {kAcute, u'u', u'\u00FA'},
    {kAcute, u'U', u'\u00DA'}, {kAcute, u'y', u'\u00FD'}, {kAcute, u'Y', u'\u00DD'},
    {kAcute, u'c', u'\u0107'}, {kAcute, u'C', u'\u0106'}, {kAcute, u'n', u'\u0144'},
    {kAcute, u'N', u'\u0143'}, {kAcute, u's', u'\u015B'}, {kAcute, u'S', u'\u015A'},
    {kAcute, u'z', u'\u017A'}, {kAcute, u'Z', u'\u0179'}, {kAcute, u'l', u'\u013A'},
    {kAcute, u'L', u'\u0139'}, {kAcute, u'r', u'\u0155'}, {kAcute, u'R', u'\u0154'},
    {kAcute, u'g', u'\u01F5'}, {kAcute, u'G', u'\u01F4'}, {kAcute, u'k', u'\u1E31'},
    {kAcute, u'K', u'\u1E30'}, {kAcute, u'm', u'\u1E3F'}, {kAcute, u'M', u'\u1E3E'},
    {kAcute, u'p', u'\u1E55'}, {kAcute, u'P', u'\u1E54'}, {kAcute, u'w', u'\u1E83'},
    {kAcute, u'W', u'\u1E82'},
    // grave
    {kGrave, u' ', u'\u0060'},
    {kGrave, u'a', u'\u00E0'}, {kGrave, u'A', u'\u00C0'}, {kGrave, u'e', u'\u00E8'},
    {kGrave, u'E', u'\u00C8'}, {kGrave, u'i', u'\u00EC'}, {kGrave, u'I', u'\u00CC'},
    {kGrave, u'o', u'\u00F2'}, {kGrave, u'O', u'\u00D2'}, {kGrave, u'u', u'\u00F9'},
    {kGrave, u'U', u'\u00D9'}, {kGrave, u'n', u'\u01F9'}, {kGrave, u'N', u'\u01F8'},
    // circumflex
    {kCircumflex, u' ', u'\u005E'},
    {kCircumflex, u'a', u'\u00E2'}, {kCircumflex, u'A', u'\u00C2'},
    {kCircumflex, u'e', u'\u00EA'}, {kCircumflex, u'E', u'\u00CA'},
    {kCircumflex, u'i', u'\u00EE'}, {kCircumflex, u'I', u'\u00CE'},
    {kCircumflex, u'o', u'\u00F4'}, {kCircumflex, u'O', u'\u00D4'},
    {kCircumflex, u'u', u'\u00FB'}, {kCircumflex, u'U', u'\u00DB'},
    {kCircumflex, u'c', u'\u0109'}, {kCircumflex, u'C', u'\u0108'},
    {kCircumflex, u'g', u'\u011D'}, {kCircumflex, u'G', u'\u011C'},
    {kCircumflex, u'h', u'\u0125'}, {kCircumflex, u'H', u'\u0124'},
    {kCircumflex, u'j', u'\u0135'}, {kCircumflex, u'J', u'\u0134'},
    {kCircumflex, u's', u'\u015D'}, {kCircumflex, u'S', u'\u015C'},
    {kCircumflex, u'w', u'\u0175'}, {kCircumflex, u'W', u'\u0174'},
    {kCircumflex, u'y', u'\u0177'}, {kCircumflex, u'Y', u'\u0176'},
    {kCircumflex, u'z', u'\u1E91'}, {kCircumflex, u'Z', u'\u1E90'},
    // diaeresis
    {kDiaeresis, u' ', u'\u00A8'},
    {kDiaeresis, u'a', u'\u00E4'}, {kDiaeresis, u'A', u'\u00C4'},
    {kDiaeresis, u'e', u'\u00EB'}, {kDiaeresis, u'E', u'\u00CB'},
    {kDiaeresis, u'i', u'\u00EF'}, {kDiaeresis, u'I', u'\u00CF'},
    {kDiaeresis, u'o', u'\u00F6'}, {kDiaeresis, u'O', u'\u00D6'},
    {kDiaeresis, u'u', u'\u00FC'}, {kDiaeresis, u'U', u'\u00DC'},
    {kDiaeresis, u'y', u'\u00FF'}, {kDiaeresis, u'Y', u'\u0178'},
    {kDiaeresis, u'h', u'\u1E27'}, {kDiaeresis, u'H', u'\u1E26'},
    {kDiaeresis, u'w', u'\u1E85'}, {kDiaeresis, u'W', u'\u1E84'},
    {kDiaeresis, u'x', u'\u1E8D'}, {kDiaeresis, u'X', u'\u1E8C'},
    {kDiaeresis, u'\u03B9', u'\u03CA'}, {kDiaeresis, u'\u0399', u'\u03AA'},
    // tilde
    {kTilde, u'a', u'\u00E3'}, {kTilde, u'A', u'\u00C3'}, {kTilde, u'n', u'\u00F1'},
    {kTilde, u'N', u'\u00D1'}, {kTilde, u'o', u'\u00F5'}, {kTilde, u'O', u'\u00D5'},
    {kTilde, u'i', u'\u0129'}, {kTilde, u'I', u'\u0128'}, {kTilde, u'u', u'\u0169'},
    {kTilde, u'U', u'\u0168'}, {kTilde, u'e', u'\u1EBD'}, {kTilde, u'E', u'\u1EBC'},
    {kTilde, u'y', u'\u1EF9'}, {kTilde, u'Y', u'\u1EF8'}, {kTilde, u'v', u'\u1E7D'},
    {kTilde, u'V', u'\u1E7C'}, {kTilde, u'\u00E2', u'\u1EAB'}, {kTilde, u'\u00C2', u'\u1EAA'},
    {kTilde, u'\u00F4', u'\u1ED7'}, {kTilde, u'\u00D4', u'\u1ED6'},
    // caron
    {kCaron, u'c', u'\u010D'}, {kCaron, u'C', u'\u010C'}, {kCaron, u's', u'\u0161'},
    {kCaron, u'S', u'\u0160'}, {kCaron, u'z', u'\u017E'}, {kCaron, u'Z', u'\u017D'},
    {kCaron, u'e', u'\u011B'}, {kCaron, u'E', u'\u011A'}, {kCaron, u'n', u'\u0148'},
    {kCaron, u'N', u'\u0147'}, {kCaron, u'r', u'\u0159'}, {kCaron, u'R', u'\u0158'},
    {kCaron, u'd', u'\u010F'}, {kCaron, u'D', u'\u010E'}, {kCaron, u't', u'\u0165'},
    {kCaron, u'T', u'\u0164'}, {kCaron, u'l', u'\u013E'}, {kCaron, u'L', u'\u013D'},
    // apostrophe, as the international layout's dead key
    {kApostrophe, u'a', u'\u00E1'}, {kApostrophe, u'A', u'\u00C1'},
    {kApostrophe, u'e', u'\u00E9'}, {kApostrophe, u'E', u'\u00C9'},
    {kApostrophe, u'i', u'\u00ED'}, {kApostrophe, u'I', u'\u00CD'},
    {kApostrophe, u'o', u'\u00F3'}, {kApostrophe, u'O', u'\u00D3'},
    {kApostrophe, u'u', u'\u00FA'}, {kApostrophe, u'U', u'\u00DA'},
    {kApostrophe, u'y', u'\u00FD'}, {kApostrophe, u'Y', u'\u00DD'},
    {kApostrophe, u'c', u'\u00E7'}, {kApostrophe, u'C', u'\u00C7'},
    // cedilla
    {kCedilla, u'c', u'\u00E7'}, {kCedilla, u'C', u'\u00C7'}, {kCedilla, u's', u'\u015F'},
    {kCedilla, u'S', u'\u015E'}, {kCedilla, u't', u'\u0163'}, {kCedilla, u'T', u'\u0162'},
    {kCedilla, u'g', u'\u0123'}, {kCedilla, u'G', u'\u0122'}, {kCedilla, u'k', u'\u0137'},
    {kCedilla, u'K', u'\u0136'}, {kCedilla, u'l', u'\u013C'}, {kCedilla, u'L', u'\u013B'},
    {kCedilla, u'n', u'\u0146'}, {kCedilla, u'N', u'\u0145'}, {kCedilla, u'r', u'\u0157'},
    {kCedilla, u'R', u'\u0156'},
    // breve
    {kBreve, u'a', u'\u0103'}, {kBreve, u'A', u'\u0102'}, {kBreve, u'g', u'\u011F'},
    {kBreve, u'G', u'\u011E'},
    // ogonek
    {kOgonek, u'a', u'\u0105'}, {kOgonek, u'A', u'\u0104'}, {kOgonek, u'e', u'\u0119'},
    {kOgonek, u'E', u'\u0118'}, {kOgonek, u'i', u'\u012F'}, {kOgonek, u'I', u'\u012E'},
    {kOgonek, u'u', u'\u0173'}, {kOgonek, u'U', u'\u0172'},
    // dot above
    {kDotAbove, u'z', u'\u017C'}, {kDotAbove, u'Z', u'\u017B'}, {kDotAbove, u'e', u'\u0117'},
    {kDotAbove, u'E', u'\u0116'}, {kDotAbove, u'c', u'\u010B'}, {kDotAbove, u'C', u'\u010A'},
    // double acute
    {kDoubleAcute, u'o', u'\u0151'}, {kDoubleAcute, u'O', u'\u0150'},
    {kDoubleAcute, u'u', u'\u0171'}, {kDoubleAcute, u'U', u'\u0170'},
    // degree sign: the ring above, and the degree units of either case
    {kDegree, u' ', u'\u00B0'},
    {kDegree, u'a', u'\u00E5'}, {kDegree, u'A', u'\u00C5'}, {kDegree, u'u', u'\u016F'},
    {kDegree, u'U', u'\u016E'}, {kDegree, u'w', u'\u1E98'}, {kDegree, u'y', u'\u1E99'},
    {kDegree, u'C', u'\u2103'}, {kDegree, u'c', u'\u2103'}, {kDegree, u'F', u'\u2109'},
    {kDegree, u'f', u'\u2109'},
    // dialytika tonos
    {kDialytikaTonos, u'\u03B9', u'\u0390'}, {kDialytikaTonos, u'\u03C5', u'\u03B0'},
    // tonos
    {kTonos, u' ', u'\u0384'},
    {kTonos, u'\u03B1', u'\u03AC'}, {kTonos, u'\u0391', u'\u0386'},
    {kTonos, u'\u03B5', u'\u03AD'}, {kTonos, u'\u0395', u'\u0388'},
    {kTonos, u'\u03B7', u'\u03AE'}, {kTonos, u'\u0397', u'\u0389'},
    {kTonos, u'\u03B9', u'\u03AF'}, {kTonos, u'\u0399', u'\u038A'},
    {kTonos, u'\u03BF', u'\u03CC'}, {kTonos, u'\u039F', u'\u038C'},
    {kTonos, u'\u03C5', u'\u03CD'}, {kTonos, u'\u03A5', u'\u038E'},
    {kTonos, u'\u03C9', u'\u03CE'}, {kTonos, u'\u03A9', u'\u038F'},
    // middle dot
    {kMiddleDot, u'l', u'\u0140'}, {kMiddleDot, u'L', u'\u013F'},
    // single low quotation mark, as the comma below
    {kLowQuote, u's', u'\u0219'}, {kLowQuote, u'S', u'\u0218'}, {kLowQuote, u't', u'\u021B'},
    {kLowQuote, u'T', u'\u021A'},
    // quotation mark, as the international layout's diaeresis
    {kQuotationMark, u'a', u'\u00E4'}, {kQuotationMark, u'A', u'\u00C4'},
    {kQuotationMark, u'e', u'\u00EB'}, {kQuotationMark, u'E', u'\u00CB'},
    {kQuotationMark, u'i', u'\u00EF'}, {kQuotationMark, u'I', u'\u00CF'},
    {kQuotationMark, u'o', u'\u00F6'}, {kQuotationMark, u'O', u'\u00D6'},
    {kQuotationMark, u'u', u'\u00FC'}, {kQuotationMark, u'U', u'\u00DC'},
    {kQuotationMark, u'y', u'\u00FF'}, {kQuotationMark, u'Y', u'\u0178'},
    {kQuotationMark, u'w', u'\u1E85'}, {kQuotationMark, u'W', u'\u1E84'},
    // the Polish programmers' tilde
    {kPolishTilde, u'a', u'\u0105'}, {kPolishTilde, u'A', u'\u0104'},
    {kPolishTilde, u'c', u'\u0107'}, {kPolishTilde, u'C', u'\u0106'},
    {kPolishTilde, u'e', u'\u0119'}, {kPolishTilde, u'E', u'\u0118'},
    {kPolishTilde, u'l', u'\u0142'}, {kPolishTilde, u'L', u'\u0141'},
    {kPolishTilde, u'n', u'\u0144'}, {kPolishTilde, u'N', u'\u0143'},
    {kPolishTilde, u'o', u'\u00F3'}, {kPolishTilde, u'O', u'\u00D3'},
    {kPolishTilde, u's', u'\u015B'}, {kPolishTilde, u'S', u'\u015A'},
    {kPolishTilde, u'x', u'\u017A'}, {kPolishTilde, u'X', u'\u0179'},
    {kPolishTilde, u'z', u'\u017C'}, {kPolishTilde, u'Z', u'\u017B'},
    // ring above
    {kRingAbove, u'a', u'\u00E5'}, {kRingAbove, u'A', u'\u00C5'},
    // macron
    {kMacron, u'a', u'\u0101'}, {kMacron, u'A', u'\u0100'}, {kMacron, u'e', u'\u0113'},
    {kMacron, u'E', u'\u0112'}, {kMacron, u'i', u'\u012B'}, {kMacron, u'I', u'\u012A'},
    {kMacron, u'o', u'\u014D'}, {kMacron, u'O', u'\u014C'}, {kMacron, u'u', u'\u016B'},
    {kMacron, u'U', u'\u016A'},
};

// Each accent's rows, in the table's order.
struct Group {
    // Compared with the accent of every row counted to the group. Each accent has one group, since
    // its rows are contiguous.
    char16_t accent;
    // Includes the space row where there is one: grave has 13, the space and six letters in two
    // cases.
    std::size_t rows;
};
// Serves only the compile-time check. The order is that of the rows above and not that of
// kDeadKeys: dialytika tonos comes before tonos here but after the quotation mark there. An index
// into one table therefore means nothing in the other, and only the accent links them.
constexpr Group kGroups[] = {
    {kAcute, 35},   {kGrave, 13},           {kCircumflex, 27}, {kDiaeresis, 21},
    {kTilde, 20},   {kCaron, 18},           {kApostrophe, 14}, {kCedilla, 16},
    {kBreve, 4},    {kOgonek, 8},           {kDotAbove, 6},    {kDoubleAcute, 4},
    {kDegree, 11},  {kDialytikaTonos, 2},   {kTonos, 15},      {kMiddleDot, 2},
    {kLowQuote, 4}, {kQuotationMark, 14},   {kPolishTilde, 18}, {kRingAbove, 2},
    {kMacron, 10},
};

// Walks kCompositions once while the loops count off each group's rows, so acute must fill rows 0
// to 34, grave 35 to 47 and circumflex 48 to 74. The first row with another accent than its
// group's ends the walk with false. A row moved into the wrong group is caught this way although
// the total stays the same.
constexpr bool rows_follow_groups() {
    // Runs on from group to group without a reset, so each group starts where the one before it
    // ended.
    std::size_t row = 0;
    // The bound is tested before the row is read. If the group sizes add up to more than the table
    // holds, the answer is false instead of a read past the end, which a constant expression may
    // not do.
    for (const Group& group : kGroups)
        for (std::size_t i = 0; i < group.rows; ++i, ++row)
            if (row >= std::size(kCompositions) || kCompositions[row].accent != group.accent)
                return false;
    // Catches rows added at the end without raising a group's count: all the counted rows match in
    // that case, and only the total differs.
    return row == std::size(kCompositions);
}
// The grouping check ties the table to kGroups alone. A new row whose group count was raised as
// well passes that check but not this one, which holds the table to the number in the header.
static_assert(std::size(kCompositions) == 264);
// This is the function's only call, so the check costs nothing at run time.
static_assert(rows_follow_groups());

}  // namespace

// The arrays have static storage, so this span and those below stay valid for the whole run
// without a copy. As constexpr data they are also ready before any dynamic initialisation, so the
// constructor of a global may already use them.
std::span<const VXLX_key_entry> built_in_scan_codes() { return kScanCodes; }
// Keyed by virtual key, as are the Shift and AltGr tables, so a scan code goes through
// built_in_scan_codes() first: 0x1E gives 0x41, which gives 'a' here.
std::span<const VXLX_key_entry> built_in_plain() { return kPlain; }
std::span<const VXLX_key_entry> built_in_shift() { return kShift; }
std::span<const VXLX_key_entry> built_in_altgr() { return kAltGr; }
// A set bit yields an accent, which is then matched against the accent column of compositions():
// 0x80 gives kCaron, whose row for 'c' composes U+010D.
std::span<const DeadKey> dead_keys() { return kDeadKeys; }
// Since the rows of an accent are contiguous, a reader may stop at the first other accent after a
// match. The tilde rows, for example, are 96 to 115.
std::span<const Composition> compositions() { return kCompositions; }

}  // namespace vxlx::key_map
