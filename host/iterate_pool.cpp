/*
 * Spreads one generic iteration over a process-wide pool of worker threads and the calling thread.
 * Run wraps the request in a Batch on its own stack, queues a pointer to it, wakes the workers and
 * then claims indices itself. Workers take the front batch and claim indices from the same atomic
 * counter until it passes the count; the first nonzero error is kept through a compare-exchange.
 * Because the batch lives on the caller's stack, Run takes it off the queue and waits under the
 * mutex until no worker is still inside it before returning.
 */
#include "host/iterate_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace prismatte::host {

namespace {

class Pool {
public:
    Pool()
    {
        // Hardware concurrency is clamped to [2, 32], and one is taken off for the caller: 8 cores
        // give 7 workers, and a reported 0 gives max(2, 0) - 1 = 1 worker.
        unsigned n = std::max(2u, std::min(32u, std::thread::hardware_concurrency())) - 1;
        // Workers get thread ids from 1 up, because Run passes 0 for the calling thread.
        for (unsigned i = 0; i < n; ++i)
            workers_.emplace_back([this, i] { Worker(static_cast<A_long>(i + 1)); });
    }

    ~Pool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // stop_ is set under the mutex, so a worker between its predicate check and its wait
            // cannot miss the notify.
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    PF_Err Run(A_long iterations, void* refcon, PF_IterateGenericFn fn)
    {
        if (iterations <= 0)
            return PF_Err_NONE;
        Batch batch{iterations, refcon, fn};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&batch);
        }
        wake_.notify_all();
        // The caller claims indices too, so the run finishes even while every worker is busy with
        // another batch.
        Work(batch, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        // The batch is unqueued before the wait, and active only changes under this mutex, so once
        // active reaches 0 no worker can still reach the stack frame.
        Remove(&batch);
        done_.wait(lock, [&batch] { return batch.active == 0; });
        return batch.err.load();
    }

private:
    struct Batch {
        A_long iterations;
        void* refcon;
        PF_IterateGenericFn fn;
        // Each fetch_add hands an index to exactly one thread; the counter keeps climbing past
        // iterations as threads find nothing left.
        std::atomic<A_long> next{0};
        std::atomic<PF_Err> err{0};
        int active = 0; // workers inside Work, guarded by mutex_
    };

    static void Work(Batch& b, A_long thread)
    {
        for (;;) {
            A_long i = b.next.fetch_add(1);
            if (i >= b.iterations)
                return;
            PF_Err e = b.fn(b.refcon, thread, i, b.iterations);
            PF_Err none = 0;
            // The exchange only succeeds while err is still 0, so later errors never overwrite the
            // first one stored.
            if (e)
                b.err.compare_exchange_strong(none, e);
        }
    }

    void Remove(Batch* b)
    {
        auto it = std::find(queue_.begin(), queue_.end(), b);
        if (it != queue_.end())
            queue_.erase(it);
    }

    void Worker(A_long thread)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (stop_)
                return;
            Batch* b = queue_.front();
            // A batch whose indices are all claimed is dropped without counting as active, so the
            // batch behind it gets served.
            if (b->next.load() >= b->iterations) {
                Remove(b);
                continue;
            }
            // active is raised before the lock is released, so Run's wait cannot see 0 while this
            // worker is still in Work.
            ++b->active;
            lock.unlock();
            Work(*b, thread);
            lock.lock();
            // Harmless when Run or another worker has already taken the batch off the queue.
            Remove(b);
            if (--b->active == 0)
                done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Batch*> queue_;
    std::vector<std::thread> workers_;
    bool stop_ = false;
};

Pool& ThePool()
{
    // A function-local static is built on its first call; its destructor at exit stops and joins
    // the workers.
    static Pool pool;
    return pool;
}

} // namespace

PF_Err IterateOnPool(A_long iterations, void* refcon, PF_IterateGenericFn fn)
{
    return ThePool().Run(iterations, refcon, fn);
}

} // namespace prismatte::host
