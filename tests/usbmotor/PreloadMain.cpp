// The main of every test binary that meets the motor device model in its own process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char PreloadLibrary[] = "libumockdev-preload.so.0";

bool PreloadActive()
{
    const char* Preload = getenv("LD_PRELOAD");
    return Preload != nullptr && std::strstr(Preload, PreloadLibrary) != nullptr;
}

// libusb must meet umockdev from the first system call on: start again with the preload.
void RestartWithPreload(char** Argv)
{
    setenv("LD_PRELOAD", PreloadLibrary, 1);
    std::string Asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    Asan += Asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", Asan.c_str(), 1);
    execv("/proc/self/exe", Argv);
    perror("cannot restart with the umockdev preload");
    exit(1);
}

} // namespace

int main(int Argc, char** Argv)
{
    if (!PreloadActive())
        RestartWithPreload(Argv);
    ::testing::InitGoogleTest(&Argc, Argv);
    return RUN_ALL_TESTS();
}
