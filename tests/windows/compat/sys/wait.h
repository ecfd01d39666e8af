#pragma once
// Test programs of the Windows build only: the status macros for what
// std::system returns, which on Windows is the exit code itself. Tests that
// need POSIX processes (fork, signals) are guarded off Windows on their own.
#define WIFEXITED(status) ((status) != -1)
#define WEXITSTATUS(status) (status)
#define WIFSIGNALED(status) 0
#define WTERMSIG(status) 0
