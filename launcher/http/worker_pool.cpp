#include "http/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavin::http::detail {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 4 << 20;  // instrumented code needs far deeper stacks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kThreadStack = 4 << 20;
#else
constexpr size_t kThreadStack = 256 << 10;
#endif
#else
constexpr size_t kThreadStack = 256 << 10;
#endif

// A thread without work this long ends, so a storm's threads do not stay.
constexpr std::chrono::seconds kIdleEnd{5};

}  // namespace

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable work;   // a task came, or the pool ends
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> tasks;
  size_t maxThreads = 1;
  size_t threads = 0;
  size_t free = 0;  // threads waiting for a task
  bool closing = false;
};

namespace {

void* workerThread(void* arg) {
  std::unique_ptr<std::shared_ptr<WorkerPool::State>> held(
      static_cast<std::shared_ptr<WorkerPool::State>*>(arg));
  const std::shared_ptr<WorkerPool::State> s = std::move(*held);
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->tasks.empty()) {
      if (s->closing) break;
      ++s->free;
      const bool woken = s->work.wait_for(lock, kIdleEnd, [&] { return !s->tasks.empty() || s->closing; });
      --s->free;
      if (!woken) break;
      continue;
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // let go of what the task holds before the pool can see it done
    lock.lock();
  }
  --s->threads;
  s->ended.notify_all();
  return nullptr;
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads > 0 ? maxThreads : 1;
}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->closing = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0 && state_->tasks.empty(); });
}

void WorkerPool::run(std::function<void()> task) {
  std::unique_lock lock(state_->mu);
  state_->tasks.push_back(std::move(task));
  // Every waiting task has a free thread to take it, or no more threads may start.
  if (state_->tasks.size() <= state_->free || state_->threads >= state_->maxThreads) {
    state_->work.notify_one();
    return;
  }
  auto arg = std::make_unique<std::shared_ptr<State>>(state_);
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kThreadStack);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (::pthread_create(&thread, &attr, workerThread, arg.get()) == 0) {
      (void)arg.release();  // the thread owns it now
      ++state_->threads;
    }
    ::pthread_attr_destroy(&attr);
  }
  // Without a new thread the task waits for a running one; with none at all it runs here.
  if (state_->threads == 0) {
    std::function<void()> now = std::move(state_->tasks.back());
    state_->tasks.pop_back();
    lock.unlock();
    now();
  }
}

}  // namespace tavin::http::detail
