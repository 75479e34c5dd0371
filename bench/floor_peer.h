/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A floor-speed command socket peer for the benchmarks: one thread, poll(), the documented
// framing and nothing else. Each poll round reads what every connection has sent, answers
// every whole request with a queue reply (three values) and writes each connection's
// answers with one send. A second thread owns the socket bus name on the system bus and
// answers "GetSocket" with the peer's path, so that the library reaches it as it would the
// Coordinator.
#ifndef VELMORA_BENCH_FLOOR_PEER_H
#define VELMORA_BENCH_FLOOR_PEER_H

#include <atomic>
#include <string>
#include <thread>

namespace bench {

class FloorPeer {
 public:
  FloorPeer() = default;
  ~FloorPeer();
  FloorPeer(const FloorPeer &) = delete;
  FloorPeer &operator=(const FloorPeer &) = delete;

  // Listens at a new path and takes the socket bus name (for channels 1..channels). False
  // when either fails (the simulator must not be running).
  bool Start(int channels);
  const std::string &path() const { return path_; }

 private:
  void Serve();
  void AnswerGetSocket(int channels);

  std::string dir_, path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] ends Serve
  std::thread server_, bus_;
  std::atomic<bool> bus_ready_{false}, bus_failed_{false}, stop_bus_{false};
  std::atomic<void *> context_{nullptr};  // GMainContext of the bus thread
};

}  // namespace bench

#endif
