// The platform's work queue: a few threads that run posted callbacks in order of posting.
//
// Who wakes whom is most of what a streaming pipeline costs: a frame posts two callbacks (the
// event read and the sample's return), and waking a sleeping thread for each costs more than
// all the rest of the frame. So an item posted by a callback is left for the thread running that
// callback, which takes it the moment its callback returns, with no wake at all. That thread may
// block instead, and a callback that blocks must not stall the others: a kernel timer, armed by
// the post without waking anyone, hands every item that waited behind a busy thread for
// kHandOff to another thread (an idle one, or a new one while there are fewer than kMaxThreads).
// An item posted from any other thread wakes an idle thread at once, as before.
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "internal.h"
#include "sched.h"

namespace plat {
namespace {

constexpr long kHandOffNs = 2'000'000;  // 2 ms: far above a callback's run, far below any time-out
constexpr int kMaxThreads = 8;

class WorkQueue {
public:
    void Post(IMFAsyncCallback* callback, IMFAsyncResult* result) {
        bool spawn = false, wake = false, arm = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            items_.push_back({callback, result});  // may throw: nothing taken yet
            callback->AddRef();
            result->AddRef();
            ++posted_;
            if (tRunning == this && WatchLocked()) {
                // The posting callback's thread takes it next; the timer covers a callback that blocks.
                if (!armed_) {
                    armed_ = true;
                    armedAt_ = posted_;
                    arm = true;
                }
            } else if (idle_ > 0) {
                wake = true;
            } else if (threads_ < kMaxThreads) {
                ++threads_;
                spawn = true;
            }
        }
        if (arm) Arm();
        if (spawn) Spawn();
        if (wake) ready_.notify_one();
    }

private:
    struct Item {
        IMFAsyncCallback* callback;
        IMFAsyncResult* result;
    };

    // Whether the hand-off timer is there; made on the first post from a callback. Without it,
    // posts wake a thread as any other post does.
    bool WatchLocked() {
        if (timer_ >= 0) return true;
        if (timerFailed_) return false;
        const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
        if (fd < 0) {
            timerFailed_ = true;
            return false;
        }
        try {
            std::thread([this, fd] { Watch(fd); }).detach();
        } catch (...) {
            close(fd);
            timerFailed_ = true;
            return false;
        }
        timer_ = fd;
        return true;
    }

    void Arm() {
        itimerspec due{};
        due.it_value.tv_nsec = kHandOffNs;
        int timer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            timer = timer_;
        }
        if (timerfd_settime(timer, 0, &due, nullptr) != 0) TimerGone();
    }

    void Spawn() {
        try {
            std::thread([this] { Run(); }).detach();
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock_);
            --threads_;  // the item waits for a thread that exists
        }
    }

    // The timer fired: items posted before it was armed and still waiting are stuck behind a
    // callback that has not returned. Without a timer, every waiting item is.
    void HandOff() {
        bool spawn = false, wake = false, arm = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            armed_ = false;
            const bool stuck = timer_ < 0 ? !items_.empty() : posted_ - items_.size() < armedAt_;
            if (stuck) {
                if (idle_ > 0) {
                    wake = true;
                } else if (threads_ < kMaxThreads) {
                    ++threads_;
                    spawn = true;
                }
            }
            // Whatever still waits is watched again: a second thread may block as well.
            if (!items_.empty() && timer_ >= 0) {
                armed_ = true;
                armedAt_ = posted_;
                arm = true;
            }
        }
        if (spawn) Spawn();
        if (wake) ready_.notify_one();
        if (arm) Arm();
    }

    // The timer cannot be armed or read any more: posts wake a thread from now on, and what waits
    // is handed off now.
    void TimerGone() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            timer_ = -1;
            timerFailed_ = true;
        }
        HandOff();
    }

    void Watch(int fd) {
        for (;;) {
            uint64_t expirations = 0;
            const ssize_t got = read(fd, &expirations, sizeof expirations);
            if (got == ssize_t(sizeof expirations)) {
                HandOff();
            } else if (got < 0 && errno != EINTR && errno != EAGAIN) {
                TimerGone();
                return;
            }
        }
    }

    void Run() {
        tRunning = this;
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (items_.empty()) {
                ++idle_;
                ready_.wait(guard, [this] { return !items_.empty(); });
                --idle_;
            }
            Item item = items_.front();
            items_.pop_front();
            guard.unlock();
            item.callback->Invoke(item.result);
            item.result->Release();
            item.callback->Release();
            guard.lock();
        }
    }

    static inline thread_local WorkQueue* tRunning = nullptr;  // the queue whose thread this is

    std::mutex lock_;  // guards every field below
    std::condition_variable ready_;
    std::deque<Item> items_;
    uint64_t posted_ = 0;   // items ever posted; those taken are posted_ - items_.size() (taken in order)
    uint64_t armedAt_ = 0;  // posted_ when the timer was armed: items up to it are due a hand-off
    bool armed_ = false;
    int timer_ = -1;
    bool timerFailed_ = false;
    int idle_ = 0;
    int threads_ = 0;
};

WorkQueue& Work() {
    static WorkQueue* queue = new WorkQueue;  // its threads run until the process ends
    return *queue;
}

}  // namespace

void PostWorkItem(IMFAsyncCallback* callback, IMFAsyncResult* result) noexcept {
    try {
#if defined(DMFT_EXPLORE)
        // A controlled run's callbacks run on its own work-queue threads, under the scheduler.
        if (sched::Post(callback, result)) return;
#endif
        Work().Post(callback, result);
    } catch (...) {
        // Without a thread or memory the callback cannot run; drop the references taken.
    }
}

}  // namespace plat
