#pragma once
// Named threads. The operating system keeps 15 bytes of a thread name on
// Linux; the full name stays with the thread object (and with the running
// thread, for diagnostics). A FatalError that reaches the entry ends that
// thread only: it is recorded, the process goes on.
#include <functional>
#include <string>
#include <thread>

namespace kaldrin::foundation {

class NamedThread {
public:
    NamedThread() = default;
    NamedThread(std::string name, std::function<void()> body);
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&&) noexcept = default;
    // Joins if still joinable: a thread is never left detached by accident.
    ~NamedThread();

    const std::string& name() const { return name_; }
    bool joinable() const { return thread_.joinable(); }
    void join();

private:
    std::string name_;
    std::thread thread_;
};

// The name given to the OS for `full`: cut to 15 bytes, never in the middle
// of a UTF-8 sequence.
std::string os_thread_name(const std::string& full);

// Full name of the calling thread if it was started by NamedThread, else "".
const std::string& current_thread_name();

// Name the OS reports for the calling thread.
std::string current_os_thread_name();

}  // namespace kaldrin::foundation

// Marks a function that catches abi::__forced_unwind (the unwind of a thread
// being ended by pthread_exit) to rethrow it. That unwind carries no C++
// object, so the handler binds its reference to null, which the undefined
// behaviour sanitizer would report; the handler never reads it. Not inlined:
// inlined into a caller, the handler would be checked as the caller's code.
#define KALDRIN_RETHROWS_FORCED_UNWIND [[gnu::no_sanitize("null"), gnu::noinline]]
