#include "server/worker.h"

#include <pthread.h>

#include <cstddef>
#include <memory>

namespace corvane {
namespace {

// Sanitizers grow every frame and keep shadow state on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZED_STACK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_SANITIZED_STACK 1
#endif
#endif

#ifdef CORVANE_SANITIZED_STACK
constexpr std::size_t kStackSize = 4 << 20;
#else
// Enough for a request and the engine operation it runs (parsing, process
// spawning, regular expressions), with room to spare: the reservation is
// address space, of which a thread keeps only the pages it has touched.
constexpr std::size_t kStackSize = 256 << 10;
#endif

void* RunWork(void* arg) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

Status StartWorker(std::function<void()> work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  const int err = pthread_create(&thread, &attr, RunWork, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(Error::FromErrno("cannot start a worker: " + ErrnoText(err), err));
  owned.release();  // the thread owns it now
  return {};
}

}  // namespace corvane
