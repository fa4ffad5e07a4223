// Child-process runner for the end-to-end tests: posix_spawn, pipes read to the end.
#include "tests/support/proc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs from QL_BIN_DIR, either waiting for them and capturing their output or leaving
// them running with output sent to files. The waiting runs build an argument vector, open two
// pipes, start the child, close the parent's write ends and pass the read ends to collect, which
// drains both before reaping the child. That order matters: a child blocked on a full pipe would
// never exit, and a write end still open in the parent would keep the reads from reaching end of
// file.
extern char **environ;

// Polls both pipes at once, because reading one to its end first could deadlock with a child
// blocked on writing to the other. Each descriptor is closed here at its end of file.
static void drain(int out_fd, int err_fd, std::string &out, std::string &err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *dest[2] = {&out, &err};
    int open_fds = 2;
    char buf[65536];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; k++) {
            // A hang-up also leads to a read, since buffered bytes can outlast the writer; the end
            // is taken from read returning 0.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                dest[k]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                // poll skips negative descriptors, so the loop goes on with the other pipe.
                fds[k].fd = -1;
                open_fds--;
            }
        }
    }
}

// The argument vector of a run, pointing into program and args.
static std::vector<char *> argv_of(const std::string &program,
                                   const std::vector<std::string> &args) {
    // The pointers are borrowed, so both arguments must outlive the vector. Program "a" with args
    // {"b", "c"} gives "a", "b", "c", null.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

static void open_pipes(int out_pipe[2], int err_pipe[2]) {
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
}

// Reads the child's two pipes to the end and waits for it.
static proc_result collect(pid_t pid, int out_fd, int err_fd) {
    proc_result r{-1, {}, {}};
    drain(out_fd, err_fd, r.out, r.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit code of 3 gives 3; death by a signal gives -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

proc_result run_program(const std::string &program, const std::vector<std::string> &args) {
    const std::string path = std::string(QL_BIN_DIR) + "/" + program;
    std::vector<char *> argv = argv_of(program, args);
    int out_pipe[2], err_pipe[2];
    open_pipes(out_pipe, err_pipe);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    pid_t pid;
    // posix_spawn returns its error number, hence strerror(rc) below and not errno.
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error("cannot start " + path + ": " + strerror(rc));
    }
    return collect(pid, out_pipe[0], err_pipe[0]);
}

proc_result run_program_limited(const std::string &program, const std::vector<std::string> &args,
                                size_t address_space) {
    const std::string path = std::string(QL_BIN_DIR) + "/" + program;
    std::vector<char *> argv = argv_of(program, args);
    int out_pipe[2], err_pipe[2];
    open_pipes(out_pipe, err_pipe);
    // Built before the fork, like path and argv, because allocating memory in the child is not
    // async-signal-safe.
    const rlimit lim{address_space, address_space};
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) { // only async-signal-safe calls until exec
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (setrlimit(RLIMIT_AS, &lim) == 0) execv(path.c_str(), argv.data());
        // Reached when setrlimit or execv fails, so the caller sees status 127 where run_program
        // would throw. _exit skips the exit handlers and stdio flushing copied from the parent.
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    return collect(pid, out_pipe[0], err_pipe[0]);
}

int spawn_program(const std::string &program, const std::vector<std::string> &args,
                  const std::string &out_path, const std::string &err_path) {
    const std::string path = std::string(QL_BIN_DIR) + "/" + program;
    std::vector<char *> argv = argv_of(program, args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + path + ": " + strerror(rc));
    return pid;
}

std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/qltest.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}
