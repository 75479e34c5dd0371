/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The virtual pan/tilt/zoom head of one channel: a position that travels toward a target at
// a finite speed per axis, within fixed limits. Pure state; the motion timer lives in the
// coordinator.
#ifndef VELMORA_SIM_HEAD_MODEL_H
#define VELMORA_SIM_HEAD_MODEL_H

namespace velmora_sim {

struct AxisLimits {
  double min = 0.0;
  double max = 0.0;
  double speed = 1.0;  // units per second at 100 %
};

class Axis {
 public:
  Axis() = default;
  explicit Axis(const AxisLimits &limits) : limits_(limits) {}

  double position() const { return position_; }
  double target() const { return target_; }
  bool moving() const { return position_ != target_; }
  const AxisLimits &limits() const { return limits_; }

  double Clamp(double value) const;
  // Places the head at value at once (start-up, reset).
  void Place(double value);
  // New target (clamped to the limits) and speed in percent of the axis speed (1..100).
  void SetTarget(double value, int speed_percent);
  // Continuous motion at fraction (-1..1, signed) of the axis speed: toward the limit in
  // that direction, where the axis stops. 0 stops the axis.
  void SetVelocity(double fraction);
  // Stops the axis where it is.
  void Stop() { target_ = position_; }
  // Moves toward the target for seconds; lands exactly on it when within reach.
  void Step(double seconds);

 private:
  AxisLimits limits_;
  double position_ = 0.0;
  double target_ = 0.0;
  double speed_ = 1.0;
};

struct HeadPosition {
  double pan = 0.0;
  double tilt = 0.0;
  double zoom = 1.0;  // magnification
};

class HeadModel {
 public:
  HeadModel() = default;
  HeadModel(const AxisLimits &pan, const AxisLimits &tilt, const AxisLimits &zoom);

  Axis &pan() { return pan_; }
  Axis &tilt() { return tilt_; }
  Axis &zoom() { return zoom_; }
  const Axis &pan() const { return pan_; }
  const Axis &tilt() const { return tilt_; }
  const Axis &zoom() const { return zoom_; }

  HeadPosition position() const;
  bool moving() const { return pan_.moving() || tilt_.moving() || zoom_.moving(); }
  void Place(const HeadPosition &where);
  // speed_percent 1..100 applies to every axis.
  void MoveTo(const HeadPosition &target, int speed_percent);
  void Step(double seconds);

  // Field of view in degrees at a magnification (a 60 degree lens at 1x, 16:9 sensor).
  static double HorizontalFov(double magnification);
  static double VerticalFov(double magnification);

 private:
  Axis pan_;
  Axis tilt_;
  Axis zoom_;
};

}  // namespace velmora_sim

#endif
