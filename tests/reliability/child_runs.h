// Runs scenario bodies in child processes, at most `jobs` at once, each killed at its deadline:
// a crash or a hang of one run is contained and reported instead of ending the whole test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// gcc's coverage runtime, present only in a --coverage build (whose link pulls it in with -u, as
// a weak reference alone would not): a child ends with _exit, which skips the exit handlers that
// write its counters.
extern "C" void __gcov_dump() __attribute__((weak));

namespace dmfttest {

[[noreturn]] inline void EndChild(int code) {
    if (__gcov_dump) __gcov_dump();
    _exit(code);
}

struct ChildRun {
    size_t index = 0;
    bool hung = false;           // killed at its deadline
    bool exitedCleanly = false;  // exit code 0
    std::string output;          // what the body returned
    std::string log;             // the child's stderr (its first 16 KiB)
};

class ChildRunner {
public:
    ChildRunner(unsigned jobs, std::chrono::milliseconds deadline) : jobs_(jobs ? jobs : 1), deadline_(deadline) {}

    // body(i) runs in a child for every i < count; its result reaches the parent as the output.
    std::vector<ChildRun> RunAll(size_t count, const std::function<std::string(size_t)>& body) {
        std::vector<ChildRun> done;
        size_t next = 0;
        while (next < count || !children_.empty()) {
            while (next < count && children_.size() < jobs_) Spawn(next++, body);
            Reap(done);
        }
        return done;
    }

private:
    struct Child {
        pid_t pid;
        size_t index;
        int out;
        std::string logPath;
        std::chrono::steady_clock::time_point deadline;
        std::string text;
        bool killed = false;
    };

    void Spawn(size_t index, const std::function<std::string(size_t)>& body) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        char logPath[80];
        std::snprintf(logPath, sizeof logPath, "/tmp/dmft-child-%d-%zu.log", getpid(), index);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid < 0) std::abort();
        if (pid == 0) {
            close(fds[0]);
            if (std::freopen(logPath, "w", stderr)) std::setvbuf(stderr, nullptr, _IONBF, 0);
            const std::string line = body(index);
            if (write(fds[1], line.data(), line.size()) < 0) EndChild(3);
            close(fds[1]);
            EndChild(0);
        }
        close(fds[1]);
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        children_.push_back({pid, index, fds[0], logPath, std::chrono::steady_clock::now() + deadline_, {}});
    }

    void Reap(std::vector<ChildRun>& done) {
        std::vector<pollfd> fds;
        for (const Child& c : children_) fds.push_back({c.out, POLLIN, 0});
        poll(fds.data(), fds.size(), 5);
        for (size_t i = 0; i < children_.size();) {
            Child& c = children_[i];
            Drain(c);
            int status = 0;
            if (waitpid(c.pid, &status, WNOHANG) == 0) {
                if (!c.killed && std::chrono::steady_clock::now() > c.deadline) {
                    kill(c.pid, SIGKILL);
                    c.killed = true;
                }
                ++i;
                continue;
            }
            Drain(c);
            close(c.out);
            ChildRun run;
            run.index = c.index;
            run.hung = c.killed;
            run.exitedCleanly = !c.killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            run.output = std::move(c.text);
            run.log = ReadLog(c.logPath);
            unlink(c.logPath.c_str());
            done.push_back(std::move(run));
            children_.erase(children_.begin() + static_cast<long>(i));
        }
    }

    static void Drain(Child& c) {
        char buffer[512];
        ssize_t n;
        while ((n = read(c.out, buffer, sizeof buffer)) > 0) c.text.append(buffer, static_cast<size_t>(n));
    }

    static std::string ReadLog(const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 16384) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

    const unsigned jobs_;
    const std::chrono::milliseconds deadline_;
    std::vector<Child> children_;
};

}  // namespace dmfttest
