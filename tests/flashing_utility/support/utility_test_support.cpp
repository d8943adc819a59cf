/*
 * Swaps the utility's surroundings for scripted ones during a test: dialogs, serial ports, the
 * search path and the chip tools. What the utility does with them is recorded for later
 * assertions. SetUp builds the temporary folders first, then installs the fakes, then redirects
 * the standard streams; TearDown takes them out again so that the next test in the same process
 * does not inherit them. The tools are generated bash scripts that report back through files in
 * one shared folder. The state helpers look up the main window afresh on each use, so they follow
 * it when a test replaces it.
 */
#include "utility_test_support.h"

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <iostream>

#include "utils/working_folders.h"

namespace {

// Long enough for a slow sanitizer build; only reached when a test leaves a window open.
constexpr int STEP_GUARD_MS = 30000;

void write_file(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    // A short write counts as a failure too, so a test cannot go on with half a script or half an
    // input file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

}  // namespace

// Read by LeakSanitizer in sanitizer builds: fontconfig keeps its configuration, loaded when Qt
// first lays out text, until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer matches this pattern against the stack of each leak, so only leaks that pass
    // through this library are silenced.
    return "leak:libfontconfig.so\n";
}

void ensure_application() {
    if (QApplication::instance() != nullptr) {
        return;
    }
    // QApplication keeps references to argc and argv instead of copying them, so both must live as
    // long as the application object.
    static int argc = 1;
    static char name[] = "utility_tests";
    static char* argv[] = {name, nullptr};
    // Kept for the whole test program; destroying it at exit buys nothing.
    static auto* application = new QApplication(argc, argv);
    (void)application;
}

QString fixture_path(const QString& name) {
    return QStringLiteral(UTILITY_FIXTURES "/") + name;
}

QString fixture_text(const QString& name) {
    QFile file(fixture_path(name));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("missing fixture " + name.toStdString());
    }
    return QString::fromUtf8(file.readAll());
}

main_window* current_main_window() {
    main_window* found = nullptr;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* candidate = qobject_cast<main_window*>(window)) {
            // This expectation is not fatal: with two main windows the test is marked as failed,
            // the search goes on, and the later one in Qt's list is returned.
            EXPECT_EQ(found, nullptr) << "more than one main window";
            found = candidate;
        }
    }
    return found;
}

state_table& get_state() {
    if (main_window* window = current_main_window()) {
        return window->get_state();
    }
    ADD_FAILURE() << "no main window, so no state table";
    static state_table none;
    none = state_table();
    return none;
}

std::optional<QString> state_text(const QString& key) {
    main_window* window = current_main_window();
    return window != nullptr ? window->get_state().text(key) : std::nullopt;
}

void set_state_text(const QString& key, const QString& value) {
    get_state().set_text(key, value);
}

QWidget* state_widget(const QString& key) {
    main_window* window = current_main_window();
    return window != nullptr ? window->get_state().widget(key) : nullptr;
}

void fake_dialogs::show_information(QWidget*, const QString& title, const QString& text) {
    messages.push_back({QStringLiteral("information"), title, text,
                        state_text(QString::fromLatin1(KEY_FLASH_ENC_ARG))});
}

void fake_dialogs::show_error(QWidget*, const QString& title, const QString& text) {
    messages.push_back(
        {QStringLiteral("error"), title, text, state_text(QString::fromLatin1(KEY_FLASH_ENC_ARG))});
}

QString fake_dialogs::pick_file(QWidget*, const QString& folder, const QString& filter) {
    // Recorded before an answer is chosen, so a cancelled picker still appears in pick_requests.
    pick_requests.push_back({folder, filter});
    if (picks.empty()) {
        return {};
    }
    QString answer = picks.front();
    picks.pop_front();
    return answer;
}

// Queues the user's step before entering the real wait, since the step must run from the event
// loop inside the base call. Without a scripted step the window is closed at once and the test
// fails instead of hanging.
void fake_dialogs::wait_until_gone(QWidget* window) {
    waited_for.push_back(window->windowTitle());
    QPointer<QWidget> target(window);
    if (steps.empty()) {
        ADD_FAILURE() << "the utility waits for \"" << window->windowTitle().toStdString()
                      << "\" but the test gave no user step for it";
        window->close();
    } else {
        user_step step = std::move(steps.front());
        // Taken off the queue before it runs, so a step that makes the utility wait for a second
        // window leaves the following step for that wait.
        steps.pop_front();
        // A zero timer fires on a later pass of the event loop, not here. With the window as its
        // context, the call is dropped if the window is destroyed first.
        QTimer::singleShot(0, window, [step = std::move(step), target] {
            if (target) {
                step(target);
            }
        });
        // The window is the context here as well, so destroying it cancels the guard, while merely
        // hiding it does not.
        QTimer::singleShot(STEP_GUARD_MS, window, [target] {
            ADD_FAILURE() << "a user step left its window open";
            if (target) {
                target->close();
            }
        });
    }
    dialog_seam::wait_until_gone(window);
}

fixture_tools::fixture_tools(QString calls_folder) : calls_folder_(std::move(calls_folder)) {
    QDir().mkpath(calls_folder_);
}

QString shell_quoted(const QString& text) {
    QString escaped = text;
    // Nothing can be escaped inside single quotes in bash, so each quote closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'.
    escaped.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

QString print_and_exit(const QString& file, int status) {
    return QStringLiteral("cat %1\nexit %2\n").arg(shell_quoted(file)).arg(status);
}

QString exit_with(int status) {
    return QStringLiteral("exit %1\n").arg(status);
}

QString wait_for_file(const QString& path) {
    // Giving up only prints a message; the echo succeeds and the rest of the tool body still runs.
    return QStringLiteral(
               "for _ in $(seq 1 1000); do [ -e %1 ] && break; sleep 0.01; done\n"
               "[ -e %1 ] || echo 'gave up waiting for the test' >&2\n")
        .arg(shell_quoted(path));
}

descriptor_capture::descriptor_capture(int fd) : fd_(fd) {
    QTemporaryFile file;
    // The file must outlast this local object, because bytes() reopens it by path; the destructor
    // removes it.
    file.setAutoRemove(false);
    if (!file.open()) {
        throw std::runtime_error("cannot make a file for the captured output");
    }
    path_ = file.fileName();
    file.close();
    // Text still buffered by stdio belongs to the time before the capture, so it is flushed while
    // the descriptor points to its old destination.
    std::fflush(nullptr);
    const int target = ::open(path_.toLocal8Bit().constData(), O_WRONLY | O_TRUNC);
    // This duplicate is the only way back to the original destination once dup2 has replaced it.
    saved_ = ::dup(fd_);
    if (target < 0 || saved_ < 0 || ::dup2(target, fd_) < 0) {
        throw std::runtime_error("cannot capture file descriptor " + std::to_string(fd_));
    }
    ::close(target);
}

descriptor_capture::~descriptor_capture() {
    // Flushed before the descriptor is restored, or buffered text from the capture would reach the
    // real output.
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    QFile::remove(path_);
}

QByteArray descriptor_capture::bytes() const {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// The script numbers its call by counting the files already in the calls folder: the first call
// writes 000000, the next 000001, whichever tool it is. This relies on tools starting one after
// another. Program, working directory and arguments are each ended by a NUL byte, so arguments
// with spaces or line breaks survive. The body is appended after arg() has run, so percent signs
// in it are left alone.
void fixture_tools::write(const QString& folder, const QString& name, const QString& body) const {
    QDir().mkpath(folder);
    const QString script = QStringLiteral(
                               "#!/bin/bash\n"
                               "calls=%1\n"
                               "n=$(ls -1 \"$calls\" | wc -l)\n"
                               "printf '%s\\0' \"$0\" \"$PWD\" \"$@\" > \"$calls/$(printf "
                               "'%06d' \"$n\")\"\n")
                               .arg(shell_quoted(calls_folder_)) +
                           body;
    const QString path = QDir(folder).filePath(name);
    write_file(path, script.toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                    QFile::ReadGroup | QFile::ExeGroup);
}

std::vector<tool_call> fixture_tools::calls() const {
    std::vector<tool_call> result;
    const QDir folder(calls_folder_);
    // The zero-padded names make name order the same as call order.
    for (const QString& name : folder.entryList(QDir::Files, QDir::Name)) {
        QFile file(folder.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        QList<QByteArray> fields = file.readAll().split('\0');
        // A call without arguments reads as program, directory and an empty piece; dropping that
        // piece leaves two fields. Empty arguments in the middle are kept.
        fields.removeLast();  // after the last terminator
        tool_call call;
        call.program = QString::fromUtf8(fields.value(0));
        call.working_directory = QString::fromUtf8(fields.value(1));
        for (qsizetype i = 2; i < fields.size(); ++i) {
            call.arguments << QString::fromUtf8(fields[i]);
        }
        result.push_back(call);
    }
    return result;
}

std::vector<QStringList> fixture_tools::command_lines() const {
    std::vector<QStringList> result;
    for (const tool_call& call : calls()) {
        result.push_back(QStringList{QFileInfo(call.program).fileName()} + call.arguments);
    }
    return result;
}

stream_capture::stream_capture(std::ostream& stream) : stream_(stream) {
    previous_ = stream_.rdbuf(buffer_.rdbuf());
}

stream_capture::~stream_capture() {
    // Must happen before buffer_ is destroyed, or the stream would keep pointing to a dead buffer.
    stream_.rdbuf(previous_);
}

std::vector<std::string> stream_capture::lines() const {
    std::vector<std::string> result;
    std::istringstream input(buffer_.str());
    // Blank lines are kept and an unfinished last line counts, but a final line feed adds no
    // entry: "a\n\nb" gives three lines, "a\n" gives one.
    for (std::string line; std::getline(input, line);) {
        result.push_back(line);
    }
    return result;
}

void utility_environment::SetUp() {
    ensure_application();
    temporary = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(temporary->isValid());
    program_folder = temporary->filePath(QStringLiteral("utility/bin"));
    folders = init_working_folders(program_folder);
    tools = std::make_unique<fixture_tools>(temporary->filePath(QStringLiteral("calls")));
    QDir().mkpath(search_path_folder());
    saved_path_ = qgetenv("PATH");
    // The system folders stay on the path because the fixture scripts call ls, wc, cat, seq and
    // sleep.
    qputenv("PATH", search_path_folder().toLocal8Bit() + ":/usr/bin:/bin");

    set_dialogs(&fake);
    ports = {{QStringLiteral("COM3"), QStringLiteral("USB-SERIAL CH340 (COM3)")}};
    // Reads the member at each enumeration, so a test can change ports while the utility is
    // running.
    set_port_enumeration([this] { return ports; });
    out = std::make_unique<stream_capture>(std::cout);
    err = std::make_unique<stream_capture>(std::cerr);
}

void utility_environment::TearDown() {
    // The text must be taken before the captures are reset. Either pointer is null when SetUp
    // stopped early, as TearDown still runs then.
    const std::string out_text = out ? out->text() : std::string();
    const std::string err_text = err ? err->text() : std::string();
    out.reset();
    err.reset();
    if (HasFailure()) {
        std::cerr << "--- utility standard output:\n"
                  << out_text << "--- utility standard error:\n"
                  << err_text << "---\n";
    }
    // The dialogs and the port callback refer to members of this fixture, so they are detached
    // before it is destroyed.
    set_dialogs(nullptr);
    set_port_enumeration({});
    qputenv("PATH", saved_path_);
}

QString utility_environment::search_path_folder() const {
    return temporary->filePath(QStringLiteral("search path"));
}

void utility_environment::write_tool(const QString& name, const QString& body) const {
    tools->write(folders.dependency_folder, name, body);
}

void utility_environment::write_espefuse(const QString& summary_file, int summary_status,
                                         int counter_burn_status, int config_burn_status) const {
    const QString burn_output =
        shell_quoted(fixture_path(QStringLiteral("espefuse-burn-output.txt")));
    // The blanks around $* let a word match at either end of the command line too. The first
    // matching branch wins, so any command with the word summary prints the summary, a burn naming
    // FLASH_CRYPT_CONFIG exits with config_burn_status, and everything else exits with
    // counter_burn_status.
    write_tool(QStringLiteral("espefuse"),
               QStringLiteral("case \" $* \" in\n"
                              "  *\" summary \"*) cat %1; exit %2 ;;\n"
                              "  *\" FLASH_CRYPT_CONFIG \"*) cat %3; exit %4 ;;\n"
                              "  *) cat %3; exit %5 ;;\n"
                              "esac\n")
                   .arg(shell_quoted(summary_file))
                   .arg(summary_status)
                   .arg(burn_output)
                   .arg(config_burn_status)
                   .arg(counter_burn_status));
}

QString utility_environment::temporary_file(const QString& name, const QString& text) const {
    const QString path = temporary->filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    write_file(path, text.toUtf8());
    return path;
}

void main_window_test::SetUp() {
    utility_environment::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so it has to be checked here
    // before folders is used.
    if (HasFatalFailure()) {
        return;
    }
    main_window = std::make_unique<::main_window>(folders);
    main_window->show();
}

void main_window_test::move_program_folder(const QString& folder) {
    program_folder = folder;
    folders = init_working_folders(program_folder);
    // The old window goes first, so that current_main_window() never finds two.
    main_window.reset();
    main_window = std::make_unique<::main_window>(folders);
    main_window->show();
}

void main_window_test::TearDown() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != main_window.get() && window->isVisible()) {
            window->close();
        }
    }
    main_window.reset();
    // No event loop runs at this point, so objects waiting on deleteLater() are deleted by hand;
    // otherwise they could live on into the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    utility_environment::TearDown();
}

QPushButton* main_window_test::button(const QString& caption) const {
    for (QPushButton* candidate : main_window->findChildren<QPushButton*>()) {
        if (candidate->text() == caption) {
            return candidate;
        }
    }
    ADD_FAILURE() << "no button " << caption.toStdString();
    return nullptr;
}

void main_window_test::click(const QString& caption) const {
    if (QPushButton* target = button(caption)) {
        QTest::mouseClick(target, Qt::LeftButton);
    }
}

QWidget* main_window_test::tool_run_panel() const {
    return main_window->findChild<QWidget*>(QStringLiteral("tool_run_panel"));
}

QProgressBar* main_window_test::progress_bar() const {
    return main_window->findChild<QProgressBar*>();
}

QLabel* main_window_test::status_line() const {
    return main_window->findChild<QLabel*>(QStringLiteral("tool_status"));
}

QList<QWidget*> main_window_test::open_windows_titled(const QString& title) const {
    QList<QWidget*> found;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->windowTitle() == title) {
            found << window;
        }
    }
    return found;
}

void choose_port(QWidget* selection_window, int index) {
    auto* dropdown = selection_window->findChild<QComboBox*>();
    ASSERT_NE(dropdown, nullptr);
    dropdown->setCurrentIndex(index);
    for (QPushButton* candidate : selection_window->findChildren<QPushButton*>()) {
        if (candidate->text() == QStringLiteral("Select")) {
            QTest::mouseClick(candidate, Qt::LeftButton);
            // Returns straight after the click, which may close the window whose children are
            // being walked.
            return;
        }
    }
    ADD_FAILURE() << "no Select button";
}
