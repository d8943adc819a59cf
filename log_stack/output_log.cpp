#include "output_log.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <thread>
#include <utility>

#include <QDateTime>
#include <QtGlobal>

#include "log_file.h"

namespace log_stack {

namespace {

// Splits a byte stream into lines: "\n", "\r\n" and a lone "\r" (a tool's progress line) each
// end one.
class line_splitter {
  public:
    template <typename Take>
    void feed(std::string_view bytes, Take&& take_line) {
        for (const char c : bytes) {
            if (c == '\n' && after_cr_) {
                after_cr_ = false;
                continue;
            }
            after_cr_ = c == '\r';
            if (c == '\n' || c == '\r') {
                take_line(std::string_view(pending_));
                pending_.clear();
            } else {
                pending_ += c;
            }
        }
    }

    // True when it holds nothing that the next bytes would continue.
    bool idle() const { return pending_.empty() && !after_cr_; }

  private:
    std::string pending_;
    bool after_cr_ = false;
};

// One log file shared by both streams, whichever thread writes. Each thread's text is split into
// lines of its own, so a line that a thread writes in pieces reaches the file whole whatever
// other threads write meanwhile. The pieces live here rather than with the thread: a log started
// anew begins with nothing pending, and a write during the program's end finds no thread-local
// text destroyed already.
class log_sink {
  public:
    log_sink(const std::filesystem::path& path, std::string unwritable_note,
             std::streambuf* error_stream)
        : file_(path), note_(std::move(unwritable_note)), error_stream_(error_stream) {
        note_ += '\n';
    }

    void add(logged_stream stream, std::string_view bytes) {
        std::lock_guard lock(mutex_);
        auto& splitters = pending_[static_cast<std::size_t>(stream)];
        const auto splitter = splitters.try_emplace(std::this_thread::get_id()).first;
        splitter->second.feed(bytes, [&](std::string_view line) { write(line); });
        // Only threads in the middle of a line keep an entry.
        if (splitter->second.idle())
            splitters.erase(splitter);
    }

    std::filesystem::path path() const { return file_.path(); }

  private:
    void write(std::string_view line) {
        std::string stamped = log_stamp(std::chrono::system_clock::now());
        stamped += line;
        if (file_.write_line(stamped) || failure_told_)
            return;
        failure_told_ = true;
        // Straight to the stream's own buffer: this note is no line of the log.
        error_stream_->sputn(note_.data(), static_cast<std::streamsize>(note_.size()));
        error_stream_->pubsync();
    }

    std::mutex mutex_;
    log_file file_;
    std::string note_;
    std::streambuf* error_stream_;
    std::map<std::thread::id, line_splitter> pending_[2];  // per stream, per thread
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
        const std::string_view bytes(data, static_cast<std::size_t>(size));
        sink_.add(stream_, bytes);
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

std::string log_stamp(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms)
        .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz "))
        .toStdString();
}

void start_output_log(const std::filesystem::path& path, const std::string& unwritable_note) {
    stop_output_log();
    std::cout.flush();
    std::cerr.flush();
    auto* log = new installed_log;
    log->sink = std::make_unique<log_sink>(path, unwritable_note, std::cerr.rdbuf());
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

void log_passed_output(logged_stream stream, std::string_view bytes) {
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

std::filesystem::path output_log_path() {
    return installed != nullptr ? installed->sink->path() : std::filesystem::path();
}

}  // namespace log_stack
