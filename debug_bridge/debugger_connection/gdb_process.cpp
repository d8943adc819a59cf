#include "gdb_process.h"

#include <QProcess>

#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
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

// GDB as its distributions ship it is a launcher that runs the real GDB as its child: the kill
// goes to the whole process group that GDB leads. Its own group also keeps a Ctrl-C meant for
// the bridge (in the terminal that started it) away from GDB.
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
    // thread that starts GDB: the handling thread, which lives as long as the bridge.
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

void ended(std::int64_t) {}

void kill(std::int64_t pid) {
    signal_group(pid, SIGKILL);
}

// The whole group, as a terminal's Ctrl-C reaches it: the launcher ignores it, GDB takes it.
bool interrupt(std::int64_t pid) {
    return signal_group(pid, SIGINT);
}

#else  // _WIN32

// Each GDB runs in a job object, so that ending GDB also ends whatever the launcher started, and
// nothing outlives the bridge.

namespace {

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

// The job of each running GDB, by process id. started() runs on the handling thread, kill() also
// on the window thread.
std::mutex jobs_mutex;
std::map<DWORD, HANDLE> jobs;

// Ends its processes when TerminateJobObject is called or its last handle closes, that is when
// the bridge ends in any way.
HANDLE new_job() {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

// The job that `pid` now belongs to, or null when it could not join one.
HANDLE join_new_job(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr)
        return nullptr;
    HANDLE job = new_job();
    if (job != nullptr && !AssignProcessToJobObject(job, process)) {
        CloseHandle(job);
        job = nullptr;
    }
    CloseHandle(process);
    return job;
}

// A process created suspended has one thread; Qt keeps its handle to itself, so it is found by
// the process id.
void resume_threads(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        if (HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            ResumeThread(thread);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace

void prepare(QProcess& process) {
    auto list = std::make_shared<handle_list>();
    process.setCreateProcessArgumentsModifier([list](QProcess::CreateProcessArguments* args) {
        // Never the user's console (Qt shares it when it has a window): GDB, a console program,
        // gets a hidden one. Suspended until started() has put it into its job: the launcher
        // may start processes at once, and those would stay outside.
        args->flags &= ~static_cast<unsigned long>(CREATE_NEW_CONSOLE | DETACHED_PROCESS);
        args->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
        list->apply(args);
    });
    // The modifier runs inside start(); the list goes with the modifier, when the QProcess goes.
}

void started(std::int64_t pid) {
    if (pid <= 0)
        return;
    const auto id = static_cast<DWORD>(pid);
    {
        const std::lock_guard lock(jobs_mutex);
        // Without a job GDB still runs; kill() then ends the launcher alone.
        if (HANDLE job = join_new_job(id)) {
            if (const auto stale = jobs.find(id); stale != jobs.end()) {
                TerminateJobObject(stale->second, 1);
                CloseHandle(stale->second);
            }
            jobs[id] = job;
        }
    }
    resume_threads(id);
}

void ended(std::int64_t pid) {
    HANDLE job = nullptr;
    {
        const std::lock_guard lock(jobs_mutex);
        if (const auto found = jobs.find(static_cast<DWORD>(pid)); found != jobs.end()) {
            job = found->second;
            jobs.erase(found);
        }
    }
    if (job != nullptr) {
        TerminateJobObject(job, 1);
        CloseHandle(job);
    }
}

// GDB's console is hidden and its own; reaching it from the bridge would mean leaving the
// bridge's console. Until that is done, a command that outlasts its limit ends GDB.
bool interrupt(std::int64_t) {
    return false;
}

void kill(std::int64_t pid) {
    if (pid <= 0)
        return;
    const auto id = static_cast<DWORD>(pid);
    HANDLE job = nullptr;
    {
        const std::lock_guard lock(jobs_mutex);
        if (const auto found = jobs.find(id); found != jobs.end()) {
            job = found->second;
            jobs.erase(found);
        }
    }
    if (job != nullptr) {
        TerminateJobObject(job, 1);
        CloseHandle(job);
        return;
    }
    if (HANDLE handle = OpenProcess(PROCESS_TERMINATE, FALSE, id)) {
        TerminateProcess(handle, 1);
        CloseHandle(handle);
    }
}

#endif

}  // namespace bridge::gdb_process
