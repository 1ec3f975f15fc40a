/*
 * Drives a TVornTextEdit through its setters and through simulated keys, and compares two views of
 * one value: the text it shows and the bytes it gives back. SetBytes loads a value whose bytes
 * must survive exactly until the text changes; from then on Bytes follows the text. TextOfBytes
 * and BytesOfText convert between the two views without a widget. Tests that type, delete or paste
 * first set the focus and the cursor, because the keys act at the cursor.
 */
#include "controls/VornTextEdit.h"

#include <QApplication>
#include <QClipboard>
#include <QtTest/QTest>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

using testing_support::CaseName;

class BytesRoundTrip : public testing::TestWithParam<std::string> {};

// Whatever bytes the file holds come back as they were, unedited and after an
// edit elsewhere in the text.
TEST_P(BytesRoundTrip, GivesBackTheBytesItWasGiven) {
    TVornTextEdit edit;
    edit.SetBytes(GetParam());
    EXPECT_EQ(edit.Bytes(), GetParam());
    // The shown text alone must yield the bytes, so it has to carry the invalid ones itself. A
    // copy kept beside it would pass the check above but not this one.
    EXPECT_EQ(TVornTextEdit::BytesOfText(edit.text()), GetParam());
    edit.setFocus();
    edit.end(false);
    QTest::keyClicks(&edit, "/x");
    EXPECT_EQ(edit.Bytes(), GetParam() + "/x");
}

// The literal with the euro sign is split after \xB6 because a hex escape would otherwise swallow
// the letters "de" as more digits. The NUL case passes its length, 3 + 1 + 6 = 10, since a
// std::string built from the bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(Bytes, BytesRoundTrip,
                         testing::Values(std::string("/srv/bbs"), std::string("/tmp/caf\xE9"),
                                         std::string("/srv/n\xC3\xB6"
                                                     "de \xE2\x82\xAC \xF0\x9F\x98\x80"),
                                         std::string("\xFF\xFE\x80"),
                                         std::string("\xC0\xAF"),          // overlong slash
                                         std::string("\xED\xA0\x80"),      // a surrogate in UTF-8
                                         std::string("\xF4\x90\x80\x80"),  // above U+10FFFF
                                         std::string("end\xE2\x82"),       // cut short
                                         std::string("\xF0\x9F\x98\x80\xE9"),
                                         std::string("nul\0inside", 10), std::string()),
                         [](const auto& info) { return CaseName(info.param, info.index); });

TEST(VornTextEdit, ShowsEachByteThatIsNotUtf8AsOneCharacter) {
    TVornTextEdit edit;
    edit.SetBytes("caf\xE9/n\xC3\xB6");
    // Three letters, one character for the lone E9, then "/", "n" and one character for the two
    // bytes C3 B6: 3 + 1 + 3 = 7.
    EXPECT_EQ(edit.text().size(), 7);
    EXPECT_EQ(edit.text().left(3), "caf");
    EXPECT_EQ(edit.text().mid(4), QString::fromUtf8("/n\xC3\xB6"));
    // Deleting the odd character deletes its byte and nothing else.
    edit.setFocus();
    // The odd character has index 3, so position 4 is just behind it and Backspace removes exactly
    // that one.
    edit.setCursorPosition(4);
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.Bytes(), "caf/n\xC3\xB6");
}

TEST(VornTextEdit, AnEditedTextGivesItsUtf8) {
    TVornTextEdit edit;
    edit.SetBytes("/tmp/caf\xE9");
    edit.setText(QString::fromUtf8("/tmp/caf\xC3\xA9"));
    // A real é is another character than the one shown for the lone byte E9, so it comes back as
    // C3 A9.
    EXPECT_EQ(edit.Bytes(), "/tmp/caf\xC3\xA9");
    // Back to the text it showed: the bytes it was given.
    edit.setText(TVornTextEdit::TextOfBytes("/tmp/caf\xE9"));
    EXPECT_EQ(edit.Bytes(), "/tmp/caf\xE9");
}

// One paste: the text and cursor before it, the clipboard's content, and the text and cursor
// expected after it. Both cursors count characters from the start.
struct PasteCase {
    const char* Name;
    const char* Before;
    int Cursor;
    const char* Pasted;
    const char* After;
    int CursorAfter;
};

class LineBreaks : public testing::TestWithParam<PasteCase> {};

TEST_P(LineBreaks, AreDroppedWhereTheTextIsPasted) {
    TVornTextEdit edit;
    edit.SetBytes(GetParam().Before);
    edit.setFocus();
    edit.setCursorPosition(GetParam().Cursor);
    QGuiApplication::clipboard()->setText(QString::fromUtf8(GetParam().Pasted));
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit.text().toStdString(), GetParam().After);
    EXPECT_EQ(edit.Bytes(), GetParam().After);
    EXPECT_EQ(edit.cursorPosition(), GetParam().CursorAfter);
}

// SeveralLines pastes "abc" once its breaks are gone, so the cursor moves from 1 to 4.
// OnlyLineBreaks has nothing left to insert, and text and cursor stay put.
INSTANTIATE_TEST_SUITE_P(
    Paste, LineBreaks,
    testing::Values(PasteCase{"TrailingNewline", "", 0, "door %N %H\n", "door %N %H", 10},
                    PasteCase{"WindowsLineEnd", "", 0, "door %N\r\n", "door %N", 7},
                    PasteCase{"InTheMiddle", "door  %H", 5, "%N\r\n", "door %N %H", 7},
                    PasteCase{"SeveralLines", "x", 1, "\na\rb\r\n\nc", "xabc", 4},
                    PasteCase{"OnlyLineBreaks", "ab", 1, "\r\n\r\n", "ab", 1}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(VornTextEdit, NoLineBreakEvenWhenSet) {
    TVornTextEdit edit;
    edit.setText("a\nb\r");
    EXPECT_EQ(edit.text(), "ab");
    EXPECT_EQ(edit.Bytes(), "ab");
}

// The file's value stands as it is until the sysop edits it, even a lone CR
// that the line held; the edit shows the rest.
TEST(VornTextEdit, KeepsTheBytesOfALoadedLineBreakUntilEdited) {
    TVornTextEdit edit;
    edit.SetBytes("door\r%N");
    EXPECT_EQ(edit.text(), "door%N");
    EXPECT_EQ(edit.Bytes(), "door\r%N");
    edit.setFocus();
    edit.end(false);
    QTest::keyClicks(&edit, " x");
    // Typing makes the text the source of the bytes, so the CR that was not shown is gone.
    EXPECT_EQ(edit.Bytes(), "door%N x");
}

// A QLineEdit cuts at 32,767 characters by default.
TEST(VornTextEdit, HoldsLongTextsWhole) {
    TVornTextEdit edit;
    const std::string command = "door " + std::string(100000, 'x');
    edit.SetBytes(command);
    EXPECT_EQ(edit.text().size(), static_cast<qsizetype>(command.size()));
    EXPECT_EQ(edit.Bytes(), command);
    edit.setFocus();
    edit.end(false);
    QTest::keyClicks(&edit, "yz");
    EXPECT_EQ(edit.Bytes(), command + "yz");
    QGuiApplication::clipboard()->setText(QString(200000, u'p'));
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    // The paste lands behind the typed "yz": 100,005 + 2 + 200,000 = 300,007 bytes.
    EXPECT_EQ(edit.Bytes().size(), command.size() + 2 + 200000);
}

}  // namespace
