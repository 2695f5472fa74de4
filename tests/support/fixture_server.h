// The life cycle shared by the scriptable loopback servers: a listener on
// 127.0.0.1 (or another loopback address), an acceptor thread, one worker thread per connection,
// and a stop() that closes the listener and every connection and joins the threads.
//
// A server derives from fixture_server, implements serve() and calls start()
// at the end of its constructor and stop() at the start of its destructor, so
// that no worker thread outlives the members serve() uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture_net.h"

namespace vrelt_test {

class fixture_server {
  public:
    fixture_server(const fixture_server&) = delete;
    fixture_server& operator=(const fixture_server&) = delete;

    uint16_t port() const { return port_; }
    int connection_count() const { return connections_.load(); }
    // Waits until every connection so far has finished its script.
    bool wait_idle(int timeout_ms = 5000) const;
    // Stops the server: closes the listener and every connection. Called by the destructor.
    void stop();

  protected:
    fixture_server() = default;
    virtual ~fixture_server();

    // Opens the listener on `address` (on 127.0.0.0/8) and starts accepting
    // connections.
    void start(const char* address = "127.0.0.1");
    // Called under mutex_ for each accepted connection before its thread starts.
    virtual void accepted(int /*index*/) {}
    // Plays connection `index` (counted from 0) on its own thread.
    virtual void serve(int index, unique_fd fd) = 0;

    // Polls `done` every few milliseconds until it holds or timeout_ms passed.
    static bool wait_until(const std::function<bool()>& done, int timeout_ms);

    stop_signal stop_;
    mutable std::mutex mutex_;

  private:
    void accept_loop();

    unique_fd listener_;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<int> active_{0};
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    bool stopped_ = false;
};

} // namespace vrelt_test
