/*
 * Copies of a token share one State, whose mutex guards the flag, the callback map and the id of
 * the callback now running. cancel() sets the flag once, wakes waiters and drains the map in id
 * order. A Registration holds only a weak reference; dropping it removes its callback or waits for
 * a running one to finish.
 */
#include "runtime/cancellation.h"

#include <thread>

namespace melvo::runtime {

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->cv.notify_all();
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto id = it->first;
    auto cb = std::move(it->second);
    state_->callbacks.erase(it);
    state_->running_id = id;
    state_->running_thread = std::this_thread::get_id();
    // Unlocked so the callback can use this token, even reset its own registration, without
    // deadlocking on the mutex.
    lock.unlock();
    cb();
    lock.lock();
    state_->running_id = 0;
    // Wakes a reset() on another thread that waits for running_id to leave its id.
    state_->cv.notify_all();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool CancellationToken::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled; });
}

void CancellationToken::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  // Called outside the lock; the registration returned stays empty with id 0, so its reset() does
  // nothing.
  callback();
  return reg;
}

CancellationToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() { reset(); }

void CancellationToken::Registration::reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  std::unique_lock lock(state->mutex);
  // A callback already started has left the map, so this erases nothing and the check below covers
  // it.
  state->callbacks.erase(id_);
  // The callback may be running on the cancelling thread right now; wait unless that is us.
  if (state->running_id == id_ && state->running_thread != std::this_thread::get_id())
    state->cv.wait(lock, [&] { return state->running_id != id_; });
  id_ = 0;
}

}  // namespace melvo::runtime
