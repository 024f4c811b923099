/*
 * Defines OpenNI and libusb functions under the libraries' own names, so that calls from the test
 * binary land here first. Each wrapper notes the call in the shared state and hands it on to the
 * next definition, which Real finds; only an armed allocation failure is not handed on. Frees and
 * releases go into Log in the order they happen, while enumeration error objects are only counted,
 * in LiveErrors. A test calls Reset, runs the code it watches, then reads Events and
 * LiveEnumerationErrors.
 */
#include "OpenNiSpy.h"

#include <XnOpenNI.h>
#include <dlfcn.h>
#include <libusb.h>

namespace {
std::vector<OpenNiSpy::Event> Log;
int LiveErrors = 0;
bool FailAllocate = false;

// RTLD_NEXT searches the libraries loaded after this binary. An ordinary lookup would find the
// wrapper of the same name again and recurse without end.
template <class Function>
Function Real(const char* Name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, Name));
}

// Only calls from this binary count: OpenNI and the module call these functions too.
bool FromThisBinary(const void* ReturnAddress)
{
    Dl_info Caller;
    Dl_info Self;
    return dladdr(ReturnAddress, &Caller) != 0 && dladdr(reinterpret_cast<const void*>(&FromThisBinary), &Self) != 0 &&
           Caller.dli_fbase == Self.dli_fbase;
}

// ReturnAddress has to be taken in the wrapper itself: taken in here it would lie in this binary
// whoever the caller was.
void Record(const void* ReturnAddress, OpenNiSpy::Call What, const void* Object)
{
    if (FromThisBinary(ReturnAddress))
        Log.push_back({What, Object});
}
} // namespace

namespace OpenNiSpy {
// Call it while no counted error object is live, or its later free takes LiveErrors to -1.
void Reset()
{
    Log.clear();
    LiveErrors = 0;
    FailAllocate = false;
}
const std::vector<Event>& Events() { return Log; }
int LiveEnumerationErrors() { return LiveErrors; }
void FailNextEnumerationErrorsAllocate() { FailAllocate = true; }
} // namespace OpenNiSpy

extern "C" {

XnStatus xnEnumerationErrorsAllocate(XnEnumerationErrors** ppErrors)
{
    // Fails one call only, and a call made by a library does not use the failure up. ppErrors is
    // left untouched.
    if (FailAllocate && FromThisBinary(__builtin_return_address(0))) {
        FailAllocate = false;
        return XN_STATUS_ALLOC_FAILED;
    }
    const XnStatus Status = Real<XnStatus (*)(XnEnumerationErrors**)>("xnEnumerationErrorsAllocate")(ppErrors);
    if (Status == XN_STATUS_OK && FromThisBinary(__builtin_return_address(0)))
        LiveErrors++;
    return Status;
}

void xnEnumerationErrorsFree(const XnEnumerationErrors* pErrors)
{
    // Null is not counted because no successful allocation stands against it.
    if (pErrors != nullptr && FromThisBinary(__builtin_return_address(0)))
        LiveErrors--;
    Real<void (*)(const XnEnumerationErrors*)>("xnEnumerationErrorsFree")(pErrors);
}

void xnFreeDepthMetaData(const XnDepthMetaData* pMetaData)
{
    Record(__builtin_return_address(0), OpenNiSpy::Call::FreeDepthMetaData, pMetaData);
    Real<void (*)(const XnDepthMetaData*)>("xnFreeDepthMetaData")(pMetaData);
}

void xnFreeImageMetaData(const XnImageMetaData* pMetaData)
{
    Record(__builtin_return_address(0), OpenNiSpy::Call::FreeImageMetaData, pMetaData);
    Real<void (*)(const XnImageMetaData*)>("xnFreeImageMetaData")(pMetaData);
}

void xnProductionNodeRelease(XnNodeHandle hNode)
{
    Record(__builtin_return_address(0), OpenNiSpy::Call::ReleaseNode, hNode);
    Real<void (*)(XnNodeHandle)>("xnProductionNodeRelease")(hNode);
}

void xnContextRelease(XnContext* pContext)
{
    Record(__builtin_return_address(0), OpenNiSpy::Call::ReleaseContext, pContext);
    Real<void (*)(XnContext*)>("xnContextRelease")(pContext);
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* dev_handle, int interface_number)
{
    // The event keeps the handle but not the interface number, so releasing two interfaces of one
    // device gives two equal events.
    Record(__builtin_return_address(0), OpenNiSpy::Call::ReleaseInterface, dev_handle);
    return Real<int(LIBUSB_CALL*)(libusb_device_handle*, int)>("libusb_release_interface")(dev_handle, interface_number);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices)
{
    Record(__builtin_return_address(0), OpenNiSpy::Call::FreeDeviceList, list);
    Real<void(LIBUSB_CALL*)(libusb_device**, int)>("libusb_free_device_list")(list, unref_devices);
}

} // extern "C"

// xnContextRelease frees OpenNI's own objects the wrong way (delete with the
// wrong type in xnOSCloseEvent, free of what xnInit got from new): the
// library's faults, not the driver's, and ASan cannot scope them to it.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0:alloc_dealloc_mismatch=0";
}
