/*
 * Accepts connections on one thread and hands each to its own worker, which runs the derived
 * class's serve(). The mutex guards the thread list and the stopped flag, while the stop signal
 * wakes threads that are waiting. Shutdown goes in a fixed order: flag, signal, acceptor, workers,
 * listener.
 */
#include "fixture_server.h"

#include <chrono>

#include <sys/socket.h>

namespace vrelt_test {

fixture_server::~fixture_server() {
    stop();
}

void fixture_server::start(const char* address) {
    listener_ = listen_loopback(&port_, address);
    acceptor_ = std::thread([this] { accept_loop(); });
}

void fixture_server::stop() {
    {
        std::lock_guard lock(mutex_);
        // Makes a second call harmless, such as the base destructor's after the derived one's.
        if (stopped_)
            return;
        stopped_ = true;
    }
    stop_.trigger();
    // Once the acceptor has ended, no new worker can join the list.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Joined outside the lock, since workers may need mutex_ to finish.
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    listener_.reset();
}

bool fixture_server::wait_until(const std::function<bool()>& done, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool fixture_server::wait_idle(int timeout_ms) const {
    return wait_until([this] { return active_.load() <= 0; }, timeout_ms);
}

void fixture_server::accept_loop() {
    for (;;) {
        int ready = wait_fd(listener_.get(), false, -1, &stop_);
        if (ready < 0)
            return;
        if (ready == 0)
            continue; // idle: the listener waits for the whole life of the fixture
        unique_fd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            // e.g. out of descriptors: back off rather than spin on the ready listener
            if (!sleep_unless_stopped(10, &stop_))
                return;
            continue;
        }
        int index = connections_.fetch_add(1);
        std::lock_guard lock(mutex_);
        // A connection accepted during shutdown gets no worker; fd closes it on return.
        if (stopped_)
            return;
        accepted(index);
        // Counted before the thread starts, so wait_idle() cannot miss it.
        active_.fetch_add(1);
        threads_.emplace_back([this, index, f = std::move(fd)]() mutable {
            serve(index, std::move(f));
            active_.fetch_sub(1);
        });
    }
}

} // namespace vrelt_test
