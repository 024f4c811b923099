#ifndef WORKERPOOL_H
#define WORKERPOOL_H

#include <cstddef>
#include <functional>

// The history's one pool of threads, for reading records and for writing pages.
//
// For the report: WorkerPool::Run(Robots.size(), 1, WorkerPool::Threads(Robots.size()),
// [&](unsigned Worker, size_t Robot) { ... }); keep per-robot results in a vector
// indexed by the job, or per-thread state indexed by Worker, and report them in order
// after Run returns.
class WorkerPool
{
public:
    static constexpr unsigned MaxThreads = 4;

    // Threads worth starting for Jobs jobs: no more than the processors, MaxThreads
    // or the jobs, and at least one.
    static unsigned Threads(size_t Jobs, unsigned Limit = MaxThreads);
    // Calls Job(Worker, Index) once for every Index below Count on Workers threads
    // (the caller's own among them, Worker 0), each taking Turn consecutive indices
    // at a time. Returns when every job is done. A thread that cannot be started
    // leaves its share to the others.
    static void Run(size_t Count, size_t Turn, unsigned Workers, const std::function<void(unsigned, size_t)>& Job);
};

#endif
