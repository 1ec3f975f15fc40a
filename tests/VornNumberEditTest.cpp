/*
 * Checks a number-only edit control: keys typed into it, text read back as a value, values
 * written, and bounds changed under a shown text. MakeEdit sets a control up as a form loader
 * would, and the table tests that use it then replace the text with setText, which the key filter
 * does not see. Typed digits are limited by the maximum, written values by both bounds, and read
 * values only by the minimum. Widgets, key events and the clipboard need a QApplication to exist.
 */
#include "controls/VornNumberEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QtTest/QTest>
#include <climits>
#include <memory>

#include <gtest/gtest.h>

namespace {

// A test name from a case's text: its letters and digits, and its place in the table.
std::string CaseName(std::string_view text, std::size_t index) {
    // googletest wants unique names of letters, digits and underscores, so the index carries the
    // uniqueness and other characters are mapped. "-5" at index 2 becomes Case2_m5, and the empty
    // text at index 0 becomes Case0_.
    std::string name = "Case" + std::to_string(index) + "_";
    for (char c : text) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        name += alnum ? c : (c == '-' ? 'm' : '_');
    }
    return name;
}

// New gets neither properties nor Loaded. NotLoaded gets the same properties as Port but no Loaded
// call, which isolates what that call changes.
enum class Kind { Port, MaxConn, New, WholeRange, NotLoaded };

// As the window's form description sets them up: Text, MaxValue, MinValue,
// Value, then Loaded.
std::unique_ptr<TVornNumberEdit> MakeEdit(Kind kind) {
    auto edit = std::make_unique<TVornNumberEdit>();
    // The order matters. A new control has bounds 0..0, so a minimum of 1 would be refused before
    // the maximum is raised, and a value of 23 written that early would be clamped to 0.
    auto describe = [&](const char* text, int max, int min, int value) {
        edit->setText(text);
        edit->setProperty("MaxValue", max);
        edit->setProperty("MinValue", min);
        edit->setProperty("Value", value);
    };
    switch (kind) {
        case Kind::Port:
        case Kind::NotLoaded:
            describe("23", 65535, 1, 23);
            break;
        case Kind::MaxConn:
            describe("255", 1024, 1, 255);
            break;
        case Kind::WholeRange:
            describe("0", INT_MAX, 0, 0);
            break;
        case Kind::New:
            break;
    }
    // Letters are refused only once Loaded has run, while the digit limit works without it: a
    // NotLoaded control takes an "a", and a New one still refuses a 1.
    if (kind != Kind::NotLoaded && kind != Kind::New) {
        edit->Loaded();
    }
    return edit;
}

// Both markers are negative, so they cannot collide with a caret position. AtEnd needs no action,
// because the test relies on setText leaving the caret behind the last character.
constexpr int AtEnd = -1;
constexpr int SelectAll = -2;

struct TypingCase {
    const char* name;
    Kind kind;
    const char* text;
    int caret;  // a position, AtEnd or SelectAll
    // Typed one character each; '\b' is Backspace, '\x7f' Delete, '\x16' Ctrl+V.
    const char* keys;
    const char* expectedText;
    int expectedValue;
};

class TypingTest : public testing::TestWithParam<TypingCase> {};

// Each character is sent straight to the widget as a press and release. In the tables, a hex
// escape such as \x16 swallows any hex digits written after it, so such a key needs a separate
// string literal.
void Type(QWidget* widget, const char* keys) {
    for (const char* key = keys; *key != '\0'; ++key) {
        switch (*key) {
            case '\b':
                QTest::keyClick(widget, Qt::Key_Backspace);
                break;
            case '\x7f':
                QTest::keyClick(widget, Qt::Key_Delete);
                break;
            case '\x16':
                QTest::keyClick(widget, Qt::Key_V, Qt::ControlModifier);
                break;
            default:
                QTest::keyClick(widget, *key);
        }
    }
}

TEST_P(TypingTest, FiltersTypedCharacters) {
    const TypingCase& c = GetParam();
    auto edit = MakeEdit(c.kind);
    edit->show();
    edit->setFocus();
    edit->setText(c.text);
    if (c.caret == SelectAll) {
        edit->selectAll();
    } else if (c.caret != AtEnd) {
        edit->setCursorPosition(c.caret);
    }
    // Set for all cases, though only Ctrl+V reads it. 99999 lies above Port's 65535, so it shows
    // that a paste is not held to the maximum.
    QApplication::clipboard()->setText("99999");
    Type(edit.get(), c.keys);
    EXPECT_EQ(edit->text().toStdString(), c.expectedText);
    EXPECT_EQ(edit->Value(), c.expectedValue);
}

// A digit is judged by the number formed when it is appended to the whole text, whatever the caret
// or selection. With a maximum of 1024, 7 over a selected 500 is refused because 5007 is too
// large, yet 5 over a selected 10 passes as 105 and leaves 5. With the caret at the start of 102,
// 1 passes as 1021 and the text becomes 1102. A new control has maximum 0, so of 1020 only the
// zeros enter.
INSTANTIATE_TEST_SUITE_P(
    NumberEdit, TypingTest,
    testing::Values(
        TypingCase{"DigitByDigitToMaximum", Kind::Port, "", AtEnd, "65535", "65535", 65535},
        TypingCase{"LastDigitReachingMaximum", Kind::Port, "6553", AtEnd, "5", "65535", 65535},
        TypingCase{"DigitBeyondMaximum", Kind::Port, "6553", AtEnd, "6", "6553", 6553},
        TypingCase{"SixthDigitAfterMaximum", Kind::Port, "", AtEnd, "655356", "65535", 65535},
        TypingCase{"PrintableNonDigitsRefused", Kind::Port, "12", AtEnd, "a -+.x", "12", 12},
        TypingCase{"LeadingZerosAccepted", Kind::Port, "", AtEnd, "007", "007", 7},
        TypingCase{"BackspaceEmptiesToMinimum", Kind::Port, "23", AtEnd, "\b\b", "", 1},
        TypingCase{"DeletePasses", Kind::Port, "123", 0, "\x7f", "23", 23},
        TypingCase{"PasteIsNotExamined", Kind::Port, "", AtEnd, "\x16", "99999", 99999},
        TypingCase{"DigitAfterPastedLetters", Kind::Port, "abc", AtEnd, "5", "abc", 1},
        TypingCase{"WholeTextSelected", Kind::MaxConn, "500", SelectAll, "7", "500", 500},
        TypingCase{"SelectionReplacedWhenAppendedFits", Kind::MaxConn, "10", SelectAll, "5", "5",
                   5},
        TypingCase{"CaretAtStart", Kind::MaxConn, "102", 0, "1", "1102", 1102},
        TypingCase{"NewControlTakesOnlyZero", Kind::New, "", AtEnd, "1020", "00", 0},
        TypingCase{"LastDigitWithin32Bits", Kind::WholeRange, "214748364", AtEnd, "7", "2147483647",
                   INT_MAX},
        TypingCase{"DigitLeaving32Bits", Kind::WholeRange, "214748364", AtEnd, "8", "214748364",
                   214748364},
        TypingCase{"DigitFarBeyond32Bits", Kind::WholeRange, "2147483647", AtEnd, "0", "2147483647",
                   INT_MAX},
        TypingCase{"LettersPassUntilLoaded", Kind::NotLoaded, "1", AtEnd, "a", "1a", 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
    const char* text;
    int expected;
};

class ValueReadTest : public testing::TestWithParam<ReadCase> {};

// Text that is not a plain int counts as 0 and is then raised to the minimum, so "12a", " 12" and
// the overlong 99999999999 read as 1. Nothing lowers a read to the maximum: 70000 stays 70000
// although Port ends at 65535.
TEST_P(ValueReadTest, ConvertsTextRaisedToMinimumOnly) {
    auto edit = MakeEdit(Kind::Port);
    edit->setText(GetParam().text);
    EXPECT_EQ(edit->Value(), GetParam().expected);
    EXPECT_EQ(edit->property("Value").toInt(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(NumberEdit, ValueReadTest,
                         testing::Values(ReadCase{"", 1}, ReadCase{"abc", 1}, ReadCase{"-5", 1},
                                         ReadCase{"0", 1}, ReadCase{"1", 1},
                                         ReadCase{"65535", 65535}, ReadCase{"70000", 70000},
                                         ReadCase{"007", 7}, ReadCase{"+12", 12},
                                         ReadCase{"12a", 1}, ReadCase{" 12", 1},
                                         ReadCase{"99999999999", 1}),
                         [](const auto& info) { return CaseName(info.param.text, info.index); });

struct WriteCase {
    int min;
    int max;
    int value;
    const char* expectedText;
};

class ValueWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ValueWriteTest, ClampsToBothBounds) {
    TVornNumberEdit edit;
    // From bounds 0..0, a negative minimum has to come before a negative maximum.
    edit.SetMinValue(GetParam().min);
    edit.SetMaxValue(GetParam().max);
    // For 1..65535 the first call was refused because the maximum was still 0, so this second one
    // sets the minimum. For -10..-2 it changes nothing.
    edit.SetMinValue(GetParam().min);
    ASSERT_EQ(edit.MinValue(), GetParam().min);
    ASSERT_EQ(edit.MaxValue(), GetParam().max);
    edit.SetValue(GetParam().value);
    EXPECT_EQ(edit.text().toStdString(), GetParam().expectedText);
}

INSTANTIATE_TEST_SUITE_P(
    NumberEdit, ValueWriteTest,
    testing::Values(WriteCase{1, 65535, 0, "1"}, WriteCase{1, 65535, -5, "1"},
                    WriteCase{1, 65535, INT_MIN, "1"}, WriteCase{1, 65535, 70000, "65535"},
                    WriteCase{1, 65535, 80, "80"}, WriteCase{0, 0, 23, "0"},
                    WriteCase{-10, -2, 5, "-2"}, WriteCase{-10, -2, -20, "-10"}),
    [](const auto& info) { return CaseName(std::to_string(info.param.value), info.index); });

enum class Bound { Max, Min };

struct BoundCase {
    const char* name;
    const char* text;
    Bound bound;
    int value;
    const char* expectedText;
    int expectedMax;
    int expectedMin;
    int expectedValue;
};

class BoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, KeepsMinimumAtMostMaximum) {
    const BoundCase& c = GetParam();
    auto edit = MakeEdit(Kind::MaxConn);
    edit->setText(c.text);
    if (c.bound == Bound::Max) {
        edit->SetMaxValue(c.value);
    } else {
        edit->SetMinValue(c.value);
    }
    EXPECT_EQ(edit->text().toStdString(), c.expectedText);
    EXPECT_EQ(edit->MaxValue(), c.expectedMax);
    EXPECT_EQ(edit->MinValue(), c.expectedMin);
    EXPECT_EQ(edit->Value(), c.expectedValue);
}

// Lowering the maximum to 200 rewrites a shown 300, but raising the minimum to 500 leaves the text
// and changes only what Value returns. Letters stay because they read as 1, which is not above
// 200. A bound that would cross the other is ignored, while an equal one is accepted.
INSTANTIATE_TEST_SUITE_P(
    NumberEdit, BoundTest,
    testing::Values(BoundCase{"MaxBelowShownNumber", "300", Bound::Max, 200, "200", 200, 1, 200},
                    BoundCase{"MaxAboveShownNumber", "300", Bound::Max, 400, "300", 400, 1, 300},
                    BoundCase{"MaxBelowPastedLetters", "abc", Bound::Max, 200, "abc", 200, 1, 1},
                    BoundCase{"MaxEqualToMinimum", "300", Bound::Max, 1, "1", 1, 1, 1},
                    BoundCase{"MaxBelowMinimumIgnored", "300", Bound::Max, 0, "300", 1024, 1, 300},
                    BoundCase{"MinAboveShownNumber", "300", Bound::Min, 500, "300", 1024, 500, 500},
                    BoundCase{"MinAboveMaximumIgnored", "300", Bound::Min, 2000, "300", 1024, 1,
                              300},
                    BoundCase{"MinLowered", "", Bound::Min, -3, "", 1024, -3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NumberEdit, FormOrderSetsEveryValue) {
    auto edit = MakeEdit(Kind::Port);
    EXPECT_EQ(edit->text().toStdString(), "23");
    EXPECT_EQ(edit->property("MaxValue").toInt(), 65535);
    EXPECT_EQ(edit->property("MinValue").toInt(), 1);
    EXPECT_EQ(edit->property("Value").toInt(), 23);
}

// While both bounds are 0, a minimum of 1 cannot come first.
TEST(NumberEdit, MinimumBeforeMaximumIsRefused) {
    TVornNumberEdit edit;
    // The refused minimum is not remembered: raising the maximum afterwards leaves it at 0.
    edit.setProperty("MinValue", 1);
    edit.setProperty("MaxValue", 65535);
    EXPECT_EQ(edit.MinValue(), 0);
    EXPECT_EQ(edit.MaxValue(), 65535);
}

}  // namespace
