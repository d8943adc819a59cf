#include "logs/output_log.h"

#include <QDir>
#include <QtGlobal>
#include <array>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <streambuf>

#include "logs/log_file.h"

namespace {

// Splits a byte stream into lines: "\n", "\r\n" and a lone "\r" (a tool's progress line) each
// end one.
class line_splitter {
  public:
    template <typename Take>
    void feed(QByteArrayView bytes, Take&& take_line) {
        for (const char c : bytes) {
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
                continue;
            }
            after_cr_ = c == '\r';
            if (c == '\n' || c == '\r') {
                take_line(pending_);
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
    }

  private:
    QByteArray pending_;
    bool after_cr_ = false;
};

// One log file for both streams. The utility writes from its one thread only.
class log_sink {
  public:
    log_sink(const QString& path, std::streambuf* error_stream)
        : file_(path), error_stream_(error_stream) {}

    void add(logged_stream stream, QByteArrayView bytes) {
        lines_[static_cast<size_t>(stream)].feed(bytes,
                                                 [this](const QByteArray& line) { write(line); });
    }

  private:
    void write(const QByteArray& line) {
        if (file_.write_line(log_stamp(QDateTime::currentDateTime()) + line) || failure_told_)
            return;
        failure_told_ = true;
        // Straight to the stream's own buffer: this note is no line of the log.
        const std::string note =
            "flashing-utility: cannot write the log file \"" +
            QDir::toNativeSeparators(file_.path()).toStdString() +
            "\"; the utility goes on without it. Make sure that the data folder may be written "
            "to keep a log.\n";
        error_stream_->sputn(note.data(), static_cast<std::streamsize>(note.size()));
        error_stream_->pubsync();
    }

    log_file file_;
    std::streambuf* error_stream_;
    std::array<line_splitter, 2> lines_;
    bool failure_told_ = false;
};

// Sits on a standard stream: passes every byte on to the stream's own buffer, and the lines to
// the log. It keeps nothing itself, so the stream's flushing works as before.
class tee_buffer : public std::streambuf {
  public:
    tee_buffer(std::streambuf* own, log_sink& sink, logged_stream stream)
        : own_(own), sink_(sink), stream_(stream) {}

    std::streambuf* own() const { return own_; }

  protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override {
        own_->sputn(data, size);
        sink_.add(stream_, QByteArrayView(data, size));
        // All of it, whatever the stream's own buffer made of it: a console that has gone must
        // not stop the log, as a log that fails must not stop the console.
        return size;
    }

    int sync() override { return own_->pubsync(); }

  private:
    std::streambuf* own_;
    log_sink& sink_;
    logged_stream stream_;
};

// Made once and never freed while installed: the standard streams are flushed after static
// destruction, and must find their buffers then.
struct installed_log {
    std::unique_ptr<log_sink> sink;
    std::unique_ptr<tee_buffer> output;
    std::unique_ptr<tee_buffer> errors;
};
installed_log* installed = nullptr;

}  // namespace

QByteArray log_stamp(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")).toUtf8();
}

void start_output_log(const QString& path) {
    stop_output_log();
    std::cout.flush();
    std::cerr.flush();
    auto* log = new installed_log;
    log->sink = std::make_unique<log_sink>(path, std::cerr.rdbuf());
    log->output =
        std::make_unique<tee_buffer>(std::cout.rdbuf(), *log->sink, logged_stream::output);
    log->errors =
        std::make_unique<tee_buffer>(std::cerr.rdbuf(), *log->sink, logged_stream::errors);
    std::cout.rdbuf(log->output.get());
    std::cerr.rdbuf(log->errors.get());
    installed = log;
}

void stop_output_log() {
    if (installed == nullptr)
        return;
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(installed->output->own());
    std::cerr.rdbuf(installed->errors->own());
    delete installed;
    installed = nullptr;
}

void log_passed_output(logged_stream stream, QByteArrayView bytes) {
    if (installed != nullptr)
        installed->sink->add(stream, bytes);
}

void route_qt_messages() {
    qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
            std::cerr << qFormatLogMessage(type, context, message).toStdString() << std::endl;
            if (type == QtFatalMsg)
                std::abort();
        });
}
