/*
 * Drives DialogFacility with real Qt dialogs: a command is sent, the dialog it opens is found
 * among the visible top-level windows and operated as a user would, and the answer is compared.
 * The widgets live on the test's own thread, so waiting means turning the Qt event loop, first
 * until the dialog shows and then until the answer has come. Commands refused for bad arguments
 * open no dialog and skip that path.
 */
#include "shell/dialog.h"

#include "facility_harness.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using facility_test::App;
using facility_test::error_of;
using facility_test::json;
using facility_test::QtApp;
using facility_test::TempDir;
using facility_test::value_of;

// Turns the event loop until a visible top-level widget of the given type turns up, or returns
// null once spin_until's ten seconds are over. If several are visible at once the last one found
// wins, so a test must close one dialog before it opens the next.
template <class Dialog>
Dialog* shown() {
    Dialog* found = nullptr;
    QtApp::spin_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<Dialog*>(w); d && d->isVisible()) found = d;
        return found != nullptr;
    });
    return found;
}

class DialogTest : public ::testing::Test {
protected:
    // Sends, lets the test act on the dialog, and answers.
    template <class Dialog, class Act>
    facility_test::Answer run(const std::string& command, json args, Act act) {
        auto pending = app_.send(dialog_, command, std::move(args));
        Dialog* d = shown<Dialog>();
        if (d == nullptr) {
            ADD_FAILURE() << "no dialog appeared";
            // The text is an empty but parseable JSON string, so error_of can still read this
            // answer after the failure was recorded.
            return {false, "\"\""};
        }
        EXPECT_FALSE(pending->answered()) << "answered before the dialog closed";
        act(*d);
        // The answer may need further events after the dialog closes, so the loop is turned here.
        // The wait that follows has a zero time limit and just collects the result, or the
        // time-out text if none came.
        QtApp::spin_until([&] { return pending->answered(); });
        return pending->wait(std::chrono::milliseconds(0));
    }

    // Declared first so that the application exists before the facility is built and is destroyed
    // after it; Qt needs a QApplication for as long as there are widgets.
    QtApp qt_;
    App app_;
    shell::DialogFacility dialog_;
};

TEST_F(DialogTest, MessageShowsTheTextAndAnswersThePressedButton) {
    struct Case {
        const char* buttons;
        QMessageBox::StandardButton press;  // NoButton: closed with Escape
        const char* answer;
    };
    // The NoButton rows pin what dismissal means: Cancel where the box has that button, otherwise
    // No, as in YesNo.
    const std::vector<Case> cases = {
        {"Ok", QMessageBox::Ok, "Ok"},
        {"OkCancel", QMessageBox::Ok, "Ok"},
        {"OkCancel", QMessageBox::Cancel, "Cancel"},
        {"OkCancel", QMessageBox::NoButton, "Cancel"},
        {"YesNo", QMessageBox::Yes, "Yes"},
        {"YesNo", QMessageBox::No, "No"},
        {"YesNo", QMessageBox::NoButton, "No"},
        {"YesNoCancel", QMessageBox::No, "No"},
        {"YesNoCancel", QMessageBox::NoButton, "Cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.buttons) + " -> " + c.answer);
        const auto answer = run<QMessageBox>(
            "dialog.message",
            {{"message", "Do you want to quit anyway?"}, {"title", "Uploads in progress"}, {"kind", "warning"},
             {"buttons", c.buttons}},
            [&](QMessageBox& box) {
                EXPECT_EQ(box.text(), "Do you want to quit anyway?");
                EXPECT_EQ(box.windowTitle(), "Uploads in progress");
                EXPECT_EQ(box.icon(), QMessageBox::Warning);
                if (c.press == QMessageBox::NoButton)
                    box.reject();
                else
                    box.button(c.press)->click();
            });
        EXPECT_EQ(value_of(answer), c.answer);
    }
}

TEST_F(DialogTest, MessageTakesButtonLabelsAndRefusesUnknownKinds) {
    const auto answer = run<QMessageBox>(
        "dialog.message", {{"message", "m"}, {"buttons", "OkCancel"}, {"okLabel", "Weiter"}, {"cancelLabel", "Zurück"}},
        [](QMessageBox& box) {
            EXPECT_EQ(box.icon(), QMessageBox::Information);
            EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "Weiter");
            EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "Zurück");
            box.button(QMessageBox::Cancel)->click();
        });
    EXPECT_EQ(value_of(answer), "Cancel");

    // A refused command opens no window, so a plain wait() without turning the event loop is
    // enough here.
    EXPECT_EQ(error_of(app_.send(dialog_, "dialog.message", {{"message", "m"}, {"kind", "question"}})->wait()),
              "invalid args `kind` for command `dialog.message`: unknown variant `question`, expected one of `info`, "
              "`warning`, `error`");
    EXPECT_EQ(error_of(app_.send(dialog_, "dialog.message", {{"message", "m"}, {"buttons", "Retry"}})->wait()),
              "invalid args `buttons` for command `dialog.message`: unknown variant `Retry`, expected one of `Ok`, "
              "`OkCancel`, `YesNo`, `YesNoCancel`");
}

TEST_F(DialogTest, OpenAndSaveAnswerTheChosenPathsOrNull) {
    TempDir dir;
    // Paths are compared as strings below, so symbolic links in the temporary path are resolved
    // first.
    const fs::path root = fs::canonical(dir.path());
    std::ofstream(root / "a.txt") << "a";
    std::ofstream(root / "b.txt") << "b";

    auto many = run<QFileDialog>("dialog.open",
                                 {{"title", "Pick"},
                                  {"defaultPath", root.string()},
                                  {"multiple", true},
                                  {"filters", {{{"name", "Text"}, {"extensions", {"txt", "md"}}}}}},
                                 [&](QFileDialog& d) {
                                     EXPECT_EQ(d.windowTitle(), "Pick");
                                     EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFiles);
                                     EXPECT_EQ(d.nameFilters(), QStringList{"Text (*.txt *.md)"});
                                     EXPECT_EQ(d.directory().absolutePath().toStdString(), root.string());
                                     // Several names go in one string, each in quotes, as a user
                                     // would type them into the name field.
                                     d.selectFile("\"a.txt\" \"b.txt\"");
                                     static_cast<QDialog&>(d).accept();  // QFileDialog hides it
                                 });
    json chosen = value_of(many);
    std::sort(chosen.begin(), chosen.end());
    EXPECT_EQ(chosen, json::array({(root / "a.txt").string(), (root / "b.txt").string()}));

    // A default path that names a file preselects it, so accepting without a further choice
    // answers that path.
    auto one = run<QFileDialog>("dialog.open", {{"defaultPath", (root / "b.txt").string()}}, [](QFileDialog& d) {
        EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFile);
        static_cast<QDialog&>(d).accept();  // QFileDialog hides it
    });
    EXPECT_EQ(value_of(one), (root / "b.txt").string());

    auto cancelled = run<QFileDialog>("dialog.open", {{"directory", true}}, [](QFileDialog& d) {
        EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
        d.reject();
    });
    EXPECT_EQ(value_of(cancelled), nullptr);

    // new.log was not created beforehand, and a save dialog still has to accept and answer it.
    auto saved = run<QFileDialog>("dialog.save", {{"defaultPath", (root / "new.log").string()}}, [](QFileDialog& d) {
        EXPECT_EQ(d.acceptMode(), QFileDialog::AcceptSave);
        static_cast<QDialog&>(d).accept();  // QFileDialog hides it
    });
    EXPECT_EQ(value_of(saved), (root / "new.log").string());
}

}  // namespace
