/*
 * Decodes stored bytes into the text shown and encodes the text back. Well-formed UTF-8 becomes
 * ordinary characters; each other byte becomes a lone low surrogate that encodes to that byte
 * again. SetBytes remembers the bytes together with the text they gave, and Bytes encodes only
 * when the current text differs from it. The validator and SetBytes strip line breaks through the
 * same helper, so that the remembered text matches the shown one.
 */
#include "controls/VornTextEdit.h"

#include <QValidator>
#include <limits>

namespace {

constexpr char16_t FirstByteEscape = 0xDC80;  // the escape of byte 0x80; 0xFF is 0xDCFF

bool IsLineBreak(QChar c) {
    return c == u'\r' || c == u'\n';
}

// The text without CR and LF; the cursor keeps its place in the rest.
QString WithoutLineBreaks(const QString& text, int& cursor) {
    if (!text.contains(u'\r') && !text.contains(u'\n')) {
        return text;
    }
    QString kept;
    kept.reserve(text.size());
    int removedBeforeCursor = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (IsLineBreak(text[i])) {
            // Only breaks before the cursor move it: "a\r\nb" with the cursor at 3 becomes "ab"
            // with it at 1.
            removedBeforeCursor += i < cursor ? 1 : 0;
        } else {
            kept += text[i];
        }
    }
    cursor -= removedBeforeCursor;
    return kept;
}

// Runs on every change of the text, whatever brought it: typing, pasting,
// dropping, an input method or setText.
class TNoLineBreaks : public QValidator {
public:
    using QValidator::QValidator;

    State validate(QString& input, int& pos) const override {
        input = WithoutLineBreaks(input, pos);
        // Acceptable even after a removal, so that a paste with line breaks goes in without them
        // instead of being refused whole.
        return Acceptable;
    }
};

// The length of the well-formed UTF-8 sequence at bytes[at] (no overlong form,
// no surrogate, nothing above U+10FFFF), or 0; its code point in codePoint.
std::size_t Utf8Sequence(const std::string& bytes, std::size_t at, char32_t& codePoint) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, lowest = 0x80, codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, lowest = 0x800, codePoint = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, lowest = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    // Must precede the loop, which reads up to length bytes: a sequence cut off by the end counts
    // as malformed.
    if (at + length > bytes.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        // Six bits per byte: E2 82 AC goes 0x2, 0x82, 0x20AC.
        codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
    }
    // Surrogates are refused to keep the escapes unambiguous: ED B2 80 would decode to U+DC80,
    // which stands for the single byte 0x80.
    if (codePoint < lowest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

TVornTextEdit::TVornTextEdit(QWidget* parent) : QLineEdit(parent) {
    setMaxLength(std::numeric_limits<int>::max());
    // The edit is the validator's parent and so deletes it; setValidator takes no ownership.
    setValidator(new TNoLineBreaks(this));
}

void TVornTextEdit::SetBytes(const std::string& bytes) {
    // Taken before the text changes, so that whoever follows textChanged reads the bytes.
    int cursor = 0;
    FLoadedText = WithoutLineBreaks(TextOfBytes(bytes), cursor);
    FLoadedBytes = bytes;
    setText(FLoadedText);
}

std::string TVornTextEdit::Bytes() const {
    const QString shown = text();
    // Compared by content, so typing a character and deleting it again still gives the loaded
    // bytes, dropped line breaks included.
    return shown == FLoadedText ? FLoadedBytes : BytesOfText(shown);
}

QString TVornTextEdit::TextOfBytes(const std::string& bytes) {
    QString text;
    // Enough for any input: no sequence gives more UTF-16 units than it has bytes.
    text.reserve(static_cast<qsizetype>(bytes.size()));
    for (std::size_t at = 0; at < bytes.size();) {
        char32_t codePoint = 0;
        const std::size_t length = Utf8Sequence(bytes, at, codePoint);
        if (length == 0) {
            text += QChar(static_cast<char16_t>(FirstByteEscape - 0x80 +
                                                static_cast<unsigned char>(bytes[at])));
            // Only one byte is passed over, so E9 41 shows as U+DCE9 and then "A".
            ++at;
            continue;
        }
        if (codePoint < 0x10000) {
            text += QChar(static_cast<char16_t>(codePoint));
        } else {
            text += QChar(QChar::highSurrogate(codePoint));
            text += QChar(QChar::lowSurrogate(codePoint));
        }
        at += length;
    }
    return text;
}

std::string TVornTextEdit::BytesOfText(const QString& text) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        // Pairs come before the escape test, because the low half of a real character can lie in
        // the escape range: U+1F480 is D83D DC80.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            AppendUtf8(bytes, QChar::surrogateToUcs4(unit, text[i + 1].unicode()));
            ++i;
        } else if (unit >= FirstByteEscape && unit <= FirstByteEscape + 0x7F) {
            bytes += static_cast<char>(unit - FirstByteEscape + 0x80);
        } else if (QChar::isSurrogate(unit)) {
            AppendUtf8(bytes, 0xFFFD);  // any other lone half has no bytes
        } else {
            AppendUtf8(bytes, unit);
        }
    }
    return bytes;
}
