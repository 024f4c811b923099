#ifndef OPENNISPY_H
#define OPENNISPY_H

// Watches the camera driver's calls into OpenNI and libusb: the test binary
// defines the functions, records the calls made from this binary's own code
// and hands each call on to the real library.
#include <vector>

namespace OpenNiSpy {

enum class Call { FreeDepthMetaData, FreeImageMetaData, ReleaseNode, ReleaseContext, ReleaseInterface, FreeDeviceList };

struct Event {
    Call What;
    const void* Object;
    bool operator==(const Event& Other) const { return What == Other.What && Object == Other.Object; }
};

void Reset();
const std::vector<Event>& Events();
int LiveEnumerationErrors();
void FailNextEnumerationErrorsAllocate();

} // namespace OpenNiSpy

#endif
