// A few threads taking turns of jobs from one counter.
#include "WorkerPool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Shared
{
    size_t Count;
    size_t Turn;
    const std::function<void(unsigned, size_t)>* Job;
    std::atomic<size_t> Next{0};
};

struct Worker
{
    Shared* Work = nullptr;
    unsigned Number = 0;
    pthread_t Thread;
    bool Started = false;
};

void TakeTurns(Shared* S, unsigned Number)
{
    for (;;) {
        // The atomic add hands each range to one thread only. With Count 10 and Turn 4 the ranges
        // are 0 to 3, 4 to 7 and 8 to 9; the next caller gets 12 and leaves.
        const size_t First = S->Next.fetch_add(S->Turn);
        if (First >= S->Count)
            return;
        const size_t End = std::min(S->Count, First + S->Turn);
        for (size_t i = First; i < End; i++)
            (*S->Job)(Number, i);
    }
}

void* WorkerMain(void* Argument)
{
    Worker* W = static_cast<Worker*>(Argument);
    TakeTurns(W->Work, W->Number);
    return nullptr;
}

} // namespace

unsigned WorkerPool::Threads(size_t Jobs, unsigned Limit)
{
    const unsigned Processors = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>({Jobs, Limit, MaxThreads, Processors})));
}

void WorkerPool::Run(size_t Count, size_t Turn, unsigned Workers, const std::function<void(unsigned, size_t)>& Job)
{
    Shared S;
    S.Count = Count;
    S.Turn = std::max<size_t>(1, Turn);
    S.Job = &Job;
    // Sized once, as the threads keep pointers to their elements. Element 0 stands for the caller
    // and is not marked as started, so it is not joined.
    std::vector<Worker> Threads(std::max(1u, Workers));
    for (unsigned t = 1; t < Threads.size(); t++) {
        Threads[t].Work = &S;
        Threads[t].Number = t;
        Threads[t].Started = pthread_create(&Threads[t].Thread, nullptr, WorkerMain, &Threads[t]) == 0;
    }
    TakeTurns(&S, 0);
    // The threads use S and Job, which live only as long as this call, so all of them must be
    // joined before it returns.
    for (Worker& W : Threads)
        if (W.Started)
            pthread_join(W.Thread, nullptr);
}
