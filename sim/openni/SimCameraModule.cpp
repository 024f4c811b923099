// OpenNI module of the simulated Kinect: a depth generator (alternative
// viewpoint, field of view) and an RGB24 image generator rendering SimScene at
// 30 frames per second. Each node counts its own frames, so after the k-th
// xnWaitAndUpdateAll both nodes hold frame k.
#include <XnModuleCppInterface.h>
#include <XnModuleCppRegistratration.h>
#include <XnPropNames.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "SimScene.h"

namespace {

using Clock = std::chrono::steady_clock;
// Integer division gives 33333 microseconds. Timestamps are multiples of this value, so frame 3 is
// stamped 99999.
const std::chrono::microseconds FramePeriod(1000000 / SimScene::FramesPerSecond);
// The first entry is also the mode in which a new node starts.
const XnMapOutputMode SupportedModes[] = {
    {SimScene::FullWidth, SimScene::FullHeight, SimScene::FramesPerSecond},
    {SimScene::SmallWidth, SimScene::SmallHeight, SimScene::FramesPerSecond},
};
const XnUInt32 SupportedModeCount = sizeof(SupportedModes) / sizeof(SupportedModes[0]);
const XnVersion ModuleVersion = {1, 0, 0, 0};

// Atomic because the exported counter function may read it from another thread than the one
// creating or destroying nodes.
std::atomic<int> LiveNodes(0);

bool IsSupported(const XnMapOutputMode& Mode)
{
    for (const XnMapOutputMode& m : SupportedModes)
        if (m.nXRes == Mode.nXRes && m.nYRes == Mode.nYRes && m.nFPS == Mode.nFPS)
            return true;
    return false;
}

// A callback list that hands out the entry's address as its handle.
class Callbacks
{
public:
    // Each entry is allocated on its own, so its address, and with it the handle, stays valid
    // while the vector grows or shrinks.
    XnStatus Add(XnModuleStateChangedHandler Handler, void* Cookie, XnCallbackHandle& Handle)
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Entries.push_back(new Entry{Handler, Cookie});
        Handle = Entries.back();
        return XN_STATUS_OK;
    }
    // A handle that is not in the list is ignored. Because Raise holds the same mutex, a removed
    // handler is no longer running or called once this returns, as long as another thread raised
    // it.
    void Remove(XnCallbackHandle Handle)
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        for (size_t i = 0; i < Entries.size(); i++)
            if (Entries[i] == Handle) {
                delete Entries[i];
                Entries.erase(Entries.begin() + i);
                return;
            }
    }
    // Handlers run on the calling thread with the mutex held. They must not add to or remove from
    // this same list, because std::mutex is not recursive.
    void Raise()
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        for (Entry* e : Entries)
            e->Handler(e->Cookie);
    }
    ~Callbacks()
    {
        for (Entry* e : Entries)
            delete e;
    }

private:
    struct Entry {
        XnModuleStateChangedHandler Handler;
        void* Cookie;
    };
    std::mutex Mutex;
    std::vector<Entry*> Entries;
};

// What both generators share: map mode, frame clock, double-buffered frames.
template <class Interface>
class SimMapGenerator : public Interface
{
public:
    // Mode has to be set before Resize, which computes the buffer size from it and from PixelSize.
    explicit SimMapGenerator(unsigned BytesPerPixel) : PixelSize(BytesPerPixel)
    {
        Mode = SupportedModes[0];
        Resize();
        LiveNodes++;
    }
    ~SimMapGenerator() override
    {
        // The thread must be joined before the members it uses are destroyed; destroying a
        // joinable std::thread would also terminate the process.
        StopGenerating();
        LiveNodes--;
    }

    // For the two switches any non-zero value means on. An unknown name changes nothing.
    XnStatus SetIntProperty(const XnChar* Name, XnUInt64 Value) override
    {
        if (strcmp(Name, SimScene::PropBlank) == 0)
            Blank = Value != 0;
        else if (strcmp(Name, SimScene::PropRefuseViewPoint) == 0)
            RefuseViewPoint = Value != 0;
        else if (strcmp(Name, SimScene::PropFrameLimit) == 0)
            FrameLimit = Value;
        else
            return XN_STATUS_NOT_IMPLEMENTED;
        return XN_STATUS_OK;
    }

    XnStatus StartGenerating() override
    {
        std::lock_guard<std::mutex> Lock(ClockMutex);
        // A second start while the thread exists succeeds without effect, so a node has at most
        // one ticker.
        if (Ticker.joinable())
            return XN_STATUS_OK;
        // Still true after an earlier stop; left that way, the new thread would return at its
        // first wait.
        Stopping = false;
        Ticker = std::thread(&SimMapGenerator::Tick, this);
        return XN_STATUS_OK;
    }
    // Stays true after the frame limit is reached, because the thread goes on ticking until
    // StopGenerating joins it.
    XnBool IsGenerating() override { return Ticker.joinable(); }
    void StopGenerating() override
    {
        {
            // The lock ends with this block, before the join. Tick needs the same mutex to see
            // Stopping, so joining while holding it would hang. Setting the flag under the lock
            // also means the wake-up cannot slip in between Tick's check and its wait.
            std::lock_guard<std::mutex> Lock(ClockMutex);
            Stopping = true;
        }
        Wake.notify_all();
        if (Ticker.joinable())
            Ticker.join();
    }
    XnStatus RegisterToGenerationRunningChange(XnModuleStateChangedHandler h, void* c, XnCallbackHandle& hc) override
    {
        return OtherChanges.Add(h, c, hc);
    }
    void UnregisterFromGenerationRunningChange(XnCallbackHandle hc) override { OtherChanges.Remove(hc); }
    XnStatus RegisterToNewDataAvailable(XnModuleStateChangedHandler h, void* c, XnCallbackHandle& hc) override
    {
        return NewData.Add(h, c, hc);
    }
    void UnregisterFromNewDataAvailable(XnCallbackHandle hc) override { NewData.Remove(hc); }

    // Timestamp is that of the frame the next UpdateData would produce, and it is filled in
    // whether or not data is pending.
    XnBool IsNewDataAvailable(XnUInt64& Timestamp) override
    {
        std::lock_guard<std::mutex> Lock(ClockMutex);
        Timestamp = FrameTimestamp(FrameId + 1);
        return Pending;
    }
    // Turns a pending tick into a frame. Ticks do not queue up: if three pass before this call,
    // one frame is rendered and FrameId rises by one. Without a pending tick the current frame and
    // its number stay.
    XnStatus UpdateData() override
    {
        {
            std::lock_guard<std::mutex> Lock(ClockMutex);
            if (!Pending)
                return XN_STATUS_OK;
            Pending = false;
        }
        FrameId++;
        // Rendering goes into the other buffer, so a pointer to the previous map keeps its picture
        // for one more update: frame 1 is overwritten by frame 3, not by frame 2.
        Front = 1 - Front;
        Render(Buffers[Front].data(), Mode.nXRes, Mode.nYRes, FrameId);
        return XN_STATUS_OK;
    }
    // In bytes. At 640 x 480, depth takes 2 bytes a pixel, or 614400, and RGB24 takes 3, or
    // 921600.
    XnUInt32 GetDataSize() override { return Mode.nXRes * Mode.nYRes * PixelSize; }
    XnUInt64 GetTimestamp() override { return FrameTimestamp(FrameId); }
    XnUInt32 GetFrameID() override { return FrameId; }

    XnUInt32 GetSupportedMapOutputModesCount() override { return SupportedModeCount; }
    XnStatus GetSupportedMapOutputModes(XnMapOutputMode Modes[], XnUInt32& Count) override
    {
        // Count comes in as the capacity of Modes and goes out as the number of entries filled.
        // When the array is too small, nothing is written.
        if (Count < SupportedModeCount)
            return XN_STATUS_OUTPUT_BUFFER_OVERFLOW;
        for (XnUInt32 i = 0; i < SupportedModeCount; i++)
            Modes[i] = SupportedModes[i];
        Count = SupportedModeCount;
        return XN_STATUS_OK;
    }
    // An unsupported mode leaves everything as it was. Otherwise handlers are called last, so they
    // already see the new mode and buffer size. FrameId is not reset.
    XnStatus SetMapOutputMode(const XnMapOutputMode& NewMode) override
    {
        if (!IsSupported(NewMode))
            return XN_STATUS_BAD_PARAM;
        Mode = NewMode;
        Resize();
        OtherChanges.Raise();
        return XN_STATUS_OK;
    }
    XnStatus GetMapOutputMode(XnMapOutputMode& Out) override
    {
        Out = Mode;
        return XN_STATUS_OK;
    }
    XnStatus RegisterToMapOutputModeChange(XnModuleStateChangedHandler h, void* c, XnCallbackHandle& hc) override
    {
        return OtherChanges.Add(h, c, hc);
    }
    void UnregisterFromMapOutputModeChange(XnCallbackHandle hc) override { OtherChanges.Remove(hc); }

protected:
    // Must fill Width x Height pixels at Out, a buffer of GetDataSize() bytes. It is called from
    // UpdateData, on the caller's thread and not on the ticker's.
    virtual void Render(XnUInt8* Out, unsigned Width, unsigned Height, uint32_t Frame) = 0;
    XnUInt8* FrontBuffer() { return Buffers[Front].data(); }

    bool Blank = false;
    bool RefuseViewPoint = false;
    // One list for every registration except new data. SetMapOutputMode raises it, and that calls
    // all handlers in it, whichever change they were registered for.
    Callbacks OtherChanges;

private:
    // The product is formed in 64 bits; in 32 bits the microseconds would wrap after about 71
    // minutes of frames.
    static XnUInt64 FrameTimestamp(uint32_t Frame) { return Frame * static_cast<XnUInt64>(FramePeriod.count()); }

    // Zeroes both buffers, so the map is blank until the next update. The vectors may reallocate,
    // so map pointers obtained earlier must not be used afterwards.
    void Resize()
    {
        for (std::vector<XnUInt8>& b : Buffers)
            b.assign(GetDataSize(), 0);
    }

    // Body of the ticker thread. It only marks data as pending and tells the listeners; the
    // picture itself is made later in UpdateData.
    void Tick()
    {
        Clock::time_point Next = Clock::now();
        // Local to the thread, so a stop and a new start begin the frame limit afresh.
        XnUInt64 Produced = 0;
        for (;;) {
            // Counted from the previous deadline and not from now, so small delays do not add up.
            // After a long one, ticks follow at once until the schedule is caught up.
            Next += FramePeriod;
            {
                std::unique_lock<std::mutex> Lock(ClockMutex);
                // Returns true only when Stopping is set. False means the deadline has passed,
                // which is the normal tick; spurious wake-ups go back to waiting.
                if (Wake.wait_until(Lock, Next, [this] { return Stopping; }))
                    return;
                // With a limit of 2, the third and later ticks end here: the thread lives on but
                // reports no data. Zero means no limit.
                if (FrameLimit != 0 && Produced >= FrameLimit)
                    continue;
                Produced++;
                Pending = true;
            }
            // Raised after ClockMutex is released, so that a handler can call IsNewDataAvailable,
            // which locks it.
            NewData.Raise();
        }
    }

    const unsigned PixelSize;
    XnMapOutputMode Mode;
    std::vector<XnUInt8> Buffers[2];
    // Index of the buffer handed out as the current map. Before the first update that buffer holds
    // zeros.
    int Front = 0;
    uint32_t FrameId = 0;
    XnUInt64 FrameLimit = 0;

    std::mutex ClockMutex;
    std::condition_variable Wake;
    bool Stopping = false;
    bool Pending = false;
    std::thread Ticker;
    Callbacks NewData;
};

// Implements the view point capability itself, which is why it hands out its own address as that
// interface.
class SimDepth : public SimMapGenerator<xn::ModuleDepthGenerator>, public xn::ModuleAlternativeViewPointInterface
{
public:
    SimDepth() : SimMapGenerator(sizeof(XnDepthPixel)) {}

    XnBool IsCapabilitySupported(const XnChar* Name) override
    {
        return strcmp(Name, XN_CAPABILITY_ALTERNATIVE_VIEW_POINT) == 0;
    }
    xn::ModuleAlternativeViewPointInterface* GetAlternativeViewPointInterface() override { return this; }
    XnStatus GetGeneralProperty(const XnChar* Name, XnUInt32 Size, void* Buffer) const override
    {
        // A buffer of the wrong size gets the same answer as an unknown property, and nothing is
        // written to it.
        if (strcmp(Name, XN_PROP_FIELD_OF_VIEW) != 0 || Size != sizeof(XnFieldOfView))
            return XN_STATUS_NOT_IMPLEMENTED;
        *static_cast<XnFieldOfView*>(Buffer) = Fov();
        return XN_STATUS_OK;
    }

    XnDepthPixel* GetDepthMap() override { return reinterpret_cast<XnDepthPixel*>(FrontBuffer()); }
    XnDepthPixel GetDeviceMaxDepth() override { return SimScene::MaxDepth_mm; }
    void GetFieldOfView(XnFieldOfView& Out) override { Out = Fov(); }
    XnStatus RegisterToFieldOfViewChange(XnModuleStateChangedHandler h, void* c, XnCallbackHandle& hc) override
    {
        return OtherChanges.Add(h, c, hc);
    }
    void UnregisterFromFieldOfViewChange(XnCallbackHandle hc) override { OtherChanges.Remove(hc); }

    XnBool IsViewPointSupported(xn::ProductionNode&) override { return !RefuseViewPoint; }
    // Accepts whatever node is passed and only records the state. Render does not read
    // AlignedToImage, so the depth values are the same before and after.
    XnStatus SetViewPoint(xn::ProductionNode&) override
    {
        if (RefuseViewPoint)
            return XN_STATUS_INVALID_OPERATION;
        AlignedToImage = true;
        return XN_STATUS_OK;
    }
    XnBool IsViewPointAs(xn::ProductionNode&) override { return AlignedToImage; }
    XnStatus ResetViewPoint() override
    {
        AlignedToImage = false;
        return XN_STATUS_OK;
    }
    XnStatus RegisterToViewPointChange(XnModuleStateChangedHandler h, void* c, XnCallbackHandle& hc) override
    {
        return OtherChanges.Add(h, c, hc);
    }
    void UnregisterFromViewPointChange(XnCallbackHandle hc) override { OtherChanges.Remove(hc); }

private:
    static XnFieldOfView Fov() { return XnFieldOfView{SimScene::HorizontalFov_rad, SimScene::VerticalFov_rad}; }

    // Fills row by row from y = 0. For x = 10, y = 0 in frame 1 the patch has a reading and the
    // depth is 800 + (20 + 0 + 7) % 3000 = 827 mm. With Blank set each pixel is 0, while frames
    // keep coming.
    void Render(XnUInt8* Out, unsigned Width, unsigned Height, uint32_t Frame) override
    {
        XnDepthPixel* Pixel = reinterpret_cast<XnDepthPixel*>(Out);
        for (unsigned y = 0; y < Height; y++)
            for (unsigned x = 0; x < Width; x++)
                *Pixel++ = SimScene::DepthAt(x, y, Frame, Blank);
    }

    bool AlignedToImage = false;
};

class SimImage : public SimMapGenerator<xn::ModuleImageGenerator>
{
public:
    SimImage() : SimMapGenerator(sizeof(XnRGB24Pixel)) {}

    XnUInt8* GetImageMap() override { return FrontBuffer(); }
    XnBool IsPixelFormatSupported(XnPixelFormat Format) override { return Format == XN_PIXEL_FORMAT_RGB24; }
    XnStatus SetPixelFormat(XnPixelFormat Format) override
    {
        if (Format != XN_PIXEL_FORMAT_RGB24)
            return XN_STATUS_BAD_PARAM;
        return XN_STATUS_OK;
    }
    XnPixelFormat GetPixelFormat() override { return XN_PIXEL_FORMAT_RGB24; }
    XnStatus RegisterToPixelFormatChange(XnModuleStateChangedHandler h, void* c, XnCallbackHandle& hc) override
    {
        return OtherChanges.Add(h, c, hc);
    }
    void UnregisterFromPixelFormatChange(XnCallbackHandle hc) override { OtherChanges.Remove(hc); }

private:
    // The colour formulas wrap at 256: x = 300, y = 0 in frame 1 gives red 301 - 256 = 45, green 1
    // and blue 303 - 256 = 47.
    void Render(XnUInt8* Out, unsigned Width, unsigned Height, uint32_t Frame) override
    {
        for (unsigned y = 0; y < Height; y++)
            for (unsigned x = 0; x < Width; x++) {
                const SimScene::Colour c = SimScene::ColourAt(x, y, Frame);
                *Out++ = c.Red;
                *Out++ = c.Green;
                *Out++ = c.Blue;
            }
    }
};

// Describes, creates and destroys one kind of node; the two classes below only supply its type and
// name.
template <class Node>
class SimExporter : public xn::ModuleExportedProductionNode
{
public:
    SimExporter(XnProductionNodeType NodeType, const char* NodeName) : Type(NodeType), Name(NodeName) {}

    void GetDescription(XnProductionNodeDescription* Description) override
    {
        Description->Type = Type;
        // strncpy adds no terminator when the source fills the space, so the last byte is set by
        // hand.
        strncpy(Description->strVendor, SimScene::Vendor, XN_MAX_NAME_LENGTH - 1);
        Description->strVendor[XN_MAX_NAME_LENGTH - 1] = '\0';
        strncpy(Description->strName, Name, XN_MAX_NAME_LENGTH - 1);
        Description->strName[XN_MAX_NAME_LENGTH - 1] = '\0';
        Description->Version = ModuleVersion;
    }
    // Offers exactly one tree, with no needed nodes, so the depth and image nodes can be created
    // independently of each other.
    XnStatus EnumerateProductionTrees(xn::Context&, xn::NodeInfoList& Trees, xn::EnumerationErrors*) override
    {
        XnProductionNodeDescription Description;
        GetDescription(&Description);
        return Trees.Add(Description, nullptr, nullptr);
    }
    XnStatus Create(xn::Context&, const XnChar*, const XnChar*, xn::NodeInfoList*, const XnChar*,
                    xn::ModuleProductionNode** Instance) override
    {
        *Instance = new Node();
        return XN_STATUS_OK;
    }
    // Counterpart of Create. Deleting the node also stops its ticker thread and lowers LiveNodes.
    void Destroy(xn::ModuleProductionNode* Instance) override { delete Instance; }

private:
    const XnProductionNodeType Type;
    const char* const Name;
};

// Has a constructor without arguments because the export macro below creates the exporter itself.
class SimDepthExporter : public SimExporter<SimDepth>
{
public:
    SimDepthExporter() : SimExporter(XN_NODE_TYPE_DEPTH, SimScene::DepthName) {}
};

class SimImageExporter : public SimExporter<SimImage>
{
public:
    SimImageExporter() : SimExporter(XN_NODE_TYPE_IMAGE, SimScene::ImageName) {}
};

} // namespace

XN_EXPORT_MODULE(xn::Module)
XN_EXPORT_DEPTH(SimDepthExporter)
XN_EXPORT_IMAGE(SimImageExporter)

// Generator nodes alive in this process: lets a test see that a context was released.
extern "C" XN_C_API_EXPORT int TalvornSimCamera_LiveNodes()
{
    return LiveNodes.load();
}
