// Runs one of the suite's programs as a child process and captures what it prints.
#pragma once

#include <string>
#include <vector>

struct proc_result {
    int status;      // exit status, or -1 when the program did not exit normally
    std::string out; // standard output
    std::string err; // standard error
};

/// Runs QL_BIN_DIR/program with the arguments (no shell) and waits for it.
proc_result run_program(const std::string &program, const std::vector<std::string> &args);
/// The same with the child's address space limited to the given bytes (RLIMIT_AS), so that a
/// run that would take gigabytes fails at once instead.
proc_result run_program_limited(const std::string &program, const std::vector<std::string> &args,
                                size_t address_space);
/// Starts QL_BIN_DIR/program in the background, standard output and error into the files
/// (created or emptied); the child's pid, for waitpid and kill.
int spawn_program(const std::string &program, const std::vector<std::string> &args,
                  const std::string &out_path, const std::string &err_path);
/// A fresh directory under the system's temporary folder, removed by the caller.
std::string make_temp_dir();
