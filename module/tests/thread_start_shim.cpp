// A preload library for the start-up tests: one pthread_create of the process fails with
// EAGAIN, as when the system has no room for another thread. QV_FAIL_THREAD_START=N fails the
// Nth call, counted from 1 at process start; without it every call goes through.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> calls{0};

long fail_at() {
  static const long n = [] {
    const char* v = std::getenv("QV_FAIL_THREAD_START");
    return v == nullptr ? 0L : std::atol(v);
  }();
  return n;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static const auto real = reinterpret_cast<CreateFn>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (++calls == fail_at()) return EAGAIN;
  if (real == nullptr) return ENOSYS;
  return real(thread, attr, start, arg);
}
