#pragma once

// The desktop mode's requests for a new panel window: one slot, filled by the icon,
// emptied by the main thread. Posting never blocks; requests made while one is pending
// count as one. Once closed, the waiter is told to stop.

#include <condition_variable>
#include <mutex>

namespace velmarin::entry {

class SinalAbrir {
 public:
  // Fills the slot unless it is full already.
  void postar();
  // Wakes the waiter for good: the process is ending.
  void encerrar();
  // Waits for a request and takes it (true), or for the end (false, also when a request
  // was pending: the end wins).
  [[nodiscard]] bool esperar();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pendente_ = false;
  bool fim_ = false;
};

}  // namespace velmarin::entry
