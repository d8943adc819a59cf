#include "status_report.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace bridge {

template <typename Update>
void status_report::post(Update update) {
    QMetaObject::invokeMethod(
        this,
        [this, update] {
            update();
            emit changed();
        },
        Qt::QueuedConnection);
}

void status_report::post_request_failed(const QString& text) {
    post([this, text] { last_failure_ = text; });
}

void status_report::post_request_succeeded() {
    post([this] { last_failure_.clear(); });
}

void status_report::post_server_failed(const QString& reason) {
    post([this, reason] { server_failure_ = reason; });
}

void status_report::clear() {
    server_failure_.reset();
    last_failure_.clear();
    emit changed();
}

status_report& bridge_status() {
    // Never destroyed: the server thread may still post while the program ends. It lives on the
    // main thread whoever asks first, as posts are carried out where it lives.
    static status_report* report = [] {
        auto* made = new status_report;
        if (QCoreApplication* application = QCoreApplication::instance())
            made->moveToThread(application->thread());
        return made;
    }();
    return *report;
}

}  // namespace bridge
