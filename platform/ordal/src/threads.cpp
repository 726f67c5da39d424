/*
 * threads.cpp - threads, mutexes, conditions, sleeping and the clocks.
 *
 * Thin wrappers over POSIX threads that give the platform's 0 / -1 results
 * and named busy / time-out codes.  Conditions wait on the monotonic clock
 * so that a change of the wall clock never stretches or cuts a time-out.
 * Its only state is each thread's wait hook.
 */
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ordal_internal.h"

namespace {

// Starts null in every new thread, so a hook set in one thread never runs for waits made by
// another.
thread_local vnx_wait_hook t_wait_hook = nullptr;

void before_wait()
{
    if (t_wait_hook)
        t_wait_hook();
}

} // namespace

extern "C" {

// Hands back the previous hook so that a caller can restore it afterwards; a null fn switches the
// hook off for this thread.
vnx_wait_hook vnx_wait_hook_set(vnx_wait_hook fn)
{
    vnx_wait_hook old = t_wait_hook;
    t_wait_hook = fn;
    return old;
}

int vnx_thread_create(vnx_thread_t *handle, vnx_thread_fn routine, void *arg)
{
    if (!handle || !routine)
        return -1;
    // Null attributes make the thread joinable, so its resources are held until it is joined or
    // detached.
    return pthread_create(handle, nullptr, routine, arg) == 0 ? 0 : -1;
}

int vnx_thread_join(vnx_thread_t handle, void **result)
{
    return pthread_join(handle, result) == 0 ? 0 : -1;
}

int vnx_thread_detach(vnx_thread_t handle)
{
    return pthread_detach(handle) == 0 ? 0 : -1;
}

void vnx_thread_exit(void *result)
{
    // Thread-local destructors (the thread's context and its slots) run as
    // the thread unwinds.
    pthread_exit(result);
}

vnx_thread_t vnx_thread_self(void)
{
    return pthread_self();
}

long vnx_thread_id(void)
{
    // The system call is made once per thread, on its first use here; later calls read the cached
    // number.
    static thread_local long tid = static_cast<long>(syscall(SYS_gettid));
    return tid;
}

int vnx_mutex_init(vnx_ctx *ctx, vnx_mutex_t *mutex)
{
    return vnx_mutex_init_ex(ctx, mutex, 0);
}

int vnx_mutex_init_ex(vnx_ctx *ctx, vnx_mutex_t *mutex, int flags)
{
    (void)ctx;
    if (!mutex)
        return -1;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return -1;
    // A normal mutex blocks for good when its owner locks it again, so code that re-enters must
    // ask for VNX_MUTEX_RECURSIVE. Other bits in flags do not affect the type.
    int rc = pthread_mutexattr_settype(&attr, (flags & VNX_MUTEX_RECURSIVE) ? PTHREAD_MUTEX_RECURSIVE
                                                                             : PTHREAD_MUTEX_NORMAL);
    if (rc == 0)
        rc = pthread_mutex_init(&mutex->m, &attr);
    // The mutex does not depend on the attribute object once initialised, so it is released here
    // on success and failure alike.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        return -1;
    mutex->flags = flags;
    return 0;
}

int vnx_mutex_destroy(vnx_mutex_t *mutex)
{
    if (!mutex)
        return -1;
    return pthread_mutex_destroy(&mutex->m) == 0 ? 0 : -1;
}

int vnx_mutex_lock(vnx_mutex_t *mutex)
{
    if (!mutex)
        return -1;
    return pthread_mutex_lock(&mutex->m) == 0 ? 0 : -1;
}

int vnx_mutex_unlock(vnx_mutex_t *mutex)
{
    if (!mutex)
        return -1;
    return pthread_mutex_unlock(&mutex->m) == 0 ? 0 : -1;
}

int vnx_mutex_trylock(vnx_mutex_t *mutex)
{
    if (!mutex)
        return -1;
    int rc = pthread_mutex_trylock(&mutex->m);
    if (rc == 0)
        return 0;
    // Held by someone else is a normal outcome, kept apart from a real failure so that callers can
    // retry.
    return rc == EBUSY ? VNX_EBUSY : -1;
}

int vnx_cond_init(vnx_cond_t *cond)
{
    if (!cond)
        return -1;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        return -1;
    // Must stay the same clock that vnx_cond_timedwait reads for its deadline; with two different
    // clocks the time-outs would be meaningless.
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&cond->c, &attr);
    pthread_condattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

int vnx_cond_destroy(vnx_cond_t *cond)
{
    if (!cond)
        return -1;
    return pthread_cond_destroy(&cond->c) == 0 ? 0 : -1;
}

int vnx_cond_wait(vnx_cond_t *cond, vnx_mutex_t *mutex)
{
    if (!cond || !mutex)
        return -1;
    // The caller holds the mutex at this point, since only the pthread wait releases it. A hook
    // that locks the same non-recursive mutex would therefore block for good.
    before_wait();
    // A return of 0 does not prove that the awaited state holds: POSIX allows spurious wake-ups,
    // so callers test their condition again in a loop.
    return pthread_cond_wait(&cond->c, &mutex->m) == 0 ? 0 : -1;
}

int vnx_cond_timedwait(vnx_cond_t *cond, vnx_mutex_t *mutex, long ms)
{
    if (!cond || !mutex)
        return -1;
    // A negative time means no limit. The call comes before before_wait() here because
    // vnx_cond_wait runs the hook itself; otherwise it would run twice.
    if (ms < 0)
        return vnx_cond_wait(cond, mutex);
    before_wait();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    // The pthread call takes an absolute deadline with nanoseconds below one second. For 2500 ms
    // at 10.7 s this gives 12 s and 1200000000 ns, which the carry turns into 13 s and 200000000
    // ns. Both parts are below a second, so one carry is enough.
    ts.tv_nsec += (ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&cond->c, &mutex->m, &ts);
    if (rc == 0)
        return 0;
    return rc == ETIMEDOUT ? VNX_ETIMEDOUT : -1;
}

int vnx_cond_signal(vnx_cond_t *cond)
{
    if (!cond)
        return -1;
    return pthread_cond_signal(&cond->c) == 0 ? 0 : -1;
}

int vnx_cond_broadcast(vnx_cond_t *cond)
{
    if (!cond)
        return -1;
    return pthread_cond_broadcast(&cond->c) == 0 ? 0 : -1;
}

void vnx_sleep_ms(unsigned ms)
{
    before_wait();
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // An interrupted nanosleep writes the time still left into ts, so a signal does not lengthen
    // or shorten the total sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void vnx_sleep(unsigned seconds)
{
    before_wait();
    struct timespec ts;
    ts.tv_sec = seconds;
    ts.tv_nsec = 0;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void vnx_ctx_yield(void)
{
    sched_yield();
}

int vnx_gettimeofday(long *seconds, long *microseconds)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Either pointer may be null when the caller wants just the other part.
    if (seconds)
        *seconds = static_cast<long>(ts.tv_sec);
    if (microseconds)
        *microseconds = ts.tv_nsec / 1000;
    return 0;
}

int64_t vnx_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened to 64 bits before multiplying, so a 32-bit time_t could not overflow. 12 s and
    // 345678901 ns give 12345; the fraction is cut, not rounded.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // extern "C"
