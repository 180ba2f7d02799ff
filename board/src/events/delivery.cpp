#include "events/delivery.h"

#include <utility>

namespace venkoip::board {

Delivery::Delivery(std::unique_ptr<Sink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {
  counters_.sink = std::string(sink_->Name());
  thread_ = std::thread([this] { Run(); });
}

Delivery::~Delivery() { Stop(); }

bool Delivery::Post(const Event& event) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (stopping_ || queue_.size() >= capacity_) {
    ++counters_.dropped;
    return false;
  }
  queue_.push_back(event);
  cv_.notify_all();
  return true;
}

void Delivery::Stop() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
    cv_.notify_all();
  }
  stop_.Stop();
  if (thread_.joinable()) thread_.join();
}

bool Delivery::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

DeliveryCounters Delivery::Counters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counters_;
}

void Delivery::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      counters_.dropped += queue_.size();
      queue_.clear();
      cv_.notify_all();
      return;
    }
    Event event = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The hook runs without the lock, so Post never waits for it.
    lock.unlock();
    const bool delivered = sink_->Deliver(event, stop_);
    lock.lock();
    busy_ = false;
    ++(delivered ? counters_.delivered : counters_.failed);
    cv_.notify_all();
  }
}

}  // namespace venkoip::board
