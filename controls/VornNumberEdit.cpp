#include "controls/VornNumberEdit.h"

#include <QKeyEvent>
#include <climits>
#include <optional>

namespace {

// Decimal digits with an optional sign, within the signed 32-bit range.
std::optional<int> ConvertStrict(const QString& text) {
    qsizetype pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'-' || text[pos] == u'+')) {
        negative = text[pos] == u'-';
        ++pos;
    }
    if (pos == text.size()) {
        return std::nullopt;
    }
    long long magnitude = 0;
    for (; pos < text.size(); ++pos) {
        char16_t c = text[pos].unicode();
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (c - u'0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) {
            return std::nullopt;
        }
    }
    long long number = negative ? -magnitude : magnitude;
    if (number > INT_MAX || number < INT_MIN) {
        return std::nullopt;
    }
    return static_cast<int>(number);
}

bool IsAsciiDigits(const QString& text) {
    if (text.isEmpty()) {
        return false;
    }
    for (QChar c : text) {
        if (c < u'0' || c > u'9') {
            return false;
        }
    }
    return true;
}

bool HasPrintable(const QString& text) {
    for (QChar c : text) {
        if (c.isPrint()) {
            return true;
        }
    }
    return false;
}

}  // namespace

TVornNumberEdit::TVornNumberEdit(QWidget* parent) : QLineEdit(parent) {}

void TVornNumberEdit::SetMaxValue(int value) {
    if (value < FMinValue) {
        return;
    }
    FMaxValue = value;
    if (Value() > value) {
        setText(QString::number(value));
    }
}

void TVornNumberEdit::SetMinValue(int value) {
    if (value > FMaxValue) {
        return;
    }
    FMinValue = value;
}

int TVornNumberEdit::Value() const {
    int number = ConvertStrict(text()).value_or(0);
    return number < FMinValue ? FMinValue : number;
}

void TVornNumberEdit::SetValue(int value) {
    if (value < FMinValue) {
        value = FMinValue;
    }
    if (value > FMaxValue) {
        value = FMaxValue;
    }
    setText(QString::number(value));
}

void TVornNumberEdit::Loaded() {
    FDigitsOnly = true;
    setInputMethodHints(inputMethodHints() | Qt::ImhDigitsOnly);
}

void TVornNumberEdit::keyPressEvent(QKeyEvent* event) {
    // Shortcuts (the clipboard ones among them) are no typed characters.
    const bool typed =
        !event->text().isEmpty() &&
        (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    if (typed && IsAsciiDigits(event->text())) {
        // The test appends the digit to the whole text, wherever the caret is
        // and whatever is selected. A text that is no 32-bit number then (other
        // characters pasted in, or too many digits) refuses the digit too: an
        // exception must not leave an event handler.
        std::optional<int> prospective = ConvertStrict(text() + event->text());
        if (!prospective || *prospective > FMaxValue) {
            event->accept();
            return;
        }
    } else if (typed && FDigitsOnly && HasPrintable(event->text())) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}
