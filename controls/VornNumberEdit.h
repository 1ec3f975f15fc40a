#pragma once

#include <QLineEdit>

class QKeyEvent;

// A single-line edit for a whole number within MinValue..MaxValue. The number
// lives only in the text. The maximum is enforced on typing, on every Value
// write and when MaxValue is lowered; the minimum only when Value is read or
// written, so that a user may empty the field and start again.
class TVornNumberEdit : public QLineEdit {
    Q_OBJECT
    // Declared in the order a form description applies them: a MinValue above
    // both bounds of a new control (0) would be refused before MaxValue is raised.
    Q_PROPERTY(int MaxValue READ MaxValue WRITE SetMaxValue)
    Q_PROPERTY(int MinValue READ MinValue WRITE SetMinValue)
    Q_PROPERTY(int Value READ Value WRITE SetValue)

public:
    explicit TVornNumberEdit(QWidget* parent = nullptr);

    int MaxValue() const { return FMaxValue; }
    // Ignored below the minimum; a larger number shown is cut to the new maximum.
    void SetMaxValue(int value);

    int MinValue() const { return FMinValue; }
    // Ignored above the maximum; the text is left as it stands.
    void SetMinValue(int value);

    // The text as a number (0 where it is no number), raised to the minimum.
    // Not cut to the maximum: a pasted larger number reads as itself.
    int Value() const;
    // Clamped to the minimum, then to the maximum, and shown in decimal.
    void SetValue(int value);

    // Runs once the owner has set the control's form values (Text, MaxValue,
    // MinValue, Value): from here on typed printable non-digits are refused.
    void Loaded();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    int FMaxValue = 0;
    int FMinValue = 0;
    bool FDigitsOnly = false;
};
