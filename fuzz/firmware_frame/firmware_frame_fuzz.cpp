// The frame check on replies of every size. libFuzzer hands over a heap copy
// of exactly the input's size, so a look past the bytes read is caught.
#include "FirmWareReach.h"
#include "Require.h"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    static FirmWare Link;
    const char Result = FirmWareInspector::CheckFrame(Link, Data, static_cast<unsigned int>(Size));
    Require(Result == 1 || Result < 0, "frame check result");
    return 0;
}
