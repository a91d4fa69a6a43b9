// host_cpu COMMAND [ARGS...]: runs the command and prints the CPU time of that process alone
// (without the worker processes it starts and waits for), read from /proc/<pid>/stat while the
// ended process is still unreaped, then its exit status:
//   host user 0.41 s sys 0.12 s; its children user 12.30 s sys 1.02 s; exit 0

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_cpu COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) return 1;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  int status = 0;
  waitpid(pid, &status, 0);
  if (fields.size() < 15) return 1;
  // utime, stime, cutime and cstime are fields 14 to 17 of the line: 11 to 14 counted from 0 after
  // the name.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto seconds = [&](int index) { return std::stod(fields[static_cast<size_t>(index)]) / tick; };
  std::printf("host user %.2f s sys %.2f s; its children user %.2f s sys %.2f s; exit %d\n", seconds(11),
              seconds(12), seconds(13), seconds(14), WIFEXITED(status) ? WEXITSTATUS(status) : 128);
  return 0;
}
