#pragma once

// What the status window tells, reported from any thread and read on the main thread.

#include <optional>

#include <QObject>
#include <QString>

namespace bridge {

// What the status window tells: whether the server could not start, and the last failed
// request. The server and handling threads report here and never touch a widget: each report is
// queued to the main thread, where the window reads the state and hears of each change.
class status_report : public QObject {
    Q_OBJECT
  public:
    // Callable from any thread.
    void post_request_failed(const QString& text);
    void post_request_succeeded();
    void post_server_failed(const QString& reason);

    // Main thread only.
    // Forgets every report, as for a new start (tests start the bridge several times in one
    // process).
    void clear();
    const std::optional<QString>& server_failure() const { return server_failure_; }
    const QString& last_failure() const { return last_failure_; }

  signals:
    void changed();

  private:
    template <typename Update>
    void post(Update update);

    std::optional<QString> server_failure_;
    QString last_failure_;
};

// The bridge's one report. Its first use must be on the main thread (start-up makes sure).
status_report& bridge_status();

}  // namespace bridge
