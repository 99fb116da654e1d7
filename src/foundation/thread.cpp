/*
 * Starts threads that keep a full name in thread-local storage and give the OS a copy cut to 15
 * bytes. A FatalError that escapes the body is caught, so only that thread ends. Destruction joins
 * the thread, and detaches it when run on that thread itself.
 */
#include "foundation/thread.hpp"

#include <pthread.h>

#include <utility>

#include "foundation/fatal.hpp"
#include "foundation/utf8.hpp"

namespace kaldrin::foundation {

namespace {
thread_local std::string t_full_name;
}

std::string os_thread_name(const std::string& full) {
    constexpr std::size_t HIGHEST = 15;
    if (full.size() <= HIGHEST) return full;
    std::size_t cut = HIGHEST;
    // Step back over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(full[cut]))) --cut;
    return full.substr(0, cut);
}

NamedThread::NamedThread(std::string name, std::function<void()> body) : name_(std::move(name)) {
    // The lambda captures its own copy of the name, so moving the NamedThread leaves the running
    // thread unaffected.
    thread_ = std::thread([full = name_, body = std::move(body)]() mutable {
        t_full_name = full;
        pthread_setname_np(pthread_self(), os_thread_name(full).c_str());
        try {
            body();
        } catch (const FatalError&) {
            // The thread ends; the rest of the process goes on without it.
        }
    });
}

NamedThread::~NamedThread() {
    // A thread cannot join itself, so in that case the second check detaches it.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (thread_.joinable()) thread_.detach();
}

void NamedThread::join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

const std::string& current_thread_name() { return t_full_name; }

std::string current_os_thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

}  // namespace kaldrin::foundation
