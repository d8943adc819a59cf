#include "gdb_process.h"

#include <QProcess>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>
#else
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace bridge::gdb_process {

#ifndef _WIN32

namespace {

// Runs in the child between fork and exec, so it calls only async-signal-safe functions. Marking
// instead of closing keeps QProcess's own close-on-exec pipe working until the exec.
void mark_close_on_exec_above_stderr(long open_max) {
#if defined(__linux__) && defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    for (long fd = 3; fd < open_max; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
}

// GDB as its distributions ship it is a launcher that runs the real GDB as its child and
// ignores SIGINT itself: like a terminal's Ctrl-C, interrupts and kills go to the whole process
// group that GDB leads. Its own group also keeps a Ctrl-C meant for the bridge away from it.
void lead_own_group() {
    ::setpgid(0, 0);
}

bool signal_group(std::int64_t pid, int signal_number) {
    if (pid <= 0)
        return false;
    const auto id = static_cast<pid_t>(pid);
    // The group is the launcher's; should it not lead one, the process alone.
    return ::kill(-id, signal_number) == 0 || ::kill(id, signal_number) == 0;
}

}  // namespace

void prepare(QProcess& process) {
    // Asio's sockets, the signal pipe and whatever else the bridge holds are not all
    // close-on-exec; GDB must get none of them, or a GDB that outlives the bridge keeps port 8765.
    const long limit = ::sysconf(_SC_OPEN_MAX);
    const long open_max = limit > 0 && limit < INT_MAX ? limit : 65536;
#ifdef __linux__
    // GDB must not outlive the bridge, also when the bridge is killed. The signal follows the
    // thread that starts GDB: the server thread, which lives as long as the bridge.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent, open_max] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(1);  // the bridge died before the line above
        lead_own_group();
        mark_close_on_exec_above_stderr(open_max);
    });
#else
    process.setChildProcessModifier([open_max] {
        lead_own_group();
        mark_close_on_exec_above_stderr(open_max);
    });
#endif
}

void started(std::int64_t) {}

bool interrupt(std::int64_t pid) {
    return signal_group(pid, SIGINT);
}

void interrupt_done() {}

void kill(std::int64_t pid) {
    signal_group(pid, SIGKILL);
}

#else  // _WIN32

// Windows has no signals between processes. GDB takes Ctrl-C from its console: a console
// Ctrl-C event (GenerateConsoleCtrlEvent) reaches every process attached to the console of the
// caller. So GDB shares the bridge's console when the bridge has one (QProcess would give it a
// console of its own when the bridge's console has no window), and the bridge ignores its own
// event; a bridge without a console attaches to GDB's console for the moment of the event.

namespace {

std::atomic<bool> own_event_pending{false};
std::atomic<bool> attached_to_gdb_console{false};

BOOL WINAPI ignore_own_interrupt(DWORD event) {
    // TRUE ends the handling; FALSE hands the event on, in the end to the default handler that
    // ends the bridge as a Ctrl-C from the user always did.
    return event == CTRL_C_EVENT && own_event_pending.load() ? TRUE : FALSE;
}

bool has_console() {
    DWORD ids[1];
    return GetConsoleProcessList(ids, 1) != 0;
}

bool inheritable(HANDLE handle) {
    DWORD flags = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// The documented way to give a child only some inheritable handles: a handle list in an
// extended start-up info. It must live until CreateProcess has returned, that is until start()
// returns.
class handle_list {
  public:
    ~handle_list() {
        if (list_ != nullptr)
            DeleteProcThreadAttributeList(list_);
    }

    void apply(QProcess::CreateProcessArguments* args) {
        const STARTUPINFOW& given = *args->startupInfo;
        for (HANDLE handle : {given.hStdInput, given.hStdOutput, given.hStdError}) {
            if (inheritable(handle) && !contains(handle))
                handles_.push_back(handle);
        }
        if (handles_.empty()) {
            args->inheritHandles = false;
            return;
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return;
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return;
        }
        extended_.StartupInfo = given;
        extended_.StartupInfo.cb = sizeof(STARTUPINFOEXW);
        extended_.lpAttributeList = list_;
        args->startupInfo = &extended_.StartupInfo;
        args->flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

  private:
    bool contains(HANDLE handle) const {
        for (HANDLE known : handles_) {
            if (known == handle)
                return true;
        }
        return false;
    }

    std::vector<HANDLE> handles_;
    std::vector<unsigned char> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    STARTUPINFOEXW extended_{};
};

}  // namespace

void prepare(QProcess& process) {
    static const bool handler_installed = SetConsoleCtrlHandler(ignore_own_interrupt, TRUE);
    (void)handler_installed;
    // Ctrl-C processing is inherited: a bridge started with Ctrl-C ignored would hand that on to
    // GDB, which then could not be interrupted.
    SetConsoleCtrlHandler(nullptr, FALSE);
    auto list = std::make_shared<handle_list>();
    process.setCreateProcessArgumentsModifier([list](QProcess::CreateProcessArguments* args) {
        if (has_console())
            args->flags &= ~static_cast<unsigned long>(CREATE_NO_WINDOW);
        list->apply(args);
    });
    // The modifier runs inside start(); the list goes with the modifier, when the QProcess goes.
}

// A job that kills its processes when its last handle closes, that is when the bridge ends in
// any way.
void started(std::int64_t pid) {
    static HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        return created;
    }();
    if (HANDLE handle =
            OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        AssignProcessToJobObject(job, handle);
        CloseHandle(handle);
    }
}

bool interrupt(std::int64_t pid) {
    if (pid <= 0)
        return false;
    if (!has_console()) {
        bool attached = AttachConsole(static_cast<DWORD>(pid)) != 0;
        // A console that lists no process of ours is none that GDB shares (Wine hands a program
        // started without one such a console): leave it for GDB's.
        if (!attached && GetLastError() == ERROR_ACCESS_DENIED && FreeConsole())
            attached = AttachConsole(static_cast<DWORD>(pid)) != 0;
        if (!attached)
            return false;
        attached_to_gdb_console = true;
    }
    own_event_pending = true;
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
}

void interrupt_done() {
    // By now GDB has reported the stop or the wait is over; the event reached this process long
    // before.
    own_event_pending = false;
    if (attached_to_gdb_console.exchange(false))
        FreeConsole();
}

void kill(std::int64_t pid) {
    if (pid <= 0)
        return;
    if (HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(handle, 1);
        CloseHandle(handle);
    }
}

#endif

}  // namespace bridge::gdb_process
