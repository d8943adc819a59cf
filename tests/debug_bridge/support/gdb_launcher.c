/* Stands in for the GDB that distributions for the chip ship: a launcher that runs the real GDB
 * as its child with the arguments it got, ignores Ctrl-C (SIGINT) itself, waits for the child
 * and hands on its exit status. The host's GDB is the child; it gives up a refused connection
 * at once instead of retrying for some 15 seconds. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char** child_argv = calloc((size_t)argc + 3, sizeof *child_argv);
    if (child_argv == NULL)
        return 127;
    int n = 0;
    child_argv[n++] = REAL_GDB;
    child_argv[n++] = "-iex";
    child_argv[n++] = "set tcp auto-retry off";
    for (int i = 1; i < argc; ++i)
        child_argv[n++] = argv[i];
    child_argv[n] = NULL;

    /* Ignored before the fork, so that no Ctrl-C can end the launcher in between. */
    signal(SIGINT, SIG_IGN);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 127;
    }
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        execv(REAL_GDB, child_argv);
        perror(REAL_GDB);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
