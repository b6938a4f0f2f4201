#include "vcl/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

namespace {

// The body's stack: room for the system's receive loop (its 32 KiB body
// area included) many times over, and far lighter to create a hundred of
// than the default 8 MiB. Sanitizers keep much more on the stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackBytes = 8 * 1024 * 1024;
#else
constexpr size_t kStackBytes = 512 * 1024;
#endif

int NiceFor(TThreadPriority priority) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  return kNice[priority];
}

}  // namespace

TThread::TThread(bool /*CreateSuspended*/) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  const int rc = pthread_create(
      &thread_, &attributes,
      [](void* self) -> void* {
        static_cast<TThread*>(self)->Run();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attributes);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "thread creation");
  joinable_ = true;
}

TThread::~TThread() {
  Terminate();
  {
    // Releases a thread whose subclass never finished constructing, without
    // running a body on a half-built object.
    std::lock_guard lock(startMutex_);
    started_ = true;
  }
  startSignal_.notify_one();
  WaitFor();
}

void TThread::AfterConstruction() {
  {
    std::lock_guard lock(startMutex_);
    started_ = true;
    runBody_ = true;
  }
  startSignal_.notify_one();
}

void TThread::WaitFor() {
  if (joinable_ && !pthread_equal(thread_, pthread_self())) {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }
}

void TThread::SetPriority(TThreadPriority priority) {
  priority_.store(priority);
  if (tid_.load() != 0) ApplyPriority();
}

void TThread::ApplyPriority() {
  // Linux keeps a nice value per thread; failure (EACCES/EPERM) is ignored.
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), NiceFor(priority_.load()));
}

void TThread::Run() {
  {
    std::unique_lock lock(startMutex_);
    startSignal_.wait(lock, [this] { return started_; });
    if (!runBody_) return;
  }
  tid_.store(gettid());
  ApplyPriority();
  try {
    Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
}
