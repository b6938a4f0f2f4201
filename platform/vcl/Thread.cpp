#include "vcl/Thread.h"

#include <sys/resource.h>
#include <unistd.h>

namespace {

int NiceFor(TThreadPriority priority) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -20};
  return kNice[priority];
}

}  // namespace

TThread::TThread(bool /*CreateSuspended*/) : thread_([this] { Run(); }) {}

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
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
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
