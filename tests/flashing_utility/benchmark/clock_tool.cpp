// Stand-in chip tool for the press-to-start benchmark: writes the time at which it started.
#include <chrono>
#include <cstdio>
#include <cstdlib>

int main() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const char* path = std::getenv("CLOCK_TOOL_OUTPUT");
    if (path == nullptr) {
        return 2;
    }
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        return 3;
    }
    std::fprintf(
        file, "%lld\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    std::fclose(file);
    return 0;
}
