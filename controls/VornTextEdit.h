#pragma once

#include <QLineEdit>
#include <string>

// A single-line edit for a text that a settings file holds as bytes.
// - It holds a text of any length: nothing is cut at the 32,767 characters a
//   QLineEdit holds by default.
// - A line break, which no settings line can hold, never enters it: pasted,
//   dropped or set, CR and LF are dropped.
// - Bytes that are not UTF-8 are shown each as one character of their own (a
//   lone surrogate, U+DC80 to U+DCFF) and come back as the same byte, so that
//   a path in another encoding survives even an edit elsewhere in the text.
class TVornTextEdit : public QLineEdit {
    Q_OBJECT

public:
    explicit TVornTextEdit(QWidget* parent = nullptr);

    // Shows the bytes; Bytes() gives exactly them back until the text changes.
    void SetBytes(const std::string& bytes);
    // The bytes given to SetBytes while the text is still the one they showed
    // as; otherwise the text, in UTF-8 with every byte that was not UTF-8 in its place.
    std::string Bytes() const;

    // The text that bytes show as, and the bytes of a text, as this edit converts them.
    static QString TextOfBytes(const std::string& bytes);
    static std::string BytesOfText(const QString& text);

private:
    std::string FLoadedBytes;
    QString FLoadedText;
};
