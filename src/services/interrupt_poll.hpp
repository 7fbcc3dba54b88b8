// How native work that runs without the interpreter lock asks whether to
// stop: after each of its small steps, through an interrupt check (see
// host/lock_release.hpp) that is put to the host only once per interval, as
// on the thread that runs signal handlers it takes the lock for a moment.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace qv {

// Often enough that a handler's exception (Ctrl-C's KeyboardInterrupt, a
// caller's deadline) ends the work within about a tenth of a second.
constexpr std::chrono::milliseconds kInterruptInterval{50};

class InterruptPoll {
public:
    using Clock = std::chrono::steady_clock;

    // `check` may be empty: nothing ever interrupts. Kept by value, so that a
    // poll made from a lambda does not outlive it.
    explicit InterruptPoll(std::function<bool()> check, std::chrono::milliseconds interval = kInterruptInterval)
        : check_(std::move(check)), interval_(interval), next_(Clock::now()) {}

    // Asks the check when the interval has passed since it was last asked
    // (the first time, at once); true when it says stop.
    bool due() { return Clock::now() >= next_ && now(); }

    // Asks the check at once.
    bool now() {
        const bool stop = check_ && check_();
        // Counted from the answer: a handler that ran long is not asked
        // about again straight away.
        next_ = Clock::now() + interval_;
        return stop;
    }

    // Milliseconds until the check is due, within [1, interval]: how long a
    // wait may block before asking.
    int wait_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 1, interval_.count()));
    }

private:
    std::function<bool()> check_;
    std::chrono::milliseconds interval_;
    Clock::time_point next_;
};

}  // namespace qv
