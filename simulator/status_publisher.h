/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Writes the limit and position groups of every channel into the status cache.
#ifndef VELMORA_SIM_STATUS_PUBLISHER_H
#define VELMORA_SIM_STATUS_PUBLISHER_H

#include "simulator.h"
#include "status_cache.h"

namespace velmora_sim {

class StatusPublisher {
 public:
  explicit StatusPublisher(const SimOptions &options) : options_(options) {}
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher &) = delete;
  StatusPublisher &operator=(const StatusPublisher &) = delete;

  // Creates the cache in options.status_cache_dir (empty: the status cache's own default);
  // when that fails, warns and publishes nothing. With no_status_cache it does nothing.
  void Open();
  bool active() const { return writer_ != nullptr; }
  // "PTZ_LIMIT_IS%d": pan and tilt limits in hundredths of a degree, zoom limits in
  // hundredths of magnification, fixed iris, focus and brightness ranges, field angles in
  // hundredths of a degree.
  void WriteLimits(const Channel &channel);
  // "PTZ_POSITION_IS%d": the head's position, 1 in the status of each moving axis.
  void WritePosition(const Channel &channel);

 private:
  void Write(const char *group, const ScValue *values, gsize count);

  const SimOptions &options_;
  ScWriter *writer_ = nullptr;
  bool warned_ = false;
};

}  // namespace velmora_sim

#endif
