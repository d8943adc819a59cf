#pragma once

// Shared pieces of the utility's tests: a QApplication, dialogs that record what the user would
// have seen, fixture chip tools that record how they were started, and test fixtures that put the
// utility into temporary working folders.

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "ports/ports.h"
#include "utils/dialogs.h"
#include "utils/state.h"
#include "utils/working_folders.h"
#include "window/main_window.h"

void ensure_application();

// The text of a fixture file of the test folder.
QString fixture_text(const QString& name);
QString fixture_path(const QString& name);

// The main window under test: the one a fixture built, or the one utility_main runs (closed
// windows count until they are destroyed); null when there is none. Several fail the test.
main_window* current_main_window();
// The state table of current_main_window(), as its actions read and write it. get_state fails the
// test when there is no main window; the readers then find every entry absent.
state_table& get_state();
std::optional<QString> state_text(const QString& key);
void set_state_text(const QString& key, const QString& value);
QWidget* state_widget(const QString& key);

struct shown_message {
    QString kind;  // "information" or "error"
    QString title;
    QString text;
    // flash_enc_arg at the moment the box was shown (absent: nothing)
    std::optional<QString> flash_enc_arg;
};

struct pick_request {
    QString folder;
    QString filter;
};

// Answers dialogs without blocking. A wait for a window runs the next scripted user step inside
// the real nested event loop, as a user's clicks would arrive.
class fake_dialogs : public dialog_seam {
  public:
    using user_step = std::function<void(QWidget* window)>;

    void show_information(QWidget* parent, const QString& title, const QString& text) override;
    void show_error(QWidget* parent, const QString& title, const QString& text) override;
    QString pick_file(QWidget* parent, const QString& folder, const QString& filter) override;
    void wait_until_gone(QWidget* window) override;

    std::vector<shown_message> messages;
    // Answers to the file pickers, in order; empty text cancels. None left also cancels.
    std::deque<QString> picks;
    std::vector<pick_request> pick_requests;
    // What the user does while the utility waits for a window, one step per wait.
    std::deque<user_step> steps;
    std::vector<QString> waited_for;  // window titles, in order
};

// One start of a fixture chip tool.
struct tool_call {
    QString program;  // the path the tool was started from
    QString working_directory;
    QStringList arguments;
};

// Creates the fixture chip tools. Each is a bash script that records its call into `calls_folder`
// and then runs `body`.
class fixture_tools {
  public:
    explicit fixture_tools(QString calls_folder);

    void write(const QString& folder, const QString& name, const QString& body) const;
    std::vector<tool_call> calls() const;
    // The arguments of every call, tool name in front, for comparing whole runs at once.
    std::vector<QStringList> command_lines() const;

  private:
    QString calls_folder_;
};

// Shell text for a tool body: print the file's text, then exit with `status`.
QString print_and_exit(const QString& file, int status);
QString exit_with(int status);
// Single-quoted for bash.
QString shell_quoted(const QString& text);
// Shell text that waits until the file `path` exists, for at most ten seconds (a test that never
// makes it fails on its own assertions, not by hanging), and prints to the error stream on giving
// up.
QString wait_for_file(const QString& path);

// While it lives, whatever the process writes to its file descriptor `fd` (1 or 2), bypassing
// the C++ streams, lands in a temporary file instead.
class descriptor_capture {
  public:
    explicit descriptor_capture(int fd);
    ~descriptor_capture();
    descriptor_capture(const descriptor_capture&) = delete;
    descriptor_capture& operator=(const descriptor_capture&) = delete;
    QByteArray bytes() const;

  private:
    int fd_;
    int saved_ = -1;
    QString path_;
};

class stream_capture {
  public:
    explicit stream_capture(std::ostream& stream);
    ~stream_capture();
    std::string text() const { return buffer_.str(); }
    std::vector<std::string> lines() const;

  private:
    std::ostream& stream_;
    std::streambuf* previous_ = nullptr;
    std::ostringstream buffer_;
};

// The utility in temporary working folders, with fake dialogs, a fixed port list and its standard
// streams captured.
class utility_environment : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A folder on the search path of this test's tool runs.
    QString search_path_folder() const;
    // Writes a fixture tool into the dependencies folder.
    void write_tool(const QString& name, const QString& body) const;
    // The standard espefuse: the summary prints `summary_file`, burns print the real burn output.
    void write_espefuse(const QString& summary_file, int summary_status = 0,
                        int counter_burn_status = 0, int config_burn_status = 0) const;
    // Writes `text` into a file of the temporary folder and returns its path.
    QString temporary_file(const QString& name, const QString& text) const;

    std::unique_ptr<QTemporaryDir> temporary;
    QString program_folder;
    working_folders folders;  // of program_folder
    std::unique_ptr<fixture_tools> tools;
    fake_dialogs fake;
    std::vector<serial_port> ports;
    std::unique_ptr<stream_capture> out;
    std::unique_ptr<stream_capture> err;

  private:
    QByteArray saved_path_;
};

// As utility_environment, with the main window built and shown.
class main_window_test : public utility_environment {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Moves the utility to the working folders of `folder`, which it creates: a new main window
    // works with them.
    void move_program_folder(const QString& folder);

    QPushButton* button(const QString& caption) const;
    void click(const QString& caption) const;
    QList<QWidget*> open_windows_titled(const QString& title) const;

    // The progress bar and status line under the buttons, and the panel that holds them.
    QWidget* tool_run_panel() const;
    QProgressBar* progress_bar() const;
    QLabel* status_line() const;

    std::unique_ptr<::main_window> main_window;
};

// In a port selection window: choose entry `index` (-1: none) and press "Select".
void choose_port(QWidget* selection_window, int index);
